#include "engine/sync_job.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "engine/align.h"
#include "engine/compare.h"
#include "engine/extract.h"
#include "engine/fingerprint.h"
#include "engine/rescue.h"
#include "engine/scan.h"

namespace engine {

namespace {

std::string last_line(const std::string& text) {
    const std::string t = base::strip(text);
    const size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Two places with close scores far apart: the pair's sound may be heard twice in one of the
// clips. Only a hint: long stretches of room tone, talk or applause give the fingerprint too little
// to tell places apart, and their best and second-best places often score as close.
bool heard_twice(const Match& r) {
    return r.rival_off && r.z >= Z_MIN_CLARO && r.rival_z >= 0.75 * r.z && std::abs(*r.rival_off - r.off) > 2.0;
}

// Windows of the clip's own sound that must be found at both places before its sound counts as
// heard twice: a chance peak reaches the confidence of a refinement at one place now and then
// (about once in a few hundred windows of noise), at both places in the same window practically
// never, while music really played twice gives dozens.
constexpr int kHeardTwiceWindows = 4;

// Windows of the clip's sound that must be heard at a match's place, and at least one in ten of
// those measured there, for a match that does not stand clear of its rivals.
constexpr int kHeardWindows = 3;

// When the pair's sound really is heard twice, the place where the sound heard only once (the
// clip's stretches around the repeated sound) is found: chosen when it has at least two windows
// of its own and the other place at most a third as many. None when the sound is not heard twice
// (the comparison then stands as an ordinary one).
std::optional<Repeat> choose_between(const Clip& a, const Clip& b, const Match& r) {
    Repeat rp;
    rp.a = a.id;
    rp.b = b.id;
    rp.clip = b.duration() <= a.duration() ? b.id : a.id;
    rp.off[0] = r.off;
    rp.off[1] = *r.rival_off;
    const RepeatVotes v = repeat_votes(source_of(*a.raw), source_of(*b.raw), rp.off[0], rp.off[1]);
    if (v.both < kHeardTwiceWindows) return std::nullopt;
    if (v.first >= 2 && 3 * v.second <= v.first) rp.chosen = 0;
    else if (v.second >= 2 && 3 * v.first <= v.second) rp.chosen = 1;
    return rp;
}

// The match moved onto the chosen place (the rival becoming the other one).
void mark_chosen(Match& r, int chosen) {
    if (chosen == 1) {
        std::swap(r.off, *r.rival_off);
        std::swap(r.z, r.rival_z);
    }
    r.repeat = true;
}

}  // namespace

SyncJob::SyncJob(SyncJobOptions opt) {
    std::string chosen;
    if (opt.sources && !opt.sources->empty()) {
        CleanSources cs = clean_sources(*opt.sources);
        sources = std::move(cs.groups);
        descartados = std::move(cs.dropped);
        chosen = cs.folder;
    } else if (opt.folder) {
        chosen = *opt.folder;
    } else {
        throw std::invalid_argument("SyncJob needs a folder or sources");
    }
    if (chosen == "~" || chosen.rfind("~/", 0) == 0) chosen = home_folder() + chosen.substr(1);
    folder = base::path_str(base::absolute_path(chosen));
    fps_choice = opt.fps_choice;
    workers = opt.workers > 0 ? opt.workers
                              : static_cast<int>(std::max<size_t>(2, std::min<size_t>(6, base::cpu_count())));
    progress_cb = std::move(opt.progress);
    ffmpeg = find_tool("ffmpeg");
    ffprobe = find_tool("ffprobe");
}

SyncJob::~SyncJob() { cleanup(); }

void SyncJob::_p(const std::string& stage, double frac, const std::string& msg) {
    std::string st = stage;
    // Only a stage redirected into "drift" (the re-sync's matching) lands in the drift band's
    // last stretch; the drift stage's own reports keep their fractions.
    if (auto it = _remap.find(stage); it != _remap.end()) {
        st = it->second;
        if (st == "drift") frac = 0.85 + 0.15 * frac;
    }
    if (progress_cb) progress_cb(st, std::clamp(frac, 0.0, 1.0), msg);
}

void SyncJob::_check() const {
    if (cancel_flag.is_set()) throw Cancelled();
}

void SyncJob::cancel() { cancel_flag.set(); }

std::vector<Clip>& SyncJob::scan() {
    if (!tools_ok(ffmpeg, ffprobe)) {
        if (compilado()) {
            std::string detail = last_line(av_error());
            if (detail.empty()) detail = "desconocido";
            throw std::runtime_error(base::format(
                "Brisvane no ha podido cargar su lector de vídeo. Reinstala la app. (Detalle: %s)", detail));
        }
        throw std::runtime_error("No encuentro ffmpeg. Ejecuta \"Instalar requisitos\" primero.");
    }
    const std::vector<SourceGroup> groups = sources ? *sources : list_sources(folder);
    std::vector<Clip> made;
    for (const auto& [device, paths] : groups) {
        for (const std::string& path : paths) {
            Clip c;
            c.path = path;
            c.name = base::base_name(base::to_path(path));
            c.device = device;
            c.explicit_device = device.has_value();
            c.rel = rel_path(path, folder);
            made.push_back(std::move(c));
        }
    }
    if (made.empty()) throw std::runtime_error("No hay vídeos ni audios que pueda leer.");
    const size_t total = made.size();
    _p("scan", 0, base::format("Leyendo %d archivos…", total));

    std::vector<std::optional<ProbeInfo>> probed(total);
    std::mutex lock;
    size_t done = 0;
    base::parallel_for(total, static_cast<size_t>(workers), [&](size_t i) {
        _check();
        probed[i] = probe(ffprobe, made[i].path);
        std::lock_guard<std::mutex> g(lock);
        ++done;
        _p("scan", static_cast<double>(done) / static_cast<double>(total),
           base::format("Leyendo archivos (%d/%d)", done, total));
    });

    std::vector<Clip> kept;
    std::vector<std::string> dropped = descartados;
    for (size_t i = 0; i < total; ++i) {
        if (probed[i] && probed[i]->duration > 0.0) {
            made[i].info = *probed[i];
            kept.push_back(std::move(made[i]));
        } else {
            dropped.push_back(made[i].name);
        }
    }
    for (Clip& c : kept) c.group = lane_label(c);
    for (size_t i = 0; i < kept.size(); ++i) {
        kept[i].id = static_cast<int>(i);
        kept[i].ts = parse_ts(kept[i].info.created);
    }
    std::vector<std::pair<std::string, std::string>> dups = find_duplicados(kept, [this] { _check(); });
    duplicados = std::move(dups);
    descartados = std::move(dropped);
    clips = std::move(kept);
    scanned = true;
    return clips;
}

void SyncJob::analyse() {
    // Named with the process id, the form by which a later start-up knows the folder as this
    // run's, and told before it is made: a killed run's analysis audio goes at the next start.
    base::TempDir dir("dravenel_" + std::to_string(::getpid()) + "_", true);
    tmp = base::path_str(dir.release());
    publish_tmp();
    double total = 0.0;
    for (const Clip& c : clips)
        if (c.has_audio()) total += c.duration();
    if (total == 0.0) total = 1.0;
    std::mutex lock;
    double done = 0.0;
    const std::string folder_tmp = *tmp;
    _found_before.clear();
    base::parallel_for(clips.size(), static_cast<size_t>(workers), [&](size_t i) {
        _check();
        Clip& c = clips[i];
        c.raw.reset();
        c.fp.reset();
        if (c.has_audio()) {
            const std::string out = base::path_str(base::to_path(folder_tmp) / base::format("%d.f32", c.id));
            std::shared_ptr<RawAudio> raw;
            try {
                raw = extract_audio(ffmpeg, c.path, out, &cancel_flag);
            } catch (...) {
                _check();
                throw;
            }
            _check();
            if (raw) {
                c.raw = raw;
                // The longest clip is extracted last and fingerprinted while the other workers are
                // idle: its blocks are shared out (the fingerprint does not depend on it).
                c.fp = fingerprint(source_of(*raw), [this] { _check(); }, static_cast<size_t>(workers));
                if (c.fp && (raw->damaged() ||
                             static_cast<double>(raw->n()) / SR < c.duration() - 2.0))
                    c.danado = true;
            }
        }
        std::lock_guard<std::mutex> g(lock);
        if (c.has_audio()) done += c.duration();
        _p("audio", done / total, "Extrayendo audio: " + c.name);
    });
}

SyncJob::PairFound SyncJob::_pair_found(const Clip& a, const Clip& b) const {
    PairFound got;
    got.fa = a.fp;
    got.fb = b.fp;
    got.ra = a.raw;
    got.rb = b.raw;
    got.r = compare(*a.fp, *b.fp);
    if (got.r && a.raw && b.raw && heard_twice(*got.r)) {
        got.twice = choose_between(a, b, *got.r);
        if (got.twice && got.twice->chosen >= 0) mark_chosen(*got.r, got.twice->chosen);
    }
    // Sound heard twice with nothing heard once to choose by: a best place that still stands out
    // by the ordinary test (the clip's other sound adds to it alone) is taken as any match is;
    // otherwise the clip's place stays in doubt.
    if (got.twice && got.twice->chosen < 0 && acepta(got.r)) got.twice.reset();
    got.ok = got.twice ? got.twice->chosen >= 0 : acepta(got.r);
    if (!got.ok && !got.twice) {
        std::optional<Match> r2 = rescate_por_trozos(*a.fp, *b.fp);
        if (r2) {
            got.r = r2;
            got.ok = true;
        }
    }
    // A match that does not stand clear of its rival places (a short overlap where a clip holds
    // little but room tone can peak high by chance) is kept only when the clip's own sound is
    // heard at its place.
    if (got.ok && !(got.twice && got.twice->chosen >= 0) && a.raw && b.raw && got.r->ratio < RATIO_CLARO) {
        const HeardWindows h = heard_windows(source_of(*a.raw), source_of(*b.raw), got.r->off);
        if (h.found < kHeardWindows || h.found * 10 < h.tried) got.ok = false;
    }
    if (got.ok && a.raw && b.raw) got.fine = refine(source_of(*a.raw), source_of(*b.raw), got.r->off);
    return got;
}

bool SyncJob::_compared(const Clip& a, const Clip& b) {
    return !(a.explicit_device && b.explicit_device && a.device == b.device);
}

std::vector<Edge>& SyncJob::match() {
    std::vector<const Clip*> cand;
    for (const Clip& c : clips)
        if (c.fp) cand.push_back(&c);
    std::vector<std::pair<const Clip*, const Clip*>> pairs;
    for (size_t i = 0; i < cand.size(); ++i)
        for (size_t j = i + 1; j < cand.size(); ++j) {
            const Clip* a = cand[i];
            const Clip* b = cand[j];
            if (!_compared(*a, *b)) continue;
            pairs.emplace_back(a, b);
        }
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) {
        return std::min(x.first->duration(), x.second->duration()) >
               std::min(y.first->duration(), y.second->duration());
    });
    const size_t N = std::max<size_t>(1, pairs.size());
    // Each pair's outcome lands in its own slot, and the edges are listed in pair order, so the
    // solver sees the same list whatever order the workers finish in.
    std::vector<std::optional<Match>> found(pairs.size());
    std::vector<std::optional<Repeat>> repeated(pairs.size());
    std::vector<PairFound> outcome(pairs.size());
    std::mutex lock;
    size_t done = 0;
    if (pairs.empty()) {
        _p("match", 1, "Nada que comparar");
    } else {
        base::parallel_for(pairs.size(), static_cast<size_t>(workers), [&](size_t k) {
            _check();
            const Clip& a = *pairs[k].first;
            const Clip& b = *pairs[k].second;
            PairFound& got = outcome[k];
            got.fa = a.fp;
            got.fb = b.fp;
            got.ra = a.raw;
            got.rb = b.raw;
            const auto before = _found_before.find({a.id, b.id});
            if (before != _found_before.end() && before->second.fa == got.fa && before->second.fb == got.fb &&
                before->second.ra == got.ra && before->second.rb == got.rb) {
                got.r = before->second.r;
                got.twice = before->second.twice;
                got.ok = before->second.ok;
                got.fine = before->second.fine;
            } else {
                got = _pair_found(a, b);
            }
            std::optional<Match> r = got.r;
            const std::optional<Repeat>& twice = got.twice;
            const bool ok = got.ok;
            if (ok && a.raw && b.raw) {
                const SampleSource sa = source_of(*a.raw), sb = source_of(*b.raw);
                const std::pair<double, double> fine = *got.fine;
                // Weak, or peaked at the edge of its search: searched again, wider and longer.
                if (_refine_again && (fine.second < 6.0 || fine.first == r->off)) {
                    const std::pair<double, double> again = refine_wide(sa, sb, r->off);
                    r->weak = again.second < 6.0;
                    r->off = r->weak ? fine.first : again.first;
                } else {
                    r->off = fine.first;
                }
            }
            std::lock_guard<std::mutex> g(lock);
            if (ok) found[k] = r;
            repeated[k] = twice;
            ++done;
            _p("match", static_cast<double>(done) / static_cast<double>(N),
               base::format("Comparando audios (%d/%d)", done, N));
        });
    }
    _found_before.clear();
    for (size_t k = 0; k < pairs.size(); ++k)
        _found_before.emplace(std::make_pair(pairs[k].first->id, pairs[k].second->id), std::move(outcome[k]));
    std::vector<Edge> out;
    for (size_t k = 0; k < pairs.size(); ++k)
        if (found[k]) out.push_back({pairs[k].first->id, pairs[k].second->id, *found[k]});
    std::vector<Repeat> twice;
    for (const auto& rp : repeated)
        if (rp) twice.push_back(*rp);
    edges = std::move(out);
    repeats = std::move(twice);
    return edges;
}

