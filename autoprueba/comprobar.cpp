/*
 * Reads an exported timeline back from disk and returns what is incoherent in it as a list of
 * messages. Both checks parse the file into a pugixml tree, index its files or assets by id in an
 * Ordenado, and then walk the clips against that index and the job. A problem that leaves the rest
 * checkable joins the list, while missing or malformed data that a later step needs throws. FCPXML
 * times stay exact fractions, because a whole-frame test on doubles would suffer from rounding;
 * they become doubles only to be compared with the job's positions.
 */
#include "autoprueba/comprobar.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <sys/resource.h>
#include <tuple>

#include <pugixml.hpp>

#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"

namespace autoprueba {

namespace {

// Moves the sign to the numerator and divides by the common divisor found with Euclid's algorithm.
// The input is 128 bits wide so that a product of two int64_t values fits before it is reduced;
// only the reduced result must fit in 64 bits, else it throws. For 6/-4 the signs flip to -6/4,
// the divisor is 2 and the result is -3/2.
Racional reducido(__int128 n, __int128 d) {
    if (d == 0) throw std::domain_error("división por cero");
    if (d < 0) {
        n = -n;
        d = -d;
    }
    // With n = 0 the loop ends with a = d, so zero becomes 0/1 and counts as whole in
    // Racional::entero().
    __int128 a = n < 0 ? -n : n, b = d;
    while (b) {
        const __int128 t = a % b;
        a = b;
        b = t;
    }
    if (a > 1) {
        n /= a;
        d /= a;
    }
    if (n > INT64_MAX || n < INT64_MIN || d > INT64_MAX) throw std::overflow_error("fracción demasiado grande");
    return {static_cast<int64_t>(n), static_cast<int64_t>(d)};
}

// Strict reader: an optional sign, then ASCII digits to the very end. Blanks must be stripped
// beforehand, and "12x" throws instead of giving 12.
int64_t entero(std::string_view t) {
    if (t.empty()) throw std::invalid_argument("número vacío");
    size_t i = t[0] == '-' || t[0] == '+' ? 1 : 0;
    if (i == t.size()) throw std::invalid_argument("número no válido: " + std::string(t));
    __int128 v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') throw std::invalid_argument("número no válido: " + std::string(t));
        v = v * 10 + (t[i] - '0');
        // Tested after each digit, so v is at most INT64_MAX before the next multiplication and
        // the 128-bit value cannot overflow, however long the text is.
        if (v > INT64_MAX) throw std::invalid_argument("número demasiado grande: " + std::string(t));
    }
    return static_cast<int64_t>(t[0] == '-' ? -v : v);
}

std::string strip_ascii(std::string_view s) {
    const auto a = s.find_first_not_of(" \t\r\n");
    if (a == std::string_view::npos) return "";
    const auto b = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(a, b - a + 1));
}

// The error_code overload does not throw for a path that cannot be examined; such a path counts as
// missing.
bool existe(const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(base::to_path(p), ec);
}

// The text of the first child of that name up to its first sub-element; none without the child.
std::optional<std::string> texto_hijo(const pugi::xml_node& n, const char* nombre) {
    // An empty child gives "" and a missing one nullopt. The timebase search in check_xml depends
    // on the difference: it passes over a rate without a timebase but stops at an empty one.
    const pugi::xml_node c = n.child(nombre);
    if (!c) return std::nullopt;
    std::string t;
    for (pugi::xml_node k = c.first_child(); k; k = k.next_sibling()) {
        if (k.type() == pugi::node_element) break;
        if (k.type() == pugi::node_pcdata || k.type() == pugi::node_cdata) t += k.value();
    }
    return t;
}

// Depth-first in document order, without raiz itself. It also descends into matches, so nested
// elements of the same name are found too.
void todos(const pugi::xml_node& raiz, const char* nombre, std::vector<pugi::xml_node>& out) {
    for (pugi::xml_node k = raiz.first_child(); k; k = k.next_sibling()) {
        if (k.type() != pugi::node_element) continue;
        if (std::string_view(k.name()) == nombre) out.push_back(k);
        todos(k, nombre, out);
    }
}
std::vector<pugi::xml_node> todos(const pugi::xml_node& raiz, const char* nombre) {
    std::vector<pugi::xml_node> v;
    todos(raiz, nombre, v);
    return v;
}

