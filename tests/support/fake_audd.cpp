/*
 * Answers song recognition requests the way the real service would, but from planted songs whose
 * one-second tones follow from a seed. A request goes through atender: the script first, then the
 * checks of headers and body, then ffmpeg decoding, and last the search of the catalogue.
 * Generator and recogniser share the same tone function, so no fingerprints have to be stored.
 * Requests may run in parallel: the counter is atomic and one mutex guards the recorded lists,
 * while decoding and matching run outside it.
 */
#include "support/fake_audd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <regex>

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"

namespace fakeaudd {

namespace {

// Neighbouring tones are two semitones apart: k = 0 is 300 Hz, k = 6 is 600 Hz and k = 15 about
// 1697 Hz. The narrowest gap, about 37 Hz, is well above the 10 Hz that a 0.1-s frame can tell
// apart.
double frecuencia(int k) { return 300.0 * std::pow(2.0, 2.0 * k / 12.0); }

// Rounds to the nearest second before splitting, so 59.6 becomes 60 and reads "01:00", never
// "00:60".
std::string mmss(double s) {
    const int t = static_cast<int>(std::floor(s + 0.5));
    return base::format("%02d:%02d", t / 60, t % 60);
}

}  // namespace

// An integer hash of seed and second, with unsigned wrap-around as part of the mixing. It has no
// state, so melodia and reconocer get the same sequence; changing a constant changes every song.
int tono(const Plantada& p, int i) {
    uint32_t h = p.semilla * 2654435761u ^ static_cast<uint32_t>(i) * 40503u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<int>(h % 16);
}

std::vector<float> melodia(const Plantada& p, int sr, float amp) {
    const size_t n = static_cast<size_t>(p.dur_s * sr);
    std::vector<float> x(n);
    double fase = 0;
    for (size_t i = 0; i < n; ++i) {
        const int sec = static_cast<int>(i / static_cast<size_t>(sr));
        // The phase is accumulated, not computed from i, so the wave stays continuous when the
        // tone changes at a whole second and makes no click.
        fase += 2 * M_PI * frecuencia(tono(p, sec)) / sr;
        x[i] = amp * static_cast<float>(std::sin(fase));
    }
    return x;
}

std::vector<float> habla(double seconds, int sr, unsigned semilla, float amp) {
    const size_t n = static_cast<size_t>(seconds * sr);
    std::vector<float> x(n);
    uint32_t s = semilla;
    float y1 = 0, y2 = 0;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        // The low 8 bits of such a generator repeat soonest, so they are dropped; the 24 left fit
        // a float exactly and give w in [-0.5, 0.5).
        const float w = (s >> 8) / float(1 << 24) - 0.5f;
        // A crude band-pass (two one-pole stages) and syllable-like bursts of 0.2 s.
        y1 += 0.3f * (w - y1);
        y2 += 0.3f * (y1 - y2);
        const double t = static_cast<double>(i) / sr;
        // Sound is on for 60% of each cycle, and the sine makes the rate sway between 2.7 and 4.7
        // cycles a second, so the bursts are not strictly regular.
        const bool on = std::fmod(t * 3.7 + std::sin(t), 1.0) < 0.6;
        x[i] = on ? amp * 4 * (y1 - y2) : 0.0f;
    }
    return x;
}