std::map<int, double>& SyncJob::solve() {
    Solution sol = solve_timeline(clips, edges, duplicados, descartados,
                                  [this](const std::vector<Component>& rest, Placement out) {
                                      return _place_by_time(rest, out.positions, out.synced, out.approx,
                                                            out.refined, out.conf);
                                  },
                                  repeats);
    positions = std::move(sol.positions);
    synced = std::move(sol.synced);
    approx = std::move(sol.approx);
    conf = std::move(sol.conf);
    unsynced_start = sol.unsynced_start;
    n_unsynced = sol.n_unsynced;
    warnings = std::move(sol.warnings);
    return positions;
}

std::vector<Component> SyncJob::_place_by_time(const std::vector<Component>& rest, std::map<int, double>& positions_,
                                               std::set<int>& synced_, std::set<int>& approx_, std::set<int>& refined,
                                               std::map<int, double>& conf_) {
    return place_by_time(clips, rest, Placement{positions_, synced_, approx_, refined, conf_});
}

void SyncJob::cleanup() noexcept {
    _found_before.clear();
    for (Clip& c : clips) {
        c.raw.reset();
        c.fp.reset();
    }
    if (tmp && !tmp->empty()) base::remove_all_quiet(base::to_path(*tmp));
    tmp.reset();
    publish_tmp();
}

void SyncJob::publish_tmp() {
    std::lock_guard<std::mutex> g(tmp_lock_);
    tmp_shown_ = tmp;
}

std::optional<std::string> SyncJob::tmp_now() const {
    std::lock_guard<std::mutex> g(tmp_lock_);
    return tmp_shown_;
}

void SyncJob::run(const std::optional<std::string>& drift_dir) {
    try {
        scan();
        _check();
        analyse();
        _check();
        match();
        _check();
        solve();
        if (drift_dir && !drift_dir->empty()) {
            _check();
            // The timeline is already solved: a failed clock correction only costs the
            // correction, never the sync.
            const char* const warning =
                "No se pudo corregir el reloj de las grabadoras (%s). La secuencia usa el audio original.";
            try {
                correct_drift(*drift_dir);
            } catch (const Cancelled&) {
                throw;
            } catch (const std::exception& e) {
                base::log_exception("Corrección del reloj de las grabadoras", e);
                warnings.push_back(base::format(warning, std::string(e.what())));
            } catch (...) {
                base::log_current_exception("Corrección del reloj de las grabadoras");
                warnings.push_back(base::format(warning, std::string()));
            }
        }
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
}

}  // namespace engine
