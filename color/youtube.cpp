/*
 * Turns a video link into still pictures on disk plus a title usable as a file name. The id found
 * in the text builds both request addresses: one JSON answer for the title, then one request per
 * thumbnail name, with the hosts and time limit read from config at the start of the call. A
 * failed title request leaves the id as title and a failed picture is skipped, so a poor
 * connection gives a shorter result before it gives an error. The settings are shared state
 * guarded by g_m; requests run outside that lock.
 */
#include "color/youtube.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>

#include "base/errors.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"

namespace color {

namespace fs = std::filesystem;

namespace {

constexpr const char* DOMINIO = BV_YT_DOMINIO;
constexpr const char* CORTO = BV_YT_CORTO;
constexpr const char* MINIATURAS = BV_YT_MINIATURAS;
constexpr double LIMITE_S = 15.0;
// Answers are read up to these sizes; a longer one counts as a failed request.
constexpr uint64_t MAX_OEMBED = 1u << 20;
constexpr uint64_t MAX_IMAGEN = 16u << 20;

// An empty base or a limit of 0 or less means "not set", which is what lets config fill each field
// from the next source.
struct Config {
    std::string web, img;
    double limite = 0;
};
std::mutex g_m;
Config g_cfg;

// Settles each field separately: the configured value, then the environment, then the built-in
// default; packaged builds go straight to the defaults. A limit such as "abc" makes atof give 0,
// so the last step turns it into 15 s.
Config config() {
    Config c;
#ifndef BRISVANE_PACKAGED
    {
        std::lock_guard<std::mutex> l(g_m);
        c = g_cfg;
    }
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    auto env = [](const char* k) { const char* v = std::getenv(k); return std::string(v ? v : ""); };
    if (c.web.empty()) c.web = env("BRISVANE_YT_WEB");
    if (c.img.empty()) c.img = env("BRISVANE_YT_IMG");
    if (c.limite <= 0) {
        const std::string l = env("BRISVANE_YT_LIMITE_S");
        if (!l.empty()) c.limite = std::atof(l.c_str());
    }
#endif
    if (c.web.empty()) c.web = std::string("https://www.") + DOMINIO;
    if (c.img.empty()) c.img = std::string("https://") + MINIATURAS;
    if (c.limite <= 0) c.limite = LIMITE_S;
    return c;
}

std::string escapa(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) o.push_back('\\');
        o.push_back(c);
    }
    return o;
}

// Built once, on first use, because compiling a std::regex is costly. The hosts are escaped so
// that their dots match only dots. The capture takes exactly 11 characters and ignores what
// follows, and v= may come after other parameters, as in watch?list=x&v=.
const std::regex& patron() {
    static const std::regex r(
        "(?:" + escapa(CORTO) + "/|" + escapa(DOMINIO) +
        "/(?:watch\\?(?:[^\\n]*&)?v=|shorts/|embed/|live/|v/))([A-Za-z0-9_-]{11})");
    return r;
}

base::http::Response pedir(const std::string& url, double limite, uint64_t max) {
    base::http::Request r;
    r.url = url;
    r.headers = {{"User-Agent", base::http::user_agent()}};
    r.timeout_s = limite;
    // Connecting may take 10 s of the default 15 s; a limit of 4 s lowers both to 4 s.
    r.connect_timeout_s = std::min(10.0, limite);
    r.max_body = max;
    return base::http::request(r);
}

}  // namespace

void configurar_youtube(const std::string& base_web, const std::string& base_miniaturas, double limite_s) {
#ifndef BRISVANE_PACKAGED
    std::lock_guard<std::mutex> l(g_m);
    // All three values change under one lock, so config never copies a half-updated set. A
    // download already under way keeps the copy it took.
    g_cfg = Config{base_web, base_miniaturas, limite_s};
#else
    (void)base_web, (void)base_miniaturas, (void)limite_s;
#endif
}

std::optional<std::string> id_youtube(const std::string& texto) {
    std::smatch m;
    if (std::regex_search(texto, m, patron())) return m[1].str();
    return std::nullopt;
}

