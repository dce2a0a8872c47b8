// The local JSON API's request handler: admission (Host, per-run token, cookie, one-time entry
// link), the one reply form, the GET routes, the output-file stream and the POST endpoints.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/http_server.h"
#include "base/json.h"

namespace app {

using base::json;

// Values fixed at start-up that admission and the page route read.
struct ApiConfig {
    std::string token;       // TOKEN: API token of the run
    std::string entry_code;  // ENTRADA.c: one-time entry code
    std::string here;        // program folder, where ui.html lies
};

inline constexpr std::string_view COOKIE = "dvk";

// Sets the start-up values (a new entry code is unused); called before the server starts.
void configure_api(ApiConfig cfg);

// Serves one request: GET and POST by their routes, other methods 501.
void handle_request(Exchange& ex);

// Writes one complete answer: status line, Server, Date, Content-Type (ctype plus
// "; charset=utf-8"), Content-Length, Cache-Control: no-store, then the body.
void send_body(Exchange& ex, int code, std::string_view body, std::string_view ctype);
// send_body of the record as JSON (non-ASCII escaped, NaN and infinities as null). Throws before
// writing anything when the record cannot be written as JSON.
void send_json(Exchange& ex, int code, const json& obj);

// A POST endpoint: answers through send_json, or throws (base::InvalidInput answers 400 with its
// message, anything else 500).
using PostEndpoint = std::function<void(Exchange& ex, const json& body)>;
// POST endpoints by exact request target.
using PostRoutes = std::map<std::string, PostEndpoint, std::less<>>;

// Adds or replaces the endpoint of an exact request target.
void register_post(std::string path, PostEndpoint endpoint);

// SEPARACION.ok: none until the start-up availability check ends, then true or false.
void set_separacion(std::optional<bool> ok);
std::optional<bool> separacion();

// Closes the desktop window, when one is open; /api/quit calls it before the process ends.
void set_window_closer(std::function<void()> closer);

// Value of a key of the body record (null when missing). Throws base::InvalidInput (400) when the
// body is not a record.
json body_value(const json& body, std::string_view key);

// The readings of a body value an endpoint may take (none throws): every endpoint reads each key
// with one of these, so the page gets the same answer for the same value everywhere.
// Truth, for yes/no keys: false for null (a missing key), false, 0, "", [] and {}.
using base::truth;
// On unless false, for keys the page may leave out (such as "drift" and "secuencia"): true unless
// the value is exactly the JSON false.
bool salvo_falso(const json& v);
// Text form, for paths and other texts: "" when the value's truth is false, a text unchanged, a
// number as its decimal text (24 gives "24", 24.0 gives "24.0"), anything else as its JSON text
// (which names no file and matches no choice).
std::string texto_de(const json& v);
// Only a text: a text unchanged, anything else "" (for values kept as texts, such as settings).
std::string solo_texto(const json& v);

}  // namespace app
