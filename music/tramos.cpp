#include "music/tramos.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/numbers.h"
#include "music/pulso.h"
#include "music/senal.h"

namespace music {

namespace {

// A window that counts as music holds notes: at least this many bins of its band that stand out
// of the window's average spectrum (a local maximum more than twice the median of the 33 bins
// around it). Held notes leave a dozen or more; noise of any colour, chatter and applause
// average out to a smooth spectrum with at most two such bins, although their frame-to-frame
// steadiness and a chance pulse rate them as music.
constexpr int PICOS_MIN = 6;
constexpr size_t PICOS_VECINOS = 16;
// Level gates: a window this far below the clip's loudest music window, or within this much of
// the clip's floor when the music stands well above that floor, or under the absolute floor, is
// the room between pieces, not music.
constexpr double BAJO_MUSICA_DB = 20.0;
constexpr double SOBRE_FONDO_DB = 3.0;
constexpr double FONDO_CLARO_DB = 10.0;
constexpr double MINIMO_DBFS = -55.0;
// A dip inside a stretch: a window this far below the stretch's median level, or with fewer
// than this share of its median peak count, or not music at all.
constexpr double CAIDA_DB = 1.5;
constexpr double CAIDA_PICOS = 0.6;
// Two sides of a dip are different pieces when their tempi differ by more than 4 % (octaves
// aside) or their pitch-class profiles correlate less than this.
constexpr double TEMPO_DISTINTO = 0.04;
constexpr double CROMA_DISTINTA = 0.9;

// Runs [i0, i1] of the n windows that count as music: a counted window extends the last run when
// it starts at or before that run's last window's end, else it starts a new run.
template <class Cuenta, class Ini, class Fin>
std::vector<std::pair<size_t, size_t>> tiradas(size_t n, Cuenta cuenta, Ini ini, Fin fin) {
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t i = 0; i < n; ++i) {
        if (!cuenta(i)) continue;
        if (!out.empty() && ini(i) <= fin(out.back().second)) out.back().second = i;
        else out.emplace_back(i, i);
    }
    return out;
}

struct Medida {
    size_t s = 0, e = 0;  // envelope frames [s, e)
    double prob = 0;      // the pulse and steadiness rating, 2 decimals
    double nivel = 0;     // RMS in dBFS
    int picos = 0;
    bool musica = false;
};

// Bins of [j0, j1) that stand out of the average spectrum of frames [s, e), with that average.
std::vector<size_t> picos_estables(const Magnitudes& M, size_t j0, size_t j1, size_t s, size_t e,
                                   std::vector<double>& media) {
    media.assign(M.bins, 0.0);
    for (size_t t = s; t < e; ++t) {
        const float* r = M.row(t);
        for (size_t j = 0; j < M.bins; ++j) media[j] += r[j];
    }
    std::vector<size_t> out;
    std::vector<double> vecinos;
    for (size_t j = std::max<size_t>(j0, 1); j < j1 && j + 1 < M.bins; ++j) {
        if (media[j] < media[j - 1] || media[j] < media[j + 1]) continue;
        const size_t a = j >= PICOS_VECINOS ? j - PICOS_VECINOS : 0, b = std::min(M.bins, j + PICOS_VECINOS + 1);
        vecinos.assign(media.begin() + static_cast<std::ptrdiff_t>(a), media.begin() + static_cast<std::ptrdiff_t>(b));
        std::nth_element(vecinos.begin(), vecinos.begin() + static_cast<std::ptrdiff_t>(vecinos.size() / 2), vecinos.end());
        if (media[j] > 2.0 * vecinos[vecinos.size() / 2]) out.push_back(j);
    }
    return out;
}

// Pitch-class profile of the held notes of frames [s, e): the energy of their stable peaks
// from 100 to 2000 Hz by pitch class.
std::vector<double> croma_notas(const Onsets& o, size_t s, size_t e) {
    size_t j0 = 0, j1 = 0;
    for (size_t j = 0; j < o.f.size(); ++j) {
        if (o.f[j] <= 100.0) j0 = j + 1;
        if (o.f[j] < 2000.0) j1 = j + 1;
    }
    std::vector<double> media;
    std::vector<double> c(12, 0.0);
    for (size_t j : picos_estables(o.M, j0, j1, s, e, media)) {
        const double p = base::round_half_even(12.0 * std::log2(o.f[j] / 261.6256));
        c[static_cast<size_t>(base::py_mod(static_cast<int64_t>(p), 12))] += media[j] * media[j];
    }
    return c;
}

double nivel_dbfs(const std::vector<float>& m, size_t a, size_t b) {
    b = std::min(b, m.size());
    if (a >= b) return -200.0;
    double e = 0.0;
    for (size_t i = a; i < b; ++i) e += static_cast<double>(m[i]) * m[i];
    return 10.0 * std::log10(e / static_cast<double>(b - a) + 1e-20);
}

// Whether envelope frames [a, b) and [c, d) sound like two pieces: another tempo or another key.
bool piezas_distintas(const Onsets& o, size_t a, size_t b, size_t c, size_t d) {
    auto env = [&](size_t x, size_t y) {
        return std::vector<double>(o.env.begin() + static_cast<std::ptrdiff_t>(x), o.env.begin() + static_cast<std::ptrdiff_t>(y));
    };
    const double t1 = tempo(env(a, b), o.fps).bpm, t2 = tempo(env(c, d), o.fps).bpm;
    if (t1 > 0 && t2 > 0) {
        const double r = std::log2(t1 / t2);
        if (std::abs(r - std::nearbyint(r)) > std::log2(1.0 + TEMPO_DISTINTO)) return true;
    }
    const std::vector<double> k1 = croma_notas(o, a, b), k2 = croma_notas(o, c, d);
    return base::corrcoef(k1, k2) < CROMA_DISTINTA;
}

// Splits the run of windows [i0, i1] (first and last count as music) at dips whose two sides are
// different pieces; appends the resulting runs.
void partir(const Onsets& o, const std::vector<Medida>& v, size_t i0, size_t i1, size_t W,
            std::vector<std::pair<size_t, size_t>>& out) {
    std::vector<double> niveles;
    std::vector<double> picos;
    for (size_t i = i0; i <= i1; ++i)
        if (v[i].musica) {
            niveles.push_back(v[i].nivel);
            picos.push_back(v[i].picos);
        }
    const double nivel_med = base::median(niveles), picos_med = base::median(picos);
    for (size_t j = i0 + 1; j < i1; ++j) {
        const Medida& w = v[j];
        const bool caida = !w.musica || w.nivel < nivel_med - CAIDA_DB || w.picos < CAIDA_PICOS * picos_med;
        if (!caida) continue;
        // Each side must hold some music and a window's worth of frames.
        size_t izq = j, der = j;
        while (izq > i0 && !v[izq - 1].musica) --izq;
        while (der < i1 && !v[der + 1].musica) ++der;
        if (izq <= i0 || der >= i1) continue;
        const size_t a = v[i0].s, b = w.s, c = w.e, d = v[i1].e;
        if (b < a + W || d < c + W) continue;
        if (!piezas_distintas(o, a, b, c, d)) continue;
        // Left: up to the last music window before the dip; right: from the first after it.
        partir(o, v, i0, izq - 1, W, out);
        partir(o, v, der + 1, i1, W, out);
        return;
    }
    out.emplace_back(i0, i1);
}

}  // namespace

