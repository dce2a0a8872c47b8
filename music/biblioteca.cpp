#include "music/biblioteca.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "audio/arrays.h"
#include "audio/cancel.h"
#include "audio/decode.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/numbers.h"
#include "music/analisis.h"
#include "platform/data_dir.h"
#include "platform/file_status.h"

namespace music {

namespace fs = std::filesystem;

const std::set<std::string> AUDIO_LIB_EXT = {".aac", ".aif", ".aiff", ".alac", ".caf", ".flac",
                                             ".m4a", ".mp3", ".ogg",  ".opus", ".wav", ".wma"};

namespace {

constexpr size_t kMaxArchivos = 3000;
constexpr uint64_t kMinBytes = 20000;

// Extension from the last dot of the name, ASCII lower-cased ("" when there is no dot).
std::string extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    std::string e = name.substr(dot);
    for (char& c : e)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return e;
}

std::string normalizada(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return (ec ? p : a).lexically_normal().string();
}

// One folder, then each subfolder with everything below it; returns true once the list passed
// the limit.
bool recorrer(const fs::path& dir, const fs::path& rel, const std::set<std::string>& salidas,
              std::vector<std::pair<std::string, std::string>>& out) {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return false;  // a folder that cannot be listed is passed over
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& e = *it;
        const std::string name = e.path().filename().string();
        std::error_code ec2;
        if (e.is_symlink(ec2)) {
            // Links to folders are not followed; a link to a file is a file.
            std::error_code ec3;
            if (fs::is_directory(e.path(), ec3)) continue;
            files.push_back(name);
        } else if (e.is_directory(ec2)) {
            dirs.push_back(name);
        } else {
            files.push_back(name);
        }
    }
    std::sort(files.begin(), files.end());  // UTF-8 byte order is code-point order
    const std::set<std::string> hermanos(files.begin(), files.end());
    for (const std::string& f : files) {
        if (f.empty() || f[0] == '.') continue;
        if (!AUDIO_LIB_EXT.count(extension(f))) continue;
        // The program's own outputs (a click copy beside the song, a master...) are no songs to
        // suggest: offering them would propose the user's song again under another name.
        if (es_salida_propia(f, hermanos) || (!salidas.empty() && salidas.count(normalizada(dir / f)))) continue;
        out.emplace_back((dir / f).string(), (rel.empty() ? fs::path(f) : rel / f).string());
    }
    if (out.size() > kMaxArchivos) return true;
    for (const std::string& d : dirs) {
        if (d.empty() || d[0] == '.') continue;
        if (recorrer(dir / d, rel.empty() ? fs::path(d) : rel / d, salidas, out)) return true;
    }
    return false;
}

json leer_cache(const std::string& path) {
    try {
        json c = base::loads(base::read_text_file(path, base::kStateFileCap));
        if (c.is_object()) return c;
    } catch (...) {
    }
    return json::object();
}

std::string clave(const std::string& path, const platform::EstadoArchivo& st) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    return abs.lexically_normal().string() + "|" + std::to_string(st.size) + "|" + std::to_string(st.mtime_s);
}

// Adds one song's entry; the notice of a song that ends early, kept with its analysis, goes to
// the notices.
void anadir_entrada(Biblioteca& b, const std::string& rel, json e) {
    if (e.is_object() && e.contains("aviso")) {
        if (e["aviso"].is_string())
            b.avisos.push_back(json{{"t", e.value("duracion", json(nullptr))}, {"texto", e["aviso"]}});
        e.erase("aviso");
    }
    b.entradas.emplace_back(rel, std::move(e));
}

}  // namespace

std::string ruta_cache() {
    try {
        return (platform::dir_datos() / "biblioteca_musica.json").string();
    } catch (...) {
        return (platform::home_dir() / "biblioteca_musica.json").string();
    }
}

