#include "music/tempo.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "audio/arrays.h"
#include "audio/cancel.h"
#include "audio/decode.h"
#include "audio/io_util.h"
#include "audio/raw.h"
#include "audio/wav.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/memory.h"
#include "base/numbers.h"
#include "engine/media.h"
#include "exporter/fcpxml.h"
#include "exporter/premiere.h"
#include "music/analisis.h"
#include "music/ia_tempo.h"
#include "music/pulso.h"
#include "music/senal.h"

namespace music {

namespace fs = std::filesystem;

namespace {

std::string en_carpeta(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

void borrar(const std::string& p) noexcept {
    std::error_code ec;
    fs::remove(p, ec);
}

std::string absoluta(const std::string& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return (ec ? fs::path(p) : a).lexically_normal().string();
}

// An AI answer the job can use: finite times, beats strictly increasing.
bool respuesta_valida(const std::vector<double>& beats, const std::vector<double>& downbeats) {
    for (size_t i = 0; i < beats.size(); ++i) {
        if (!std::isfinite(beats[i])) return false;
        if (i && !(beats[i] > beats[i - 1])) return false;
    }
    for (double d : downbeats)
        if (!std::isfinite(d)) return false;
    return true;
}


// The classic detector's tempo range (BPM).
constexpr double TEMPO_MIN = 60.0, TEMPO_MAX = 190.0;

}  // namespace

namespace {

// Decodes the song at ruta to one channel at sr into the work file in tmp and hands fn the work
// file's path and the rate the decoder gave; the work file is deleted however that ends.
template <class Fn>
auto con_archivo_mono(const std::string& ruta, int sr, const std::string& tmp, const base::Event* cancel, Fn fn) {
    const std::string raw = en_carpeta(tmp, std::to_string(::getpid()) + "_tempo.f32");
    try {
        const audio::Decodificado d = audio::decodificar(ruta, raw, sr, 1, cancel);
        auto r = fn(raw, d.rate);
        borrar(raw);
        return r;
    } catch (...) {
        borrar(raw);
        throw;
    }
}

}  // namespace

std::pair<std::vector<float>, int> leer_mono(const std::string& ruta, int sr, const std::string& tmp,
                                             const base::Event* cancel) {
    return con_archivo_mono(ruta, sr, tmp, cancel, [](const std::string& raw, int rate) {
        // Read straight into the samples: a text copy of the file would double the song's size.
        std::ifstream f(raw, std::ios::binary | std::ios::ate);
        if (!f) throw std::runtime_error("no se puede leer " + raw);
        const std::streamoff bytes = f.tellg();
        std::vector<float> x(static_cast<size_t>(std::max<std::streamoff>(bytes, 0)) / sizeof(float));
        f.seekg(0);
        f.read(reinterpret_cast<char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
        if (!f) throw std::runtime_error("no se puede leer " + raw);
        return std::pair<std::vector<float>, int>(std::move(x), rate);
    });
}

namespace {

// Mean chroma over the beat spans idx[j] ... idx[j + 2] - 1 (at least one frame), summed frame
// by frame in order, so that the frames may come from a spectrogram in memory or straight from
// the STFT of a song read in blocks.
class CromaPorTramos {
public:
    CromaPorTramos(const std::vector<double>& f, size_t bins, const std::vector<size_t>& idx, size_t frames)
        : croma_(bines_croma(f, bins)), idx_(idx), frames_(frames) {
        const size_t S = idx.size() >= 3 ? idx.size() - 2 : 0;
        fin_.resize(S);
        for (size_t j = 0; j < S; ++j) fin_[j] = std::min(std::max(idx[j + 2], idx[j] + 1), frames);
        suma_.assign(S * 12, 0.0);
    }

    // Whether frame t lies in a span; frames come in increasing order.
    bool falta(size_t t) {
        while (primero_ < fin_.size() && fin_[primero_] <= t) ++primero_;
        return primero_ < fin_.size() && idx_[primero_] <= t;
    }
    size_t bins() const { return croma_.bins.size(); }
    // The log-compressed chroma bins of one frame, into v (bins() values).
    void valores(const float* row, double* v) const {
        for (size_t i = 0; i < croma_.bins.size(); ++i) v[i] = std::log(1.0 + 10.0 * static_cast<double>(row[croma_.bins[i]]));
    }
    // Adds frame t's values (as valores() gives them) to every span holding it; after falta(t).
    void sumar(size_t t, const double* v) {
        for (size_t j = primero_; j < fin_.size() && idx_[j] <= t; ++j) {
            if (t >= fin_[j]) continue;
            double* c = suma_.data() + j * 12;
            for (size_t i = 0; i < croma_.bins.size(); ++i) c[croma_.clase[i]] += v[i];
        }
    }

    // Half a bar on each side: a chord held through the bar changes at its "1", while a melody
    // note or a bass walk changes on any beat and averages out over two beats.
    std::vector<double> cambio() const {
        std::vector<double> out(idx_.size(), 0.0);
        for (size_t i = 2; i + 2 < idx_.size(); ++i) {
            if (idx_[i + 2] >= frames_ || idx_[i - 2] >= idx_[i]) continue;
            const double* antes = suma_.data() + (i - 2) * 12;
            const double* despues = suma_.data() + i * 12;
            double ab = 0, aa = 0, bb = 0;
            for (size_t k = 0; k < 12; ++k)
                ab += antes[k] * despues[k], aa += antes[k] * antes[k], bb += despues[k] * despues[k];
            if (aa > 0 && bb > 0) out[i] = 1.0 - ab / std::sqrt(aa * bb);
        }
        return out;
    }

private:
    BinesCroma croma_;
    const std::vector<size_t>& idx_;
    size_t frames_;
    std::vector<size_t> fin_;
    std::vector<double> suma_;
    size_t primero_ = 0;
};

constexpr size_t N_STFT = 2048, HOP = 512;

// The classic detector over a mono signal of N samples at sr (at most 30 kHz) that leer reads:
// one pass for the envelope and the bass, a second, once the beats are known, for the chroma of
// the bar finder. Only values per frame are kept, never the signal or its spectrogram.
Deteccion detectar(const LeerMuestras& leer, size_t N, double sr) {
    const size_t F = N_STFT / 2 + 1;
    const size_t T = 1 + (N + N_STFT + HOP) / HOP;
    std::vector<double> f(F);
    for (size_t j = 0; j < F; ++j) f[j] = static_cast<double>(j) * sr / static_cast<double>(N_STFT);
    const Onsets o = envolvente(leer, N, sr, N_STFT, HOP);
    // The first frame whose window runs past the signal's last sample.
    const size_t fin = N / HOP + 1;
    Deteccion r;
    r.bpm = tempo(o.env, o.fps, TEMPO_MIN, TEMPO_MAX).bpm;
    r.beats = sin_golpes_vacios(o.env, o.fps, beats(o.env, o.fps, r.bpm, 100.0), fin);
    if (a_medio_tempo(o.env, o.fps, r.bpm, r.beats, TEMPO_MAX)) {
        r.bpm *= 2.0;
        r.beats = sin_golpes_vacios(o.env, o.fps, beats(o.env, o.fps, r.bpm, 100.0), fin);
    }
    const size_t nb = r.beats.size();
    if (nb < 8) {
        r.beats = afinar_golpes(o.env, o.fps, r.beats, RETRASO_ENVOLVENTE);
        for (size_t i = 0; i < nb; i += 4) r.downbeats.push_back(r.beats[i]);
        return r;
    }
    std::vector<size_t> idx(nb);
    for (size_t i = 0; i < nb; ++i) {
        const int64_t k = base::trunc_int(r.beats[i] * o.fps);
        idx[i] = static_cast<size_t>(std::clamp<int64_t>(k, 0, static_cast<int64_t>(T) - 1));
    }
    // Second pass. The bar finder reads the bass energy `graves` (bins strictly between 30 and
    // 150 Hz) at the beats' frames and the frames before them only, and the chroma over the beat
    // spans, summed in frame order.
    CromaPorTramos croma(f, F, idx, T);
    const size_t B = croma.bins();
    std::vector<double> valores(MARCOS_POR_BLOQUE * B), bajo(MARCOS_POR_BLOQUE);
    std::vector<double> graves_en(nb, 0.0), graves_antes(nb, 0.0);
    recorrer_marcos(
        leer, N, N_STFT, HOP,
        [&](size_t t, const float* mag) {
            double s = 0.0;
            for (size_t j = 0; j < F; ++j)
                if (f[j] > 30.0 && f[j] < 150.0) s += mag[j];
            bajo[t % MARCOS_POR_BLOQUE] = s;
            croma.valores(mag, valores.data() + (t % MARCOS_POR_BLOQUE) * B);
        },
        [&](size_t t0, size_t t1) {
            for (size_t i = 0; i < nb; ++i) {
                if (idx[i] >= t0 && idx[i] < t1) graves_en[i] = bajo[idx[i] - t0];
                if (idx[i] >= t0 + 1 && idx[i] <= t1) graves_antes[i] = bajo[idx[i] - 1 - t0];
            }
            for (size_t t = t0; t < t1; ++t)
                if (croma.falta(t)) croma.sumar(t, valores.data() + (t - t0) * B);
        });
    // The bass attack g (the rise of `graves` from the frame before, none at frame 0) and the
    // envelope at the beats' frames, beat by beat.
    std::vector<double> g(nb, 0.0), env_en(nb);
    for (size_t i = 0; i < nb; ++i) {
        if (idx[i] >= 1) g[i] = std::max(0.0, graves_en[i] - graves_antes[i]);
        env_en[i] = o.env[idx[i]];
    }
    std::vector<size_t> cada(nb);
    for (size_t i = 0; i < nb; ++i) cada[i] = i;
    const size_t k0 = fase_de_compas(g, env_en, cada, croma.cambio());
    r.beats = afinar_golpes(o.env, o.fps, r.beats, RETRASO_ENVOLVENTE);
    for (size_t i = k0; i < nb; i += 4) r.downbeats.push_back(r.beats[i]);
    return r;
}

}  // namespace

Deteccion detectar_basico(const std::vector<float>& x, double sr) {
    // Mono at no more than 30 kHz is its own front-end signal: no copy of the song is made then.
    if (!(sr > 30000)) return detectar(de_memoria(x), x.size(), sr);
    const Mono m = mono22(audio::Samples::interleaved(x, 1), sr);
    return detectar(de_memoria(m.m), m.m.size(), m.sr);
}

Deteccion detectar_basico_archivo(const std::string& ruta, const std::string& tmp, const base::Event* cancel) {
    return con_archivo_mono(ruta, 22050, tmp, cancel, [](const std::string& raw, int rate) {
        const audio::Raw X(raw, 1);
        if (rate > 30000) {
            std::vector<float> x(X.n());
            X.leer_filas(0, X.n(), x.data());
            return detectar_basico(x, rate);
        }
        return detectar([&X](size_t inicio, size_t cuenta, float* out) { X.leer_filas(inicio, inicio + cuenta, out); },
                        X.n(), rate);
    });
}

size_t fase_de_compas(const std::vector<double>& g, const std::vector<double>& env, const std::vector<size_t>& idx) {
    std::vector<double> fuerza(4, 0.0);
    for (size_t k = 0; k < 4 && k < idx.size(); ++k) {
        double sg = 0.0, se = 0.0;
        size_t c = 0;
        for (size_t i = k; i < idx.size(); i += 4, ++c) {
            sg += g[idx[i]];
            se += env[idx[i]];
        }
        fuerza[k] = sg / static_cast<double>(c) + 0.3 * (se / static_cast<double>(c));
    }
    return base::argmax(fuerza);
}

size_t fase_de_compas(const std::vector<double>& g, const std::vector<double>& env, const std::vector<size_t>& idx,
                      const std::vector<double>& armonia) {
    std::vector<double> fuerza(4, 0.0), cambio(4, 0.0);
    for (size_t k = 0; k < 4 && k < idx.size(); ++k) {
        double sg = 0.0, se = 0.0, sh = 0.0;
        size_t c = 0;
        for (size_t i = k; i < idx.size(); i += 4, ++c) {
            sg += g[idx[i]];
            se += env[idx[i]];
            sh += i < armonia.size() ? armonia[i] : 0.0;
        }
        fuerza[k] = sg / static_cast<double>(c) + 0.3 * (se / static_cast<double>(c));
        cambio[k] = sh / static_cast<double>(c);
    }
    const double fmax = *std::max_element(fuerza.begin(), fuerza.end());
    const double hmin = *std::min_element(cambio.begin(), cambio.end());
    const double hmax = *std::max_element(cambio.begin(), cambio.end());
    std::vector<double> total(4);
    for (size_t k = 0; k < 4; ++k) total[k] = fuerza[k] / (fmax + 1e-12) + (cambio[k] - hmin) / (hmax + 1e-9);
    return base::argmax(total);
}

std::vector<double> cambio_armonico(const Magnitudes& M, const std::vector<double>& f, const std::vector<size_t>& idx) {
    CromaPorTramos croma(f, M.bins, idx, M.frames);
    std::vector<double> v(croma.bins());
    for (size_t t = 0; t < M.frames; ++t)
        if (croma.falta(t)) {
            croma.valores(M.row(t), v.data());
            croma.sumar(t, v.data());
        }
    return croma.cambio();
}

double bpm_local(const std::vector<double>& beats) {
    if (beats.size() < 2) return 0.0;
    return 60.0 / base::median(base::diff(beats));
}

CifrasTempo cifras_tempo(const std::vector<double>& beats) {
    CifrasTempo c;
    c.bpm = bpm_local(beats);
    const std::vector<double> d = base::diff(beats);
    if (d.size() > 10) {
        std::vector<double> local(d.size());
        for (size_t i = 0; i < d.size(); ++i) local[i] = 60.0 / d[i];
        c.variacion = base::percentile(local, 90) - base::percentile(local, 10);
    }
    c.variable = c.variacion > 6.0;
    return c;
}

exporter::Markers marcadores(const std::vector<double>& beats, const std::vector<double>& downbeats_in,
                             const std::string& cada) {
    std::vector<double> downbeats = downbeats_in;
    if (downbeats.empty())
        for (size_t i = 0; i < beats.size(); i += 4) downbeats.push_back(beats[i]);
    exporter::Markers out;
    if (cada == "compases" || cada == "compases2") {
        const size_t paso = cada == "compases2" ? 2 : 1;
        for (size_t i = 0; i < downbeats.size(); i += paso)
            out.push_back(engine::Marker{downbeats[i], "Compás " + std::to_string(i + 1), ""});
        return out;
    }
    std::map<long, int> cuenta;
    for (double b : beats) {
        const long comp = static_cast<long>(std::upper_bound(downbeats.begin(), downbeats.end(), b + 0.03) -
                                            downbeats.begin());
        const int n = ++cuenta[comp];
        std::string name = comp >= 1 && n == 1 ? "1 · compás " + std::to_string(comp) : std::to_string(n);
        out.push_back(engine::Marker{b, std::move(name), ""});
    }
    return out;
}

std::string claqueta(const std::string& ruta, const std::vector<double>& beats, const std::vector<double>& downbeats,
                     const std::string& dst, const std::string& tmp, const base::Event* cancel, std::string* aviso) {
    const std::string raw = en_carpeta(tmp, std::to_string(::getpid()) + "_claq.f32");
    std::optional<audio::WavNuevo> w;
    try {
        const audio::Decodificado d = audio::decodificar(ruta, raw, 44100, 2, cancel);
        // The decoder's freed buffers, as many as the song is long, are given back before the
        // blocks below are taken: they would otherwise stay counted as the job's own.
        base::return_free_memory();
        const int sr = d.rate;
        const size_t n = d.frames;
        if (aviso && d.cortado) *aviso = audio::aviso_cortado(ruta, d);
        audio::Raw X(raw, 2);
        const size_t L = static_cast<size_t>(base::trunc_int(0.03 * sr));
        std::vector<float> golpe(L), compas(L);
        for (size_t k = 0; k < L; ++k) {
            const double t = static_cast<double>(k) / sr;
            const double env = std::exp(-90.0 * t);
            golpe[k] = static_cast<float>(0.35 * std::sin(2.0 * M_PI * 1000.0 * t) * env);
            compas[k] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1600.0 * t) * env);
        }
        std::set<int64_t> D;
        for (double t : downbeats)
            if (std::isfinite(t)) D.insert(static_cast<int64_t>(base::round_half_even(t * sr)));
        std::vector<int64_t> P;
        for (double t : beats)
            if (std::isfinite(t)) P.push_back(static_cast<int64_t>(base::round_half_even(t * sr)));
        // The known length lets a song too long for a WAV fail before anything is written.
        w.emplace(dst, sr, 2, static_cast<uint64_t>(n));
        const size_t B = static_cast<size_t>(base::trunc_int(30.0 * sr));
        std::vector<float> y;
        for (size_t s = 0; s < n; s += B) {
            audio::chk(cancel);
            const size_t e = std::min(n, s + B);
            y.resize((e - s) * 2);
            X.leer_filas(s, e, y.data());
            for (float& v : y) v *= 0.8f;
            const int64_t S = static_cast<int64_t>(s), E = static_cast<int64_t>(e), LL = static_cast<int64_t>(L);
            for (int64_t p : P) {
                if (!(S - LL <= p && p < E)) continue;
                const std::vector<float>& c = D.count(p) ? compas : golpe;
                const int64_t a = std::max(S, p), b = std::min(E, p + LL);
                for (int64_t i = a; i < b; ++i) {
                    const float v = c[static_cast<size_t>(i - p)];
                    y[static_cast<size_t>(i - S) * 2] += v;
                    y[static_cast<size_t>(i - S) * 2 + 1] += v;
                }
            }
            for (float& v : y) v = std::clamp(v, -1.0f, 1.0f);
            w->escribir(y.data(), e - s);
        }
        w->terminar();
        borrar(raw);
        return dst;
    } catch (const base::FileError& e) {
        if (w) w->abortar();
        borrar(raw);
        // The working file stands for the click track the user asked for.
        audio::detail::nombrar_resultado(e, fs::path(tmp), dst);
        throw;
    } catch (...) {
        if (w) w->abortar();
        borrar(raw);
        throw;
    }
}

engine::SyncResult job_cancion(const std::string& ruta, const std::optional<engine::ProbeInfo>& info) {
    engine::SyncResult j;
    engine::Clip c;
    c.id = 0;
    c.name = fs::path(ruta).filename().string();
    c.rel = c.name;
    c.path = ruta;
    engine::AudioInfo a;
    a.channels = 2;
    a.rate = 48000;
    if (info) {
        c.info.duration = info->duration > 0 ? info->duration : 0.0;
        if (info->audio) {
            a.channels = info->audio->channels > 0 ? info->audio->channels : 2;
            a.rate = info->audio->rate > 0 ? info->audio->rate : 48000;
            a.codec = info->audio->codec;
        }
    }
    c.info.audio = a;
    c.group = "Canción";
    j.clips.push_back(std::move(c));
    j.positions[0] = 0.0;
    j.synced.insert(0);
    j.folder = fs::path(ruta).parent_path().string();
    return j;
}

std::string nombre(const std::string& carpeta, const std::string& stem, const std::string& suf, const std::string& ext,
                   const std::set<std::string>& originales) {
    auto ocupado = [&](const std::string& p) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(p, ec)) || originales.count(absoluta(p)) > 0;
    };
    std::string cand = en_carpeta(carpeta, stem + " - " + suf + ext);
    for (int k = 2; ocupado(cand); ++k) cand = en_carpeta(carpeta, stem + " - " + suf + " " + std::to_string(k) + ext);
    return cand;
}

