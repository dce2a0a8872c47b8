// The settings store: the user's choices in "ajustes.json" in the data folder, read afresh on
// every call, and the three service secrets, which live in the system's secret store.
#pragma once
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/secret_store.h"

namespace app {

using base::json;
namespace fs = std::filesystem;

// What the settings file holds in place of a secret kept in the secret store.
inline constexpr std::string_view LLAVERO = "@llavero";
// The settings that are secrets, in this order: the song-recognition key, the video site's key
// and the music service's refresh token.
inline constexpr std::array<std::string_view, 3> SECRETOS = {"audd_clave", "youtube_clave",
                                                             "spotify_refresh"};

// The settings with defaults, in panel order (an object), and the allowed values of the four
// choice settings (an object of lists of texts).
extern const json AJUSTES_DEFECTO;
extern const json AJUSTES_VALORES;

// The settings file could not be written; the message is the user's text.
class ErrorAjustes : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One settings file with its lock and the secrets the secret store did not take this run.
// Every operation holds the store's own lock from reading the file to returning, and reads the
// file again: nothing is cached.
class AlmacenAjustes {
public:
    // dir_datos gives the data folder (and may throw: the error reaches every operation); a null
    // secret store means none (platform::make_no_store()).
    AlmacenAjustes(std::function<fs::path()> dir_datos, std::shared_ptr<platform::SecretStore> secretos);
    ~AlmacenAjustes();
    AlmacenAjustes(const AlmacenAjustes&) = delete;
    AlmacenAjustes& operator=(const AlmacenAjustes&) = delete;

    // Replaces the secret store backend (start-up hands in the system's store); null means none.
    void usar_secretos(std::shared_ptr<platform::SecretStore> secretos);

    // The settings record: the file's keys (none filled with defaults; a missing, unreadable,
    // non-object or byte-order-marked file reads as {}), every secret in clear ("" when it has
    // none). A non-empty object `update` is merged key by key and saved: secrets that changed
    // go to the secret store and the file keeps LLAVERO for each one the store took; a secret
    // the store refuses lives in memory for the run and the file keeps what it held for it.
    // Throws ErrorAjustes when the changes cannot be written, std::invalid_argument for an
    // update that is neither null nor an object.
    json ajustes(const json& update = json());
    // One setting: the stored value unless absent or null, else its default, else null.
    json ajuste(std::string_view k);
    // The song-recognition query budget: v (null: the audd_limite setting) as an integer
    // (number truncated, decimal integer text, true as 1), 250 when it is none, clamped 1..5000.
    int limite_audd(const json& v = json());
    // Rewrites the file without the keys of AJUSTES_DEFECTO (secrets, their markers and other
    // keys stay). Throws ErrorAjustes when the file cannot be written.
    void restablecer();

    // Path of the settings file (creates the data folder).
    fs::path ruta() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process's store over platform::dir_datos(); it keeps no secret in a system store
// (platform::make_no_store()) until start-up calls usar_secretos().
AlmacenAjustes& almacen_ajustes();

// The process store's operations.
json ajustes(const json& update = json());
json ajuste(std::string_view k);
int limite_audd(const json& v = json());
void restablecer_ajustes();

// ---- What the settings endpoints of the local API answer and save.

// Title of the folder dialog of /api/ajustes/carpeta.
inline constexpr std::string_view TITULO_CARPETA =
    "Elige la carpeta donde Brisvane guardará lo que crea";

// /api/ajustes: defaults overlaid with the stored settings, `carpeta_reserva`, and the keys
// masked: `audd`, `youtube_clave`, `spotify_client_id`, `spotify_conectado`. Throws what the
// store throws.
json panel_ajustes(AlmacenAjustes& a = almacen_ajustes());

// /api/ajustes/guardar: the change record for a body: yes/no settings as their truth, choice
// settings only with an allowed value; `carpeta_fija`, `audd_limite` and other keys ignored.
json cambios_guardar(const json& body);
// Saves cambios_guardar(body) when it is not empty. Throws ErrorAjustes when it cannot.
void guardar_ajustes(const json& body, AlmacenAjustes& a = almacen_ajustes());

// /api/ajustes/audd: saves the key of body `clave` (empty clears it) and answers whether a key
// is now kept. Throws base::InvalidInput for a key of the wrong form (nothing saved).
bool guardar_clave_audd(const json& body, AlmacenAjustes& a = almacen_ajustes());

// /api/ajustes/listas: saves `spotify_client_id` and `youtube_clave` when present (empty clears
// them) and drops the music-service sign-in when `spotify_desconectar` is true, in one save.
// Throws base::InvalidInput at the first key of the wrong form (nothing saved).
void guardar_listas(const json& body, AlmacenAjustes& a = almacen_ajustes());

// /api/ajustes/carpeta: with body `quitar` true, drops the fixed folder (and sets "junto");
// otherwise asks elegir(TITULO_CARPETA) for a folder (none or "" when cancelled) and saves it
// when it is a folder that passes `escribible` (default: the system's access test for writing).
// Answers the fixed folder now set, or "". Throws base::InvalidInput for a folder that cannot be
// written into (nothing saved).
std::string carpeta_ajustes(
    const json& body, const std::function<std::optional<std::string>(const std::string&)>& elegir,
    const std::function<bool(const fs::path&)>& escribible = {},
    AlmacenAjustes& a = almacen_ajustes());

}  // namespace app