// Nodes are handles into this document, so the caller must keep it alive for as long as it uses
// them.
pugi::xml_document leer_xml(const std::string& path) {
    pugi::xml_document doc;
    const pugi::xml_parse_result r = doc.load_file(base::to_path(path).c_str(), pugi::parse_default | pugi::parse_doctype);
    if (!r) throw std::runtime_error(std::string("XML no válido (") + r.description() + "): " + path);
    return doc;
}

// leer_xml keeps the doctype as a node ahead of the root element, so the first child cannot simply
// be taken as the root.
pugi::xml_node raiz(const pugi::xml_document& d) {
    for (pugi::xml_node k = d.first_child(); k; k = k.next_sibling())
        if (k.type() == pugi::node_element) return k;
    throw std::runtime_error("XML sin elemento raíz");
}

// An insertion-ordered map: a later key replaces the value and keeps its place.
template <typename V>
struct Ordenado {
    std::vector<std::pair<std::string, V>> v;
    void poner(const std::string& k, V val) {
        for (auto& e : v)
            if (e.first == k) {
                e.second = std::move(val);
                return;
            }
        v.emplace_back(k, std::move(val));
    }
    // The pointer leads into v, so a later poner that adds a key may invalidate it.
    const V* buscar(const std::string& k) const {
        for (const auto& e : v)
            if (e.first == k) return &e.second;
        return nullptr;
    }
};

}  // namespace

// Tries a fraction, then a whole number, then a decimal. "-1.25" splits into -1 and 25 with den =
// 100, so the numerator is -1 * 100 - 25 = -125 and the result is -5/4.
Racional racional(std::string_view texto) {
    const std::string t = strip_ascii(texto);
    const auto barra = t.find('/');
    if (barra != std::string::npos) return reducido(entero(t.substr(0, barra)), entero(t.substr(barra + 1)));
    const auto punto = t.find('.');
    if (punto == std::string::npos) return {entero(t), 1};
    std::string ent = t.substr(0, punto), dec = t.substr(punto + 1);
    // Eighteen decimals keep den at 10^18 or less, which still fits int64_t. The digit test also
    // rejects a sign after the point, as in "1.-5", which entero would accept.
    if (dec.size() > 18 || (!dec.empty() && dec.find_first_not_of("0123456789") != std::string::npos))
        throw std::invalid_argument("número no válido: " + t);
    // The sign is read from the text because "-0" becomes plain 0 and would lose it: "-0.5" is (0
    // * 10 - 5) / 10, hence -1/2.
    const bool neg = !ent.empty() && ent[0] == '-';
    // Lets ".5" and "-.5" through with a whole part of zero. "5." passes too, with no decimals; a
    // lone "." is rejected next.
    if (ent.empty() || ent == "-" || ent == "+") ent += "0";
    if (t == ".") throw std::invalid_argument("número no válido: " + t);
    __int128 den = 1;
    for (size_t i = 0; i < dec.size(); ++i) den *= 10;
    const __int128 e = entero(ent);
    const __int128 f = dec.empty() ? 0 : entero(dec);
    return reducido(e * den + (neg ? -f : f), den);
}

// Cross-multiplies in 128 bits and leaves a negative divisor's sign to reducido. An offset of
// 1001/10000 s divided by a frame of 1001/30000 s gives 3/1, exactly three frames.
Racional dividir(Racional a, Racional b) {
    if (b.num == 0) throw std::domain_error("división por cero");
    return reducido(static_cast<__int128>(a.num) * b.den, static_cast<__int128>(a.den) * b.num);
}

Racional tiempo_fcpxml(std::string_view texto) {
    std::string_view t = texto;
    while (!t.empty() && t.back() == 's') t.remove_suffix(1);
    return racional(t);
}

