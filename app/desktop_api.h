// The local API's desktop endpoints: native file and folder dialogs, descriptions of media files,
// the file manager, the default browser and the outside links the page may open.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api.h"
#include "base/json.h"
#include "app/file_list.h"

namespace app {

// Build settings: the download page, the online manual and the domains whose pages the page
// may open (the song-link service, three music services, the song-recognition service and the
// video site; their sub-domains too).
inline constexpr std::string_view DESCARGA_URL = "https://brisvane.app/descargar";
inline constexpr std::string_view MANUAL_URL = "https://brisvane.app/manual";
extern const std::vector<std::string> ENLACES_PERMITIDOS;
// The manual's sections a link may name ("" for its start).
inline constexpr std::array<std::string_view, 9> SECCIONES_MANUAL = {
    "", "sincronizar", "mejorar", "separar", "canciones", "masterizar", "color", "tempo", "ajustes"};

// Titles of the folder dialogs.
inline constexpr std::string_view TITULO_DESTINO = "Elige dónde guardar lo que cree Brisvane";

// What the page may give a dialog in its language: `titulo` (a text) and `filtros` (a list of the
// file filters' names, in the program's order), each cleaned by platform::dialog_text; a missing,
// empty or unusable one keeps the program's text (titulo_o gives `def` then).
struct TextosDialogo {
    std::string titulo;
    std::vector<std::string> filtros;
    std::string titulo_o(std::string_view def) const { return titulo.empty() ? std::string(def) : titulo; }
};
TextosDialogo textos_dialogo(const base::json& body);

// A folder the user typed instead of choosing it in a dialog: the body's `ruta` as a pasted path is
// read (clean_pasted_path); none when there is no such text. Throws
// base::InvalidInput("No encuentro esa carpeta: <path>.") when it is not an existing folder.
std::optional<std::string> carpeta_escrita(const base::json& body);

// The address /api/abrir opens for its body: DESCARGA_URL for `que` "descarga", MANUAL_URL
// (plus "#" and the section when `seccion` names one of SECCIONES_MANUAL) for "manual", none
// for anything else.
std::optional<std::string> direccion_abrir(const base::json& body);

// The media layer as the file descriptions use it (the programs found now).
MediaAccess acceso_medios();

// Adds the desktop endpoints (the dialogs, /api/describe, /api/reveal, /api/abrir,
// /api/abrir_enlace and /api/ajustes/carpeta) to the local API's POST routes.
void add_desktop_routes(PostRoutes& routes);

}  // namespace app
