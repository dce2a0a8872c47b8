#include "audio/limiter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/numbers.h"

namespace audio {

const std::vector<std::pair<std::string, double>> OBJETIVOS = {
    {"redes", -14.0}, {"web", -16.0}, {"tv", -23.0}, {"cine", -27.0}};

double objetivo_lufs(const std::string& nombre) {
    for (const auto& [k, v] : OBJETIVOS)
        if (k == nombre) return v;
    return -14.0;
}

std::vector<float> ventana_max(std::span<const float> a, size_t w) {
    if (w < 1) throw std::invalid_argument("ventana vacía");
    const size_t n = a.size();
    std::vector<float> out(n);
    if (n == 0) return out;
    const size_t h = w / 2;
    const size_t k = (n + w - 1) / w;
    const size_t kw = k * w;
    // The filler past the end ranks below every real value, also for negated signals.
    const float filler = -std::numeric_limits<float>::infinity();
    std::vector<float> pre(kw), suf(kw);
    for (size_t r = 0; r < k; ++r) {
        const size_t base = r * w;
        float m = filler;
        for (size_t j = 0; j < w; ++j) {
            const size_t p = base + j;
            m = std::max(m, p < n ? a[p] : filler);
            pre[p] = m;
        }
        m = filler;
        for (size_t j = w; j-- > 0;) {
            const size_t p = base + j;
            m = std::max(m, p < n ? a[p] : filler);
            suf[p] = m;
        }
    }
    const long last = static_cast<long>(kw) - 1;
    for (size_t i = 0; i < n; ++i) {
        const long lo = std::clamp(static_cast<long>(i) - static_cast<long>(h), 0L, last);
        const long hi = std::clamp(static_cast<long>(i) - static_cast<long>(h) + static_cast<long>(w) - 1, 0L, last);
        out[i] = std::max(suf[static_cast<size_t>(lo)], pre[static_cast<size_t>(hi)]);
    }
    return out;
}

Samples limitar(const Samples& x, double sr, double techo_db, double ataque_ms, double suelta_ms) {
    const size_t n = x.frames;
    const size_t C = static_cast<size_t>(x.channels);
    const double techo = std::pow(10.0, techo_db / 20.0);
    // The clip bound is the largest float32 not above the ceiling, so no sample passes it.
    float techo_f = static_cast<float>(techo);
    if (static_cast<double>(techo_f) > techo) techo_f = std::nextafter(techo_f, 0.0f);

    // The working arrays are reused as soon as each is spent, and the release average runs on two
    // running sums instead of a prefix-sum array: a block's working set is about a third smaller, which
    // is most of a job's peak memory when every core limits a block at once. The sums are taken in the
    // same order as a prefix sum, so the gains are the same to the last bit.
    std::vector<float> g(n, 0.0f);  // first the peak of each frame, then its gain
    for (size_t i = 0; i < n; ++i) {
        float m = 0.0f;
        for (size_t c = 0; c < C; ++c) m = std::max(m, std::fabs(x.data[i * C + c]));
        g[i] = m;
    }
    const int64_t att = base::trunc_int(ataque_ms / 1000.0 * sr) | 1;
    const size_t w = static_cast<size_t>(std::max<int64_t>(3, att));
    std::vector<float> neg = ventana_max(g, 2 * w + 1);  // first the peak envelope, then the negated gain
    for (size_t i = 0; i < n; ++i) {
        g[i] = static_cast<float>(std::min(1.0, techo / std::max(static_cast<double>(neg[i]), 1e-9)));
        neg[i] = -g[i];
    }
    const size_t r = static_cast<size_t>(std::max<int64_t>(3, base::trunc_int(suelta_ms / 1000.0 * sr)));
    const std::vector<float> gmin = ventana_max(neg, 2 * w + 1);
    std::vector<float>().swap(neg);
    const long ln = static_cast<long>(n), r2 = static_cast<long>(r / 2);
    Samples y = Samples::zeros(n, x.channels, x.one_d);
    double s_lo = 0.0, s_hi = 0.0;  // sum of g[0, lo) and g[0, hi)
    size_t k_lo = 0, k_hi = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t lo = static_cast<size_t>(std::clamp(static_cast<long>(i) - r2, 0L, ln));
        const size_t hi = static_cast<size_t>(std::clamp(static_cast<long>(i) + r2 + 1, 0L, ln));
        for (; k_lo < lo; ++k_lo) s_lo = s_lo + static_cast<double>(g[k_lo]);
        for (; k_hi < hi; ++k_hi) s_hi = s_hi + static_cast<double>(g[k_hi]);
        double gs = (s_hi - s_lo) / static_cast<double>(hi - lo);
        gs = std::min(gs, -static_cast<double>(gmin[i]));
        const float gf = static_cast<float>(gs);
        for (size_t c = 0; c < C; ++c) {
            const float v = x.data[i * C + c] * gf;
            y.data[i * C + c] = std::clamp(v, -techo_f, techo_f);
        }
    }
    return y;
}

base::json Masterizado::informe() const {
    base::json j;
    j["antes"] = antes.to_json();
    j["despues"] = despues.to_json();
    j["ganancia_db"] = ganancia_db;
    j["objetivo"] = objetivo;
    return j;
}

Masterizado masterizar(const Samples& x, double sr, const std::variant<std::string, double>& objetivo,
                       double techo_db) {
    Masterizado m;
    m.objetivo = std::holds_alternative<double>(objetivo) ? std::get<double>(objetivo)
                                                          : objetivo_lufs(std::get<std::string>(objetivo));
    m.antes = sonoridad(x, sr);
    m.ganancia_db = base::clip(m.objetivo - m.antes.lufs, -30.0, 30.0);
    auto escala = [](Samples s, double db) {
        const float k = static_cast<float>(std::pow(10.0, db / 20.0));
        for (float& v : s.data) v *= k;
        return s;
    };
    Samples y = limitar(escala(canales(x), m.ganancia_db), sr, techo_db);
    for (int pass = 0; pass < 3; ++pass) {
        const double d = m.objetivo - sonoridad(y, sr).lufs;
        if (d < 0.2) break;
        y = limitar(escala(std::move(y), std::min(d, 6.0)), sr, techo_db);
    }
    y.one_d = x.one_d;
    m.despues = sonoridad(y, sr);
    m.y = std::move(y);
    return m;
}

}  // namespace audio
