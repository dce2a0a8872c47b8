/*
 * Measures a song and condenses it into one JSON record. analizar_musica reduces the signal to
 * mono, keeps at most its middle part, and takes from onsets() both the envelope that drives tempo
 * and beats and the spectrogram that tonalidad and the centroid reuse. Density, centroid and
 * dynamic range then feed energia, whose unrounded result picks the character word. Everything is
 * measured on the same excerpt, and only the beat times are shifted back to the full signal.
 */
#include "music/analisis.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "audio/loudness.h"
#include "base/numbers.h"
#include "music/pulso.h"

namespace music {

const std::array<std::string_view, 12> NOTAS = {"Do",  "Do#", "Re",  "Mib", "Mi",  "Fa",
                                                "Fa#", "Sol", "Lab", "La",  "Sib", "Si"};
const std::array<double, 12> KS_MAY = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
const std::array<double, 12> KS_MEN = {6.33, 2.68, 3.52, 5.38, 2.6, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
// A major key and its relative minor share a number: Do major is CAM_MAY[0] = 8, La minor
// CAM_MEN[9] = 8, hence "8B" and "8A".
const std::array<int, 12> CAM_MAY = {8, 3, 10, 5, 12, 7, 2, 9, 4, 11, 6, 1};
const std::array<int, 12> CAM_MEN = {5, 12, 7, 2, 9, 4, 11, 6, 1, 8, 3, 10};

BinesCroma bines_croma(const std::vector<double>& f, size_t bins) {
    BinesCroma b;
    for (size_t j = 0; j < f.size() && j < bins; ++j) {
        // Written as a negation so that a NaN frequency is skipped as well.
        if (!(f[j] > 100.0 && f[j] < 2000.0)) continue;
        b.bins.push_back(j);
        const double p = base::round_half_even(12.0 * std::log2(f[j] / 261.6256));
        // Notes below 261.6256 Hz give negative semitones, so the remainder must wrap upwards: 440
        // Hz gives 9, and 220 Hz gives -3, which also becomes 9 (La).
        b.clase.push_back(static_cast<size_t>(base::py_mod(static_cast<int64_t>(p), 12)));
    }
    return b;
}

json tonalidad(const Magnitudes& M, const std::vector<double>& f) {
    const auto [bins, clase] = bines_croma(f, M.bins);
    std::vector<double> croma(12, 0.0);
    for (size_t t = 0; t < M.frames; ++t) {
        const float* row = M.row(t);
        for (size_t i = 0; i < bins.size(); ++i)
            croma[clase[i]] += std::log(1.0 + 10.0 * static_cast<double>(row[bins[i]]));
    }
    double total = 0.0;
    for (double v : croma) total += v;
    // The small term avoids a division by zero on silence. Scaling does not alter the
    // correlations; it makes the reported chroma add up to about 1.
    for (double& v : croma) v /= (total + 1e-9);

    std::vector<double> r;
    r.reserve(24);
    int best = 0;
    for (int tonic = 0; tonic < 12; ++tonic) {
        for (int modo = 0; modo < 2; ++modo) {
            const auto& prof = modo == 0 ? KS_MAY : KS_MEN;
            std::vector<double> rot(12);
            // Rotates the profile so that its entry 0 falls on the tonic: for tonic 9, rot[9] is
            // prof[0] and rot[0] is prof[3].
            for (int j = 0; j < 12; ++j) rot[static_cast<size_t>(j)] = prof[static_cast<size_t>(base::py_mod(j - tonic, 12))];
            r.push_back(base::corrcoef(rot, croma));
            // Strictly greater only: undefined (NaN) correlations never replace the first.
            if (r.back() > r[static_cast<size_t>(best)]) best = static_cast<int>(r.size()) - 1;
        }
    }
    std::vector<double> orden = r;
    // No profile is flat, so the chroma alone decides whether correlations are undefined: NaN hits
    // all 24 or none, and the sort never meets a mixture.
    std::sort(orden.begin(), orden.end(), std::greater<double>());
    double confianza = orden[0] - orden[1];
    // An all-zero (or flat) chroma leaves every correlation undefined: no key is more likely.
    if (!std::isfinite(confianza)) confianza = 0.0;

    // r holds major and minor in turn for each tonic, so index 19 means tonic 9, minor: "La
    // menor". A change in the loop order above must be matched here.
    const int tonic = best / 2;
    const bool mayor = best % 2 == 0;
    const std::string tonica(NOTAS[static_cast<size_t>(tonic)]);
    const std::string modo = mayor ? "mayor" : "menor";
    const std::string camelot = mayor ? std::to_string(CAM_MAY[static_cast<size_t>(tonic)]) + "B"
                                      : std::to_string(CAM_MEN[static_cast<size_t>(tonic)]) + "A";
    json cr = json::array();
    for (double v : croma) cr.push_back(base::round_to(v, 4));
    json k = json::object();
    k["tonica"] = tonica;
    k["modo"] = modo;
    k["nombre"] = tonica + " " + modo;
    k["camelot"] = camelot;
    k["confianza"] = confianza;
    k["croma"] = cr;
    return k;
}

namespace {

double clip01(double v) { return base::clip(v, 0.0, 1.0); }

// Dynamic range in dB of whole 1-s RMS windows every half second (10.0 for 4 windows or fewer).
double dinamica(std::span<const float> m, double sr) {
    const size_t hop = static_cast<size_t>(base::trunc_int(sr / 2.0));
    const size_t w1 = static_cast<size_t>(base::trunc_int(sr));
    if (hop == 0 || w1 == 0) return 10.0;
    // Prefix sums of the squares give each window's energy with one subtraction. At 22050 Hz a
    // window has 22050 samples and the step is 11025, so the five windows needed below take 3 s of
    // sound.
    std::vector<double> cs(m.size() + 1, 0.0);
    for (size_t i = 0; i < m.size(); ++i) cs[i + 1] = cs[i] + static_cast<double>(m[i]) * static_cast<double>(m[i]);
    std::vector<double> rms;
    for (size_t k = 0; w1 + k * hop <= m.size(); ++k)
        rms.push_back(std::sqrt((cs[w1 + k * hop] - cs[k * hop]) / static_cast<double>(w1) + 1e-12));
    if (rms.size() <= 4) return 10.0;
    return 20.0 * std::log10(base::percentile(rms, 95) / std::max(base::percentile(rms, 10), 1e-6));
}

}  // namespace

// The weights add up to 1. Density counts from 0.5 to 3.5 a second, the centroid from 1000 to 2800
// Hz, and the range backwards from 10 dB down to 2 dB, as compressed music feels livelier. Values
// 2, 1900 and 6 give 0.225 + 0.175 + 0.1 = 0.5. The fallback of 10.0 in dinamica adds nothing.
double energia(double dens, double cen, double dyn) {
    return 0.45 * clip01((dens - 0.5) / 3.0) + 0.35 * clip01((cen - 1000.0) / 1800.0) +
           0.2 * clip01((10.0 - dyn) / 8.0);
}

// Limits belong to the upper class. An energy of 0.648 is stored as 0.65 yet still reads "media".
const char* caracter(double e) { return e < 0.35 ? "tranquila" : e < 0.65 ? "media" : "animada"; }

json analizar_musica(const audio::Samples& x, double sr, double max_s) {
    Mono mono = mono22(x, sr);
    const double sr2 = mono.sr;
    std::span<const float> m(mono.m);
    double off = 0.0;
    if (static_cast<double>(m.size()) > max_s * sr2) {
        // With 300 s at 22050 Hz and max_s 240, c is 3307500 and h 2646000, so the excerpt starts
        // at sample 661500 and off is 30 s. m is a view into mono, which must outlive it.
        const size_t c = m.size() / 2;
        const size_t h = static_cast<size_t>(base::trunc_int(max_s * sr2 / 2.0));
        m = m.subspan(c - h, 2 * h);
        off = static_cast<double>(c - h) / sr2;
    }
    const Onsets o = onsets(m, sr2);
    Tempo t = tempo(o.env, o.fps);
    std::vector<double> crudos = beats(o.env, o.fps, t.bpm);
    // Judged on the sounding beats only, as the tempo job judges them, so that both give one
    // figure for one song; the frames from the first whose window runs past the end never sound.
    const size_t fin = m.size() / 512 + 1;
    if (a_medio_tempo(o.env, o.fps, t.bpm, sin_golpes_vacios(o.env, o.fps, crudos, fin))) {
        // The beats have to be searched again at the doubled tempo; the confidence stays that of
        // the first search.
        t.bpm *= 2.0;
        crudos = beats(o.env, o.fps, t.bpm);
    }
    const std::vector<double> golpes = afinar_golpes(o.env, o.fps, crudos, RETRASO_ENVOLVENTE);
    json key = tonalidad(o.M, o.f);

    const double lufs =
        audio::sonoridad(audio::Samples::mono(std::vector<float>(m.begin(), m.end())),
                         static_cast<double>(base::trunc_int(sr2)))
            .lufs;

    size_t fuertes = 0;
    for (double v : o.env)
        if (v > 1.5) ++fuertes;
    // Counts frames above the threshold, not peaks: 300 of 6000 frames at 50 frames a second give
    // 2.5.
    const double dens = static_cast<double>(fuertes) / static_cast<double>(o.env.size()) * o.fps;

    double sum_mf = 0.0, sum_m = 0.0;
    for (size_t tt = 0; tt < o.M.frames; ++tt) {
        const float* row = o.M.row(tt);
        for (size_t j = 0; j < o.M.bins; ++j) {
            sum_mf += static_cast<double>(row[j]) * o.f[j];
            sum_m += row[j];
        }
    }
    // Mean frequency weighted by magnitude over all frames together, so loud passages weigh more;
    // silence gives 0.
    const double cen = sum_mf / (sum_m + 1e-9);
    const double dyn = dinamica(m, sr2);

    const double e = energia(dens, cen, dyn);

    json g = json::array();
    for (double b : golpes) g.push_back(base::round_to(off + b, 3));
    json r = json::object();
    r["bpm"] = base::round_to(t.bpm, 1);
    r["bpm_confianza"] = base::round_to(t.confianza, 1);
    r["golpes_s"] = std::move(g);
    r["tonalidad"] = std::move(key);
    r["lufs"] = base::round_to(lufs, 1);
    r["energia"] = base::round_to(e, 2);
    r["caracter"] = caracter(e);
    return r;
}

}  // namespace music