// Works in two passes: each 0.1-s frame is labelled with its tone, or -1 when silent or not tonal,
// and then the labels are compared with every song at every start in steps of 0.1 s.
std::optional<std::pair<int, double>> reconocer(const std::vector<Plantada>& catalogo, const std::vector<float>& x,
                                                int sr) {
    const int fr = sr / 10;  // 0.1-s frames
    const int nf = static_cast<int>(x.size()) / fr;
    std::vector<int> t(static_cast<size_t>(nf), -1);
    int tonales = 0;
    for (int j = 0; j < nf; ++j) {
        const float* p = x.data() + static_cast<size_t>(j) * fr;
        double e = 0;
        for (int i = 0; i < fr; ++i) e += double(p[i]) * p[i];
        // A mean power under 1e-4 is an RMS below 0.01. Such frames keep -1, which also keeps a
        // zero energy out of the division below.
        if (e / fr < 1e-4) continue;
        double best = 0;
        int bk = -1;
        for (int k = 0; k < 16; ++k) {
            const double w = 2 * M_PI * frecuencia(k) / sr, c = 2 * std::cos(w);
            double s1 = 0, s2 = 0;
            for (int i = 0; i < fr; ++i) {
                double s0 = p[i] + c * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            // Goertzel's squared magnitude at tone k. For a sine of amplitude 0.3 over 2205
            // samples, e is about 99.2 and pw about 109400, which equals e * fr / 2, so a clean
            // tone scores close to 1 in the test below.
            const double pw = s1 * s1 + s2 * s2 - c * s1 * s2;
            if (pw > best) {
                best = pw;
                bk = k;
            }
        }
        // A pure tone holds about half of e * fr in its Goertzel power (fr / 2 scaling).
        if (best / (e * fr / 2) > 0.6) {
            t[static_cast<size_t>(j)] = bk;
            ++tonales;
        }
    }
    // Forty frames are 4 s of clear tone; with less there is too little to tell songs apart.
    if (tonales < 40) return std::nullopt;
    int mejor = -1;
    double mejor_o = 0, mejor_p = 0;
    for (size_t s = 0; s < catalogo.size(); ++s) {
        const auto& c = catalogo[s];
        for (int o10 = 0; o10 < static_cast<int>(c.dur_s * 10); ++o10) {
            int ok = 0, vistos = 0;
            for (int j = 0; j < nf; ++j) {
                if (t[static_cast<size_t>(j)] < 0) continue;
                // Frame j lies o10 + j tenths into the song: with o10 = 125 and j = 7 that is 13.2
                // s, so second 13.
                const int sec = (o10 + j) / 10;
                if (sec >= c.dur_s) break;
                ++vistos;
                ok += tono(c, sec) == t[static_cast<size_t>(j)];
            }
            // The share is taken over all tonal frames, not just those that fall inside the song.
            // If 60 of 100 match and the rest lie past its end, the score is 0.6, under the 0.7
            // needed.
            const double pr = vistos >= 40 ? static_cast<double>(ok) / tonales : 0.0;
            // The strict comparison keeps the first song and the earliest start on a tie.
            if (pr > mejor_p) {
                mejor_p = pr;
                mejor = static_cast<int>(s);
                mejor_o = o10 / 10.0;
            }
        }
    }
    if (mejor < 0 || mejor_p < 0.7) return std::nullopt;
    return std::make_pair(mejor, mejor_o);
}

std::pair<std::vector<float>, int> decodificar_mp3(const std::string& mp3) {
    base::RunOptions o;
    o.input = mp3;
    o.timeout_s = 60;
    auto r = base::run_raw({"ffmpeg", "-nostdin", "-v", "error", "-f", "mp3", "-i", "-", "-ac", "1", "-ar", "22050",
                            "-f", "f32le", "-"},
                           o);
    // The output is raw 32-bit floats, copied as they are, which relies on a little-endian host.
    // No output gives an empty vector, which atender reports as unreadable.
    std::vector<float> x(r.out.size() / 4);
    if (!x.empty()) std::memcpy(x.data(), r.out.data(), x.size() * 4);
    return {std::move(x), 22050};
}

// Only the stored names are lowercased, so the argument must already be in lower case. The first
// match wins, and a missing header looks the same as an empty one.
std::string Peticion::header(const std::string& lower) const {
    for (const auto& [k, v] : headers) {
        std::string l = k;
        for (auto& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (l == lower) return v;
    }
    return "";
}

FakeAudD::FakeAudD(std::vector<Plantada> catalogo, std::string clave, std::string user_agent)
    : catalogo_(std::move(catalogo)), clave_(std::move(clave)), ua_(std::move(user_agent)) {}

std::vector<std::string> FakeAudD::faltas() const {
    std::lock_guard<std::mutex> g(m_);
    return faltas_;
}

std::vector<std::string> FakeAudD::reconocidas() const {
    std::lock_guard<std::mutex> g(m_);
    return reconocidas_;
}

std::vector<std::pair<int, std::vector<float>>> FakeAudD::escuchados() const {
    std::lock_guard<std::mutex> g(m_);
    auto v = escuchados_;
    // Parallel requests can finish decoding out of order, so the copy is sorted by request number.
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return v;
}

// Takes m_ itself, and the mutex is not recursive, so call it without holding the lock.
Respuesta FakeAudD::falta(const std::string& f) {
    {
        std::lock_guard<std::mutex> g(m_);
        faltas_.push_back(f);
    }
    return Respuesta{400, R"({"status":"error","error":{"error_code":700,"error_message":")" + f + "\"}}"};
}

Respuesta FakeAudD::atender(const Peticion& p) {
    const int n = ++n_;
    // A scripted answer skips every check and records nothing, yet the request still counts. guion
    // is read without the lock, so set it before requests come.
    if (guion)
        if (auto r = guion(n)) return *r;
    if (p.method != "POST") return falta("method " + p.method);
    if (p.header("user-agent") != ua_) return falta("user-agent " + p.header("user-agent"));
    if (!p.header("expect").empty()) return falta("expect " + p.header("expect"));
    static const std::regex ct("^multipart/form-data; boundary=([0-9a-f]{32})$");
    std::smatch m;
    const std::string ctype = p.header("content-type");
    if (!std::regex_match(ctype, m, ct)) return falta("content-type " + ctype);
    const std::string b = m[1];
    const std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"api_token\"\r\n\r\n" + clave_ +
                             "\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"return\"\r\n\r\nspotify\r\n--" +
                             b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fragmento.mp3\"\r\n" +
                             "Content-Type: audio/mpeg\r\n\r\n";
    const std::string tail = "\r\n--" + b + "--\r\n";
    // The size test comes first so that head and tail can't overlap in a short body.
    if (p.body.size() < head.size() + tail.size() || p.body.compare(0, head.size(), head) != 0 ||
        p.body.compare(p.body.size() - tail.size(), tail.size(), tail) != 0) {
        // If the expected token appears nowhere as a field value, the answer is the service's
        // token error and no fault is recorded; with the token present, the layout is what is
        // wrong.
        if (p.body.find("\r\n\r\n" + clave_ + "\r\n") == std::string::npos)
            return Respuesta{200, R"({"status":"error","error":{"error_code":901,"error_message":"Wrong API token"}})"};
        return falta("body layout");
    }
    const std::string mp3 = p.body.substr(head.size(), p.body.size() - head.size() - tail.size());
    // An MP3 opens with an ID3 tag or directly with a frame, whose sync starts with byte 0xFF.
    if (mp3.size() < 4 || !(mp3.compare(0, 3, "ID3") == 0 || static_cast<unsigned char>(mp3[0]) == 0xFF))
        return falta("not an mp3");
    auto [x, sr] = decodificar_mp3(mp3);
    if (x.empty()) return falta("mp3 unreadable");
    if (guardar) {
        std::lock_guard<std::mutex> g(m_);
        escuchados_.emplace_back(n, x);
    }
    auto hit = reconocer(catalogo_, x, sr);
    if (!hit) return Respuesta{200, R"({"status":"success","result":null})"};
    // catalogo_ doesn't change after construction, so it is read without the lock.
    const auto& c = catalogo_[static_cast<size_t>(hit->first)];
    {
        std::lock_guard<std::mutex> g(m_);
        reconocidas_.push_back(c.titulo);
    }
    base::json r = {{"status", "success"},
                    {"result",
                     {{"artist", c.artista},
                      {"title", c.titulo},
                      {"album", "Fake"},
                      {"release_date", "2020-01-01"},
                      {"label", "Fake"},
                      {"timecode", mmss(hit->second)},
                      {"song_link", c.enlace}}}};
    if (!c.spotify.empty())
        r["result"]["spotify"] = {{"external_urls", {{"spotify", c.spotify}}},
                                  {"duration_ms", static_cast<int64_t>(c.dur_s * 1000)}};
    return Respuesta{200, r.dump()};
}

}  // namespace fakeaudd