// Collects raw bytes and repairs the UTF-8 only at the end, since one character may span several
// escapes: "%C3%A1" is two bytes but a single "á".
std::string pct_decode(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            bytes.push_back(s[i]);
        }
    }
    return base::utf8_repair(bytes);
}

std::string ruta_de_url(std::string_view url, std::string_view prefijo, size_t minimo) {
    std::string t(url);
    // An empty prefix would be found at position 0 for ever, so it must not enter the loop.
    // Removal comes before decoding, so a prefix spelled with escapes stays.
    for (size_t p; !prefijo.empty() && (p = t.find(prefijo)) != std::string::npos;) t.erase(p, prefijo.size());
    std::string d = pct_decode(t);
    // "/C:/a.mov" has its colon as third character and becomes "C:/a.mov"; "/home/a.mov" keeps its
    // slash. The length test comes first, so d[0] is read only from a non-empty text.
    if (base::cp_len(d) > minimo && d[0] == '/' && base::cp_slice(d, 2, 3) == ":") d.erase(0, 1);
    return d;
}

std::vector<std::string> check_xml(const std::string& xml_path, const engine::SyncResult& job) {
    std::vector<std::string> problemas;
    const pugi::xml_document doc = leer_xml(xml_path);
    const pugi::xml_node root = raiz(doc);
    const pugi::xml_node seq = root.child("sequence");
    if (!seq) return {"no hay secuencia"};

    std::string tb_text;
    for (pugi::xml_node rate = seq.child("rate"); rate; rate = rate.next_sibling("rate"))
        if (auto t = texto_hijo(rate, "timebase")) {
            tb_text = *t;
            break;
        }
    // A missing or blank timebase reads as 0 and is reported as odd below, whereas text that is
    // not a whole number throws.
    const int64_t tb = strip_ascii(tb_text).empty() ? 0 : entero(strip_ascii(tb_text));
    static const std::vector<int64_t> validos{24, 25, 30, 48, 50, 60, 100, 120};
    if (std::find(validos.begin(), validos.end(), tb) == validos.end())
        problemas.push_back(base::format("timebase raro %d", tb));

    std::vector<std::optional<std::string>> ids;
    const auto items = todos(root, "clipitem");
    // Gathered from the whole document before the tracks are walked, since a link may name a clip
    // item that comes later or lies on another track. An item without an id leaves a nullopt.
    for (const auto& c : items) ids.push_back(c.attribute("id") ? std::optional<std::string>(c.attribute("id").value()) : std::nullopt);

    Ordenado<std::string> archivos;
    // Only file elements with a non-empty pathurl enter the index. One that merely repeats an id
    // is a reference, which the track walk resolves through that id.
    for (const auto& f : todos(root, "file")) {
        const auto url = texto_hijo(f, "pathurl");
        if (url && !url->empty()) archivos.poner(f.attribute("id").value(), *url);
    }
    for (const auto& [id, url] : archivos.v) {
        const std::string p = ruta_de_url(url, "file://localhost", 3);
        if (!existe(p)) problemas.push_back("el XML apunta a un archivo que no existe: " + p);
    }

    // Tracks are numbered from 1 within each kind, on across all media elements; the number serves
    // only the messages.
    for (const char* tipo : {"video", "audio"}) {
        int num = 0;
        for (pugi::xml_node media = seq.child("media"); media; media = media.next_sibling("media"))
            for (pugi::xml_node kind = media.child(tipo); kind; kind = kind.next_sibling(tipo))
                for (pugi::xml_node track = kind.child("track"); track; track = track.next_sibling("track")) {
                    ++num;
                    int64_t fin = -1;
                    for (pugi::xml_node ci = track.child("clipitem"); ci; ci = ci.next_sibling("clipitem")) {
                        const auto s = texto_hijo(ci, "start"), e = texto_hijo(ci, "end");
                        if (!s || !e) throw std::runtime_error("clip sin start o end en el XML");
                        const int64_t a = entero(strip_ascii(*s)), b = entero(strip_ascii(*e));
                        const std::string nombre = texto_hijo(ci, "name").value_or("");
                        if (b <= a) problemas.push_back("clip con duración cero o negativa: " + nombre);
                        if (a < fin) problemas.push_back(base::format("clips solapados en la pista %s %d: %s", tipo, num, nombre));
                        // The maximum matters when one clip lies inside another: after 0-100 and
                        // 20-40, a clip starting at 60 is still compared with 100. Clips that only
                        // touch (a == fin) are accepted.
                        fin = std::max(fin, b);
                        const pugi::xml_node f = ci.child("file");
                        if (!f || !f.attribute("id") || !archivos.buscar(f.attribute("id").value()))
                            problemas.push_back("clip sin archivo: " + nombre);
                        for (pugi::xml_node l = ci.child("link"); l; l = l.next_sibling("link")) {
                            // A link without linkclipref is looked up among the clip items without
                            // an id, so it is broken unless there is one.
                            const auto ref = texto_hijo(l, "linkclipref");
                            const bool ok = ref ? std::find(ids.begin(), ids.end(), std::optional<std::string>(*ref)) != ids.end()
                                                : std::find(ids.begin(), ids.end(), std::nullopt) != ids.end();
                            if (!ok) problemas.push_back("enlace roto en " + nombre);
                        }
                    }
                }
    }
    if (items.empty() && !job.clips.empty()) problemas.push_back("XML sin clips");
    return problemas;
}

