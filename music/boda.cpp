/*
 * Finds the music heard in the clips of a synced job and describes each piece once, in timeline
 * time. A first pass decodes every clip with sound and collects its music stretches; these are
 * sorted by start and grouped where they overlap, since several devices may have heard the same
 * piece. A second pass analyses the best recording of each group and falls back on the others.
 * Cancellation passes through both passes, while an unreadable clip costs only its own
 * contribution.
 */
#include "music/boda.h"

#include <algorithm>
#include <filesystem>

#include "audio/arrays.h"
#include "audio/cancel.h"
#include "audio/decode.h"
#include "base/log.h"
#include "base/numbers.h"
#include "music/analisis.h"

namespace music {

namespace {

// One stretch as one clip heard it: tl0 and tl1 in timeline seconds, t0 and t1 in seconds of the
// clip's own file. The pointer leads into job.clips, so the job must outlive it.
struct Visto {
    double tl0, tl1;
    const engine::Clip* clip;
    double t0, t1, prob;
};

struct Grupo {
    double ini, fin;
    std::vector<Visto> fuentes;
};

std::string junto(const std::string& dir, const std::string& name) {
    return (std::filesystem::path(dir) / name).string();
}

}  // namespace

// Compares with the last stretch only, so the caller must add them by rising start. After 10-40 s,
// a stretch 40.8-60 s extends it to 10-60, while one from 41.2 s is appended. The joined stretch
// keeps the higher probability.
void anadir_tramo(std::vector<Tramo>& lista, const Tramo& t) {
    if (!lista.empty() && t.ini <= lista.back().fin + 1.0) {
        Tramo& u = lista.back();
        u.fin = std::max(u.fin, t.fin);
        u.prob = std::max(u.prob, t.prob);
    } else {
        lista.push_back(t);
    }
}

std::vector<Tramo> tramos_de_senal(const std::vector<float>& x, int sr, const base::Event* cancel) {
    const size_t C = static_cast<size_t>(base::trunc_int(120.0 * sr));
    const size_t M = static_cast<size_t>(base::trunc_int(8.0 * sr));
    std::vector<Tramo> out;
    // A chunk length of 0 would keep the loop below from ever advancing.
    if (C == 0) return out;
    for (size_t s = 0; s < x.size(); s += C) {
        audio::chk(cancel);
        // Each later chunk reaches back 8 s, so 300 s of sound are searched as 0-120, 112-240 and
        // 232-300, and music across a seam is seen from both sides.
        const size_t a = s > M ? s - M : 0;
        const size_t b = std::min(x.size(), s + C);
        // Only a signal shorter than 8 s as a whole is skipped here: later chunks carry the 8 s
        // margin, so a short tail is still searched.
        if (static_cast<double>(b - a) < 8.0 * sr) continue;
        auto trozo = audio::Samples::mono(std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(a),
                                                             x.begin() + static_cast<std::ptrdiff_t>(b)));
        const double desde = static_cast<double>(a) / sr;
        // Only a chunk's first stretch may continue the previous chunk's last one across the
        // seam; the analysis parted the others from each other on purpose (two pieces that meet).
        bool primero = true;
        for (const Tramo& t : tramos_musica(trozo, sr)) {
            // Times count from the chunk's start: 0-30 s in the second chunk is 112-142 s of the
            // signal, and joins a stretch that ended at 120.
            const Tramo u{t.ini + desde, t.fin + desde, t.prob};
            if (primero) anadir_tramo(out, u);
            else out.push_back(u);
            primero = false;
        }
    }
    return out;
}

TramosArchivo tramos_en_archivo(const std::string& path, const std::string& tmp, const base::Event* cancel) {
    audio::Decodificado d;
    auto [x, r] = audio::mono22(path, tmp, cancel, &d);
    TramosArchivo out;
    if (d.cortado) out.aviso = audio::aviso_cortado(path, d);
    // The search must come before the samples are moved into the result.
    out.tramos = tramos_de_senal(x, r, cancel);
    out.x = std::move(x);
    out.sr = r;
    return out;
}

