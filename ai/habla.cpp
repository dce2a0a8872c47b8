/*
 * Cuts an audio signal into 2 s windows, scores them with a neural network and turns the scores of
 * a separated voice into a gain curve. Both scans read a window through the caller's reader, bring
 * it to the network's rate and queue it in a batcher whose result vectors grow in window order, so
 * index t of a result belongs to second or step t. For gating, step scores become on/off
 * decisions, the decisions a smoothed curve, and that curve is later read at sample positions. The
 * last, partly filled batch must run after the loop, before the results are moved out.
 */
#include "ai/habla.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "ai/modelo.h"
#include "audio/cancel.h"
#include "base/format.h"
#include "base/numbers.h"

namespace ai {

namespace {

constexpr size_t LOTE = 32;

// Width of one output row. correr checks it before indexing, which keeps the fixed output numbers
// used there (up to 137) inside the row.
constexpr int64_t CLASES = 527;

// The largest of outputs a ... b of one row of the network's answer.
double max_de(const float* fila, size_t a, size_t b) {
    // Both ends are included: 0 and 5 compare six outputs.
    float m = fila[a];
    for (size_t i = a + 1; i <= b; ++i) m = std::max(m, fila[i]);
    return static_cast<double>(m);
}

// Collects windows and runs them through the network 32 at a time.
struct Lotes {
    std::shared_ptr<ModeloHabla> red;
    bool con_musica;
    std::vector<std::vector<float>> lote;
    // One value is appended per window across batches; M stays empty when con_musica is false.
    std::vector<double> H, C, M;

