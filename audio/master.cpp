// The film mastering job.
#include "audio/master.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "audio/blocks.h"
#include "audio/cancel.h"
#include "audio/decode.h"
#include "audio/io_util.h"
#include "audio/limiter.h"
#include "audio/loudness.h"
#include "audio/master_eq.h"
#include "audio/master_mux.h"
#include "audio/raw.h"
#include "audio/wav.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/threads.h"
#include "engine/media.h"

namespace audio {

namespace fs = std::filesystem;

namespace {

const char* const SIN_IA =
    "Sin el módulo de IA no se pueden tratar los diálogos: se ha ajustado el volumen final y nada más.";
const char* const RECORTE =
    "La exportación original llegaba al máximo (0 dB) y puede tener distorsión: eso no se puede quitar. En el "
    "montaje, baja un poco el volumen general.";

std::mutex g_espacio_mutex;
std::function<int64_t(const std::string&)> g_espacio;

int64_t espacio_libre(const std::string& carpeta) {
    {
        std::lock_guard<std::mutex> lock(g_espacio_mutex);
        if (g_espacio) return g_espacio(carpeta);
    }
    return base::free_space(base::to_path(carpeta));
}

double ahora() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

LectorFilas lector(const Lazy& X) {
    return [&X](size_t a, size_t b) { return X[rows(static_cast<long>(a), static_cast<long>(b))]; };
}

void borrar(const std::string& p) {
    std::error_code ec;
    fs::remove(base::to_path(p), ec);
}

// Without a voice stem the mixing pass would copy the decoded sound into the mix's file row for
// row; the decoded file, not read again after that pass, is handed over under the mix's name
// instead, with the pass's cancel checks and progress. False (nothing done) when the file system
// refuses the rename; the caller then copies.
bool entregar_sin_voz(const std::string& rawX, const std::string& rawY, const std::vector<Bloque>& bl,
                      const ProgresoMaster& p, const base::Event* cancel) {
    std::error_code ec;
    fs::rename(base::to_path(rawX), base::to_path(rawY), ec);
    if (ec) return false;
    for (size_t i = 0; i < bl.size(); ++i) {
        chk(cancel);
        const double f = static_cast<double>(i + 1) / static_cast<double>(bl.size());
        p(0.62 + 0.12 * f, base::format("Mezclando… %d %%", 100.0 * f));
    }
    return true;
}

// One loudness pass: every block of Y with its margins, times the gain, through the limiter; the
// kept rows of each block are handed to `entregar` in block order. The limiter sees one block's
// window only, so blocks are independent: several are limited at once on their own threads (a
// few, each holding one block), which gives the same rows as one after another.
void pasada_limitada(const Raw& Y, const std::vector<Bloque>& bl, int sr, float gf, double techo,
                     const base::Event* cancel, const std::function<void(const Bloque&, const float*)>& entregar) {
    const size_t a_la_vez = std::clamp<size_t>(base::cpu_count(), 1, 4);
    std::deque<std::future<Samples>> en_curso;
    size_t siguiente = 0;
    for (size_t i = 0; i < bl.size(); ++i) {
        while (siguiente < bl.size() && en_curso.size() < a_la_vez) {
            chk(cancel);
            const Bloque b = bl[siguiente++];
            en_curso.push_back(std::async(std::launch::async, [&Y, b, sr, gf, techo] {
                Samples x = Y[rows(static_cast<long>(b.a), static_cast<long>(b.b))];
                for (float& v : x.data) v *= gf;
                return limitar(x, sr, techo);
            }));
        }
        const Samples y = en_curso.front().get();
        en_curso.pop_front();
        entregar(bl[i], y.data.data() + (bl[i].s - bl[i].a) * 2);
    }
}

}  // namespace

double objetivo_master(const std::string& objetivo) {
    if (objetivo == "web") return -16.0;
    if (objetivo == "tv") return -23.0;
    return -14.0;
}

bool es_objetivo_master(const std::string& o) { return o == "redes" || o == "web" || o == "tv"; }

void usar_espacio_libre(std::function<int64_t(const std::string&)> f) {
    std::lock_guard<std::mutex> lock(g_espacio_mutex);
    g_espacio = std::move(f);
}

void eq_referencia_bloques(const Raw& Y, const std::vector<Bloque>& bl, double sr, const std::vector<double>& centros,
                           const std::vector<double>& db, const base::Event* cancel) {
    // The rows a later block reads in its front margin are kept aside before being overwritten,
    // so every block is equalised from the sound as it was before this pass. Each read window
    // starts on the hop grid of the EQ's transform (up to one hop more margin), so the kept rows
    // come out as one pass over the whole sound would give them.
    constexpr size_t HOP_EQ = 1024;
    auto inicio = [](const Bloque& b) { return b.a - b.a % HOP_EQ; };
    Samples guardado;
    size_t guardado_a = 0;
    const size_t ch = static_cast<size_t>(Y.channels());
    for (size_t i = 0; i < bl.size(); ++i) {
        chk(cancel);
        const auto& b = bl[i];
        const size_t a = inicio(b);
        Samples x = Y[rows(static_cast<long>(a), static_cast<long>(b.b))];
        if (guardado.frames > 0)
            std::copy(guardado.data.begin(), guardado.data.end(), x.data.begin() + static_cast<long>((guardado_a - a) * ch));
        if (i + 1 < bl.size() && inicio(bl[i + 1]) < b.e) {
            guardado_a = std::max(inicio(bl[i + 1]), b.s);
            guardado = Y[rows(static_cast<long>(guardado_a), static_cast<long>(b.e))];
        } else {
            guardado = Samples();
        }
        Samples y = eq_curva(x, sr, centros, db);
        Y.write(rows(static_cast<long>(b.s), static_cast<long>(b.e)), y.data.data() + (b.s - a) * ch, (b.e - b.s) * ch);
    }
}

json masterizar_pelicula(const std::string& src, const std::string& carpeta, const std::string& objetivo,
                         bool dialogos, const std::optional<std::string>& referencia,
                         const std::vector<std::string>& originales_in, const ProgresoMaster& progreso,
                         const base::Event* cancel, std::optional<bool> ia, const ServiciosIA& servicios) {
    const double t0 = ahora();
    const ProgresoMaster p = progreso ? progreso : [](double, const std::string&) {};
    const bool con_ref = referencia && !referencia->empty();
    auto absoluto = [](const std::string& s) { return base::path_str(base::absolute_path(base::to_path(s))); };
    std::vector<std::string> originales;
    for (const auto& o : originales_in) originales.push_back(absoluto(o));
    originales.push_back(absoluto(src));
    if (con_ref) originales.push_back(absoluto(*referencia));
    const double tgt = objetivo_master(objetivo);

    const auto info = engine::probe(engine::find_tool("ffprobe"), src);
    if (!info || !info->audio) throw base::InvalidInput("ese archivo no tiene sonido");
    const bool con_video = info->video.has_value();

    fs::create_directories(base::to_path(carpeta));
    const std::string tmp_dir = base::path_str(base::to_path(carpeta) / ".brisvane_tmp");
    fs::create_directories(base::to_path(tmp_dir));
    const std::string stamp = base::format(
        "%d_%d", static_cast<int64_t>(::getpid()), base::py_mod(static_cast<int64_t>(ahora() * 1000), 1000000000));
    auto nombre = [&](const char* suf) { return base::path_str(base::to_path(tmp_dir) / (stamp + suf)); };
    const std::string rawX = nombre("_x.f32"), rawV = nombre("_v.f32"), rawY = nombre("_y.f32"),
                      rawR = nombre("_r.f32"), sep_dir = nombre("_sep");
    // Wholly this job's, whatever is made inside it.
    base::announce_own_name(base::to_path(sep_dir), base::OwnName::private_folder);
    std::unique_ptr<WavNuevo> wav_out;
    json avisos = json::array();
    json informe = json::object();
    if (!ia) ia = servicios.disponible ? servicios.disponible() : false;

    auto limpiar = [&] {
        for (const auto& f : {rawX, rawV, rawY, rawR}) borrar(f);
        base::remove_all_quiet(base::to_path(sep_dir));
        std::error_code ec;
        fs::remove(base::to_path(tmp_dir), ec);  // only when empty
    };

    try {
        p(0.0, "Leyendo el sonido de la película…");
        const Decodificado dec = decodificar(src, rawX, std::nullopt, 2, cancel);
        const int sr = dec.rate;
        size_t n = dec.frames;
        if (n < static_cast<size_t>(2 * sr)) throw base::InvalidInput("el sonido dura menos de dos segundos");
        // A film whose sound stops early is mastered as far as it goes; the notice says where.
        if (dec.cortado)
            avisos.push_back(json{{"t", static_cast<double>(n) / sr}, {"texto", aviso_cortado(src, dec)}});
        const double need = static_cast<double>(n) * 2 * 4 * 3 + static_cast<double>(n) * 2 * 3 * 2 + 300000000.0;
        const int64_t libre = espacio_libre(carpeta);
        if (libre >= 0 && static_cast<double>(libre) < need)
            throw base::InvalidInput(base::format("no hay espacio en el disco (hacen falta %.1f GB libres)", need / 1e9));

        Dialogo dlg;
        double antes_lufs = 0, pico_src = 0;
        // The mixed sound is the decoded one, row for row (no voice stem, no reference EQ yet).
        bool mismo_que_x = false;
        {
            Raw X(rawX, 2);
            n = X.size();
            const Sonoridad antes = sonoridad(X, sr);
            antes_lufs = antes.lufs;
            pico_src = antes.pico_db;
            if (dialogos && *ia) {
                if (!servicios.pelicula) throw std::runtime_error("la separación ha fallado");
                dlg = analizar_dialogos(servicios, src, sep_dir, X, sr, n, rawV, p, cancel, avisos, informe);
            } else if (dialogos) {
                avisos.push_back(json{{"t", nullptr}, {"texto", SIN_IA}});
            }
            const std::vector<Bloque> bl = bloques(n, sr);
            if (dlg.hay_voz || !entregar_sin_voz(rawX, rawY, bl, p, cancel)) {
                Raw Y(rawY, 2, n);
                mezclar(X, dlg, sr, Y, bl, p, cancel);
            } else {
                mismo_que_x = true;
            }
        }
        dlg.V.reset();

        Raw Y(rawY, 2);
        const std::vector<Bloque> bl = bloques(n, sr);
        if (con_ref) {
            p(0.75, "Escuchando la referencia…");
            // On failure the clean-up below removes the reference's raw file with the others.
            const size_t nr = decodificar(*referencia, rawR, sr, 2, cancel).frames;
            std::pair<std::vector<double>, size_t> pr, pn;
            {
                Raw R(rawR, 2);
                pr = espectro_medio(lector(R), sr, nr, cancel);
            }
            pn = espectro_medio(lector(Y), sr, n, cancel);
            if (pr.second != 0 && pn.second != 0) {
                const auto [centros, curva] = curva_referencia(pn.first, pr.first, sr);
                json pares = json::array();
                for (size_t i = 0; i < centros.size(); ++i)
                    pares.push_back(json::array({base::round_to(centros[i], 0), base::round_to(curva[i], 1)}));
                informe["referencia_curva"] = pares;
                eq_referencia_bloques(Y, bl, sr, centros, curva, cancel);
                mismo_que_x = false;
            }
            borrar(rawR);
        }

        p(0.8, "Ajustando el volumen final…");
        // The same rows measured the same way: the decoded sound's figure is the mix's.
        const double L1 = mismo_que_x ? antes_lufs : sonoridad(Y, sr).lufs;
        double gain = std::pow(10.0, base::clip(tgt - L1, -30.0, 30.0) / 20.0);
        const double techo = TECHO_DB - 0.3;
        auto pasada = [&](double g, WavNuevo* escribir, const Raw* a_raw) {
            pasada_limitada(Y, bl, sr, static_cast<float>(g), techo, cancel,
                            [&](const Bloque& b, const float* kept) {
                                if (escribir) escribir->escribir(kept, b.e - b.s);
                                else a_raw->write(rows(static_cast<long>(b.s), static_cast<long>(b.e)), kept, (b.e - b.s) * 2);
                            });
        };
        borrar(rawX);
        {
            Raw Z(rawX, 2, n);
            pasada(gain, nullptr, &Z);
            const double falta = tgt - sonoridad(Z, sr).lufs;
            if (falta > 0.2) gain *= std::pow(10.0, std::min(falta, 6.0) / 20.0);
        }
        borrar(rawX);

        const std::string dst_wav = nombre_salida(carpeta, src, "audio masterizado Brisvane", ".wav", originales);
        wav_out = std::make_unique<WavNuevo>(dst_wav, sr, 2, n);
        p(0.86, "Guardando el audio masterizado…");
        pasada(gain, wav_out.get(), nullptr);
        wav_out->terminar();
        wav_out.reset();
        // The written file's loudness is measured while the film is made from it: both only read it.
        std::future<Sonoridad> medida_fin =
            std::async(std::launch::async, [&dst_wav, sr] { return sonoridad(leer_wav24(dst_wav, 2), sr); });
        std::optional<std::string> dst_vid;
        if (con_video) {
            try {
                const std::string ext = contenedor(src).first;
                dst_vid = nombre_salida(carpeta, src, "masterizada Brisvane", ext, originales);
                p(0.9, "Creando la película masterizada…");
                juntar(src, dst_wav, *dst_vid, cancel, [&p](double f) {
                    p(0.9 + 0.1 * f, base::format("Creando la película masterizada… %d %%", 100.0 * f));
                });
            } catch (...) {
                medida_fin.wait();
                throw;
            }
        }
        Sonoridad fin;
        try {
            fin = medida_fin.get();
        } catch (...) {
            // Without its figures there is no report: the film made meanwhile goes too.
            if (dst_vid) borrar(*dst_vid);
            throw;
        }
        if (pico_src > -0.1) avisos.push_back(json{{"t", nullptr}, {"texto", RECORTE}});
        p(1.0, "Hecho");

        json r = json::object();
        r["origen"] = src;
        r["video"] = dst_vid ? json(*dst_vid) : json(nullptr);
        r["nombre_video"] = dst_vid ? json(base::base_name(base::to_path(*dst_vid))) : json(nullptr);
        r["audio"] = dst_wav;
        r["nombre_audio"] = base::base_name(base::to_path(dst_wav));
        r["segundos"] = static_cast<double>(n) / sr;
        r["antes_lufs"] = base::round_to(antes_lufs, 1);
        r["despues_lufs"] = base::round_to(fin.lufs, 1);
        r["antes_pico_db"] = base::round_to(pico_src, 1);
        r["despues_pico_db"] = base::round_to(fin.pico_db, 1);
        r["objetivo"] = objetivo;
        r["objetivo_lufs"] = tgt;
        r["dialogos"] = dialogos && dlg.hay_voz;
        r["referencia"] = con_ref ? json(base::base_name(base::to_path(*referencia))) : json(nullptr);
        r["avisos"] = avisos;
        r["tiempo_s"] = base::round_to(ahora() - t0, 1);
        for (auto it = informe.begin(); it != informe.end(); ++it) r[it.key()] = it.value();
        limpiar();
        return r;
    } catch (const base::FileError& e) {
        if (wav_out) wav_out->abortar();
        limpiar();
        // A working file that could not be written stands for the mastered sound the user asked for.
        detail::nombrar_resultado(e, base::to_path(tmp_dir),
                                  nombre_salida(carpeta, src, "audio masterizado Brisvane", ".wav", originales));
        throw;
    } catch (...) {
        if (wav_out) wav_out->abortar();
        limpiar();
        throw;
    }
}

}  // namespace audio