bool es_salida_propia(const std::string& nombre, const std::set<std::string>& hermanos) {
    if (hermanos.count(nombre + ".brisvane.json")) return true;
    const size_t dot = nombre.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? nombre : nombre.substr(0, dot);
    // A number the free-name rule added after the suffix (" 2", " 3", ...).
    size_t fin = stem.size();
    while (fin > 0 && stem[fin - 1] >= '0' && stem[fin - 1] <= '9') --fin;
    if (fin < stem.size() && fin > 0 && stem[fin - 1] == ' ') stem.resize(fin - 1);
    static const std::string marca = " Brisvane";
    if (stem.size() < marca.size() || stem.compare(stem.size() - marca.size(), marca.size(), marca) != 0) return false;
    const size_t guion = stem.find(" - ");
    return guion != std::string::npos && guion + 3 <= stem.size() - marca.size();
}

std::vector<std::pair<std::string, std::string>> canciones_de(const std::string& carpeta,
                                                              const std::vector<std::string>& salidas) {
    std::vector<std::pair<std::string, std::string>> out;
    std::set<std::string> propias;
    for (const std::string& p : salidas) propias.insert(normalizada(p));
    std::error_code ec;
    if (!carpeta.empty() && fs::is_directory(carpeta, ec)) recorrer(fs::path(carpeta), fs::path(), propias, out);
    return out;
}

Biblioteca analizar_biblioteca(const std::string& carpeta, const std::string& tmp, const Progreso& progreso,
                               const base::Event* cancel, const std::string& cache_path,
                               const std::vector<std::string>& salidas) {
    auto p = [&](double f, const std::string& m) {
        if (progreso) progreso(f, m);
    };
    const std::string ruta = cache_path.empty() ? ruta_cache() : cache_path;
    json cache = leer_cache(ruta);
    bool cambiada = false;

    const auto archivos = canciones_de(carpeta, salidas);
    const size_t n = archivos.size();
    Biblioteca out;
    for (size_t i = 0; i < n; ++i) {
        const auto& [path, rel] = archivos[i];
        const std::string nombre = fs::path(path).filename().string();
        audio::chk(cancel);
        p(static_cast<double>(i) / static_cast<double>(std::max<size_t>(1, n)),
          "Analizando tu música (" + std::to_string(i + 1) + "/" + std::to_string(n) + "): " + nombre);
        const auto st = platform::estado_archivo(path);
        if (!st) continue;
        const std::string k = clave(path, *st);
        auto hit = cache.find(k);
        if (hit != cache.end() && !hit->is_null()) {
            anadir_entrada(out, rel, *hit);
            continue;
        }
        if (st->size < kMinBytes) {
            out.malos.push_back(nombre);
            continue;
        }
        try {
            audio::Decodificado d;
            auto [x, r] = audio::mono22(path, (fs::path(tmp) / ("b" + std::to_string(i))).string(), cancel, &d);
            if (static_cast<double>(x.size()) < 10.0 * r) throw base::InvalidInput("muy corta");
            const size_t len = x.size();
            json a = analizar_musica(audio::Samples::mono(std::move(x)), r);
            a.erase("golpes_s");
            a["tonalidad"].erase("croma");
            a["duracion"] = base::round_to(static_cast<double>(len) / r, 1);
            // Kept with the analysis, so that a later run that reads it from the cache says it too.
            if (d.cortado) a["aviso"] = audio::aviso_cortado(path, d);
            cache[k] = a;
            cambiada = true;
            anadir_entrada(out, rel, std::move(a));
        } catch (const audio::Cancelado&) {
            throw;
        } catch (...) {
            out.malos.push_back(nombre);
        }
    }
    if (cambiada) {
        try {
            base::DumpOptions o;
            o.ensure_ascii = false;
            base::write_atomic(ruta, base::dumps(cache, o), ".tmp");
        } catch (...) {
            // A cache that cannot be written only costs a new analysis next time.
        }
    }
    p(1.0, "Hecho");
    return out;
}

}  // namespace music