    // An empty queue returns before the network is called, so the scans can call this
    // unconditionally at their end.
    void correr() {
        if (lote.empty()) return;
        const int64_t B = static_cast<int64_t>(lote.size());
        Tensor x({B, HABLA_W});
        // Rows are HABLA_W apart, so a queued window must have exactly that length; the scans
        // resize before queueing.
        for (size_t i = 0; i < lote.size(); ++i) std::copy(lote[i].begin(), lote[i].end(), x.ptr() + i * HABLA_W);
        const Tensor out = red->forward(x);
        if (out.shape != std::vector<int64_t>{B, CLASES})
            throw std::runtime_error("el modelo de habla dio una forma inesperada " + shape_text(out.shape));
        for (int64_t i = 0; i < B; ++i) {
            const float* fila = out.ptr() + i * CLASES;
            H.push_back(max_de(fila, 0, 5));
            C.push_back(max_de(fila, 27, 36));
            if (con_musica) M.push_back(static_cast<double>(fila[137]));
        }
        lote.clear();
    }
};

}  // namespace

std::vector<float> remuestrear_ventana(const std::vector<float>& x, int sr) {
    // Longer input is cut here, but shorter input comes back short, which is why callers still
    // resize the result.
    if (sr == HABLA_SR) return std::vector<float>(x.begin(), x.begin() + std::min<size_t>(x.size(), HABLA_W));
    std::vector<float> y(HABLA_W, 0.0f);
    if (x.empty()) return y;
    // Input samples per output sample: 44100 Hz gives 1.378125, so output 100 reads position
    // 137.8125, between samples 137 and 138 with weight 0.8125 on the latter.
    const double paso = static_cast<double>(sr) / static_cast<double>(HABLA_SR);
    const size_t ult = x.size() - 1;
    for (size_t j = 0; j < static_cast<size_t>(HABLA_W); ++j) {
        const double pos = static_cast<double>(j) * paso;
        const size_t i = static_cast<size_t>(pos);
        // Interpolation needs x[i + 1], so from the last sample on its value is held.
        if (i >= ult) {
            y[j] = x[ult];
            continue;
        }
        const double f = pos - static_cast<double>(i);
        y[j] = static_cast<float>(static_cast<double>(x[i]) + (static_cast<double>(x[i + 1]) - x[i]) * f);
    }
    return y;
}

ProbsSegundo _probs_por_segundo(const LectorMono& leer, size_t n, int sr, const base::Event* cancel,
                                const Progreso& progreso) {
    Lotes l{_modelo_habla(), true, {}, {}, {}, {}};
    // Half to even: 2.5 s gives 2 values, 3.5 s gives 4, and 0.5 s or less gives none.
    const int64_t seg = static_cast<int64_t>(base::round_half_even(static_cast<double>(n) / sr));
    const size_t dos = 2 * static_cast<size_t>(sr);
    for (int64_t t = 0; t < seg; ++t) {
        audio::chk(cancel);
        // The window is centred on the middle of the second: t = 3 covers 2.5 to 4.5 s. For t = 0
        // the start would be negative and is clamped.
        const size_t a = static_cast<size_t>(std::max<int64_t>(0, base::trunc_int((static_cast<double>(t) - 0.5) * sr)));
        const size_t b = std::min(n, a + dos);
        std::vector<float> x = b > a ? leer(a, b) : std::vector<float>();
        if (x.size() < dos) x.resize(dos, 0.0f);
        std::vector<float> w = remuestrear_ventana(x, sr);
        w.resize(HABLA_W, 0.0f);
        l.lote.push_back(std::move(w));
        if (l.lote.size() == LOTE) {
            l.correr();
            if (progreso)
                progreso(static_cast<double>(t) / static_cast<double>(std::max<int64_t>(1, seg)), "Buscando dónde hablan…");
        }
    }
    l.correr();
    return {std::move(l.H), std::move(l.C), std::move(l.M)};
}

ProbsPaso _probs_paso(const LectorMono& leer, size_t n, int sr, double paso, const base::Event* cancel,
                      const Progreso& progreso) {
    Lotes l{_modelo_habla(), false, {}, {}, {}, {}};
    // A partial step counts: 10.1 s at 0.25 s makes 41 steps. With n = 0 one window of zeros is
    // still scored.
    const int64_t T = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(static_cast<double>(n) / sr / paso)));
    const int64_t dos = 2 * static_cast<int64_t>(sr);
    for (int64_t t = 0; t < T; ++t) {
        audio::chk(cancel);
        const double c = (static_cast<double>(t) + 0.5) * paso;
        const int64_t a = base::trunc_int((c - 1.0) * sr);
        const int64_t b = a + dos;
        std::vector<float> x(static_cast<size_t>(dos), 0.0f);
        // The window is clipped to the signal and put back at its offset. At 32000 Hz and 0.25 s
        // steps, t = 0 gives a = -28000 and b = 36000, so frames 0 to 35999 land from index 28000
        // on.
        const int64_t lo = std::max<int64_t>(0, a), hi = std::min<int64_t>(static_cast<int64_t>(n), b);
        if (hi > lo) {
            const std::vector<float> v = leer(static_cast<size_t>(lo), static_cast<size_t>(hi));
            // The copy below trusts this length; extra samples would run past x.
            if (static_cast<int64_t>(v.size()) != hi - lo)
                throw std::runtime_error("el lector de audio no dio las muestras pedidas");
            std::copy(v.begin(), v.end(), x.begin() + (lo - a));
        }
        std::vector<float> w = remuestrear_ventana(x, sr);
        w.resize(HABLA_W, 0.0f);
        l.lote.push_back(std::move(w));
        if (l.lote.size() == LOTE) {
            l.correr();
            if (progreso) {
                const int64_t pct = 100 * t / T;
                progreso(static_cast<double>(t) / static_cast<double>(T),
                         base::format("Dejando en las voces sólo el habla… %d %%", pct));
            }
        }
    }
    l.correr();
    return {std::move(l.H), std::move(l.C)};
}

std::vector<bool> decidir_habla(const std::vector<double>& H, const std::vector<double>& C, double paso) {
    const size_t T = H.size();
    std::vector<double> sc(T);
    std::vector<bool> on(T);
    for (size_t t = 0; t < T; ++t) {
        // H = 0.6 with C = 0.3 scores 0.39 and passes; C = 0.4 scores 0.32 and fails. at() throws
        // if C is shorter than H.
        sc[t] = H[t] - 0.7 * C.at(t);
        on[t] = sc[t] >= HABLA_UMBRAL;
    }
    // With 0.25 s steps k is 3, so runs of one or two steps go unless their peak reaches 0.7. This
    // precedes gap filling, so a dropped run cannot serve as a bridge.
    const int64_t k = std::max<int64_t>(1, static_cast<int64_t>(base::round_half_even(HABLA_MIN_S / paso)));
    for (size_t t = 0; t < T;) {
        if (!on[t]) {
            ++t;
            continue;
        }
        size_t j = t;
        double pico = sc[t];
        while (j < T && on[j]) pico = std::max(pico, sc[j++]);
        if (static_cast<int64_t>(j - t) < k && pico < 0.7)
            for (size_t i = t; i < j; ++i) on[i] = false;
        t = j;
    }
    // With 0.25 s steps h is 2: kept steps up to 3 apart, that is gaps of one or two steps, are
    // joined. Silence before the first or after the last kept step stays off.
    const int64_t h = static_cast<int64_t>(base::round_half_even(HABLA_HUECO_S / paso));
    std::vector<size_t> idx;
    for (size_t t = 0; t < T; ++t)
        if (on[t]) idx.push_back(t);
    for (size_t i = 0; i + 1 < idx.size(); ++i) {
        const int64_t d = static_cast<int64_t>(idx[i + 1] - idx[i]);
        if (d > 1 && d <= h + 1)
            for (size_t t = idx[i]; t < idx[i + 1]; ++t) on[t] = true;
    }
    return on;
}

