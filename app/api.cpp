/*
 * Answers the requests of the local page: handle_request sends GET to do_get and POST to do_post,
 * and both test the Host before anything else. entrar exchanges the one-time code for a cookie,
 * which ok_token accepts afterwards, as it does the token header. POST endpoints are looked up in
 * post_table by exact target and report bad input by throwing, which do_post turns into a JSON
 * error. The start-up values in g_cfg are read without a lock, so configure_api must run before
 * requests are served, while g_hooks_lock guards the endpoint table and the window closer.
 */
#include "app/api.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/color_api.h"
#include "app/actualizacion.h"
#include "app/audio_api.h"
#include "app/canciones_api.h"
#include "app/desktop_api.h"
#include "app/master_api.h"
#include "app/musica_api.h"
#include "app/tempo_api.h"
#include "app/separar_api.h"
#include "app/ia_api.h"
#include "app/listas_api.h"
#include "app/destino.h"
#include "app/jobs.h"
#include "app/mezcla_api.h"
#include "app/request_text.h"
#include "app/settings.h"
#include "platform/program_env.h"
#include "app/version.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/threads.h"

namespace app {

namespace {

// Largest piece of an output file held in memory at once, in bytes.
constexpr size_t BLOCK = 1048576;

constexpr std::string_view ICON_MESSAGE = "Abre Brisvane desde su icono.";
constexpr std::string_view REFUSED_POST = "petición no válida";
constexpr std::string_view ENTRY_REFUSED_PAGE =
    "<meta charset=\"utf-8\"><p style=\"font-family:sans-serif\">Abre Brisvane desde su icono.</p>";
// Shown when the page file is not beside the program (a build without the page).
constexpr std::string_view PLACEHOLDER_PAGE =
    "<!doctype html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>Brisvane</title>"
    "<link rel=\"icon\" href=\"data:,\"></head><body style=\"font-family:sans-serif\">"
    "<h1>Brisvane</h1><p>La interfaz (ui.html) no está junto al programa.</p></body></html>";

ApiConfig g_cfg;
std::atomic<bool> g_entry_used{false};
std::atomic<int> g_separacion{-1};  // -1 none, 0 false, 1 true

std::mutex g_hooks_lock;
std::function<void()> g_window_closer;
PostRoutes& post_table();

json error_record(std::string_view message) {
    json r = json::object();
    r["error"] = std::string(message);
    return r;
}

json ok_record() {
    json r = json::object();
    r["ok"] = true;
    return r;
}

// A text shorter than the prefix yields a shorter substr and so compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Leaves the header block open: the caller adds its own fields and the blank line that ends it.
std::string status_head(int code) {
    std::string h = "HTTP/1.0 " + std::to_string(code) + " " + std::string(reason_phrase(code)) + "\r\n";
    h += "Server: " + std::string(APP_NAME) + "/" + std::string(VERSION) + "\r\n";
    h += "Date: " + http_date(std::time(nullptr)) + "\r\n";
    return h;
}

// The token header admits on its own. The cookie is sent by the browser by itself, so a POST that
// relies on it must also carry X-DV: 1, which the page's script has to set on purpose.
bool ok_token(const RequestHead& h, bool post) {
    if (token_equal(h.header("X-DV-Token"), g_cfg.token)) return true;
    if (!token_equal(cookie_value(h.header("Cookie"), COOKIE), g_cfg.token)) return false;
    return !post || h.header("X-DV") == "1";
}

// Admits by the unused entry code or by a cookie of this run, so a browser that has already
// entered can open the link again.
void entrar(Exchange& ex) {
    const RequestHead& h = ex.head();
    std::string code = query_value(h.target, "c");
    bool by_code = false;
    if (!g_entry_used.load() && token_equal(code, g_cfg.entry_code)) {
        bool expected = false;
        // When two requests bring the right code at once, the exchange lets just one of them use
        // it. A wrong code does not reach this line and leaves the entry unused.
        by_code = g_entry_used.compare_exchange_strong(expected, true);
    }
    if (!by_code && !token_equal(cookie_value(h.header("Cookie"), COOKIE), g_cfg.token)) {
        send_body(ex, 403, ENTRY_REFUSED_PAGE, "text/html");
        return;
    }
    // Entering by cookie uses up the code as well.
    g_entry_used.store(true);
    std::string head = status_head(303);
    // HttpOnly keeps the cookie from page scripts, and SameSite=Strict stops the browser from
    // sending it with requests that start on other sites. The redirect to / takes the code out of
    // the address bar.
    head += "Set-Cookie: " + std::string(COOKIE) + "=" + g_cfg.token + "; HttpOnly; SameSite=Strict; Path=/\r\n";
    head += "Location: /\r\n";
    head += "Cache-Control: no-store\r\n";
    head += "Content-Length: 0\r\n\r\n";
    // Set before the write, so that a failure halfway does not lead to a second answer.
    ex.answered = true;
    ex.write(head);
}

// Streams one output file, whole or by range. The token may come in the query because a media
// element cannot add a header to its request.
void archivo(Exchange& ex) {
    const RequestHead& h = ex.head();
    std::string t = query_value(h.target, "t");
    if (!token_equal(t, g_cfg.token) && !token_equal(cookie_value(h.header("Cookie"), COOKIE), g_cfg.token)) {
        send_json(ex, 403, error_record(REFUSED_POST));
        return;
    }
    std::string ruta = abspath(query_value(h.target, "ruta"));
    bool member = false;
    // Only a path equal to one of the program's listed outputs is served; abspath is applied first
    // so that the comparison is between absolute paths.
    for (const auto& m : outputs_snapshot()) member |= (m == ruta);
    std::error_code ec;
    if (!member || !std::filesystem::is_regular_file(ruta, ec)) {
        send_json(ex, 404, error_record("no existe"));
        return;
    }
    uint64_t size = std::filesystem::file_size(ruta);  // a file gone since the test throws
    auto range = parse_range(h.header("Range"), size);
    uint64_t a = range ? range->first : 0;
    uint64_t b = range ? range->last : size - 1;  // size 0: nothing is sent below
    // Both ends are included: first 100 and last 199 give 100 bytes. For an empty file size - 1
    // wraps round to the largest value, hence the separate case.
    uint64_t count = size == 0 ? 0 : b - a + 1;

    std::ifstream in(ruta, std::ios::binary);
    // Thrown before the head is written, while an error can still be answered.
    if (!in) throw std::runtime_error("no se pudo abrir " + ruta);
    std::string head = status_head(range ? 206 : 200);
    head += "Content-Type: " + media_type(ruta) + "\r\n";
    head += "Accept-Ranges: bytes\r\n";
    head += "Content-Length: " + std::to_string(count) + "\r\n";
    if (range)
        head += "Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                std::to_string(size) + "\r\n";
    head += "Cache-Control: no-store\r\n\r\n";
    ex.answered = true;
    try {
        ex.write(head);
        in.seekg(static_cast<std::streamoff>(a));
        std::string block;
        while (count > 0) {
            // The last block is cut to what remains: 2.5 MiB goes out as 1, 1 and 0.5 MiB, and a
            // range never runs past its end.
            block.resize(static_cast<size_t>(std::min<uint64_t>(BLOCK, count)));
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            std::streamsize got = in.gcount();
            if (got <= 0) break;  // the file became shorter
            block.resize(static_cast<size_t>(got));
            ex.write(block);
            count -= static_cast<uint64_t>(got);
        }
    } catch (const ClientGone&) {
        // A player that seeks or closes drops its connection: nothing to report.
    }
}

void page(Exchange& ex) {
    std::filesystem::path file = std::filesystem::path(g_cfg.here) / "ui.html";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        send_body(ex, 200, PLACEHOLDER_PAGE, "text/html");
        return;
    }
    // Read again for each request, so a changed page file shows on the next load.
    send_body(ex, 200, base::read_file(file), "text/html");
}

json hello() {
    json r = json::object();
    r["app"] = std::string(APP_NAME);
    r["version"] = std::string(VERSION);
    r["autor"] = std::string(AUTOR);
    r["os"] = platform::OS_NAME;
    auto s = separacion();
    // Null tells the page that the availability check has not ended yet.
    r["separacion"] = s ? json(*s) : json(nullptr);
    r["modelos"] = modelos_ia_record();
    return r;
}

// The order of tests carries the admission rules. /entrar and /api/archivo come before the token
// test because they do their own, and /api/hello is exempt from it. The remaining routes compare
// the whole target, so /api/status?x=1 gives 404.
void do_get(Exchange& ex) {
    const RequestHead& h = ex.head();
    const std::string& t = h.target;
    if (!host_ok(h.header("Host"))) return send_json(ex, 403, error_record("host"));
    if (starts_with(t, "/entrar")) return entrar(ex);
    if (starts_with(t, "/api/archivo?")) return archivo(ex);
    if (starts_with(t, "/api/") && t != "/api/hello" && !ok_token(h, false))
        return send_json(ex, 403, error_record(ICON_MESSAGE));
    if (t == "/" || t == "/index.html") return page(ex);
    if (t == "/api/status") return send_json(ex, 200, sync_status());
    if (t == "/api/tool_status") return send_json(ex, 200, tool_status());
    if (t == "/api/ia") return send_json(ex, 200, estado_ia());
    if (t == "/api/hello") return send_json(ex, 200, hello());
    if (t == "/api/actualizacion") return send_json(ex, 200, comprobar_actualizacion());
    send_json(ex, 404, error_record("no existe"));
}

// An empty or malformed body becomes an empty record, so the endpoint sees missing keys. Valid
// JSON of another kind, such as a list, passes through and is refused by body_value when a key is
// read.
json parse_body(Exchange& ex) {
    std::string raw = ex.read_body();
    if (raw.empty()) return json::object();
    try {
        return base::loads(raw);
    } catch (...) {
        return json::object();
    }
}

void do_post(Exchange& ex) {
    const RequestHead& h = ex.head();
    std::string ctype = h.header("Content-Type");
    // Drops parameters: "application/json; charset=utf-8" becomes "application/json". Without a
    // semicolon, find returns npos and the text stays whole.
    ctype = ctype.substr(0, ctype.find(';'));
    // A ping may have any content type but still needs the Host and the token.
    bool admitted = host_ok(h.header("Host")) && ok_token(h, true) &&
                    (h.target == "/api/ping" || ctype == "application/json");
    if (!admitted) return send_json(ex, 403, error_record(REFUSED_POST));

    json body = parse_body(ex);
    // Set on each admitted POST, even to an empty text, so that one request's folder does not
    // carry over to the next. api_start reads it back through request_destino.
    set_request_destino(body.is_object() ? destino_valido(body_value(body, "destino")) : std::string());

    PostEndpoint endpoint;
    {
        // The endpoint is copied under the lock and run without it. api_quit takes the same lock,
        // and since std::mutex is not recursive, calling it while held would deadlock.
        std::lock_guard<std::mutex> g(g_hooks_lock);
        auto it = post_table().find(h.target);
        if (it != post_table().end()) endpoint = it->second;
    }
    if (!endpoint) return send_json(ex, 404, error_record("no existe"));
    try {
        endpoint(ex, body);
    } catch (const ClientGone&) {
        // These two pass on to the caller, ahead of the general handler, which would try to send a
        // 500.
        throw;
    } catch (const DropConnection&) {
        throw;
    } catch (const base::InvalidInput& e) {
        // Once an answer has begun, a second one would corrupt it, so the error is then not sent.
        if (!ex.answered) send_json(ex, 400, error_record(e.what()));
    } catch (const std::exception& e) {
        base::log_exception("Petición " + h.target, e);
        if (!ex.answered) {
            // Building the error reply can itself throw, for instance when the message cannot be
            // written as JSON; that is logged and goes no further.
            try {
                send_json(ex, 500, error_record(e.what()));
            } catch (const std::exception& e2) {
                base::log_exception("Respuesta de error", e2);
            }
        }
    }
}

// True when the text holds a control character (U+0000-U+001F, U+007F): such a name cannot be
// written into a timeline's XML, and no editor could open the file by it.
bool has_control_char(std::string_view s) {
    // The unsigned type matters: where char is signed, the UTF-8 bytes of "ñ" (C3 B1) would be
    // negative and count as control characters.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// /api/start: checks the body, claims the sync slot and starts the sync on its own thread.
void api_start(Exchange& ex, const json& body) {
    const std::string bad_groups = "Los archivos elegidos no son válidos.";
    json groups = body_value(body, "groups");
    // Missing groups become an empty list, so the user gets the message about at least two files
    // and not the one about invalid files.
    if (!truth(groups)) groups = json::array();
    if (!groups.is_array()) throw base::InvalidInput(bad_groups);

    SyncRequest req;
    size_t count = 0;
    for (const json& g : groups) {
        if (!g.is_object()) throw base::InvalidInput(bad_groups);
        // Stays without a value when the group has no name.
        std::optional<std::string> device;
        json name = body_value(g, "name");
        if (truth(name)) {
            if (!name.is_string()) throw base::InvalidInput(bad_groups);
            device = name.get<std::string>();
        }
        std::vector<std::string> paths;
        json ps = body_value(g, "paths");
        if (truth(ps)) {
            if (!ps.is_array()) throw base::InvalidInput(bad_groups);
            for (const json& p : ps) {
                if (!p.is_string()) throw base::InvalidInput(bad_groups);
                if (has_control_char(p.get_ref<const std::string&>()))
                    throw base::InvalidInput(
                        "El nombre de uno de los archivos elegidos tiene caracteres de control: cámbiale el nombre "
                        "y vuelve a añadirlo.");
                paths.push_back(p.get<std::string>());
            }
        }
        // Counted over all groups, so two groups of one file each are enough.
        count += paths.size();
        req.sources.emplace_back(std::move(device), std::move(paths));
    }
    if (count < 2) throw base::InvalidInput("Añade al menos dos archivos para sincronizar.");

    req.drift = salvo_falso(body_value(body, "drift"));

    json fps = body_value(body, "fps");
    if (!truth(fps)) {
        req.fps = "auto";
    } else if (fps.is_number_float() && std::isfinite(fps.get<double>()) &&
               fps.get<double>() == std::floor(fps.get<double>()) && std::fabs(fps.get<double>()) < 1e15) {
        // The checks before this keep the cast exact: the value is finite, whole and below 1e15,
        // well inside int64_t. 29.97 is not whole and takes the text branch below.
        req.fps = base::itos(static_cast<int64_t>(fps.get<double>()));  // 25.0 means "25"
    } else {
        // A value with no text form becomes "", which is not in the list and is refused there.
        req.fps = base::scalar_text(fps).value_or("");
    }
    static const std::string allowed[] = {"auto", "23.976", "24", "25", "29.97", "30", "50", "59.94", "60"};
    // The comparison is by text, so the string "25.0" is refused although the number 25.0 was
    // accepted above.
    if (std::find(std::begin(allowed), std::end(allowed), req.fps) == std::end(allowed))
        throw base::InvalidInput("La velocidad de fotogramas elegida no es válida.");

    json name = body_value(body, "name");
    if (truth(name)) {
        std::optional<std::string> text = base::scalar_text(name);
        if (!text) throw base::InvalidInput("El nombre de la boda no es válido.");
        req.name = std::move(*text);
    }
    req.destino = request_destino();

    // Comes after all the checks, so a refused body never claims the slot. A false result means
    // that another sync holds it.
    if (!start_sync(std::move(req)))
        return send_json(ex, 409, error_record("Ya hay una sincronización en marcha."));
    send_json(ex, 200, ok_record());
}

// Answers before anything is closed, so the page gets its reply while the process still runs.
void api_quit(Exchange& ex, const json&) {
    send_json(ex, 200, ok_record());
    std::function<void()> closer;
    {
        std::lock_guard<std::mutex> g(g_hooks_lock);
        closer = g_window_closer;
    }
    // The closer has its own thread, so one that blocks delays neither this request nor the exit
    // below.
    if (closer) base::start_thread("Cerrar la ventana", closer).detach();
    base::start_thread("Salida", [] {
        // Leaves 300 ms for the reply and the window before the process ends with status 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        base::exit_now(0);
    }).detach();
}

void ajustes_panel(Exchange& ex, const json&) { send_json(ex, 200, panel_ajustes()); }

// The ok is sent only if saving returns; an exception goes to do_post, which answers 400 or 500.
// The other settings endpoints follow the same pattern.
void ajustes_guardar(Exchange& ex, const json& body) {
    guardar_ajustes(body);
    send_json(ex, 200, ok_record());
}

void ajustes_restablecer(Exchange& ex, const json&) {
    restablecer_ajustes();
    send_json(ex, 200, ok_record());
}

void ajustes_audd(Exchange& ex, const json& body) {
    json r = json::object();
    r["audd"] = guardar_clave_audd(body);
    send_json(ex, 200, r);
}

void ajustes_listas(Exchange& ex, const json& body) {
    guardar_listas(body);
    send_json(ex, 200, ok_record());
}

// Built on first use and shared by do_post and register_post, which both hold g_hooks_lock while
// they use it.
PostRoutes& post_table() {
    static PostRoutes table = {
        {"/api/ajustes", ajustes_panel},
        {"/api/ajustes/guardar", ajustes_guardar},
        {"/api/ajustes/restablecer", ajustes_restablecer},
        {"/api/ajustes/audd", ajustes_audd},
        {"/api/ajustes/listas", ajustes_listas},
        {"/api/start", api_start},
        {"/api/cancel", [](Exchange& ex, const json&) {
             cancel_sync();
             send_json(ex, 200, ok_record());
         }},
        {"/api/tool_cancel", [](Exchange& ex, const json&) {
             cancel_tool();
             send_json(ex, 200, ok_record());
         }},
        {"/api/ping", [](Exchange& ex, const json&) {
             touch_ping();
             send_json(ex, 200, ok_record());
         }},
        {"/api/quit", api_quit},
    };
    // The desktop endpoints, then each tool's own.
    static const bool added = [] {
        // Runs once, during the first call and with g_hooks_lock held. These functions must write
        // to the table they are given: calling register_post from here would lock the mutex a
        // second time.
        add_desktop_routes(table);
        add_actualizacion_routes(table);
        add_audio_routes(table);
        add_canciones_routes(table);
        add_color_routes(table);
        add_ia_routes(table);
        add_listas_routes(table);
        add_master_routes(table);
        add_mezcla_routes(table);
        add_musica_routes(table);
        add_tempo_routes(table);
        add_separar_routes(table);
        return true;
    }();
    (void)added;
    return table;
}

}  // namespace

void configure_api(ApiConfig cfg) {
    g_cfg = std::move(cfg);
    // A new code has to work once, even if an earlier one was already used.
    g_entry_used.store(false);
}

void handle_request(Exchange& ex) {
    const std::string& m = ex.head().method;
    if (m == "GET") return do_get(ex);
    if (m == "POST") return do_post(ex);
    send_body(ex, 501, "<p>Error 501: Unsupported method ('" + m + "')</p>", "text/html");
}

void send_body(Exchange& ex, int code, std::string_view body, std::string_view ctype) {
    std::string out = status_head(code);
    out += "Content-Type: " + std::string(ctype) + "; charset=utf-8\r\n";
    // The length is in bytes, not characters: "ñ" in UTF-8 counts as 2.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n\r\n";
    out += body;
    // Marked before the write, so do_post does not try a second answer if sending fails.
    ex.answered = true;
    ex.write(out);
}

void send_json(Exchange& ex, int code, const json& obj) {
    // Converted before send_body sets answered, so if this throws do_post can still send its 500.
    std::string text = base::dumps(obj);
    send_body(ex, code, text, "application/json");
}

void register_post(std::string path, PostEndpoint endpoint) {
    // A request already running keeps its own copy of the endpoint; the replacement serves the
    // next one.
    std::lock_guard<std::mutex> g(g_hooks_lock);
    post_table()[std::move(path)] = std::move(endpoint);
}

void set_separacion(std::optional<bool> ok) {
    g_separacion.store(ok ? (*ok ? 1 : 0) : -1);
}

std::optional<bool> separacion() {
    // Loaded once, so that the test for none and the returned value come from the same state.
    int v = g_separacion.load();
    if (v < 0) return std::nullopt;
    return v == 1;
}

void set_window_closer(std::function<void()> closer) {
    std::lock_guard<std::mutex> g(g_hooks_lock);
    // An empty function removes the closer, and api_quit then goes straight to the exit.
    g_window_closer = std::move(closer);
}


}  // namespace app
