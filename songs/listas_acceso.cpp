/*
 * Carries a sign-in from fresh one-time values to a token record: it listens on the loopback port,
 * opens the consent page, waits for the browser's callback and exchanges the received code.
 * _sp_autorizar drives the steps and owns the Caja that responder_callback fills in; the waiting
 * loop reads that box to know when to stop. The port must be listening before the page opens, or a
 * quick redirect would find nobody there. The same state goes into the consent address and the
 * callback check, and the verifier is kept until the exchange, which needs it.
 */
#include "songs/listas_acceso.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/desktop.h"

namespace songs {

// Holds no function at first, so sign-ins use platform::open_url until one is assigned; assigning
// an empty function goes back to that.
Abridor abrir;

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait for one accepted connection to deliver its request: a silent connection (a
// browser's pre-connection) must not hold the loop.
constexpr auto LIMITE_LECTURA = std::chrono::seconds(2);
// Checked before each recv of up to 2048 bytes, so a head can end a little above it: 16383 bytes
// held plus 2048 gives 18431.
constexpr size_t MAX_CABEZA = 16384;

std::string sin_relleno(std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

// The challenge needs the raw digest bytes, not their hex text: "0aff" becomes the two bytes 0x0a
// and 0xff. Expects an even number of hex digits; std::stoi throws on a pair that does not start
// with one.
std::string hex_a_bytes(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

int valor_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding of one query part: "+" is a space, "%XX" a byte; the text is read as UTF-8
// with replacement.
std::string form_unquote(std::string_view s) {
    std::string out;
    // "a%2Bb+c" gives "a+b c". An escape that is cut short or has non-hex digits, such as "50%" or
    // "%zz", stays as it is.
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && valor_hex(s[i + 1]) >= 0 &&
                   valor_hex(s[i + 2]) >= 0) {
            out += static_cast<char>(valor_hex(s[i + 1]) * 16 + valor_hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    // Repair waits until all bytes are joined, because one character can span several escapes:
    // "%C3%B1" is a single letter whose first byte alone is not valid UTF-8.
    return base::utf8_repair(out);
}

// The first non-empty value of each key of a query.
std::map<std::string, std::string> leer_query(std::string_view q) {
    std::map<std::string, std::string> out;
    while (!q.empty()) {
        size_t amp = q.find('&');
        std::string_view parte = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        size_t eq = parte.find('=');
        if (eq == std::string_view::npos) continue;
        std::string v = form_unquote(parte.substr(eq + 1));
        // Empty values are dropped before insertion so that they do not block a later one:
        // "code=&code=x" stores x. emplace leaves an existing key alone, so "a=1&a=2" keeps 1.
        if (v.empty()) continue;
        out.emplace(form_unquote(parte.substr(0, eq)), std::move(v));
    }
    return out;
}

// An absent key reads as "", which is unambiguous because leer_query stores no empty values.
std::string valor(const std::map<std::string, std::string>& q, const char* k) {
    auto it = q.find(k);
    return it == q.end() ? "" : it->second;
}

// A format string for base::format taking title and text, so a percent sign added to the styles
// would be read as a placeholder.
constexpr const char* PLANTILLA =
    "<html><meta charset=\"utf-8\"><body style=\"font-family:-apple-system,sans-serif;background:#0f1420;"
    "color:#e8edf5;display:grid;place-items:center;height:90vh\"><div style=\"text-align:center\"><h2>%s</h2>"
    "<p>%s</p></div></body></html>";

// The listening socket of one sign-in; closed on every way out.
class Puerto {
public:
    explicit Puerto(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("no se pudo abrir el puerto de Spotify");
        // SO_REUSEADDR lets a new sign-in bind the port while connections of an earlier one are
        // still in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The destructor does not run for an object whose constructor throws, so the descriptor is
        // closed by hand here.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
            ::close(fd_);
            throw std::runtime_error(base::format(
                "El puerto %d está ocupado; cierra otras copias de Brisvane y vuelve a probar.", port));
        }
    }
    ~Puerto() { ::close(fd_); }
    Puerto(const Puerto&) = delete;
    Puerto& operator=(const Puerto&) = delete;
    int fd() const { return fd_; }
private:
    int fd_ = -1;
};

// Owns one accepted socket and ends it when the loop round is over, also when an exception leaves
// the round. Copying is barred because a second owner would close the same descriptor number
// again, perhaps after it was reused.
class Conexion {
public:
    explicit Conexion(int fd) : fd_(fd) {}
    ~Conexion() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    Conexion(const Conexion&) = delete;
    Conexion& operator=(const Conexion&) = delete;
    int fd() const { return fd_; }
private:
    int fd_;
};

// The stop test while a request is read; a null cancel means only the time limit counts.
bool para(const base::Event* cancel, Clock::time_point fin) {
    return (cancel && cancel->is_set()) || Clock::now() >= fin;
}

// Reads one request head from an accepted connection, giving up after LIMITE_LECTURA, at the
// deadline or on cancel (none then).
std::optional<std::string> leer_cabeza(int fd, const base::Event* cancel, Clock::time_point fin) {
    // Whichever comes first: with 1 s left of the whole sign-in, a connection gets 1 s, not 2.
    const auto limite = std::min(fin, Clock::now() + LIMITE_LECTURA);
    std::string got;
    char buf[2048];
    while (got.find("\r\n\r\n") == std::string::npos && got.size() < MAX_CABEZA) {
        if (para(cancel, limite)) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 100 ms so that cancel and the limit are tested again; a timeout or an
        // interrupted poll just starts another round.
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (r <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // The peer closed or the read failed: bytes already received are still handed on, and only
        // an empty text counts as no request.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    if (got.empty()) return std::nullopt;
    return got;
}

void enviar(int fd, const std::string& s) {
    size_t hecho = 0;
    while (hecho < s.size()) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE, which by default would end the process.
        ssize_t n = ::send(fd, s.data() + hecho, s.size() - hecho, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Giving up quietly costs only the page shown in the browser; the box was updated before
        // the answer was sent.
        if (n <= 0) return;
        hecho += static_cast<size_t>(n);
    }
}

}  // namespace

Abridor& Abridor::operator=(std::function<void(const std::string&)> f) {
    std::lock_guard<std::mutex> g(m_);
    f_ = std::move(f);
    return *this;
}

std::function<void(const std::string&)> Abridor::get() const {
    // The function is copied out under the lock, so the caller can run it for as long as it likes
    // without holding up an assignment.
    std::lock_guard<std::mutex> g(m_);
    return f_;
}

std::string reto_pkce(const std::string& verif) {
    // Hashes the verifier's text as it will be sent, not the random bytes behind it. The 32-byte
    // digest encodes to 44 characters, 43 once the "=" is gone.
    return sin_relleno(base::b64url_encode(hex_a_bytes(base::sha256_hex(verif))));
}

ValoresPkce valores_pkce() {
    ValoresPkce v;
    // 48 bytes encode to exactly 64 characters, inside the 43 to 128 that PKCE allows for a
    // verifier.
    v.verif = sin_relleno(base::b64url_encode(base::random_bytes(48)));
    v.reto = reto_pkce(v.verif);
    v.estado = sin_relleno(base::b64url_encode(base::random_bytes(16)));
    return v;
}

std::string direccion_autorizar(const std::string& client_id, const std::string& reto, const std::string& estado) {
    return SP_AUTH() + "/authorize?" +
           form_encode({{"client_id", client_id},
                        {"response_type", "code"},
                        {"redirect_uri", SP_REDIRECT()},
                        {"scope", std::string(SP_PERMISOS)},
                        {"code_challenge_method", "S256"},
                        {"code_challenge", reto},
                        {"state", estado}});
}

json _sp_token(const Campos& datos) {
    base::http::Request rq;
    rq.method = "POST";
    rq.url = SP_AUTH() + "/api/token";
    rq.headers = UA();
    rq.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    rq.body = form_encode(datos);
    try {
        return _json(rq);
    } catch (const ErrorHttp& e) {
        const json cuerpo = e.datos.is_object() ? e.datos : json::object();
        const std::string err = campo_texto(cuerpo, "error");
        // These two errors get their own type so that lista_spotify can answer a refused renewal
        // with a new sign-in, while other failures reach the caller.
        if (err == "invalid_grant" || err == "invalid_client") throw FaltaAjuste(PERMISO_RECHAZADO);
        // The message falls back from the description to the error code and then to the HTTP
        // status, so it is never blank.
        std::string m = campo_texto(cuerpo, "error_description");
        if (m.empty()) m = err;
        if (m.empty()) m = std::to_string(e.status);
        throw std::runtime_error("Spotify: " + m);
    }
}

std::string responder_callback(const std::string& cabeza, const std::string& estado, Caja& caja) {
    const std::string linea = cabeza.substr(0, cabeza.find("\r\n"));
    const size_t a = linea.find(' ');
    const size_t b = a == std::string::npos ? std::string::npos : linea.find(' ', a + 1);
    if (a == std::string::npos) {
        const std::string cuerpo = "<p>Error 400: Bad request</p>";
        return "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
               std::to_string(cuerpo.size()) + "\r\nConnection: close\r\n\r\n" + cuerpo;
    }
    const std::string metodo = linea.substr(0, a);
    // For "GET /callback?code=abc&state=xyz HTTP/1.1", a is 3 and this takes
    // "/callback?code=abc&state=xyz". With no second space, the rest of the line is the target.
    const std::string destino = linea.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    if (metodo != "GET") {
        const std::string cuerpo = "<p>Error 501: Unsupported method ('" + metodo + "')</p>";
        return "HTTP/1.0 501 Unsupported method\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
               std::to_string(cuerpo.size()) + "\r\nConnection: close\r\n\r\n" + cuerpo;
    }
    const size_t q = destino.find('?');
    // npos is the largest size_t, so min picks the mark that exists, or the whole target when
    // there is neither.
    const std::string ruta = destino.substr(0, std::min(q, destino.find('#')));
    // Browsers also ask for things like an icon; such requests leave the box untouched and the
    // wait goes on.
    if (ruta != "/callback") return "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::string query = q == std::string::npos ? "" : destino.substr(q + 1);
    query = query.substr(0, query.find('#'));
    const auto qs = leer_query(query);
    // A callback with another state, or none, changes nothing in the box. hay_code means that a
    // matching answer came, even one carrying only an error, so a refusal ends the wait too.
    if (valor(qs, "state") == estado) {
        caja.hay_code = true;
        caja.code = valor(qs, "code");
        caja.error = valor(qs, "error");
    }
    const bool bien = caja.hay_code && !caja.code.empty();
    const std::string pagina = base::format(PLANTILLA, bien ? "Cuenta de Spotify conectada" : "No se ha conectado",
                                            bien ? "Ya puedes volver a Brisvane." : "Vuelve a Brisvane e inténtalo otra vez.");
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(pagina.size()) + "\r\nConnection: close\r\n\r\n" + pagina;
}

json _sp_autorizar(const std::string& client_id, const base::Event* cancel, const Progreso& progreso, double espera_s) {
    const ValoresPkce v = valores_pkce();
    Caja caja;
    {
        // The block bounds the port's life: it is closed before the token exchange and on every
        // throw.
        Puerto puerto(SP_PUERTO());
        const std::string url = direccion_autorizar(client_id, v.reto, v.estado);
        if (progreso) progreso(0.05, "Da permiso a Brisvane en la ventana de Spotify que se ha abierto…");
        auto f = abrir.get();
        // The thread holds its own copies of f and url because it is detached and may outlive this
        // call; a slow opener does not delay the wait for the callback.
        base::start_thread("Abrir Spotify", [f, url] {
            if (f) {
                f(url);
            } else if (!platform::open_url(url)) {
                base::log_line("No se pudo abrir el navegador para conectar Spotify.");
            }
        }).detach();
        const auto fin = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(espera_s * 1000));
        while (!caja.hay_code && Clock::now() < fin) {
            if (cancel && cancel->is_set()) throw Cancelado();
            const auto queda = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Clock::now()).count();
            pollfd p{puerto.fd(), POLLIN, 0};
            // Slices of at most 500 ms keep cancel responsive, and with 120 ms left the poll lasts
            // 120. The lower bound matters because time may run out after the loop test, and a
            // negative timeout would make poll wait forever.
            int r = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(queda, 0, 500)));
            if (r <= 0) continue;
            int c = ::accept4(puerto.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            Conexion con(c);
            auto cabeza = leer_cabeza(con.fd(), cancel, fin);
            if (cabeza) enviar(con.fd(), responder_callback(*cabeza, v.estado, caja));
        }
    }
    // The exchange repeats the redirect address given to the consent page, as OAuth requires, and
    // sends the verifier so that the service can match it with the challenge.
    if (!caja.code.empty())
        return _sp_token({{"grant_type", "authorization_code"},
                          {"code", caja.code},
                          {"redirect_uri", SP_REDIRECT()},
                          {"client_id", client_id},
                          {"code_verifier", v.verif}});
    if (caja.error == "access_denied") throw std::runtime_error("Has cancelado el permiso en Spotify.");
    if (!caja.error.empty())
        throw std::runtime_error(base::format(
            "Spotify ha devuelto un error: %s. Revisa que en tu app de Spotify la «Redirect URI» sea exactamente %s",
            caja.error, SP_REDIRECT()));
    // Reached when time ran out, and also when a matching callback held neither code nor error.
    throw std::runtime_error("No ha llegado el permiso de Spotify a tiempo. Vuelve a intentarlo.");
}

}  // namespace songs