std::vector<float> curva_ganancia(const std::vector<bool>& on, size_t nf) {
    const size_t T = on.size();
    std::vector<double> paso(nf);
    for (size_t i = 0; i < nf; ++i) {
        // Point 137 lies at 1.37 s and takes step 5. Points past the end repeat the last decision,
        // so on needs at least one step, which _probs_paso supplies.
        const size_t k = static_cast<size_t>((static_cast<double>(i) / GAN_HZ) / HABLA_PASO);
        paso[i] = on[std::min(k, T - 1)] ? 1.0 : 0.0;
    }
    // 0.12 s at 100 points per second gives r = 12 and a 25-point raised-cosine kernel. Dividing
    // by its sum keeps constant stretches at their value.
    const int64_t r = std::max<int64_t>(1, static_cast<int64_t>(HABLA_RAMPA_S * GAN_HZ));
    std::vector<double> ker(static_cast<size_t>(2 * r + 1));
    double suma = 0;
    for (int64_t k = 0; k <= 2 * r; ++k) {
        ker[static_cast<size_t>(k)] = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(k) / static_cast<double>(2 * r));
        suma += ker[static_cast<size_t>(k)];
    }
    for (double& v : ker) v /= suma;
    std::vector<float> g(nf);
    const int64_t N = static_cast<int64_t>(nf);
    for (int64_t i = 0; i < N; ++i) {
        double acc = 0;
        // Clamping the index repeats the first and last decisions outside the curve, so the gain
        // does not fade at the ends.
        for (int64_t k = 0; k <= 2 * r; ++k)
            acc += ker[static_cast<size_t>(k)] * paso[static_cast<size_t>(std::clamp<int64_t>(i + k - r, 0, N - 1))];
        g[static_cast<size_t>(i)] = static_cast<float>(std::clamp(acc, 0.0, 1.0));
    }
    return g;
}

std::vector<float> mascara_habla(const audio::Lazy& V, size_t n, int sr, const base::Event* cancel,
                                 const Progreso& progreso) {
    const int ch = V.channels();
    const LectorMono mono = lector_mono(V, ch);
    const ProbsPaso p = _probs_paso(mono, n, sr, HABLA_PASO, cancel, progreso);
    const std::vector<bool> on = decidir_habla(p.H, p.C);
    // The extra point gives the interpolation a right-hand neighbour near the end: 10.005 s makes
    // 1001 + 1 points.
    const size_t nf = static_cast<size_t>(std::ceil(static_cast<double>(n) / sr * GAN_HZ)) + 1;
    return curva_ganancia(on, nf);
}

std::vector<float> _ganancia_muestras(const std::vector<float>& g, size_t s, size_t e, int sr) {
    std::vector<float> out(e > s ? e - s : 0);
    if (out.empty() || g.empty()) return out;
    const double q = static_cast<double>(GAN_HZ) / static_cast<double>(sr);
    const size_t ult = g.size() - 1;
    // Positions count from the start of the recording, so blocks computed separately join without
    // a step. At 48000 Hz frame 1200 reads 2.5, halfway between g[2] and g[3].
    for (size_t f = s; f < e; ++f) {
        const double x = static_cast<double>(f) * q;
        double v;
        if (x <= 0) {
            v = g[0];
        } else if (x >= static_cast<double>(ult)) {
            v = g[ult];
        } else {
            const size_t i = static_cast<size_t>(x);
            const double t = x - static_cast<double>(i);
            v = static_cast<double>(g[i]) + (static_cast<double>(g[i + 1]) - static_cast<double>(g[i])) * t;
        }
        out[f - s] = static_cast<float>(v);
    }
    return out;
}

}  // namespace ai
