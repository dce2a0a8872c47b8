/*
 * Plays the accounts service and Web API of a music service for a client under test. Each request
 * enters at atender, which counts it, checks its User-Agent, lets the test's guion answer instead,
 * and then routes by path to the consent redirect, token or api. The three stages are linked by
 * state under m_: /authorize stores the challenge and code, token checks them and issues access_,
 * and api accepts the current access_ alone. Requests of the wrong shape are noted in faltas_,
 * mostly through falta, so a test can read afterwards what the client got wrong.
 */
#include "support/fake_spotify.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "base/crypto.h"
#include "base/json.h"

namespace testsupport {

namespace {

// Gives -1 for anything but a hex digit, which unquote uses to tell a real escape from a stray
// percent sign.
int hexv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An escape becomes one byte: "%2F" gives 2 * 16 + 15 = 47, a slash. One that is cut short or has
// a non-hex digit is copied as it stands, percent sign included.
std::string unquote(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
            out += static_cast<char>(hexv(s[i + 1]) * 16 + hexv(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Order and repeats are kept, so one comparison with the expected list catches a missing, extra,
// repeated or misplaced key.
std::vector<std::string> claves(const std::vector<std::pair<std::string, std::string>>& p) {
    std::vector<std::string> k;
    for (const auto& e : p) k.push_back(e.first);
    return k;
}

// The first match wins. An absent key and an empty value both give "", so callers compare the key
// list first when the difference matters.
std::string valor(const std::vector<std::pair<std::string, std::string>>& p, const std::string& k) {
    for (const auto& e : p)
        if (e.first == k) return e.second;
    return "";
}

std::string unir(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

FakeReply json_reply(int status, const base::json& j) {
    FakeReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = base::dumps(j);
    return r;
}

std::string b64_sin_relleno(std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

// Packs each pair of hex digits into one byte, because the PKCE challenge encodes the 32 raw
// digest bytes and not their 64-character hex text.
std::string sha256_raw(const std::string& t) {
    std::string hex = base::sha256_hex(t), out;
    for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(hexv(hex[i]) * 16 + hexv(hex[i + 1]));
    return out;
}

}  // namespace

// Tries up to 500 random ports from 20000 to 31999, testing each by binding it on loopback and
// closing it at once. The port is not held afterwards. A failed socket() makes bind fail too, so
// it counts as a taken port.
int puerto_callback_libre() {
    std::mt19937 rng(std::random_device{}());
    for (int intento = 0; intento < 500; ++intento) {
        const int p = 20000 + static_cast<int>(rng() % 12000);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool libre = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (libre) return p;
    }
    return -1;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its value. Only the first "="
// separates: "q=a=b" gives q with "a=b". A key without "=" gets an empty value, and a trailing "&"
// adds no pair.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view s) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!s.empty()) {
        size_t amp = s.find('&');
        std::string_view p = s.substr(0, amp);
        s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
        size_t eq = p.find('=');
        if (eq == std::string_view::npos) {
            out.emplace_back(unquote(p), "");
        } else {
            out.emplace_back(unquote(p.substr(0, eq)), unquote(p.substr(eq + 1)));
        }
    }
    return out;
}

FakeSpotify::FakeSpotify(std::string client_id, std::string redirect_uri)
    : cid_(std::move(client_id)), redirect_(std::move(redirect_uri)) {}

// Takes m_ itself, and the mutex is not recursive: calling this with m_ held would deadlock. Code
// that already holds the lock pushes to faltas_ directly.
FakeReply FakeSpotify::falta(const std::string& f, int status) {
    {
        std::lock_guard<std::mutex> g(m_);
        faltas_.push_back(f);
    }
    return json_reply(status, base::json{{"error", "falta"}, {"error_description", f}});
}

// Matches the path without its query, as atender stores it; a path not yet requested gives 0.
int FakeSpotify::peticiones_de(const std::string& ruta) const {
    std::lock_guard<std::mutex> g(m_);
    for (const auto& [r, n] : cuenta_)
        if (r == ruta) return n;
    return 0;
}
// This and the getters below return copies made under the lock, so a test can read them while
// server threads go on appending.
std::vector<std::string> FakeSpotify::faltas() const {
    std::lock_guard<std::mutex> g(m_);
    return faltas_;
}
std::vector<std::string> FakeSpotify::busquedas() const {
    std::lock_guard<std::mutex> g(m_);
    return busquedas_;
}
std::vector<std::string> FakeSpotify::cuerpos_token() const {
    std::lock_guard<std::mutex> g(m_);
    return tokens_;
}
std::vector<std::string> FakeSpotify::creadas() const {
    std::lock_guard<std::mutex> g(m_);
    return creadas_;
}
std::vector<std::vector<std::string>> FakeSpotify::grupos() const {
    std::lock_guard<std::mutex> g(m_);
    return grupos_;
}
std::string FakeSpotify::access_token() const {
    std::lock_guard<std::mutex> g(m_);
    return access_;
}

FakeReply FakeSpotify::atender(const FakeRequest& r) {
    ++n_;
    const size_t q = r.target.find('?');
    const std::string ruta = r.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : r.target.substr(q + 1);
    int n = 0;
    {
        // Finds this path's counter or adds it starting at 1. The number n is later handed to
        // guion and also makes the authorization code distinct.
        std::lock_guard<std::mutex> g(m_);
        bool hay = false;
        for (auto& [k, c] : cuenta_)
            if (k == ruta) {
                n = ++c;
                hay = true;
            }
        if (!hay) cuenta_.emplace_back(ruta, n = 1);
    }
    // The consent page is the browser's; every other request is the program's.
    if (ruta != "/authorize" && r.header("user-agent").rfind("Brisvane/", 0) != 0)
        return falta("User-Agent: " + r.header("user-agent"));
    // Runs without m_ held, so the script may call the getters. A scripted answer skips token and
    // api, so that request's body or search text is not recorded, though it has been counted.
    if (guion)
        if (auto a = guion(ruta, n)) return *a;
    if (ruta == "/authorize") {
        const auto p = form_decode(query);
        const std::vector<std::string> orden = {"client_id", "response_type", "redirect_uri", "scope",
                                                "code_challenge_method", "code_challenge", "state"};
        if (claves(p) != orden) return falta("claves de authorize: " + unir(claves(p)));
        if (valor(p, "client_id") != cid_) return falta("client_id " + valor(p, "client_id"));
        if (valor(p, "redirect_uri") != redirect_) return falta("redirect_uri " + valor(p, "redirect_uri"));
        // Decoding turns both "+" and "%20" into a space, so the raw query is searched as well to
        // insist on the "+" form.
        if (valor(p, "scope") != "playlist-modify-private playlist-modify-public" ||
            query.find("scope=playlist-modify-private+playlist-modify-public") == std::string::npos)
            return falta("scope");
        if (valor(p, "response_type") != "code" || valor(p, "code_challenge_method") != "S256") return falta("tipo");
        // A SHA-256 digest has 32 bytes, which take 43 base64url characters without padding.
        if (valor(p, "code_challenge").size() != 43 || valor(p, "state").size() != 22) return falta("longitudes");
        std::string destino;
        {
            std::lock_guard<std::mutex> g(m_);
            // Each accepted consent request overwrites the previous one, so just the newest code
            // and challenge can be exchanged. The second /authorize request, for instance, yields
            // "codigo-2".
            reto_ = valor(p, "code_challenge");
            estado_ = valor(p, "state");
            code_ = "codigo-" + std::to_string(n);
            // Any value other than the three named here sends a valid code with a state that
            // differs from the client's, to exercise its state check.
            if (consentimiento == "ok") destino = redirect_ + "?code=" + code_ + "&state=" + estado_;
            else if (consentimiento == "denied") destino = redirect_ + "?error=access_denied&state=" + estado_;
            else if (consentimiento == "vacio") destino = redirect_ + "?state=" + estado_;
            else destino = redirect_ + "?code=" + code_ + "&state=otro";
        }
        FakeReply a;
        a.status = 302;
        a.headers = {{"Location", destino}};
        return a;
    }
    if (ruta == "/api/token") return token(r);
    if (ruta.rfind("/v1/", 0) == 0) return api(r, ruta);
    FakeReply a;
    a.status = 404;
    return a;
}

FakeReply FakeSpotify::token(const FakeRequest& r) {
    {
        // Recorded before any check, so refused bodies appear in cuerpos_token too.
        std::lock_guard<std::mutex> g(m_);
        tokens_.push_back(r.body);
    }
    if (r.method != "POST") return falta("token: " + r.method);
    if (!r.header("authorization").empty()) return falta("token con Authorization");
    if (r.header("content-type") != "application/x-www-form-urlencoded") return falta("token: " + r.header("content-type"));
    const auto p = form_decode(r.body);
    const std::string tipo = valor(p, "grant_type");
    if (tipo == "authorization_code") {
        const std::vector<std::string> orden = {"grant_type", "code", "redirect_uri", "client_id", "code_verifier"};
        if (claves(p) != orden) return falta("campos: " + unir(claves(p)));
        const std::string verif = valor(p, "code_verifier");
        // Held to the end of this branch, hence the direct pushes to faltas_ below. It is released
        // before the lock further down is taken. A verifier of the wrong length is noted but does
        // not by itself refuse the exchange.
        std::lock_guard<std::mutex> g(m_);
        if (verif.size() != 64) faltas_.push_back("verificador de " + std::to_string(verif.size()));
        // Repeats the S256 derivation on the verifier and compares it with the challenge from
        // /authorize; padding is stripped because the challenge carries none.
        if (b64_sin_relleno(base::b64url_encode(sha256_raw(verif))) != reto_) {
            faltas_.push_back("el verificador no da el reto");
            return json_reply(400, base::json{{"error", "invalid_grant"}});
        }
        if (valor(p, "code") != code_ || valor(p, "client_id") != cid_ || valor(p, "redirect_uri") != redirect_)
            return json_reply(400, base::json{{"error", "invalid_grant"}});
    } else if (tipo == "refresh_token") {
        const std::vector<std::string> orden = {"grant_type", "refresh_token", "client_id"};
        if (claves(p) != orden) return falta("campos: " + unir(claves(p)));
        std::lock_guard<std::mutex> g(m_);
        const std::string rt = valor(p, "refresh_token");
        // Issued refresh tokens stay in the list, so an older one still works after a newer one
        // has been given out. A refusal here is an ordinary answer and leaves faltas_ alone.
        const bool emitido = std::find(emitidos_refresh_.begin(), emitidos_refresh_.end(), rt) != emitidos_refresh_.end();
        if ((rt != refresh_valido && !emitido) || valor(p, "client_id") != cid_)
            return json_reply(400, base::json{{"error", "invalid_grant"}, {"error_description", "Invalid refresh token"}});
    } else {
        return falta("grant_type " + tipo);
    }
    std::lock_guard<std::mutex> g(m_);
    // Replaces the token api accepts, so the previous one starts getting 401. The first issue
    // gives "acceso-1", equal to the initial value of access_; the second gives "acceso-2". A
    // refresh token issued along with it carries the same number.
    access_ = "acceso-" + std::to_string(++emitidos_);
    base::json t = {{"access_token", access_}, {"token_type", "Bearer"}, {"expires_in", 3600}};
    if (dar_refresh) {
        t["refresh_token"] = "refresh-nuevo-" + std::to_string(emitidos_);
        emitidos_refresh_.push_back(t["refresh_token"]);
    }
    return json_reply(200, t);
}

FakeReply FakeSpotify::api(const FakeRequest& r, const std::string& ruta) {
    // A stale or absent token gets a plain 401 and no entry in faltas_, since a client may meet
    // this normally and renew.
    if (r.header("authorization") != "Bearer " + access_token())
        return json_reply(401, base::json{{"error", {{"status", 401}, {"message", "Invalid access token"}}}});
    if (r.header("content-type") != "application/json") return falta("api: " + r.header("content-type"));
    if (ruta == "/v1/search") {
        if (r.method != "GET") return falta("search: " + r.method);
        // Without a "?", find gives npos and adding 1 wraps to 0, so the whole target is parsed as
        // one key and the key check refuses it.
        const auto p = form_decode(r.target.substr(r.target.find('?') + 1));
        if (claves(p) != std::vector<std::string>{"q", "type", "limit"} || valor(p, "type") != "track" ||
            valor(p, "limit") != "1")
            return falta("search: " + r.target);
        const std::string qv = valor(p, "q");
        {
            std::lock_guard<std::mutex> g(m_);
            busquedas_.push_back(qv);
        }
        const PistaFalsa* hallada = nullptr;
        // Splits at the last " artist:" (8 characters) after "track:" (6). For "track:Luna
        // artist:Sol", a is 10, the title is the 4 characters from 6 and the artist starts at 18.
        const size_t a = qv.rfind(" artist:");
        for (const auto& t : catalogo) {
            // A field search skips solo_libre entries and does not fall through to the free-text
            // comparison, so the client has to send "title artist" to find them. Both forms need
            // an exact match, and the first entry in catalogue order wins.
            if (qv.rfind("track:", 0) == 0 && a != std::string::npos) {
                if (!t.solo_libre && qv.substr(6, a - 6) == t.titulo && qv.substr(a + 8) == t.artista) hallada = &t;
            } else if (qv == t.titulo + " " + t.artista) {
                hallada = &t;
            }
            if (hallada) break;
        }
        base::json items = base::json::array();
        // No match is still a 200, with an empty items array.
        if (hallada) items.push_back({{"id", hallada->id}, {"name", hallada->titulo}});
        return json_reply(200, base::json{{"tracks", {{"items", items}}}});
    }
    if (r.method != "POST") return falta("api: " + r.method);
    base::json b;
    try {
        b = base::loads(r.body);
    } catch (const std::exception&) {
        return falta("cuerpo no JSON");
    }
    for (unsigned char c : r.body)
        if (c >= 0x80) return falta("cuerpo con bytes no ASCII");
    if (ruta == "/v1/me/playlists") {
        // Keys are compared in iteration order, so this check depends on base::json keeping the
        // order of the document.
        std::vector<std::string> k;
        for (auto it = b.begin(); it != b.end(); ++it) k.push_back(it.key());
        if (k != std::vector<std::string>{"name", "public", "description"} || b["public"] != false)
            return falta("creación: " + r.body);
        {
            std::lock_guard<std::mutex> g(m_);
            creadas_.push_back(r.body);
        }
        base::json pl = {{"id", "lista1"}, {"name", b["name"]}};
        if (!sin_enlace) pl["external_urls"] = {{"spotify", "https://open.spotify.com/playlist/lista1"}};
        return json_reply(201, pl);
    }
    if (ruta == "/v1/playlists/lista1/items") {
        // "uris" must be the only field and hold at most 100 entries, so a longer list has to come
        // in several calls, each recorded as its own group.
        if (!b.contains("uris") || !b["uris"].is_array() || b["uris"].size() > 100 || b.size() != 1)
            return falta("añadir: " + r.body);
        std::vector<std::string> g1;
        for (const auto& u : b["uris"]) g1.push_back(u.get<std::string>());
        std::lock_guard<std::mutex> g(m_);
        grupos_.push_back(g1);
        return json_reply(201, base::json{{"snapshot_id", "s" + std::to_string(grupos_.size())}});
    }
    // An unknown path or playlist id gets 404 without being noted as a protocol error.
    return json_reply(404, base::json{{"error", {{"status", 404}, {"message", "Not found"}}}});
}

}  // namespace testsupport
