/*
 * Runs HTTP exchanges with libcurl and turns their outcome into a Response or an exception.
 * request() calls exchange() once per hop, following redirects itself so that each target is
 * checked before it is contacted. exchange() prepares an easy handle and a Transfer, perform()
 * drives the handle through a multi handle, and on_header(), on_write() and on_progress() fill the
 * Transfer meanwhile. An exception from a caller's callback is stored there and thrown again once
 * libcurl has returned. The CA path is shared by all threads under a lock, while the default
 * cancel event belongs to each thread.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/version.h"

namespace base::http {

namespace {

using Clock = std::chrono::steady_clock;

// Guards g_ca_file, which set_ca_file() may replace while another thread prepares an exchange.
std::mutex g_ca_lock;
std::string g_ca_file;
// Set and restored by CancelScope. It is not owned, so the event must live as long as the scope.
thread_local const base::Event* t_cancel = nullptr;

constexpr double STALL_LIMIT_S = 60.0;
constexpr int POLL_MS = 100;  // how often a silent transfer looks at its cancel event and stall

void global_init() {
    static std::once_flag once;
    // libcurl wants its global set-up done before other calls; call_once makes threads that start
    // together wait for the one doing it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
    // tolower() is undefined for negative values, which a plain char can hold for bytes above 127.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
    return std::string(s.substr(a, b - a));
}

// Scheme and host of an absolute URL, lower case; empty strings when it is not one.
std::pair<std::string, std::string> scheme_host(std::string_view url) {
    size_t p = url.find("://");
    if (p == std::string_view::npos) return {};
    std::string scheme = lower(std::string(url.substr(0, p)));
    std::string_view rest = url.substr(p + 3);
    // The host part is cut off before "@" and ":" are looked for, so those characters in a path or
    // query play no part.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    size_t at = rest.rfind('@');
    if (at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string host;
    // An IPv6 host contains colons, so it is taken up to its bracket: "[::1]:8080" gives "[::1]",
    // where a cut at the first colon would leave "[".
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        host = std::string(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1));
    } else {
        host = std::string(rest.substr(0, rest.find(':')));
    }
    return {scheme, lower(host)};
}

void check_address(std::string_view url) {
    if (!allowed_url(url)) throw NetworkError("dirección no permitida: " + std::string(url));
}

std::string seconds_text(double s) {
    char buf[32];
    // The shortest form keeps whole seconds short: 60.0 is written "60" and 0.5 "0.5".
    auto res = std::to_chars(buf, buf + sizeof buf, s);
    return std::string(buf, res.ptr);
}

// State of one exchange, shared by exchange(), perform() and the libcurl callbacks. libcurl holds
// its address, so it must stay in place until the transfer ends.
struct Transfer {
    const Request* req = nullptr;
    const base::Event* cancel = nullptr;
    Response resp;
    // 0 means not asked yet; on_write() fills it at the first piece of body.
    long status = 0;
    bool too_long = false;
    // An exception must not travel through libcurl's C code, so the callbacks park it here and
    // exchange() throws it again.
    std::exception_ptr callback_error;
    CURL* curl = nullptr;
    Clock::time_point last_byte = Clock::now();
    curl_off_t seen_down = 0, seen_up = 0;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_byte = Clock::now();
    std::string_view line(data, size * n);
    // A status line opens each block of headers, so clearing here leaves those of the last answer
    // only.
    if (line.substr(0, 5) == "HTTP/") {
        t->resp.headers.clear();  // a new answer (after 100 Continue or a redirect)
        return size * n;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos)
        t->resp.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    // Any other number would make libcurl end the transfer with an error.
    return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t bytes = size * n;
    t->last_byte = Clock::now();
    if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    // Only a 2xx body goes to on_body. The body of an error or redirect is kept in resp, so
    // HttpError can carry it and the caller's sink never receives it.
    bool ok = t->status >= 200 && t->status < 300;
    if (ok && t->req->on_body) {
        try {
            t->req->on_body(std::string_view(data, bytes));
        } catch (...) {
            t->callback_error = std::current_exception();
            return 0;  // stops the transfer
        }
        return bytes;
    }
    // Tested before appending, so the kept body does not pass max_body; one of exactly that size
    // is accepted. Bodies handed to on_body are not limited.
    if (t->resp.body.size() + bytes > t->req->max_body) {
        t->too_long = true;
        return 0;
    }
    t->resp.body.append(data, bytes);
    return bytes;
}

int on_progress(void* user, curl_off_t total, curl_off_t got, curl_off_t, curl_off_t sent) {
    auto* t = static_cast<Transfer*>(user);
    // libcurl also calls this when nothing moves, so only a changed counter renews last_byte. Sent
    // bytes count too, which keeps a long upload from looking stalled.
    if (got != t->seen_down || sent != t->seen_up) {
        t->seen_down = got;
        t->seen_up = sent;
        t->last_byte = Clock::now();
    }
    // A non-zero return ends the transfer; exchange() then finds the event set and throws
    // Cancelled.
    if (t->cancel && t->cancel->is_set()) return 1;
    // The caller hears nothing before the first body byte, and may get the same count several
    // times.
    if (t->req->on_progress && got > 0) {
        try {
            t->req->on_progress(static_cast<uint64_t>(got), total > 0 ? static_cast<uint64_t>(total) : 0);
        } catch (...) {
            t->callback_error = std::current_exception();
            return 1;
        }
    }
    return 0;
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MultiPtr = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The easy handle inside its multi handle for as long as this lives.
struct Attached {
    CURLM* multi;
    CURL* easy;
    ~Attached() { curl_multi_remove_handle(multi, easy); }
};

// What a failed transfer means to the user, as a clause of the program; libcurl's own English
// goes to the log with the address.
std::string failure_reason(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "no se encuentra el servidor (comprueba la conexión a internet)";
        case CURLE_COULDNT_CONNECT:
            return "no se puede conectar con el servidor";
        case CURLE_OPERATION_TIMEDOUT:
            return "el servidor ha tardado demasiado en responder";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return "la conexión segura con el servidor ha fallado";
        case CURLE_TOO_MANY_REDIRECTS:
            return "demasiadas redirecciones";
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return "la dirección no es válida";
        // Stops caused by the callbacks do not get this text, because exchange() deals with them
        // before it looks at the result code.
        default:
            return "la conexión se ha cortado";
    }
}

// Runs the transfer, waking at least every POLL_MS to look at the cancel event and the time since
// the last byte; returns libcurl's result of the transfer.
CURLcode perform(CURL* c, Transfer& t, double stall_s) {
    MultiPtr multi(curl_multi_init(), curl_multi_cleanup);
    if (!multi) throw NetworkError("no se pudo preparar la conexión");
    if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) throw NetworkError("no se pudo preparar la conexión");
    // Declared after multi, so it is destroyed first: the easy handle is detached before the multi
    // handle is freed, also when an exception leaves the loop.
    Attached attached{multi.get(), c};
    // Starts the stall clock here, so the time spent on set-up is not counted.
    t.last_byte = Clock::now();
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
            log_line(std::string("Conexión: ") + curl_multi_strerror(mc));
            throw NetworkError("la conexión se ha cortado");
        }
        // Tested before cancel and stall, so a transfer that has just finished is not reported as
        // stalled.
        if (running == 0) break;
        if (t.cancel && t.cancel->is_set()) throw Cancelled();
        // Looking up the name and connecting count as silence too, so a stall limit shorter than
        // the connection limit ends those first.
        if (std::chrono::duration<double>(Clock::now() - t.last_byte).count() >= stall_s) throw Stalled(stall_s);
        // Returns early on socket activity, otherwise after POLL_MS; this wait bounds how late a
        // cancel is noticed.
        mc = curl_multi_poll(multi.get(), nullptr, 0, POLL_MS, nullptr);
        if (mc != CURLM_OK) {
            log_line(std::string("Conexión: ") + curl_multi_strerror(mc));
            throw NetworkError("la conexión se ha cortado");
        }
    }
    CURLcode rc = CURLE_OK;
    int left = 0;
    // curl_multi_perform() reports only the health of the multi handle; the result of the transfer
    // itself comes in its DONE message.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
    return rc;
}

// One exchange without following redirects; the Location of a redirect is left in `location`.
Response exchange(const Request& r, const std::string& method, const std::string& url, bool with_body,
                  std::string& location) {
    check_address(url);
    CurlPtr curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw NetworkError("no se pudo preparar la conexión");
    Transfer t;
    t.req = &r;
    // The request's own event wins over the one of the thread's CancelScope.
    t.cancel = r.cancel ? r.cancel : t_cancel;
    t.curl = curl.get();
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are left to request(), which checks each target before going there.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time limits, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // libcurl reads 0 as no limit, so zero or negative times become 1 ms. The limit is set anew
    // for each hop, so a chain of redirects may take longer in total.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(0.001, r.timeout_s) * 1000));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(0.001, r.connect_timeout_s) * 1000));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 asks that the certificate carry the name of the host, beyond having a valid chain.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    {
        // libcurl copies the path while setting it, so the lock is not needed during the transfer.
        std::lock_guard<std::mutex> g(g_ca_lock);
        if (!g_ca_file.empty()) {
            curl_easy_setopt(c, CURLOPT_CAINFO, g_ca_file.c_str());
            // Without this a default certificate directory could add trust beyond the given file.
            curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        }
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default; without this on_progress() would not run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // No compressed answer is asked for or unpacked, so the callbacks see the bytes as they were
    // sent.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);

    SlistPtr list(nullptr, curl_slist_free_all);
    bool has_agent = false;
    for (const auto& [k, v] : r.headers) {
        has_agent |= lower(k) == "user-agent";
        // libcurl's notation for an empty header is "Name;", since "Name:" with nothing after it
        // would remove the header.
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        // The append returns the head of the list, so ownership is released first; otherwise
        // reset() would free the nodes still in use.
        list.reset(curl_slist_append(list.release(), line.c_str()));
    }
    if (!has_agent && r.own_agent) list.reset(curl_slist_append(list.release(), ("User-Agent: " + user_agent()).c_str()));
    // libcurl keeps the pointer without copying, so list has to live until perform() returns.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    if (method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (with_body && method != "GET" && method != "HEAD") {
        // The body is not copied either, so r must stay unchanged during the transfer; the
        // explicit size lets it contain zero bytes. This option alone would send POST, and
        // CUSTOMREQUEST above keeps PUT and others.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }

    CURLcode rc = perform(c, t, r.stall_s > 0 ? r.stall_s : stall_limit_s());
    // A callback error, a cancel and an overlong body all show up as a generic failure in rc, so
    // their real causes are tested before it.
    if (t.callback_error) std::rethrow_exception(t.callback_error);
    if (t.cancel && t.cancel->is_set()) throw Cancelled();
    if (t.too_long) throw NetworkError("la respuesta es demasiado larga");
    if (rc != CURLE_OK) {
        log_line("Conexión con " + scheme_host(url).second + ": " + curl_easy_strerror(rc));
        throw NetworkError(failure_reason(rc));
    }
    // Asked again because on_write() does not run for an answer without a body, such as one to
    // HEAD.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
    t.resp.status = static_cast<int>(t.status);
    location.clear();
    if (t.status >= 300 && t.status < 400) {
        char* target = nullptr;
        // libcurl gives the target as an absolute address even if the Location was relative. The
        // text belongs to the handle, so it is copied before the handle goes.
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target);
        if (target) location = target;
    }
    return std::move(t.resp);
}

}  // namespace

std::string Response::header(std::string_view lower_name) const {
    // An exact comparison: on_header() stored the names in lower case, so asking for
    // "Content-Type" finds nothing.
    for (const auto& [k, v] : headers)
        if (k == lower_name) return v;
    return "";
}

HttpError::HttpError(int s, Headers h, std::string b)
    : std::runtime_error("HTTP " + std::to_string(s)), status(s), headers(std::move(h)), body(std::move(b)) {}

Cancelled::Cancelled() : std::runtime_error("Cancelado") {}

Stalled::Stalled(double seconds)
    : NetworkError("la conexión se ha quedado parada: nada recibido en " + seconds_text(seconds) + " s") {}

// Remembers the outer event so that scopes can nest; a null event turns the thread's default off
// for a while. Scopes must end on their own thread, in reverse order.
CancelScope::CancelScope(const base::Event* cancel) : previous_(t_cancel) { t_cancel = cancel; }
CancelScope::~CancelScope() { t_cancel = previous_; }

bool allowed_url(std::string_view url) {
    auto [scheme, host] = scheme_host(url);
    if (scheme == "https" && !host.empty()) return true;
    return scheme == "http" && allow_loopback_http() && is_loopback_url(url);
}

double stall_limit_s() {
#ifndef BRISVANE_PACKAGED
    if (const char* v = std::getenv("BRISVANE_HTTP_ESPERA_S"); v && *v) {
        double s = 0;
        const char* end = v + std::char_traits<char>::length(v);
        auto res = std::from_chars(v, end, s);
        // The whole value must be a number: "5" counts, while "5s", "0" and "-1" fall back to the
        // constant.
        if (res.ec == std::errc() && res.ptr == end && s > 0) return s;
    }
#endif
    return STALL_LIMIT_S;
}

Response request(const Request& r) {
    global_init();
    std::string method = r.method.empty() ? "GET" : r.method;
    std::string url = r.url;
    bool with_body = true;
    for (int hop = 0;; ++hop) {
        std::string location;
        Response resp = exchange(r, method, url, with_body, location);
        // A 3xx answer without a target, such as 304, is no redirect here and ends as an
        // HttpError.
        bool redirect = resp.status >= 300 && resp.status < 400 && !location.empty();
        if (redirect) {
            // hop counts the redirects already followed: with a maximum of 5, up to six exchanges
            // run, and a redirect from the sixth throws.
            if (hop >= r.max_redirects) throw NetworkError("demasiadas redirecciones");
            check_address(location);
            // 303 turns any method into GET, while 301 and 302 do so only for POST. Other
            // redirects, such as 307 and 308, repeat the method and the body.
            if (resp.status == 303 || ((resp.status == 301 || resp.status == 302) && method == "POST")) {
                method = "GET";
                with_body = false;
            }
            url = location;
            continue;
        }
        if (resp.status < 200 || resp.status >= 300)
            throw HttpError(resp.status, std::move(resp.headers), std::move(resp.body));
        return resp;
    }
}

bool allow_loopback_http() {
#ifdef BRISVANE_PACKAGED
    return false;
#else
    return true;
#endif
}

bool is_loopback_url(std::string_view url) {
    auto [scheme, host] = scheme_host(url);
    if (scheme != "http" && scheme != "https") return false;
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

void set_ca_file(std::string path) {
    // An exchange that has already taken its settings keeps the earlier file; the next one, or the
    // next hop, reads the new path.
    std::lock_guard<std::mutex> g(g_ca_lock);
    g_ca_file = std::move(path);
}

std::string user_agent() { return std::string("Brisvane/") + BV_VERSION; }

}  // namespace base::http