std::string titulo_limpio(const std::string& titulo, const std::string& id) {
    const std::u32string u = base::to_u32(base::utf8_repair(titulo));
    std::u32string a;
    // Control characters (NUL included) go first; path characters become one space per run.
    const std::u32string prohibidos = U"\\/:*?\"<>|";
    for (char32_t c : u) {
        // Control characters that count as spaces stay for the second pass, so a line break
        // separates two words instead of joining them.
        if ((c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) && !base::is_space_cp(c)) continue;
        if (prohibidos.find(c) != std::u32string::npos) {
            // U+0001 can stand for the path characters because the test above has already dropped
            // any that came with the title.
            if (a.empty() || a.back() != U'\x01') a.push_back(U'\x01');
            continue;
        }
        a.push_back(c);
    }
    std::u32string b;
    for (char32_t c : a) {
        const bool esp = c == U'\x01' || base::is_space_cp(c);
        if (esp) {
            // Markers and spaces merge here: "Foo: bar / baz" becomes "Foo bar baz".
            if (b.empty() || b.back() != U' ') b.push_back(U' ');
        } else {
            b.push_back(c);
        }
    }
    std::string s;
    for (char32_t c : b) base::append_utf8(s, c);
    // Stripping comes before the cut so that leading spaces use up none of the 40 characters. The
    // cut may then end on a separator, which the loop below removes: "word (" becomes "word".
    s = base::cp_left(base::strip(s), 40);
    std::u32string r = base::to_u32(s);
    const std::u32string cola = U" ,.;:-\u2013(";
    while (!r.empty() && cola.find(r.back()) != std::u32string::npos) r.pop_back();
    std::string out;
    for (char32_t c : r) base::append_utf8(out, c);
    return out.empty() ? id : out;
}

std::pair<std::vector<std::string>, std::string> miniaturas_youtube(const std::string& texto,
                                                                    const std::string& carpeta) {
    const auto id = id_youtube(texto);
    if (!id) throw base::InvalidInput("ese enlace no parece de YouTube");
    fs::create_directories(base::to_path(carpeta));
    const Config c = config();
    std::string titulo = *id;
    try {
        const auto r = pedir(c.web + "/oembed?format=json&url=https://" + CORTO + "/" + *id, c.limite, MAX_OEMBED);
        const auto j = base::loads(base::utf8_repair(r.body));
        if (j.is_object() && j.contains("title") && j["title"].is_string() && !j["title"].get<std::string>().empty())
            titulo = j["title"].get<std::string>();
    } catch (const std::exception&) {
        // No title: the id stands for it.
    }
    std::vector<std::string> guardadas;
    // hqdefault comes last because whether it is requested depends on what has been saved by then.
    for (const char* nombre : {"maxresdefault", "hq1", "hq2", "hq3", "hqdefault"}) {
        if (std::string(nombre) == "hqdefault") {
            bool hay_max = false;
            for (const auto& g : guardadas) hay_max |= g.find("maxres") != std::string::npos;
            if (hay_max) continue;
        }
        try {
            const auto r = pedir(c.img + "/vi/" + *id + "/" + nombre + ".jpg", c.limite, MAX_IMAGEN);
            // An answer of 2000 bytes or less is not kept as a picture; it is dropped before
            // anything is written.
            if (r.body.size() <= 2000) continue;
            const std::string p = base::path_str(base::to_path(carpeta) / (*id + "_" + nombre + ".jpg"));
            base::write_file(base::to_path(p), r.body);
            guardadas.push_back(p);
        } catch (const std::exception&) {
            // One missing image: the next name is tried.
        }
    }
    auto termina = [](const std::string& s, const std::string& f) {
        return s.size() >= f.size() && s.compare(s.size() - f.size(), f.size(), f) == 0;
    };
    std::vector<std::string> auto_;
    for (const auto& g : guardadas)
        if (!termina(g, "_maxresdefault.jpg") && !termina(g, "_hqdefault.jpg")) auto_.push_back(g);
    // With two or more of hq1, hq2 and hq3 only those are returned, though the others stay on
    // disk: maxresdefault, hq1 and hq2 give hq1 and hq2. With maxresdefault and hq1 alone, both
    // are returned.
    std::vector<std::string> res = auto_.size() >= 2 ? auto_ : guardadas;
    if (res.empty())
        throw base::InvalidInput("no he podido ver ese vídeo de YouTube (comprueba el enlace y tu conexión)");
    return {res, titulo_limpio(titulo, *id)};
}

}  // namespace color