std::vector<Tramo> tramos_musica(const audio::Samples& x, double sr, double ventana, double umbral) {
    const Mono mono = mono22(x, sr);
    const Onsets o = onsets(mono.m, mono.sr);
    const int64_t W64 = base::trunc_int(ventana * o.fps);
    if (W64 / 2 <= 0) throw std::invalid_argument("ventana de análisis demasiado corta");
    const size_t W = static_cast<size_t>(W64), paso = W / 2;
    const size_t T = o.env.size();
    const size_t hop = static_cast<size_t>(base::round_half_even(mono.sr / o.fps));

    std::vector<size_t> banda;
    for (size_t j = 0; j < o.f.size(); ++j)
        if (o.f[j] > 80.0 && o.f[j] < 4000.0) banda.push_back(j);
    const size_t j0 = banda.empty() ? 0 : banda.front(), j1 = banda.empty() ? 0 : banda.back() + 1;

    std::vector<Medida> v;
    const size_t limite = std::max<size_t>(1, T >= W ? T - W + 1 : 0);
    for (size_t s = 0; s < limite; s += paso) {
        const size_t e_fin = std::min(T, s + W);
        if (e_fin - s < paso) break;
        const std::vector<double> e(o.env.begin() + static_cast<std::ptrdiff_t>(s),
                                    o.env.begin() + static_cast<std::ptrdiff_t>(e_fin));
        const double pulso = base::clip(tempo(e, o.fps).confianza / 6.0, 0.0, 1.0);

        double suma = 0.0;
        size_t pares = 0;
        for (size_t t = s; t + 1 < e_fin; ++t) {
            const float* a = o.M.row(t);
            const float* b = o.M.row(t + 1);
            double ab = 0.0, aa = 0.0, bb = 0.0;
            for (size_t j : banda) {
                const double va = a[j], vb = b[j];
                ab += va * vb;
                aa += va * va;
                bb += vb * vb;
            }
            suma += ab / (std::sqrt(aa) * std::sqrt(bb) + 1e-9);
            ++pares;
        }
        const double sim = pares ? suma / static_cast<double>(pares) : 0.0;
        const double tonal = base::clip((sim - 0.6) / 0.3, 0.0, 1.0);
        Medida m;
        m.s = s;
        m.e = s + W;
        m.prob = base::round_to(0.55 * pulso + 0.45 * tonal, 2);
        m.nivel = nivel_dbfs(mono.m, s * hop, e_fin * hop);
        std::vector<double> media;
        m.picos = static_cast<int>(picos_estables(o.M, j0, j1, s, e_fin, media).size());
        m.musica = m.prob >= umbral && m.picos >= PICOS_MIN && m.nivel >= MINIMO_DBFS;
        v.push_back(m);
    }

    // Level gates against the clip's own music and its floor: the level of its quietest
    // moments (the 5th percentile of 512-sample blocks). An 8-s window sits near that floor only
    // when nothing in it rises above the room; soft passages of music still do.
    double musica_db = -1e300;
    for (const Medida& m : v)
        if (m.musica) musica_db = std::max(musica_db, m.nivel);
    std::vector<double> bloques;
    for (size_t a = 0; a + hop <= mono.m.size(); a += hop) bloques.push_back(nivel_dbfs(mono.m, a, a + hop));
    const double fondo = bloques.empty() ? -200.0 : base::quantile(bloques, 0.05);
    for (Medida& m : v) {
        if (m.nivel < musica_db - BAJO_MUSICA_DB) m.musica = false;
        if (musica_db - fondo >= FONDO_CLARO_DB && m.nivel < fondo + SOBRE_FONDO_DB) m.musica = false;
    }

    // Runs of music windows joined as the windows overlap (one lone window between two music
    // windows does not split a run), then split where a dip parts two pieces.
    std::vector<std::pair<size_t, size_t>> partes;
    for (const auto& [i0, i1] : tiradas(
             v.size(), [&](size_t i) { return v[i].musica; }, [&](size_t i) { return v[i].s; },
             [&](size_t i) { return v[i].e; }))
        partir(o, v, i0, i1, W, partes);

    std::vector<Tramo> out;
    for (const auto& [i0, i1] : partes) {
        double p = 0.0;
        for (size_t i = i0; i <= i1; ++i)
            if (v[i].musica) p = std::max(p, v[i].prob);
        out.push_back(Tramo{static_cast<double>(v[i0].s) / o.fps, static_cast<double>(v[i1].e) / o.fps, p});
    }
    return out;
}

std::vector<Tramo> unir_ventanas(const std::vector<Ventana>& ventanas, double umbral) {
    std::vector<Tramo> out;
    for (const auto& [i0, i1] : tiradas(
             ventanas.size(), [&](size_t i) { return ventanas[i].prob >= umbral; },
             [&](size_t i) { return ventanas[i].ini; }, [&](size_t i) { return ventanas[i].fin; })) {
        Tramo t{ventanas[i0].ini, ventanas[i1].fin, 0.0};
        for (size_t i = i0; i <= i1; ++i)
            if (ventanas[i].prob >= umbral) t.prob = std::max(t.prob, ventanas[i].prob);
        out.push_back(t);
    }
    return out;
}

}  // namespace music
