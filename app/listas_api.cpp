/*
 * Serves three playlist requests that work on the songs of the last search or on the recognition
 * key. Creating a playlist goes to the tool slot and is answered as soon as the job starts;
 * writing the import CSV and testing a key finish inside the request. Both song handlers need a
 * search that has left songs, and refuse otherwise. Each handler does its checks first, so a
 * refused request starts no job, writes no list and saves no key.
 */
#include "app/listas_api.h"

#include "app/canciones_runner.h"
#include "app/jobs.h"
#include "app/listas_runner.h"
#include "app/service_keys.h"
#include "app/settings.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/paths.h"
#include "platform/data_dir.h"
#include "platform/desktop.h"
#include "songs/consulta.h"
#include "songs/listas.h"

namespace app {

namespace {

// Accepts exactly these two names, so callers can treat whatever is not "spotify" as YouTube.
std::string servicio_de(const json& body) {
    const json v = body_value(body, "servicio");
    if (v.is_string() && (v.get<std::string>() == "spotify" || v.get<std::string>() == "youtube"))
        return v.get<std::string>();
    throw base::InvalidInput("Servicio desconocido.");
}

// No search yet and a list that is not an array both give an empty array, which leaves callers a
// single emptiness check.
json canciones_guardadas() {
    auto cs = canciones_last();
    return cs && cs->lista_canciones.is_array() ? cs->lista_canciones : json::array();
}

// Searches from the start after each removal, so text that closes up into a new match goes too:
// taking "ab" out of "aabb" leaves "". que must not be empty, because an empty string is found at
// 0 every time and the loop would not end.
void reemplazar_todo(std::string& s, const std::string& que) {
    for (size_t p; (p = s.find(que)) != std::string::npos;) s.erase(p, que.size());
}

void listas_crear(Exchange& ex, const json& body) {
    const std::string servicio = servicio_de(body);
    if (canciones_guardadas().empty()) throw base::InvalidInput("Busca primero las canciones.");
    const json aj = almacen_ajustes().ajustes();
    const std::string campo = servicio == "spotify" ? "spotify_client_id" : "youtube_clave";
    const std::string valor = songs::campo_texto(aj, campo.c_str());
    const bool bien = servicio == "spotify" ? clave_spotify_valida(valor) : clave_youtube_valida(valor);
    // Sent directly instead of thrown because the reply carries the extra field "ajustes" beside
    // the error text.
    if (!bien) {
        json r = json::object();
        r["error"] = servicio == "spotify" ? "Primero pon el «Client ID» de Spotify en «Ajustes de listas»."
                                           : "Primero pon tu clave de YouTube en «Ajustes de listas».";
        r["ajustes"] = true;
        return send_json(ex, 400, r);
    }
    // servicio is captured by value since the job outlives this handler. start_tool throws while a
    // slot is busy, so the ok reply is sent only for a job that started.
    start_tool("lista", [servicio](const base::Event& cancel) { return run_lista(cancel, servicio); });
    send_json(ex, 200, json{{"ok", true}});
}

void listas_importar(Exchange& ex, const json& body) {
    const std::string servicio = servicio_de(body);
    const std::vector<json> lista = songs::unicas(canciones_guardadas());
    if (lista.empty()) throw base::InvalidInput("Busca primero las canciones.");
    auto cs = canciones_last();
    const std::string destino = ruta_importar(cs ? cs->lista_csv : "");
    songs::guardar_para_importar(lista, destino);
    // Once in the outputs set, this file can be overwritten by the next import: ruta_importar
    // changes the name only for files outside the set.
    add_outputs({destino});
    try {
        platform::reveal(destino);
        platform::open_url(songs::IMPORTAR_DESTINO(servicio));
    } catch (const std::exception&) {
        // The file is written; showing it and the import page are a courtesy.
    }
    json r = json::object();
    r["ruta"] = destino;
    r["nombre"] = base::path_str(base::to_path(destino).filename());
    r["total"] = lista.size();
    send_json(ex, 200, r);
}

void probar_clave_audd(Exchange& ex, const json& body) {
    const std::string clave = texto_clave(body_value(body, "clave"));
    if (!clave_audd_valida(clave))
        throw base::InvalidInput("Eso no parece una clave de AudD. Cópiala entera desde " + std::string(PANEL_AUDD) +
                                 " (el «API Token»).");
    // The key is tried before it is stored, so a refusal or a failed connection leaves the saved
    // settings untouched.
    try {
        songs::probar_clave(clave);
    } catch (const songs::SinClave&) {
        throw base::InvalidInput(
            "AudD no acepta esa clave. Revisa que la has copiado entera, sin espacios, y que tu cuenta tiene consultas "
            "disponibles.");
    } catch (const std::exception&) {
        throw base::InvalidInput("No he podido conectar con AudD. Comprueba que tienes internet y vuelve a probar.");
    }
    almacen_ajustes().ajustes(json{{"audd_clave", clave}});
    json r = json::object();
    r["ok"] = true;
    r["audd"] = enmascarar(clave);
    send_json(ex, 200, r);
}

}  // namespace

// Drops the extension and the song-list suffixes, then adds the new ending: "Boda - canciones
// Brisvane.csv" gives "Boda - lista para importar.csv", and no CSV at all gives "Brisvane - lista
// para importar.csv" on the desktop.
std::string ruta_importar(const std::string& lista_csv) {
    fs::path base = lista_csv.empty() ? platform::desktop_dir() / "Brisvane - canciones.csv" : base::to_path(lista_csv);
    base.replace_extension();
    // Only the file name part loses the song-list suffixes.
    const std::string carpeta = base::path_str(base.parent_path());
    std::string nombre = base::path_str(base.filename());
    // The longer suffix must go first; removing " - canciones" first would leave "Boda Brisvane",
    // which the longer pattern no longer matches.
    reemplazar_todo(nombre, " - canciones Brisvane");
    reemplazar_todo(nombre, " - canciones");
    fs::path destino = base::to_path(carpeta) / base::to_path(nombre + " - lista para importar.csv");
    // The folder is settled before the existence test below, so that test looks in the folder
    // finally used.
    if (!base::is_writable_dir(destino.parent_path())) destino = platform::desktop_dir() / destino.filename();
    std::error_code ec;
    std::string d = base::path_str(destino);
    // The 4 is the length of ".csv", which the name is sure to end with here.
    if (fs::exists(destino, ec) && !is_output(d)) d = d.substr(0, d.size() - 4) + " (Brisvane).csv";
    return d;
}

void add_listas_routes(PostRoutes& routes) {
    routes["/api/listas/crear"] = listas_crear;
    routes["/api/listas/importar"] = listas_importar;
    routes["/api/canciones/probar_clave"] = probar_clave_audd;
}

}  // namespace app
