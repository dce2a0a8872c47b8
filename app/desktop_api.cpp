/*
 * Answers the page's requests that need the desktop: dialogs, descriptions of media files, showing
 * a result in the file manager and opening pages in the browser. Each handler reads what it needs
 * from the JSON body, calls the platform or file-list layer and sends one JSON record; bad input
 * leaves as base::InvalidInput instead of a reply written here. A cancelled dialog is a normal 200
 * answer with an empty list or folder. The handlers keep no state between requests, and the media
 * tools are looked up again whenever files are to be described.
 */
#include "app/desktop_api.h"

#include <filesystem>

#include "app/api.h"
#include "app/destino.h"
#include "app/jobs.h"
#include "app/settings.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "engine/media.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"
#include "platform/links.h"

namespace app {

const std::vector<std::string> ENLACES_PERMITIDOS = {
    "lis.tn", "spotify.com", "music.apple.com", "deezer.com", "audd.io", "youtube.com",
};

namespace {

json ok_record() {
    json r = json::object();
    r["ok"] = true;
    return r;
}

json error_record(std::string_view message) {
    json r = json::object();
    r["error"] = std::string(message);
    return r;
}

json carpeta_record(const std::string& carpeta) {
    json r = json::object();
    r["carpeta"] = carpeta;
    return r;
}

// A cancelled dialog is answered before describe_files is reached, which would throw when the
// media tools are missing even for an empty list.
void choose_files(Exchange& ex, const json& body) {
    const TextosDialogo t = textos_dialogo(body);
    std::vector<std::string> paths = platform::choose_files("files", t.titulo, t.filtros);
    if (paths.empty()) return send_json(ex, 200, empty_file_list());
    send_json(ex, 200, describe_files(paths, std::nullopt, acceso_medios()));
}

void choose_folder(Exchange& ex, const json& body) {
    std::optional<std::string> folder = platform::choose_folder(textos_dialogo(body).titulo_o(platform::kFolderTitle));
    if (!folder) return send_json(ex, 200, empty_file_list());
    send_json(ex, 200, add_from_folder(*folder, acceso_medios()));
}

void describe(Exchange& ex, const json& body) {
    std::vector<std::string> paths;
    json given = body_value(body, "paths");
    // An entry that is not text is kept as its JSON text, so 7 becomes the path "7" and is judged
    // like the others instead of failing the whole request.
    if (given.is_array())
        for (const json& p : given) paths.push_back(p.is_string() ? p.get<std::string>() : p.dump());
    // With "carpetas", a typed folder is taken as "add folder" takes it: its media files, as a
    // list record of its own under "carpetas" (a folder with none is named under "skipped").
    const bool carpetas = truth(body_value(body, "carpetas"));
    const MediaAccess media = acceso_medios();
    std::vector<std::string> archivos;
    json por_carpeta = json::array();
    json vacias = json::array();
    for (const std::string& p : paths) {
        const std::string limpio = clean_pasted_path(p);
        std::error_code ec;
        if (!carpetas || !std::filesystem::is_directory(base::to_path(limpio), ec)) {
            // The path goes on as it was given, since describe_files cleans it itself; the cleaned
            // form serves only the folder test.
            archivos.push_back(p);
            continue;
        }
        // One folder without media must not lose the rest of the list. Missing media tools raise
        // the same exception type, but describe_files below throws again for that, even with no
        // files left, so the request still fails with the right text.
        try {
            por_carpeta.push_back(add_from_folder(limpio, media));
        } catch (const base::InvalidInput&) {
            vacias.push_back(base::base_name(base::to_path(limpio)));
        }
    }
    json r = describe_files(archivos, std::nullopt, media);
    for (const json& v : vacias) r["skipped"].push_back(v);
    if (!por_carpeta.empty()) r["carpetas"] = std::move(por_carpeta);
    // A typed path that is not there at all is named apart, so the page can say "not found" rather than
    // "not audio or video"; the key is there only when there is one.
    json faltan = json::array();
    // A path that does not exist is no folder either, so it has already gone through
    // describe_files: its name stands under both "skipped" and "missing".
    for (const std::string& p : paths) {
        const std::filesystem::path limpio = base::to_path(clean_pasted_path(p));
        std::error_code ec;
        if (!std::filesystem::exists(limpio, ec)) faltan.push_back(base::base_name(limpio));
    }
    if (!faltan.empty()) r["missing"] = std::move(faltan);
    send_json(ex, 200, r);
}

// A typed folder takes precedence and no dialog opens. Either way the folder must pass
// destino_valido, whose empty result means it cannot be used; a cancelled dialog skips that check
// and answers with an empty "carpeta".
void elegir_destino(Exchange& ex, const json& body) {
    std::optional<std::string> folder = carpeta_escrita(body);
    if (!folder) folder = platform::choose_folder(textos_dialogo(body).titulo_o(TITULO_DESTINO));
    if (folder && destino_valido(*folder).empty())
        throw base::InvalidInput("En esa carpeta no se puede escribir. Elige otra.");
    send_json(ex, 200, carpeta_record(folder.value_or("")));
}

bool existe(const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

// Tries the path the page names, then the XML of the last sync result. Both must be known outputs
// of the program and still exist on disk, so the page cannot have an arbitrary path shown. When
// neither qualifies the answer is 404.
void reveal(Exchange& ex, const json& body) {
    const std::string ruta = texto_de(body_value(body, "ruta"));
    if (!ruta.empty() && is_output_text(ruta) && existe(ruta)) {
        platform::reveal(ruta);
        return send_json(ex, 200, ok_record());
    }
    json result = sync_status()["result"];
    if (result.is_object() && result.contains("xml") && result["xml"].is_string()) {
        const std::string xml = result["xml"].get<std::string>();
        if (is_output_text(xml) && existe(xml)) {
            platform::reveal(xml);
            return send_json(ex, 200, ok_record());
        }
    }
    send_json(ex, 404, error_record("No encuentro el XML."));
}

// The page sends only a choice, never an address: direccion_abrir builds the address from the
// program's own constants.
void abrir(Exchange& ex, const json& body) {
    std::optional<std::string> url = direccion_abrir(body);
    if (!url) throw base::InvalidInput("petición no válida");
    platform::open_url(*url);
    send_json(ex, 200, ok_record());
}

void abrir_enlace(Exchange& ex, const json& body) {
    // What is opened below is the text safe_link returns, not the one the page sent. A null or
    // false "url" becomes empty text first.
    std::optional<std::string> link = platform::safe_link(texto_de(body_value(body, "url")), ENLACES_PERMITIDOS);
    if (!link) throw base::InvalidInput("Enlace no permitido.");
    platform::open_url(*link);
    send_json(ex, 200, ok_record());
}

void ajustes_carpeta(Exchange& ex, const json& body) {
    const TextosDialogo t = textos_dialogo(body);
    // Read before carpeta_ajustes is called, so a typed folder that does not exist throws before
    // that function starts.
    const std::optional<std::string> escrita = carpeta_escrita(body);
    // Stands in for the dialog: it gives back the typed folder if there is one, else asks the
    // user. It holds references to locals, so it is valid only while this handler runs.
    std::string carpeta = carpeta_ajustes(body, [&t, &escrita](const std::string& titulo) {
        return escrita ? escrita : platform::choose_folder(t.titulo_o(titulo));
    });
    send_json(ex, 200, carpeta_record(carpeta));
}

}  // namespace

std::optional<std::string> carpeta_escrita(const json& body) {
    // A body that is not an object counts as having no folder here, whereas body_value would
    // throw.
    const json v = body.is_object() ? body_value(body, "ruta") : json();
    if (!v.is_string() || base::strip(v.get<std::string>()).empty()) return std::nullopt;
    const std::string carpeta = clean_pasted_path(v.get<std::string>());
    std::error_code ec;
    if (!std::filesystem::is_directory(base::to_path(carpeta), ec))
        throw base::InvalidInput("No encuentro esa carpeta: " + carpeta + ".");
    return carpeta;
}

TextosDialogo textos_dialogo(const json& body) {
    TextosDialogo t;
    if (!body.is_object()) return t;
    if (const json v = body_value(body, "titulo"); v.is_string()) t.titulo = platform::dialog_text(v.get<std::string>());
    // An unusable name still takes its place as empty text, because filters are matched by
    // position: ["Vídeo", 7] gives "Vídeo" and "", and the second filter keeps the program's name.
    if (const json v = body_value(body, "filtros"); v.is_array())
        for (const json& n : v) t.filtros.push_back(n.is_string() ? platform::dialog_text(n.get<std::string>()) : "");
    return t;
}

std::optional<std::string> direccion_abrir(const json& body) {
    const json que = body.is_object() ? body_value(body, "que") : json();
    if (que == "descarga") return std::string(DESCARGA_URL);
    // Past this point the body is surely an object, since otherwise "que" would be null, so
    // body_value cannot throw below.
    if (que != "manual") return std::nullopt;
    std::string seccion = texto_de(body_value(body, "seccion"));
    bool known = false;
    for (std::string_view s : SECCIONES_MANUAL) known |= (s == seccion);
    std::string url(MANUAL_URL);
    // "color" adds "#color"; an unknown section opens the manual at its start instead of being
    // refused. The empty section is in the list too, hence the second test, which avoids a bare
    // "#".
    if (known && !seccion.empty()) url += "#" + seccion;
    return url;
}

MediaAccess acceso_medios() {
    MediaAccess m;
    const std::optional<std::string> ffprobe = engine::find_tool("ffprobe");
    m.tools_ok = engine::tools_ok(engine::find_tool("ffmpeg"), ffprobe);
    // The ffprobe path is captured by copy, because the returned record outlives this function.
    m.probe = [ffprobe](const std::string& path) { return engine::probe(ffprobe, path); };
    m.is_media = [](const std::string& name) { return engine::is_media(name); };
    m.walk_media = [](const std::string& folder) { return engine::walk_media(folder); };
    m.fps_label = [](double f) { return engine::fps_label(f); };
    return m;
}

void add_desktop_routes(PostRoutes& routes) {
    routes["/api/choose_files"] = choose_files;
    routes["/api/choose_folder"] = choose_folder;
    routes["/api/describe"] = describe;
    routes["/api/elegir_destino"] = elegir_destino;
    routes["/api/reveal"] = reveal;
    routes["/api/abrir"] = abrir;
    routes["/api/abrir_enlace"] = abrir_enlace;
    routes["/api/ajustes/carpeta"] = ajustes_carpeta;
}

}  // namespace app
