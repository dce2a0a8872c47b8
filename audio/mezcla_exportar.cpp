// Mix export: the user's levels applied to the voice and music stems, written block by block.
#include <filesystem>
#include <memory>
#include <set>

#include "audio/blocks.h"
#include "audio/cancel.h"
#include "audio/limiter.h"
#include "audio/mezcla.h"
#include "audio/wav.h"
#include "base/errors.h"
#include "base/format.h"

namespace audio {

namespace {

constexpr double BLOQUE_MEZCLA_S = 30.0;
constexpr double TECHO_MEZCLA_DB = -0.3;

// Works on the text of the path alone: "." and ".." are folded but symbolic links are not
// resolved.
std::string absoluto(const std::string& p) { return std::filesystem::absolute(p).lexically_normal().string(); }

// The voice stem's file name without " - voces Brisvane" anywhere and without its extension.
std::string nombre_base(const std::string& voces) {
    std::string name = std::filesystem::path(voces).filename().string();
    const std::string quitar = " - voces Brisvane";
    // Every pass shortens the name, so the loop ends. "Film - voces Brisvane 2.wav" becomes "Film
    // 2", and only the last extension is cut, so "a.b.wav" gives "a.b".
    for (size_t at; (at = name.find(quitar)) != std::string::npos;) name.erase(at, quitar.size());
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

base::json exportar_mezcla(const std::string& voces, const std::string& musica, const base::json& estado,
                           const std::string& modo, const std::string& carpeta,
                           const std::vector<std::string>& originales,
                           const std::function<void(double, const std::string&)>& progreso_in,
                           const base::Event* cancel) {
    auto progreso = progreso_in ? progreso_in : [](double, const std::string&) {};
    // Cleaned before the folder or any output is created, so an invalid state fails without
    // leaving anything behind.
    base::json limpio = limpiar_estado(estado);
    auto [sr_v, ch_v, n_v] = info_wav(voces);
    auto [sr_m, ch_m, n_m] = info_wav(musica);
    if (sr_v != sr_m || ch_v != ch_m) throw base::InvalidInput("las dos pistas no son compatibles");
    // The longer stem is cut to the shorter one, and a negative count is treated as zero.
    size_t n = static_cast<size_t>(std::max<int64_t>(0, std::min(n_v, n_m)));
    LectorWav24 xv = leer_wav24(voces, ch_v);
    LectorWav24 xm = leer_wav24(musica, ch_v);
    // Worked out over both tracks, because a solo on one silences the other; with both on solo,
    // both are heard.
    bool solo = limpio["v"]["solo"].get<bool>() || limpio["m"]["solo"].get<bool>();

    std::set<std::string> evitar;
    for (const auto& o : originales) evitar.insert(absoluto(o));
    evitar.insert(absoluto(voces));
    evitar.insert(absoluto(musica));
    std::string base_name = nombre_base(voces);
    std::filesystem::create_directories(carpeta);
    auto nombre = [&](const std::string& suf) {
        std::string cand = (std::filesystem::path(carpeta) / (base_name + " - " + suf + ".wav")).string();
        for (int k = 2;; ++k) {
            // symlink_status does not follow links, so a link whose target is missing still counts
            // as a taken name.
            std::error_code ec;
            bool taken = std::filesystem::exists(std::filesystem::symlink_status(cand, ec)) || evitar.count(absoluto(cand));
            if (!taken) return cand;
            cand = (std::filesystem::path(carpeta) / (base_name + " - " + suf + " " + std::to_string(k) + ".wav")).string();
        }
    };
    bool mezcla = modo == "mezcla";
    std::vector<std::string> rutas;
    if (mezcla) {
        rutas.push_back(nombre("mezcla Brisvane"));
    } else {
        // The two names are chosen before either file exists; their different suffixes keep them
        // from colliding.
        rutas.push_back(nombre("voces ajustadas Brisvane"));
        rutas.push_back(nombre("música ajustada Brisvane"));
    }

    // Declared outside the try so that the handler can reach the writers already opened, for
    // example when creating the second one fails.
    std::vector<std::unique_ptr<WavNuevo>> writers;
    try {
        for (const auto& r : rutas) writers.push_back(std::make_unique<WavNuevo>(r, sr_v, ch_v, n));
        // With no common frames there are no blocks, and the writers are finished without
        // receiving samples. The last argument is 0, unlike the default margins used for
        // enhancement.
        std::vector<Bloque> bs = n > 0 ? bloques(n, sr_v, BLOQUE_MEZCLA_S, 0.0) : std::vector<Bloque>{};
        const size_t B = bs.size();
        for (size_t i = 0; i < B; ++i) {
            chk(cancel);
            const Bloque& b = bs[i];
            std::vector<double> t(b.e - b.s);
            // Instants count from the start of the stems, not of the block, so a curve runs on
            // across block borders: frame 48000 of a block starting at 30 s, at 48000 Hz, is 31 s.
            for (size_t k = 0; k < t.size(); ++k) t[k] = static_cast<double>(b.s + k) / sr_v;
            std::vector<double> gv = ganancia(limpio["v"], t, solo);
            std::vector<double> gm = ganancia(limpio["m"], t, solo);
            Samples v = xv[rows(static_cast<long>(b.s), static_cast<long>(b.e))];
            Samples m = xm[rows(static_cast<long>(b.s), static_cast<long>(b.e))];
            for (size_t k = 0; k < v.frames; ++k) {
                // One gain per frame, shared by its channels, so the balance between channels is
                // kept.
                float fv = static_cast<float>(gv[k]), fm = static_cast<float>(gm[k]);
                for (int c = 0; c < ch_v; ++c) {
                    v.at(k, c) *= fv;
                    m.at(k, c) *= fm;
                }
            }
            if (mezcla) {
                // The limiter comes after the sum, since two tracks that each fit can exceed the
                // ceiling together.
                for (size_t k = 0; k < v.data.size(); ++k) v.data[k] += m.data[k];
                writers[0]->escribir(limitar(v, sr_v, TECHO_MEZCLA_DB));
            } else {
                writers[0]->escribir(limitar(v, sr_v, TECHO_MEZCLA_DB));
                writers[1]->escribir(limitar(m, sr_v, TECHO_MEZCLA_DB));
            }
            double frac = static_cast<double>(i + 1) / static_cast<double>(B);
            progreso(frac, base::format("Guardando la mezcla… %d %%", static_cast<int64_t>(100.0 * frac)));
        }
        // Finishing is inside the try as well, so a failure on one file aborts the whole set
        // instead of leaving half a pair.
        for (auto& w : writers) w->terminar();
    } catch (...) {
        for (auto& w : writers) w->abortar();
        throw;
    }

    base::json r = base::json::object();
    base::json archivos = base::json::array(), nombres = base::json::array();
    for (const auto& p : rutas) {
        archivos.push_back(p);
        nombres.push_back(std::filesystem::path(p).filename().string());
    }
    r["archivos"] = std::move(archivos);
    r["nombres"] = std::move(nombres);
    r["modo"] = modo;
    r["segundos"] = sr_v > 0 ? static_cast<double>(n) / sr_v : 0.0;
    return r;
}

}  // namespace audio
