/*
 * Turns an onset envelope into a tempo and a list of beat times, and then corrects and checks
 * those beats. The tempo is a lag of the envelope's autocorrelation, and the beats are the
 * best-scoring chain of frames spaced about that lag apart. The remaining functions look at the
 * envelope around each beat's rounded frame, so they need the same fps the beats were made with.
 * Nothing is kept between calls.
 */
#include "music/pulso.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/fft.h"
#include "base/numbers.h"

namespace music {

namespace {

// Marks what can never be chosen: lags outside the tempo range in tempo() and distances of zero in
// beats().
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Autocorrelation of env - mu for lags 0 ... n - 1 without wrap-around, over one power-of-two FFT
// pair. Neither the padded signal nor the full inverse is kept: on a long song they were the
// largest arrays of the whole analysis.
std::vector<double> autocorrelacion(const std::vector<double>& env, double mu) {
    const size_t n = env.size();
    // At least 2n points leave room for every lag up to n - 1 without wrapping: n = 1000 gives N =
    // 2048.
    size_t N = 1;
    while (N < 2 * n) N *= 2;
    // Its length follows the song's: neither its plans nor its arrays are worth keeping.
    const base::OneOffTransforms una_vez;
    std::vector<std::complex<double>> X(N / 2 + 1);
    base::rfft_with(
        N,
        [&](double* in) {
            for (size_t i = 0; i < n; ++i) in[i] = env[i] - mu;
            std::fill(in + n, in + N, 0.0);
        },
        X.data());
    std::vector<double> ac(n);
    base::irfft_head(
        N,
        [&](std::complex<double>* in) {
            // The inverse transform of the power spectrum is the autocorrelation, so one forward
            // and one inverse transform replace a sum per lag.
            for (size_t i = 0; i < X.size(); ++i) in[i] = std::norm(X[i]);
        },
        n, ac.data());
    return ac;
}

}  // namespace

Tempo tempo(const std::vector<double>& env, double fps, double lo, double hi) {
    const size_t n = env.size();
    if (n == 0) throw std::invalid_argument("no hay ningún periodo de tempo admisible");
    std::vector<double> ac = autocorrelacion(env, base::mean(env));
    // Dividing by lag 0 makes the values relative to the envelope's own energy, which the fixed
    // 0.5 and 0.1 limits below rely on. The small term avoids a division by zero on a flat
    // envelope.
    const double a0 = ac[0] + 1e-9;
    for (double& v : ac) v /= a0;

    auto tempo_de = [&](size_t L) { return 60.0 * fps / static_cast<double>(std::max<size_t>(L, 1)); };
    std::vector<double> score(n, kNegInf);
    std::vector<double> vals;
    bool alguno = false;
    // At 50 frames a second and 60 to 190 BPM, the admissible lags are 16 (187.5 BPM) to 50 (60
    // BPM).
    for (size_t L = 1; L < n; ++L) {
        const double t = tempo_de(L);
        if (!(lo <= t && t <= hi)) continue;
        // A bell curve over octaves, centred on 110 BPM: a tempo one octave away, 55 or 220, is
        // weighted by about 0.54.
        const double lw = std::log2(t / 110.0) / 0.9;
        const double w = std::exp(-0.5 * lw * lw);
        double s = 1.0 * ac[L];
        // A true beat period also repeats at two and four times its lag, so those values support
        // it; multiples beyond the envelope add nothing.
        if (2 * L < n) s += 0.5 * ac[2 * L];
        if (4 * L < n) s += 0.25 * ac[4 * L];
        score[L] = s * w;
        alguno = true;
    }
    if (!alguno) throw std::invalid_argument("no hay ningún periodo de tempo admisible");
    // Lag 0 keeps its minus infinity, so the first admissible lag replaces it. On a tie the
    // shorter lag, the faster tempo, stays.
    size_t k = 0;
    for (size_t L = 1; L < n; ++L)
        if (score[L] > score[k]) k = L;

    // Tries to double the tempo while the autocorrelation near half the lag stays strong. At 50
    // frames a second, lag 50 (60 BPM) tests lags 24 to 26 around 25 (120 BPM); from 25 the next
    // half is 12, 250 BPM, and the loop ends.
    for (;;) {
        const size_t h = static_cast<size_t>(base::round_half_even(static_cast<double>(k) / 2.0));
        if (h < 2 || 60.0 * fps / static_cast<double>(h) > std::min(hi, 160.0)) break;
        const size_t a = std::max<size_t>(1, h - 1);
        const size_t b = std::min(h + 1, n - 1);
        size_t best = a;
        for (size_t L = a + 1; L <= b; ++L)
            if (ac[L] > ac[best]) best = L;
        if (ac[best] > 0.5 * ac[k] && ac[best] > 0.1)
            k = best;
        else
            break;
    }

    // Places the peak between whole lags with a parabola through three points. Values 0.5, 0.8 and
    // 0.7 around lag 25 move it by 0.25, giving 118.8 BPM at 50 frames a second instead of 120.
    // Both neighbours must be admissible and the curve must bend downwards.
    double kf = static_cast<double>(k);
    if (k > 0 && k < n - 1 && std::isfinite(score[k - 1]) && std::isfinite(score[k + 1])) {
        const double y0 = ac[k - 1], y1 = ac[k], y2 = ac[k + 1];
        const double den = y0 - 2.0 * y1 + y2;
        if (den < 0) kf = static_cast<double>(k) + 0.5 * (y0 - y2) / den;
    }

    for (size_t L = 0; L < n; ++L)
        if (std::isfinite(score[L])) vals.push_back(score[L]);
    // Compares weighted scores, while the halving above judged the bare autocorrelation, so a lag
    // chosen there can have a low or even negative confidence.
    double conf = 0.0;
    if (vals.size() > 5) conf = (score[k] - base::median(vals)) / (base::pstdev(vals) + 1e-9);
    return Tempo{60.0 * fps / kf, conf};
}

// Dynamic programming: the score of a frame is its envelope plus the best score of an earlier
// frame, less a penalty for their distance. The chain is then read backwards from its best end.
std::vector<double> beats(const std::vector<double>& env, double fps, double bpm, double tight) {
    const size_t n = env.size();
    if (n == 0 || !(bpm > 0)) throw std::invalid_argument("no se pueden situar los golpes");
    const double period = 60.0 * fps / bpm;
    std::vector<double> score(env.begin(), env.end());
    std::vector<long> back(n, -1);
    // At 50 frames a second and 120 BPM the period is 25 frames, so consecutive beats may lie 12
    // to 50 frames apart.
    const long lo = static_cast<long>(base::round_half_even(period / 2.0));
    const long hi = static_cast<long>(base::round_half_even(period * 2.0));
    // Penalty of every distance the candidates can have, lo ... hi frames.
    std::vector<double> pen(static_cast<size_t>(std::max(hi, 0L)) + 1, 0.0);
    for (long dist = std::max(lo, 1L); dist <= hi; ++dist) {
        const double l = std::log(static_cast<double>(dist) / period);
        // Zero at the exact period and growing with the ratio, not the difference: with tight 100
        // and period 25, a distance of 26 costs about 0.15 and one of 50 about 48.
        pen[static_cast<size_t>(dist)] = tight * (l * l);
    }
    // Must run in increasing order, since each frame reads the finished scores of earlier ones.
    // Frames before lo keep their bare envelope and no predecessor, so chains begin there.
    for (long i = std::max(lo, 0L); i < static_cast<long>(n); ++i) {
        const long p0 = std::max(0L, i - hi), p1 = i - lo;
        if (p1 < p0) continue;
        long j = -1;
        double best = kNegInf;
        for (long p = p0; p <= p1; ++p) {
            const long dist = i - p;
            double c;
            if (dist <= 0) {
                // ln(0) would make the penalty infinite: such a candidate never wins.
                c = kNegInf;
            } else {
                c = score[static_cast<size_t>(p)] - pen[static_cast<size_t>(dist)];
            }
            if (j < 0 || c > best) {
                best = c;
                j = p;
            }
        }
        score[static_cast<size_t>(i)] = env[static_cast<size_t>(i)] + best;
        back[static_cast<size_t>(i)] = j;
    }
    // The last beat is sought within the final period only, so the chain reaches the envelope's
    // end.
    const size_t tail = std::min(n, static_cast<size_t>(std::max<int64_t>(1, base::trunc_int(period))));
    size_t last = n - tail;
    for (size_t i = n - tail; i < n; ++i)
        if (score[i] > score[last]) last = i;
    std::vector<long> idx;
    for (long i = static_cast<long>(last); i >= 0; i = back[static_cast<size_t>(i)]) idx.push_back(i);
    std::reverse(idx.begin(), idx.end());
    std::vector<double> out;
    out.reserve(idx.size());
    for (long i : idx) out.push_back(static_cast<double>(i) / fps);
    return out;
}

std::vector<double> afinar_golpes(const std::vector<double>& env, double fps, const std::vector<double>& golpes,
                                  double retraso) {
    const size_t nb = golpes.size();
    const long n = static_cast<long>(env.size());
    std::vector<double> marco(nb), pico(nb);
    for (size_t b = 0; b < nb; ++b) {
        const long i = static_cast<long>(base::round_half_even(golpes[b] * fps));
        double pos = static_cast<double>(i);
        if (i > 0 && i + 1 < n) {
            const double y0 = env[static_cast<size_t>(i - 1)], y1 = env[static_cast<size_t>(i)],
                         y2 = env[static_cast<size_t>(i + 1)];
            const double den = y0 - 2.0 * y1 + y2;
            // The vertex counts only where the frame is a peak; elsewhere the beat stays at its
            // frame's centre.
            if (y1 >= y0 && y1 >= y2 && den < 0) pos += std::clamp(0.5 * (y0 - y2) / den, -0.5, 0.5);
        }
        marco[b] = static_cast<double>(i);
        pico[b] = pos;
    }
    // A peak's place within its frame is noisy; the beats around it (a straight line through the
    // nearest kVecinos on each side) say where it should be. Each beat stays inside its own frame.
    constexpr long kVecinos = 4;
    std::vector<double> out;
    out.reserve(nb);
    for (size_t b = 0; b < nb; ++b) {
        const long lo = std::max(0L, static_cast<long>(b) - kVecinos);
        const long hi = std::min(static_cast<long>(nb) - 1, static_cast<long>(b) + kVecinos);
        double pos = pico[b];
        // With fewer than three beats a line would smooth nothing, so the beat's own peak is kept.
        if (hi - lo >= 2) {
            double sx = 0, sy = 0;
            for (long j = lo; j <= hi; ++j) sx += static_cast<double>(j), sy += pico[static_cast<size_t>(j)];
            const double m = static_cast<double>(hi - lo + 1), mx = sx / m, my = sy / m;
            double sxy = 0, sxx = 0;
            for (long j = lo; j <= hi; ++j) {
                const double dx = static_cast<double>(j) - mx;
                sxy += dx * (pico[static_cast<size_t>(j)] - my);
                sxx += dx * dx;
            }
            // The line's value at this beat: peaks at 10.0, 20.3 and 30.0 put the middle beat at
            // 20.1.
            pos = my + sxy / sxx * (static_cast<double>(b) - mx);
        }
        pos = std::clamp(pos, marco[b] - 0.5, marco[b] + 0.5);
        // Two early beats can both be held at 0 here; the step below then puts the second at
        // 0.000001 s to keep the order strict.
        double t = std::max(0.0, pos / fps - retraso);
        // Two beats one frame apart may not cross or meet after the move.
        if (!out.empty() && !(t > out.back())) t = out.back() + 1e-6;
        out.push_back(t);
    }
    return out;
}

double fuerza_entre_golpes(const std::vector<double>& env, double fps, const std::vector<double>& golpes) {
    const long n = static_cast<long>(env.size());
    if (golpes.size() < 5 || n == 0) return 0.0;
    auto pico = [&](double marco) {
        const long i = static_cast<long>(base::round_half_even(marco));
        double m = 0.0;
        for (long j = std::max(0L, i - 2); j <= std::min(n - 1, i + 2); ++j) m = std::max(m, env[static_cast<size_t>(j)]);
        return m;
    };
    // Each interval pairs its first beat with its midpoint; the last beat serves only to close the
    // last interval.
    std::vector<double> en(golpes.size() - 1), medio(golpes.size() - 1);
    for (size_t b = 0; b + 1 < golpes.size(); ++b) {
        en[b] = pico(golpes[b] * fps);
        medio[b] = pico(0.5 * (golpes[b] + golpes[b + 1]) * fps);
    }
    const double m = base::median(en);
    // Medians keep a few breaks or fills from deciding the ratio: 0.5 between beats against 2.0 on
    // them gives 0.25.
    return m > 0 ? base::median(medio) / m : 0.0;
}

bool a_medio_tempo(const std::vector<double>& env, double fps, double bpm, const std::vector<double>& golpes,
                   double hi) {
    // Margins on rendered and generated songs: every other beat of a song at 176-186 BPM measures
    // 0.87-1.05, grooves at 70-100 with eighth-note hi-hats 0.16-0.29.
    constexpr double MEDIO_COMO_GOLPE = 0.7;
    // With hi at 190, 90 BPM can be doubled if the ratio is at least 0.7, while 100 is refused
    // before the envelope is read.
    return 2.0 * bpm <= hi && fuerza_entre_golpes(env, fps, golpes) >= MEDIO_COMO_GOLPE;
}

std::vector<double> sin_golpes_vacios(const std::vector<double>& env, double fps, const std::vector<double>& golpes,
                                      size_t fin_de_senal) {
    // Beats whose frames all lie from this limit on keep a peak of 0.
    const long n = static_cast<long>(std::min(env.size(), fin_de_senal));
    if (golpes.size() < 4 || n == 0) return golpes;
    std::vector<double> pico(golpes.size(), 0.0);
    for (size_t b = 0; b < golpes.size(); ++b) {
        const long i = static_cast<long>(base::round_half_even(golpes[b] * fps));
        for (long j = std::max(0L, i - 2); j <= std::min(n - 1, i + 2); ++j)
            pico[b] = std::max(pico[b], env[static_cast<size_t>(j)]);
    }
    // A median peak of 3.0 gives a threshold of 0.6. If the median is 0, no peak falls below the
    // threshold and the beats stay as they are.
    const double umbral = 0.2 * base::median(pico);
    size_t a = 0, e = golpes.size();
    while (a < e && pico[a] < umbral) ++a;
    while (e > a && pico[e - 1] < umbral) --e;
    if (e - a < 4) return golpes;
    return std::vector<double>(golpes.begin() + static_cast<long>(a), golpes.begin() + static_cast<long>(e));
}

}  // namespace music