namespace {

json marcar(const std::string& ruta, const std::string& carpeta, const std::string& cada, const std::string& fps,
            bool con_claqueta, const ProgresoTempo& progreso, const base::Event* cancel, std::optional<bool> usar_ia) {
    const auto t0 = std::chrono::steady_clock::now();
    auto p = [&](double f, const std::string& m) {
        if (progreso) progreso(f, m);
    };
    const std::optional<engine::ProbeInfo> info = engine::probe(engine::find_tool("ffprobe"), ruta);
    if (!info || !info->audio) throw base::InvalidInput("ese archivo no tiene sonido");
    fs::create_directories(carpeta);
    const std::string oculta = en_carpeta(carpeta, ".brisvane_tmp");
    fs::create_directories(oculta);
    const std::set<std::string> originales = {absoluta(ruta)};
    struct Limpieza {
        std::string dir;
        ~Limpieza() {
            std::error_code ec;
            fs::remove(dir, ec);  // only when empty
        }
    } limpieza{oculta};

    const bool ia = usar_ia.has_value() ? *usar_ia : ia_tempo_disponible();
    p(0.05, "Escuchando el ritmo de la canción…");
    std::string metodo = "ia";
    std::vector<double> beats, downbeats;
    bool hecho = false;
    if (ia) {
        try {
            auto r = detectar_ia(ruta, oculta, cancel);
            // An answer with times that are not finite or beats that do not increase is a failed
            // tracker too: such a list would give nonsense tempi and marker places.
            if (respuesta_valida(r.first, r.second)) {
                beats = std::move(r.first);
                downbeats = std::move(r.second);
                hecho = true;
            }
        } catch (const audio::Cancelado&) {
            throw;
        } catch (...) {
        }
    }
    if (!hecho) {
        metodo = "basico";
        Deteccion d = detectar_basico_archivo(ruta, oculta, cancel);
        beats = std::move(d.beats);
        downbeats = std::move(d.downbeats);
    }
    audio::chk(cancel);
    if (beats.size() < 4) throw base::InvalidInput("no he encontrado un ritmo claro en esta canción");
    const exporter::Markers marcas = marcadores(beats, downbeats, cada);
    const std::string stem = fs::path(ruta).stem().string();
    const engine::SyncResult job = job_cancion(ruta, info);
    const std::string seq = stem + " (tempo)";
    p(0.7, "Creando los marcadores…");
    const exporter::ClipMarkers de_clip = {{0, marcas}};
    const std::string xml = nombre(carpeta, stem, "tempo Brisvane", ".xml", originales);
    exporter::write_premiere_xml(job, xml, exporter::FpsChoice(fps), seq, marcas, de_clip);
    const std::string fcp = nombre(carpeta, stem, "tempo Brisvane", ".fcpxml", originales);
    exporter::write_fcpxml(job, fcp, exporter::FpsChoice(fps), seq, {}, de_clip);
    json wav = nullptr, nombre_wav = nullptr;
    std::string aviso;
    if (con_claqueta) {
        p(0.8, "Preparando la claqueta para escucharlo…");
        const std::string dst = nombre(carpeta, stem, "con claqueta Brisvane", ".wav", originales);
        const std::string hecho_wav = claqueta(ruta, beats, downbeats, dst, oculta, cancel, &aviso);
        wav = hecho_wav;
        nombre_wav = fs::path(hecho_wav).filename().string();
    }
    const CifrasTempo cifras = cifras_tempo(beats);
    p(1.0, "Hecho");
    json r = json::object();
    r["origen"] = ruta;
    r["nombre"] = fs::path(ruta).filename().string();
    r["xml"] = xml;
    r["nombre_xml"] = fs::path(xml).filename().string();
    r["fcpxml"] = fcp;
    r["nombre_fcpxml"] = fs::path(fcp).filename().string();
    r["claqueta"] = wav;
    r["nombre_claqueta"] = nombre_wav;
    r["bpm"] = base::round_to(cifras.bpm, 1);
    r["tempo_variable"] = cifras.variable;
    r["variacion_bpm"] = base::round_to(cifras.variacion, 1);
    r["tiempos"] = beats.size();
    r["compases"] = downbeats.size();
    r["marcadores"] = marcas.size();
    r["metodo"] = metodo;
    r["segundos"] = info->duration > 0 ? info->duration : 0.0;
    r["tiempo_s"] = base::round_to(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1);
    // A song that stops early is marked as far as it goes; the notice says where.
    if (!aviso.empty()) r["avisos"] = json::array({{{"t", nullptr}, {"texto", aviso}}});
    return r;
}

}  // namespace

json marcar_cancion(const std::string& ruta, const std::string& carpeta, const std::string& cada, const std::string& fps,
                    bool con_claqueta, const ProgresoTempo& progreso, const base::Event* cancel,
                    std::optional<bool> usar_ia) {
    try {
        return marcar(ruta, carpeta, cada, fps, con_claqueta, progreso, cancel, usar_ia);
    } catch (const base::FileError& e) {
        // A working file that could not be written stands for the song's marker timeline.
        audio::detail::nombrar_resultado(
            e, fs::path(en_carpeta(carpeta, ".brisvane_tmp")),
            nombre(carpeta, fs::path(ruta).stem().string(), "tempo Brisvane", ".xml", {absoluta(ruta)}));
        throw;
    }
}

}  // namespace music