std::vector<std::string> check_fcpxml(const std::string& path, const engine::SyncResult& job) {
    std::vector<std::string> problemas;
    const pugi::xml_document doc = leer_xml(path);
    const pugi::xml_node root = raiz(doc);
    if (std::string_view(root.name()) != "fcpxml") return {"no es un FCPXML"};
    const pugi::xml_node res = root.child("resources");
    if (!res) throw std::runtime_error("FCPXML sin resources");
    Ordenado<pugi::xml_node> formatos, assets;
    for (pugi::xml_node f = res.child("format"); f; f = f.next_sibling("format")) formatos.poner(f.attribute("id").value(), f);
    for (pugi::xml_node a = res.child("asset"); a; a = a.next_sibling("asset")) assets.poner(a.attribute("id").value(), a);
    for (const auto& [id, a] : assets.v) {
        const pugi::xml_node rep = a.child("media-rep");
        // The asset's own src is read only when it has no media-rep child.
        const pugi::xml_attribute src = rep ? rep.attribute("src") : a.attribute("src");
        if (!src) throw std::runtime_error("asset sin src en el FCPXML");
        const std::string p = ruta_de_url(src.value(), "file://", 2);
        if (!existe(p)) problemas.push_back("FCPXML apunta a un archivo que no existe: " + p);
        if (std::string_view(a.attribute("hasVideo").value()) == "1" && !formatos.buscar(a.attribute("format").value()))
            problemas.push_back(std::string("asset sin formato válido: ") + a.attribute("name").value());
    }
    const auto seqs = todos(root, "sequence");
    if (seqs.empty()) throw std::runtime_error("FCPXML sin secuencia");
    // The first sequence's format supplies the frame duration against which every clip is
    // measured.
    const pugi::xml_node* fmt = formatos.buscar(seqs.front().attribute("format").value());
    if (!fmt) throw std::runtime_error("la secuencia del FCPXML no tiene formato");
    if (!fmt->attribute("frameDuration")) throw std::runtime_error("formato sin frameDuration");
    const Racional fd = tiempo_fcpxml(fmt->attribute("frameDuration").value());
    if (fd.num == 0) throw std::domain_error("frameDuration cero");

    std::map<std::string, const engine::Clip*> por_nombre;
    for (const auto& c : job.clips) por_nombre[c.name] = &c;

    struct Entrada { Racional ini, fin; std::string nombre; };
    Ordenado<std::vector<Entrada>> carriles;
    const auto clips = todos(root, "asset-clip");
    for (const auto& ac : clips) {
        const std::string nombre = ac.attribute("name").value();
        if (!assets.buscar(ac.attribute("ref").value())) problemas.push_back("clip sin asset: " + nombre);
        if (!ac.attribute("offset") || !ac.attribute("duration")) throw std::runtime_error("asset-clip sin offset o duration");
        const Racional off = tiempo_fcpxml(ac.attribute("offset").value());
        const Racional dur = tiempo_fcpxml(ac.attribute("duration").value());
        // On a grid of 1/25 s, an offset of 2/25 s gives 2 and passes, while 3/50 s gives 3/2 and
        // is reported.
        if (!dividir(off, fd).entero() || !dividir(dur, fd).entero()) problemas.push_back("clip fuera de fotograma: " + nombre);
        if (dur.num <= 0) problemas.push_back("clip con duración cero: " + nombre);
        // The sum of offset and duration over the product of their denominators: 1/2 s and 1/3 s
        // give (3 + 2)/6 = 5/6 s.
        const Racional fin = reducido(static_cast<__int128>(off.num) * dur.den + static_cast<__int128>(dur.num) * off.den,
                                      static_cast<__int128>(off.den) * dur.den);
        // Clips without a lane share one of their own, apart from every named lane.
        const std::string carril = ac.attribute("lane") ? std::string(ac.attribute("lane").value()) : std::string("\x01");
        // The lane's list is copied, extended and stored again. The lane keeps its place in
        // carriles, so overlaps are reported in the order in which lanes first appear.
        std::vector<Entrada> v = carriles.buscar(carril) ? *carriles.buscar(carril) : std::vector<Entrada>{};
        v.push_back({off, fin, nombre});
        carriles.poner(carril, std::move(v));
        auto it = por_nombre.find(nombre);
        if (it != por_nombre.end()) {
            const double d = off.real() - job.positions.at(it->second->id);
            // One frame of shift is allowed, plus a microsecond for rounding. At 25 fps, 10.04 s
            // against 10.00 s passes and 10.08 s is reported.
            if (std::fabs(d) > fd.real() + 0.000001) problemas.push_back(base::format("FCPXML: %s desplazado %.3f s", nombre, d));
        }
    }
    // Cross-multiplying keeps the order only because both denominators are positive.
    auto menor = [](const Racional& a, const Racional& b) {
        return static_cast<__int128>(a.num) * b.den < static_cast<__int128>(b.num) * a.den;
    };
    for (auto& [carril, v] : carriles.v) {
        // Equal starts are ordered by end and then by name, so that the messages do not depend on
        // the order of such clips in the file.
        std::stable_sort(v.begin(), v.end(), [&](const Entrada& a, const Entrada& b) {
            if (menor(a.ini, b.ini) || menor(b.ini, a.ini)) return menor(a.ini, b.ini);
            if (menor(a.fin, b.fin) || menor(b.fin, a.fin)) return menor(a.fin, b.fin);
            return a.nombre < b.nombre;
        });
        // Comparing neighbours is enough to detect an overlap: if a later clip starts before clip
        // i ends, clip i + 1 starts no later than that one and so overlaps clip i too. Not every
        // overlapping pair gets its own message, though.
        for (size_t i = 1; i < v.size(); ++i)
            if (menor(v[i].ini, v[i - 1].fin))
                problemas.push_back(base::format("clips solapados en el carril %s: %s / %s", carril == "\x01" ? "" : carril,
                                                 v[i - 1].nombre, v[i].nombre));
    }
    if (clips.size() != job.clips.size()) problemas.push_back("el FCPXML no tiene todos los clips");
    return problemas;
}

// Linux gives ru_maxrss in KiB, hence the division: 204800 becomes 200. It is a high-water mark,
// so it does not fall when memory is freed.
double _peak_mb() {
    struct rusage ru {};
    if (getrusage(RUSAGE_SELF, &ru) != 0) return -1;
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace autoprueba
