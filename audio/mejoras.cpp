/*
 * Turns one recording into an improved 24-bit copy through two raw scratch files, so that no step
 * needs the whole sound in memory as decoded samples. The source is decoded into the first scratch
 * file, and a single noise profile is measured over all of it before any block is cleaned, so
 * every block is treated alike. Cleaned blocks go to the second scratch file, which later passes
 * only read. With a loudness target, the first scratch file is then overwritten by a trial master
 * whose measured loudness corrects the gain of the final pass. The public wrapper adds the
 * output's name and folder to file errors.
 */
#include "audio/mejoras.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "audio/blocks.h"
#include "audio/cancel.h"
#include "audio/decode.h"
#include "audio/io_util.h"
#include "audio/limiter.h"
#include "audio/loudness.h"
#include "audio/noise.h"
#include "audio/parallel.h"
#include "audio/raw.h"
#include "audio/stft.h"
#include "audio/voice.h"
#include "audio/wav.h"
#include "base/errors.h"
#include "base/fft.h"
#include "base/files.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/threads.h"

namespace audio {

namespace fs = std::filesystem;

const std::vector<std::pair<std::string, double>> LIMPIEZA_DB = {
    {"suave", 8.0},
    {"media", 12.0},
    {"fuerte", 18.0},
};

double limpieza_db(const std::string& nombre) {
    for (const auto& [k, v] : LIMPIEZA_DB)
        if (k == nombre) return v;
    return 0.0;
}

namespace {

constexpr const char* SUFIJO = "mejorado Brisvane";
constexpr double TECHO_DB = -1.0;
constexpr double GANANCIA_MAX_DB = 30.0;
// The trial master can raise the gain by at most this much, about a factor of 2.
constexpr double CORRECCION_MAX_DB = 6.0;
constexpr double TOLERANCIA_DB = 0.2;

}  // namespace

std::vector<size_t> inicios_trozos(size_t n, double sr, double trozo_s, size_t max_trozos) {
    const size_t L = static_cast<size_t>(base::trunc_int(trozo_s * sr));
    // At 48000 Hz with the defaults, 100 s gives n / L = 10 chunks that touch, while an hour gives
    // 360, capped to 36 starts about 102.6 s apart. The L > 0 test avoids a division by zero for a
    // tiny trozo_s.
    const size_t c = std::min(max_trozos, std::max<size_t>(1, L > 0 ? n / L : 1));
    // A recording shorter than one chunk gets the single start 0; the comparison keeps the
    // unsigned subtraction from wrapping.
    const double fin = static_cast<double>(n > L ? n - L : 0);
    std::vector<size_t> out;
    for (double v : base::linspace(0.0, fin, c)) out.push_back(static_cast<size_t>(v));
    return out;
}

// Selects in two stages. Each chunk first gives up its quietest frames, which bounds what is kept
// in memory, and then the kept frames of all chunks compete, so a chunk that is loud throughout
// adds little to the average.
std::vector<double> perfil_por_trozos(const Lazy& X, double sr, const base::Event* cancel, double trozo_s,
                                      size_t max_trozos) {
    const size_t nfft = nfft_ruido(sr);
    const size_t hop = nfft / 4;
    const size_t F = nfft / 2 + 1;
    const std::vector<float> w = ventana_stft(nfft);
    const size_t n = X.size();
    const size_t L = static_cast<size_t>(base::trunc_int(trozo_s * sr));
    const int C = X.channels();

    std::vector<double> energias;
    std::vector<float> espectros;  // kept frames' power spectra, F values each
    std::vector<float> frame(nfft);
    for (size_t s : inicios_trozos(n, sr, trozo_s, max_trozos)) {
        chk(cancel);
        const Samples bloque = X[rows(static_cast<long>(s), static_cast<long>(s + L))];
        std::vector<float> m(bloque.frames);
        for (size_t i = 0; i < bloque.frames; ++i) {
            float acc = 0.0f;
            for (int c = 0; c < C; ++c) acc += bloque.at(i, c);
            m[i] = acc / static_cast<float>(C);
        }
        // Besides dropping chunks too short to rank, this keeps m.size() - nfft below from
        // wrapping. The shortest accepted chunk, 4096 samples at nfft 2048, still gives 5 frames.
        if (m.size() < 2 * nfft) continue;
        const size_t T = (m.size() - nfft) / hop + 1;
        std::vector<float> pot(T * F);
        std::vector<double> e(T);
        for (size_t t = 0; t < T; ++t) {
            for (size_t k = 0; k < nfft; ++k) frame[k] = m[t * hop + k] * w[k];
            const std::vector<std::complex<float>> S = base::rfft(frame.data(), nfft);
            float suma = 0.0f;
            for (size_t k = 0; k < F; ++k) {
                const float p = std::norm(S[k]);
                pot[t * F + k] = p;
                suma += p;
            }
            e[t] = suma;
        }
        // A 10-s chunk at 48000 Hz has 934 frames, of which 233 are kept. The minimum of 2 matters
        // for chunks of 5 to 7 frames, where T / 4 is 1.
        const size_t k = std::max<size_t>(2, T / 4);
        const std::vector<size_t> orden = base::argsort(e);
        for (size_t j = 0; j < k && j < T; ++j) {
            // Energies and spectra are appended together: entry i of energias owns the F values of
            // espectros from i * F on, and the averaging below relies on that.
            energias.push_back(e[orden[j]]);
            espectros.insert(espectros.end(), pot.begin() + static_cast<long>(orden[j] * F),
                             pot.begin() + static_cast<long>((orden[j] + 1) * F));
        }
    }
    // Reached when every chunk was skipped as too short, for instance a recording of 4000 frames
    // at nfft 2048.
    if (energias.empty()) {
        const std::vector<float> p = perfil_ruido(X[all_rows()], sr, nfft);
        return std::vector<double>(p.begin(), p.end());
    }
    // Only about a quarter of the frames was kept, so four times that number stands for all the
    // frames examined. With 233 kept, total is 932 and 12 % of it is 111 frames. The outer minimum
    // keeps k within what exists when fewer than 8 were kept.
    const size_t total = 4 * energias.size();
    const size_t k = std::min(energias.size(),
                              std::max<size_t>(8, static_cast<size_t>(base::trunc_int(static_cast<double>(total) * 0.12))));
    const std::vector<size_t> orden = base::argsort(energias);
    std::vector<double> perfil(F, 0.0);
    for (size_t j = 0; j < k; ++j) {
        const float* p = espectros.data() + orden[j] * F;
        for (size_t b = 0; b < F; ++b) perfil[b] += static_cast<double>(p[b]);
    }
    // The small constant keeps each bin above zero even when the quietest frames are digital
    // silence.
    for (double& v : perfil) v = v / static_cast<double>(k) + 1e-12;
    return perfil;
}

namespace {

// Shared by mejorar and its wrapper, so that both mean the same folder when an error has to be
// renamed.
fs::path carpeta_trabajo(const std::string& carpeta, const OpcionesMejora& op) {
    return op.tmp_dir.empty() ? base::to_path(carpeta) / ".dravenel_tmp" : base::to_path(op.tmp_dir);
}

base::json mejorar(const std::string& src, const std::string& carpeta, const OpcionesMejora& op) {
    const auto t0 = std::chrono::steady_clock::now();
    const Progreso p = op.progreso ? op.progreso : Progreso([](double, const std::string&) {});
    const base::Event* cancel = op.cancel;

    // Paths are compared as text, so all of them are made absolute first; the source is protected
    // even when the caller does not list it.
    std::vector<std::string> protegidas;
    for (const auto& o : op.originales) protegidas.push_back(base::path_str(base::absolute_path(base::to_path(o))));
    protegidas.push_back(base::path_str(base::absolute_path(base::to_path(src))));
    const std::set<std::string> protegidas_set(protegidas.begin(), protegidas.end());

    fs::create_directories(base::to_path(carpeta));
    const fs::path tmp = carpeta_trabajo(carpeta, op);
    fs::create_directories(tmp);
    const std::string st = sello_trabajo();
    // raw0 holds the decoded source and later the trial master; raw1 holds the cleaned sound until
    // the end.
    const std::string raw0 = base::path_str(tmp / (st + "_0.f32"));
    const std::string raw1 = base::path_str(tmp / (st + "_1.f32"));

    // (An unfinished writer deletes its partial file itself when it goes out of scope.)
    LimpiezaTrabajo limpieza{{base::to_path(raw0), base::to_path(raw1)}, tmp};

    p(0.0, "Leyendo el audio…");
    const Decodificado d = decodificar(src, raw0, std::nullopt, std::nullopt, cancel);
    const int sr = d.rate;
    const int ch = d.canales;
    size_t n = d.frames;
    if (n < static_cast<size_t>(sr)) throw base::InvalidInput("el audio dura menos de un segundo");
    comprobar_wav24(n, ch);

    // Seven bytes per sample: 4 for the second float scratch file and 3 for the 24-bit copy. The
    // decoded scratch file is already on disk by now. An hour of 48000 Hz stereo needs about 2.6
    // GB, including the fixed 200 MB margin.
    const double need = static_cast<double>(n) * ch * 7 + 200000000.0;
    const int64_t libre = op.espacio_libre ? op.espacio_libre(carpeta) : base::free_space(base::to_path(carpeta));
    if (libre >= 0 && static_cast<double>(libre) < need)
        throw base::InvalidInput(
            base::format("no hay espacio en el disco (hacen falta %.1f GB libres)", need / 1000000000.0));

    // Held by pointer so that it can be closed before the same file is opened again for the trial
    // master.
    auto X = std::make_unique<Raw>(raw0, ch);
    // From here on the length is that of the raw file, and the blocks, the output and the reported
    // seconds all follow it.
    n = X->size();
    const Sonoridad antes = sonoridad(*X, sr);
    chk(cancel);

    const double red_db = limpieza_db(op.limpieza);
    std::optional<std::vector<float>> perfil;
    if (red_db != 0.0) {
        p(0.2, "Midiendo el ruido de fondo…");
        const std::vector<double> pd = perfil_por_trozos(*X, sr, cancel);
        perfil.emplace(pd.begin(), pd.end());
    }

    // Created at its full length of n frames, so the tasks of a round can write their blocks in
    // whatever order they finish.
    const Raw Y(raw1, ch, n);
    const std::vector<Bloque> bl = bloques(n, sr);
    const size_t N = bl.size();
    // Every block is computed from its own window alone, so the blocks of one round run on all the
    // cores and the result does not depend on their number; a round holds one block per core,
    // which keeps the memory flat in the length of the sound.
    const size_t W = std::max<size_t>(1, base::cpu_count());
    for (size_t i0 = 0; i0 < N; i0 += W) {
        chk(cancel);
        const size_t m = std::min(W, N - i0);
        base::parallel_for(m, m, [&](size_t k) {
            // [s, e) is the part this block delivers and [a, b) the wider window it reads. With a
            // = 900, s = 1000 and e = 2000, frames 100 to 1100 of the window are written, so the
            // processing must not change the window's frame count.
            const auto& [s, e, a, b] = bl[i0 + k];
            const detail::EnSerie serie(m > 1);
            chk(cancel);
            Samples y = (*X)[rows(static_cast<long>(a), static_cast<long>(b))];
            if (red_db != 0.0) y = limpiar(y, sr, red_db, 80.0, &*perfil);
            if (op.realzar) y = realzar_voz(y, sr);
            Y.write(rows(static_cast<long>(s), static_cast<long>(e)),
                    y.slice(rows(static_cast<long>(s - a), static_cast<long>(s - a + (e - s)))));
        });
        // Progress is reported by the calling thread once the round is over, so the callback is
        // not entered by several workers at once. It moves from 0.2 to 0.65.
        for (size_t k = 0; k < m; ++k) {
            const double f = static_cast<double>(i0 + k + 1) / static_cast<double>(N);
            p(0.2 + 0.45 * f, "Limpiando el audio… " + base::format("%d", 100.0 * f) + " %");
        }
    }

    const bool con_master = !op.master.empty();
    double objetivo = 0.0;
    double g = 1.0;
    if (con_master) {
        objetivo = objetivo_lufs(op.master);
        p(0.68, "Midiendo la sonoridad…");
        const double L1 = sonoridad(Y, sr).lufs;
        // A target of -14 with a measured -20 asks for +6 dB, a gain of about 2. The clip bounds
        // the boost of a very quiet recording.
        g = std::pow(10.0, base::clip(objetivo - L1, -GANANCIA_MAX_DB, GANANCIA_MAX_DB) / 20.0);
    }

    const std::string dst = nombre_nuevo(carpeta, src, SUFIJO, protegidas);
    // A last check before anything is opened for writing: the chosen name must not be the source
    // or a protected path.
    if (protegidas_set.count(base::path_str(base::absolute_path(base::to_path(dst)))))
        throw std::runtime_error("ruta de salida no válida");

    // One pass over the processed audio at gain g (limited to the ceiling with a target), into
    // the writer or the scratch file.
    // The blocks of a round are limited in parallel; the writer takes them in order.
    auto pasada = [&](double gain, WavNuevo* writer, const Raw* dst_mm, const std::string& txt) {
        const float gf = static_cast<float>(gain);
        // One slot per task of a round. Each task fills only its own slot, so no lock is needed,
        // and the writer can then take the slots in order.
        std::vector<Samples> nucleos(W);
        for (size_t i0 = 0; i0 < N; i0 += W) {
            chk(cancel);
            const size_t m = std::min(W, N - i0);
            base::parallel_for(m, m, [&](size_t k) {
                const auto& [s, e, a, b] = bl[i0 + k];
                const detail::EnSerie serie(m > 1);
                chk(cancel);
                Samples y = Y[rows(static_cast<long>(a), static_cast<long>(b))];
                for (float& v : y.data) v *= gf;
                // The limiter sees the margins too, and the block is cut out afterwards. Without a
                // target the gain is 1 and nothing is limited here.
                if (con_master) y = limitar(y, sr, TECHO_DB);
                nucleos[k] = y.slice(rows(static_cast<long>(s - a), static_cast<long>(s - a + (e - s))));
            });
            for (size_t k = 0; k < m; ++k) {
                const auto& [s, e, a, b] = bl[i0 + k];
                chk(cancel);
                if (writer)
                    writer->escribir(nucleos[k]);
                else
                    dst_mm->write(rows(static_cast<long>(s), static_cast<long>(e)), nucleos[k]);
                // Releases the block as soon as it is written instead of holding it until the next
                // round.
                nucleos[k] = Samples();
                p(0.7 + 0.28 * static_cast<double>(i0 + k + 1) / static_cast<double>(N), txt);
            }
        }
    };

    if (con_master) {
        // The reader must let go of raw0 before Z starts to overwrite it.
        X.reset();
        const Raw Z(raw0, ch, n);  // the decoded source is no longer needed
        pasada(g, nullptr, &Z, "Masterizando…");
        const double L2 = sonoridad(Z, sr).lufs;
        const double falta = objetivo - L2;
        // Limiting lowers loudness, so the trial may fall short: at -15.5 for a target of -14, the
        // 1.5 dB missing multiplies g by about 1.19. An overshoot is left alone. The final pass
        // starts again from raw1, so the limiter is not applied twice.
        if (falta > TOLERANCIA_DB) g *= std::pow(10.0, std::min(falta, CORRECCION_MAX_DB) / 20.0);
    }

    WavNuevo writer(dst, sr, ch, n);
    pasada(g, &writer, nullptr, "Guardando la copia mejorada…");
    writer.terminar();

    // These stay null in the report when there is no loudness target.
    base::json despues_lufs = nullptr, pico_db = nullptr;
    if (con_master) {
        // Read back from the finished file, so the figures describe the 24-bit copy itself;
        // writer.terminar() has to come first.
        const LectorWav24 out = leer_wav24(dst, ch);
        const Sonoridad desp = sonoridad(out, sr);
        despues_lufs = base::round_to(desp.lufs, 1);
        pico_db = base::round_to(desp.pico_db, 1);
    }
    p(1.0, "Hecho");

    const double tiempo = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    base::json r = base::json::object();
    r["origen"] = src;
    r["archivo"] = dst;
    r["nombre"] = base::base_name(base::to_path(dst));
    r["segundos"] = static_cast<double>(n) / static_cast<double>(sr);
    r["rate"] = sr;
    r["canales"] = ch;
    r["antes_lufs"] = base::round_to(antes.lufs, 1);
    r["despues_lufs"] = despues_lufs;
    r["pico_db"] = pico_db;
    r["limpieza"] = op.limpieza;
    r["realzar"] = op.realzar;
    r["master"] = op.master;
    r["tiempo_s"] = base::round_to(tiempo, 1);
    // A recording that stops early is improved as far as it goes; the notice says where.
    if (d.cortado)
        r["avisos"] = base::json::array({{{"t", static_cast<double>(n) / static_cast<double>(sr)}, {"texto", aviso_cortado(src, d)}}});
    return r;
}

}  // namespace

// Only base::FileError is handled here; other exceptions pass through as they are. The folder and
// the name are worked out again because the locals of mejorar are gone by now, and the bare throw
// keeps the original exception.
base::json mejorar_archivo(const std::string& src, const std::string& carpeta, const OpcionesMejora& op) {
    try {
        return mejorar(src, carpeta, op);
    } catch (const base::FileError& e) {
        // The copy the user asked for is what could not be written, under the name it would have had.
        std::vector<std::string> protegidas;
        for (const auto& o : op.originales) protegidas.push_back(base::path_str(base::absolute_path(base::to_path(o))));
        protegidas.push_back(base::path_str(base::absolute_path(base::to_path(src))));
        detail::nombrar_resultado(e, carpeta_trabajo(carpeta, op), nombre_nuevo(carpeta, src, SUFIJO, protegidas));
        throw;
    }
}

}  // namespace audio
