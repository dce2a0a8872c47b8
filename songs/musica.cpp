/*
 * Scores how music-like each planned snippet is and puts the plan in sending order. plan_normal
 * groups the entries by source and decodes each source in one pass; recibir appends the arriving
 * samples to a window, and avanzar has puntuar score the snippets that are complete and drops
 * samples no later one needs. This works only because the entries of a source come in ascending
 * start order. After the last source, the entries are sorted by source length and score.
 */
#include "songs/musica.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>

#include "audio/arrays.h"
#include "audio/fragmento.h"
#include "base/format.h"
#include "base/numbers.h"
#include "engine/media.h"
#include "music/senal.h"
#include "songs/plan.h"

namespace songs {


double _estabilidad(std::span<const float> x, int sr) {
    if (sr <= 0 || static_cast<double>(x.size()) < 3.0 * sr) return 0.0;
    // The snippet laid out as one column of float32 samples.
    audio::Samples col = audio::Samples::interleaved(std::vector<float>(x.begin(), x.end()), 1);
    music::Mono m = music::mono22(col, sr);
    music::Onsets o = music::onsets(m.m, m.sr);
    const auto& M = o.M;
    // The range starts crossed, so a band without bins leaves k0 >= k1 and returns 0.0 below;
    // otherwise it is half-open, from k0 up to but not including k1.
    size_t k0 = M.bins, k1 = 0;
    for (size_t k = 0; k < M.bins; ++k)
        if (o.f[k] > 80 && o.f[k] < 4000) {
            k0 = std::min(k0, k);
            k1 = std::max(k1, k + 1);
        }
    const size_t T = M.frames;
    // One frame has no neighbour to compare with, and T - 1 is the divisor of the mean.
    if (T < 2 || k0 >= k1) return 0.0;
    double suma = 0.0;
    for (size_t t = 0; t + 1 < T; ++t) {
        const float* a = M.row(t) + k0;
        const float* b = M.row(t + 1) + k0;
        double ab = 0, aa = 0, bb = 0;
        for (size_t k = 0; k < k1 - k0; ++k) {
            ab += static_cast<double>(a[k]) * b[k];
            aa += static_cast<double>(a[k]) * a[k];
            bb += static_cast<double>(b[k]) * b[k];
        }
        // The small term makes a pair with a silent frame count as 0 instead of dividing by zero.
        // Frames (1, 0) and (1, 1) give 1 / 1.414, about 0.71.
        suma += ab / (std::sqrt(aa) * std::sqrt(bb) + 1e-9);
    }
    const double v = suma / static_cast<double>(T - 1);
    // A NaN score would break the ordering that the sort in plan_normal depends on.
    return std::isfinite(v) ? v : 0.0;
}

double nivel_db(std::span<const float> x) {
    double s = 0.0;
    for (float v : x) s += static_cast<double>(v) * v;
    // An empty snippet gives NaN, which compares false with any threshold; all-zero samples give
    // -240 dB.
    const double ms = x.empty() ? std::nan("") : s / static_cast<double>(x.size());
    return 20.0 * std::log10(std::sqrt(ms) + 1e-12);
}

std::vector<json> plan_normal(const std::vector<FuenteCancion>& fuentes, const Progreso& progreso,
                              const base::Event* cancel) {
    std::vector<json> plan = planificar(fuentes);
    // Groups by source, in order of first appearance, entries in plan order.
    std::vector<int64_t> orden_fuentes;
    std::map<int64_t, std::vector<size_t>> grupos;
    for (size_t i = 0; i < plan.size(); ++i) {
        const int64_t f = plan[i]["fuente"].get<int64_t>();
        if (!grupos.count(f)) orden_fuentes.push_back(f);
        grupos[f].push_back(i);
    }
    // Sources without a plan entry are neither decoded nor counted in the progress.
    const size_t G = orden_fuentes.size();
    const int sr = SR_FRAGMENTO;
    size_t hechos = 0;
    for (int64_t fi : orden_fuentes) {
        if (cancel && cancel->is_set()) throw Cancelado();
        const auto& src = fuentes.at(static_cast<size_t>(fi));
        const auto& idx = grupos[fi];
        // Sliding window: buf holds samples from base on; each snippet is scored once its end
        // has arrived, then everything before the next snippet's start is dropped.
        std::deque<float> buf;
        // Positions are absolute sample indices in the source. Between steps base0 + buf.size()
        // equals total, the number of samples received; the catch block below restores this too.
        int64_t base0 = 0, total = 0;
        size_t next = 0;
        std::vector<float> seg;
        // Scores entry e, or returns false while its end has not arrived. With fin set it takes
        // what there is: the clamps shorten a snippet cut off by the end of the source, and an
        // empty one scores 0.0.
        auto puntuar = [&](size_t e, bool fin) {
            json& c = plan[e];
            const double ss = c["ss"].get<double>(), dur = c["dur"].get<double>();
            const int64_t a = base::trunc_int(ss * sr), b = base::trunc_int((ss + dur) * sr);
            if (!fin && b > total) return false;
            const int64_t lo = std::clamp(a, base0, base0 + static_cast<int64_t>(buf.size()));
            const int64_t hi = std::clamp(b, lo, base0 + static_cast<int64_t>(buf.size()));
            seg.assign(buf.begin() + (lo - base0), buf.begin() + (hi - base0));
            double m = _estabilidad(seg, sr);
            // A faint but steady hum can have a very stable spectrum, so the level overrides the
            // score; snippets under 4 s skip this test.
            if (static_cast<double>(seg.size()) >= 4.0 * sr && nivel_db(seg) < SILENCIO_DB) m = 0.0;
            c["musica"] = m;
            return true;
        };
        auto avanzar = [&](bool fin) {
            while (next < idx.size() && puntuar(idx[next], fin)) ++next;
            if (next < idx.size()) {
                int64_t keep = base::trunc_int(plan[idx[next]]["ss"].get<double>() * sr);
                // Capped at the buffer size, so base0 never passes the samples received when the
                // next snippet starts further ahead.
                const int64_t quitar = std::min<int64_t>(keep - base0, static_cast<int64_t>(buf.size()));
                if (quitar > 0) {
                    buf.erase(buf.begin(), buf.begin() + quitar);
                    base0 += quitar;
                }
            } else {
                base0 += static_cast<int64_t>(buf.size());
                buf.clear();
            }
        };
        auto recibir = [&](std::span<const float> p) {
            if (cancel && cancel->is_set()) throw Cancelado();
            total += static_cast<int64_t>(p.size());
            buf.insert(buf.end(), p.begin(), p.end());
            avanzar(false);
        };
        try {
            if (engine::have_av()) {
                audio::leer_audio_av(src.path, 0.0, src.duracion + 1, sr, recibir);
            } else {
                // The samples arrive as one block here, so a cancellation is noticed only once the
                // decoding has finished.
                auto [x, r] = audio::fragmento_cli(src.path, 0.0, src.duracion + 1, sr);
                recibir(x);
            }
        } catch (const Cancelado&) {
            // Caught first, so that the handler below cannot take a cancellation for an unreadable
            // source.
            throw;
        } catch (const std::exception&) {
            // An unreadable source scores 0.0 for every snippet not yet scored.
            buf.clear();
            total = base0;
            for (size_t k = next; k < idx.size(); ++k) plan[idx[k]]["musica"] = 0.0;
            // Leaves nothing for the final avanzar call, while scores obtained before the failure
            // are kept.
            next = idx.size();
        }
        // Scores the snippets whose end never came because the source decoded shorter than
        // planned; the sort needs a score on every entry.
        avanzar(true);
        ++hechos;
        if (progreso)
            progreso(0.25 * static_cast<double>(hechos) / static_cast<double>(G),
                     base::format("Escuchando la boda en tu ordenador… %d de %d archivos", hechos, G));
    }
    std::vector<size_t> ord(plan.size());
    for (size_t i = 0; i < ord.size(); ++i) ord[i] = i;
    // Indices are sorted, and the entries moved only afterwards, because the comparison reads
    // plan. A long source at 0.9 still comes after clips at 0.7 and 0.2.
    std::stable_sort(ord.begin(), ord.end(), [&](size_t a, size_t b) {
        const bool la = fuentes.at(static_cast<size_t>(plan[a]["fuente"].get<int64_t>())).duracion > LARGO_S;
        const bool lb = fuentes.at(static_cast<size_t>(plan[b]["fuente"].get<int64_t>())).duracion > LARGO_S;
        if (la != lb) return !la;
        return plan[a]["musica"].get<double>() > plan[b]["musica"].get<double>();
    });
    std::vector<json> out;
    out.reserve(plan.size());
    for (size_t i : ord) out.push_back(std::move(plan[i]));
    return out;
}

}  // namespace songs
