/*
 * Turns a snippet of samples into a hit record with one HTTP request. consultar encodes the audio,
 * wraps it with the key in a multipart body under a fresh boundary, posts it and passes the answer
 * to leer_respuesta, which tells a refusal, no match and a hit apart. The text and object helpers
 * read empty values as missing but throw on a wrong kind, so a malformed answer is not mistaken
 * for silence from the service.
 */
#include "songs/consulta.h"

#include <cmath>
#include <stdexcept>

#include "base/crypto.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/text.h"
#include "songs/mp3.h"


namespace songs {

namespace {

// Empty as the service's answer is read: missing, null, false, 0, "", [] or {}.
bool vacio(const json* v) { return v == nullptr || !base::truth(*v); }

// The pointer returned leads into o and is valid only while o lives unchanged; null means the key
// is missing.
const json* campo(const json& o, const char* k) {
    if (!o.is_object()) throw std::runtime_error(base::format("AudD: respuesta no válida (%s)", k));
    auto it = o.find(k);
    return it == o.end() ? nullptr : &*it;
}

// A text field of the answer ("" when empty); another kind is an error.
std::string texto_de(const json& o, const char* k) {
    const json* v = campo(o, k);
    if (vacio(v)) return "";
    if (!v->is_string()) throw std::runtime_error(base::format("AudD: respuesta no válida (%s)", k));
    return v->get<std::string>();
}

const json& objeto_o_vacio(const json& o, const char* k) {
    // Static, so the reference returned for an empty field outlives the call.
    static const json vacio_obj = json::object();
    const json* v = campo(o, k);
    if (vacio(v)) return vacio_obj;
    if (!v->is_object()) throw std::runtime_error(base::format("AudD: respuesta no válida (%s)", k));
    return *v;
}

bool parte_real(std::string_view p, double& out) {
    std::string s = base::strip(p);
    if (s.empty()) return false;
    // Text such as "nan" or "inf" may parse as a double, so the finite test keeps it out of the
    // timecode sum.
    return base::parse_double(s, out) && std::isfinite(out);
}

}  // namespace

std::optional<double> _segundos(const json& tc) {
    if (!tc.is_string()) return std::nullopt;
    // partes holds views into this copy, so it must stay alive and unchanged until the loop below
    // ends.
    const std::string s = tc.get<std::string>();
    std::vector<std::string_view> partes;
    size_t a = 0;
    for (;;) {
        size_t b = s.find(':', a);
        partes.emplace_back(std::string_view(s).substr(a, b == std::string::npos ? std::string::npos : b - a));
        if (b == std::string::npos) break;
        a = b + 1;
    }
    if (partes.size() > 3) return std::nullopt;
    double v = 0.0;
    for (auto p : partes) {
        double x;
        if (!parte_real(p, x)) return std::nullopt;
        // Each further part moves the total up by a factor of 60: "1:02:03" gives 1, then 62, then
        // 3723.
        v = v * 60 + x;
    }
    return v;
}

std::string nuevo_limite() {
    std::string b = base::random_bytes(16);
    // Sets the UUID version in the high half of byte 6 and the variant in the top two bits of byte
    // 8: a random 0xE7 becomes 0x47 in the first and 0xA7 in the second.
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string cuerpo_multipart(const std::string& limite, const std::string& clave, const std::string& mp3) {
    const std::string crlf = "\r\n";
    std::string b;
    b.reserve(mp3.size() + 512);
    b += "--" + limite + crlf;
    // The doubled line break ends a part's headers; without the blank line the value would be read
    // as another header.
    b += "Content-Disposition: form-data; name=\"api_token\"" + crlf + crlf;
    b += clave + crlf;
    b += "--" + limite + crlf;
    b += "Content-Disposition: form-data; name=\"return\"" + crlf + crlf;
    b += "spotify" + crlf;
    b += "--" + limite + crlf;
    b += "Content-Disposition: form-data; name=\"file\"; filename=\"fragmento.mp3\"" + crlf;
    b += "Content-Type: audio/mpeg" + crlf + crlf;
    b += mp3;
    // This line break belongs to the delimiter that follows, not to the audio. The closing
    // delimiter differs from the others by its final two dashes.
    b += crlf;
    b += "--" + limite + "--" + crlf;
    return b;
}

json leer_respuesta(const std::string& body) {
    json d;
    try {
        // An empty body becomes an object with neither status nor result, so it ends as nothing
        // recognised instead of a parse error.
        d = base::loads(body.empty() ? std::string_view("{}") : std::string_view(body));
    } catch (const std::exception&) {
        throw std::runtime_error("AudD: la respuesta no es JSON");
    }
    if (!d.is_object()) throw std::runtime_error("AudD: la respuesta no es un objeto JSON");
    const json* st = campo(d, "status");
    if (st && st->is_string() && st->get<std::string>() == "error") {
        const json& err = objeto_o_vacio(d, "error");
        const json* code = campo(err, "error_code");
        std::string msg;
        const json* m = campo(err, "error_message");
        // A message of another kind is shown as its JSON text, so the service's explanation still
        // reaches the user.
        if (!vacio(m)) msg = m->is_string() ? m->get<std::string>() : base::dumps(*m);
        if (msg.empty()) msg = "error desconocido";
        // A missing or non-numeric code falls through to the general error, so SinClave is kept
        // for the listed codes.
        if (code && code->is_number()) {
            double c = code->get<double>();
            if (c == 900 || c == 901 || c == 902)
                throw SinClave(base::format(
                    "AudD no acepta la clave: o no es válida o se han acabado las consultas de tu plan (%s). "
                    "Puedes revisarlo en %s.",
                    msg, AUDD_PANEL()));
        }
        throw std::runtime_error("AudD: " + msg);
    }
    const json* res = campo(d, "result");
    // No match is a normal outcome: the empty record has no `titulo`, so reconocido gives false
    // for it.
    if (vacio(res)) return json::object();
    if (!res->is_object()) throw std::runtime_error("AudD: respuesta no válida (result)");
    const json& r = *res;
    const json& sp = objeto_o_vacio(r, "spotify");
    const json& urls = objeto_o_vacio(sp, "external_urls");
    std::string sp_link = texto_de(urls, "spotify");
    std::string enlace = texto_de(r, "song_link");
    if (enlace.empty()) enlace = sp_link;
    json out = json::object();
    out["titulo"] = base::strip(texto_de(r, "title"));
    out["artista"] = base::strip(texto_de(r, "artist"));
    const json* album = campo(r, "album");
    out["album"] = vacio(album) ? json("") : *album;
    out["enlace"] = enlace;
    out["spotify"] = sp_link;
    const json* tc = campo(r, "timecode");
    // An unreadable timecode becomes null instead of failing the hit; marcar_confirmadas then
    // falls back to comparing distance alone.
    auto s = tc ? _segundos(*tc) : std::nullopt;
    out["tc"] = s ? json(*s) : json();
    const json* dm = campo(sp, "duration_ms");
    std::optional<double> dur;
    if (!vacio(dm)) {
        if (!dm->is_number()) throw std::runtime_error("AudD: respuesta no válida (duration_ms)");
        double v = dm->get<double>() / 1000.0;
        if (v != 0.0) dur = v;
    }
    out["dur_cancion"] = dur ? json(*dur) : json();
    return out;
}

json consultar(std::span<const float> x, int sr, const std::string& clave, double timeout_s) {
    // Encoding comes first, so a failure there throws before any query is sent.
    std::string mp3 = _mp3_bytes(x, sr);
    std::string limite = nuevo_limite();
    base::http::Request rq;
    rq.method = "POST";
    rq.url = AUDD_URL();
    rq.headers = {{"Content-Type", "multipart/form-data; boundary=" + limite},
                  {"User-Agent", base::http::user_agent()},
                  {"Expect", ""}};
    rq.body = cuerpo_multipart(limite, clave, mp3);
    rq.timeout_s = timeout_s;
    // Connecting gets at most 10 s, so an unreachable host does not use up the default 60 s; a
    // shorter timeout limits both.
    rq.connect_timeout_s = std::min(timeout_s, 10.0);
    base::http::Response r = base::http::request(rq);
    return leer_respuesta(r.body);
}

bool probar_clave(const std::string& clave) {
    std::vector<float> tono(44100);
    for (size_t i = 0; i < tono.size(); ++i)
        tono[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 22050));
    // The record is ignored because an unrecognised tone returns {} without throwing. Refusals and
    // failed connections leave as exceptions, so this function never returns false.
    consultar(tono, 22050, clave, 30.0);
    return true;
}

}  // namespace songs