json musica_de_la_boda(const engine::SyncResult& job, const std::string& tmp, const Progreso& progreso,
                       const base::Event* cancel, double min_s, json* avisos) {
    auto p = [&](double f, const std::string& m) {
        if (progreso) progreso(f, m);
    };
    std::vector<const engine::Clip*> clips;
    for (const engine::Clip& c : job.clips)
        if (c.has_audio()) clips.push_back(&c);
    const size_t n = clips.size();

    std::vector<Visto> vistos;
    for (size_t i = 0; i < n; ++i) {
        const engine::Clip& c = *clips[i];
        audio::chk(cancel);
        p(0.75 * static_cast<double>(i) / static_cast<double>(std::max<size_t>(1, n)),
          "Buscando música en " + c.name + "…");
        std::vector<Tramo> tramos;
        try {
            TramosArchivo a = tramos_en_archivo(c.path, junto(tmp, "m" + std::to_string(c.id)), cancel);
            // The notice is given even when the clip holds no music; its time is the length that
            // could be decoded.
            if (avisos && !a.aviso.empty())
                avisos->push_back(json{{"t", static_cast<double>(a.x.size()) / a.sr}, {"texto", a.aviso}});
            tramos = std::move(a.tramos);
        } catch (const audio::Cancelado&) {
            throw;
        } catch (...) {
            continue;  // a clip that cannot be read or searched is left out
        }
        // Stands outside the try: a clip that was read but has no position ends the whole call
        // with std::out_of_range.
        const double P = job.positions.at(c.id);
        for (const Tramo& t : tramos)
            if (t.fin - t.ini >= min_s) vistos.push_back(Visto{P + t.ini, P + t.fin, &c, t.ini, t.fin, t.prob});
    }
    // Grouping looks at the last group only and takes its start from its first member, so it
    // relies on this order.
    std::stable_sort(vistos.begin(), vistos.end(), [](const Visto& a, const Visto& b) { return a.tl0 < b.tl0; });

    std::vector<Grupo> grupos;
    for (const Visto& v : vistos) {
        // More than 5 s must overlap. Against a group 100-200 s, a stretch from 190 s joins and
        // one from 196 s opens a new group, so pieces that merely touch stay apart. The end grows
        // with each member, so stretches can chain.
        if (!grupos.empty() && v.tl0 < grupos.back().fin - 5.0) {
            grupos.back().fin = std::max(grupos.back().fin, v.tl1);
            grupos.back().fuentes.push_back(v);
        } else {
            grupos.push_back(Grupo{v.tl0, v.tl1, {v}});
        }
    }

    json out = json::array();
    const size_t g = grupos.size();
    for (size_t k = 0; k < g; ++k) {
        const Grupo& gr = grupos[k];
        audio::chk(cancel);
        p(0.75 + 0.25 * static_cast<double>(k) / static_cast<double>(std::max<size_t>(1, g)),
          "Analizando la música " + std::to_string(k + 1) + " de " + std::to_string(g) + "…");
        // Best first: the longest stretch weighted by its music probability, the earliest on the
        // timeline among equals. Another device that heard the piece stands in when the best
        // one cannot be read or analysed; the piece goes only when none of them can.
        std::vector<const Visto*> orden;
        for (const Visto& v : gr.fuentes) orden.push_back(&v);
        std::stable_sort(orden.begin(), orden.end(), [](const Visto* a, const Visto* b) {
            // A stretch of 80 s with probability 0.95 scores 116 and beats one of 100 s with 0.6,
            // which scores 110.
            return (a->t1 - a->t0) * (0.5 + a->prob) > (b->t1 - b->t0) * (0.5 + b->prob);
        });
        json rec;
        const Visto* best = nullptr;
        for (const Visto* v : orden) {
            try {
                // The file is decoded again because the first pass keeps no samples, which spares
                // holding every clip in memory.
                auto [x, r] = audio::mono22(v->clip->path, junto(tmp, "a" + std::to_string(v->clip->id)), cancel);
                // Both ends are clamped to the samples read and b is never below a, so the
                // iterators stay valid even when the stretch runs past the end.
                const size_t a = std::min(x.size(), static_cast<size_t>(std::max<int64_t>(0, base::trunc_int(v->t0 * r))));
                const size_t b =
                    std::max(a, std::min(x.size(), static_cast<size_t>(std::max<int64_t>(0, base::trunc_int(v->t1 * r)))));
                std::vector<float> trozo(x.begin() + static_cast<std::ptrdiff_t>(a), x.begin() + static_cast<std::ptrdiff_t>(b));
                x = {};
                rec = analizar_musica(audio::Samples::mono(std::move(trozo)), r);
                best = v;
                break;
            } catch (const audio::Cancelado&) {
                throw;
            } catch (const std::exception& e) {
                // The next device that heard the piece is tried; the reason stays in the log.
                base::log_line("Música de la boda: «" + v->clip->path + "» no se ha podido analizar: " + e.what());
            }
        }
        if (!best) continue;
        const double P = job.positions.at(best->clip->id);
        json golpes = json::array();
        for (const auto& b : rec["golpes_s"]) {
            if (golpes.size() >= 2000) break;
            // Beats count from the cut excerpt: with the clip at 100 s and the stretch at 20 s in
            // its file, a beat at 1.5 s lands at 121.5 s.
            golpes.push_back(base::round_to(P + best->t0 + b.get<double>(), 3));
        }
        // Has to go before the copy below, or the excerpt's own times would end up in the result
        // beside golpes_tl.
        rec.erase("golpes_s");
        if (rec.contains("tonalidad") && rec["tonalidad"].is_object()) rec["tonalidad"].erase("croma");
        json s = json::object();
        // The limits are those of the whole group, while beats and analysis come from the best
        // clip's stretch and may cover less.
        s["ini"] = base::round_to(gr.ini, 2);
        s["fin"] = base::round_to(gr.fin, 2);
        s["clip"] = best->clip->name;
        s["golpes_tl"] = std::move(golpes);
        for (auto it = rec.begin(); it != rec.end(); ++it) s[it.key()] = it.value();
        out.push_back(std::move(s));
    }
    p(1.0, "Hecho");
    return out;
}

}  // namespace music
