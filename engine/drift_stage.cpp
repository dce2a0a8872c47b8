// The drift stage of the sync job: measures each long recorder's clock against the cameras,
// writes clock-corrected copies (or reuses earlier ones), and matches and solves once more with
// them, keeping the new timeline only when it places at least as many clips by sound.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/threads.h"
#include "engine/corrected.h"
#include "engine/drift.h"
#include "engine/extract.h"
#include "engine/fingerprint.h"
#include "engine/sync_job.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

// (seg, search) of the three measuring passes: coarse, then narrow around the fitted line.
constexpr std::pair<double, double> kPasses[] = {{12.0, 0.4}, {6.0, 0.03}, {6.0, 0.015}};

// A file name without its extension: from the last "." on, unless only dots come before it.
std::string stem_of_name(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return name;
    return name.substr(0, dot);
}

// Seconds gained or lost per hour, two decimals with a decimal comma.
std::string seconds_per_hour(double ppm) {
    std::string s = base::fixed(std::abs(ppm * 3600.0 / 1000000.0), 2);
    std::replace(s.begin(), s.end(), '.', ',');
    return s;
}

bool path_taken(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// A recorder to correct: its clip id, the measured factor, and the factor its last measured
// analysis audio was warped with. The compensated audio is warped from the recorder's own
// analysis audio: kept from the measurement while the kept audio stays within kKeptAudioBytes,
// read again from its file otherwise, so many long recorders are never all held at once.
struct Rate {
    int id = 0;
    double k = 1.0;
    double k_cur = 1.0;
    HeldSamples audio;
};
constexpr size_t kKeptAudioBytes = size_t{512} << 20;
constexpr int64_t kKeptSpectraBytes = int64_t{192} << 20;
constexpr int64_t kKeptCoarseBytes = int64_t{96} << 20;
constexpr size_t kWarpedHeldBytes = size_t{256} << 20;
constexpr size_t kWarpedPiece = size_t{1} << 16;

// A recorder's analysis audio compensated by k, and its fingerprint.
struct Compensated {
    double k = 0.0;
    std::shared_ptr<RawAudio> raw;
    std::shared_ptr<Fingerprint> fp;
};

}  // namespace

std::optional<DriftMeasure> SyncJob::_measure_drift(const SampleSource& R_raw, double R_pos, double k,
                                                    const std::vector<const Clip*>& cams, const KeptSpectra* spectra,
                                                    const std::function<void(const DriftMeasure&)>& after_pass) const {
    struct Pair {
        const Clip* clip;
        SampleSource audio;
    };
    std::vector<Pair> pairs;
    std::map<int, double> starts0;
    const double rec_len = static_cast<double>(R_raw.n) / SR;
    for (const Clip* c : cams) {
        if (!c->raw) continue;
        const double off = (positions.at(c->id) - R_pos) / k;
        const double overlap = std::min(rec_len, off + c->duration()) - std::max(0.0, off);
        if (overlap >= 12.0) {
            pairs.push_back({c, source_of(*c->raw)});
            starts0[c->id] = off;
        }
    }
    if (pairs.empty()) return std::nullopt;

    double slope = 0.0;
    std::optional<DriftMeasure> final;
    for (const auto& [seg, search] : kPasses) {
        _check();
        std::vector<std::vector<DriftPoint>> series;
        std::vector<int> ids;
        // The cameras are measured together, their segments sharing the workers, so no camera
        // waits for the slowest segment of the one before; the points come back in camera order.
        std::vector<DriftClip> batch;
        for (const Pair& p : pairs) {
            // The narrow passes (two a round) share one transform length, the coarse one has its own.
            BlockSpectra* kept = nullptr;
            if (spectra) {
                const auto& by_cam = search < kPasses[0].second ? spectra->narrow : spectra->coarse;
                if (const auto it = by_cam.find(p.clip->id); it != by_cam.end()) kept = it->second.get();
            }
            batch.push_back({&p.audio, starts0.at(p.clip->id), kept});
        }
        std::vector<std::vector<DriftPoint>> found =
            drift_points_many(R_raw, batch, slope, seg, search, static_cast<size_t>(std::max(1, workers)));
        for (size_t j = 0; j < pairs.size(); ++j) {
            if (found[j].size() >= 2) {
                series.push_back(std::move(found[j]));
                ids.push_back(pairs[j].clip->id);
            }
        }
        const std::optional<SlopeFit> f = fit_slope(series);
        if (!f) break;
        slope = f->slope;
        for (size_t j = 0; j < ids.size(); ++j)
            if (f->inter[j]) starts0[ids[j]] = *f->inter[j];
        double span = 0.0;
        for (const auto& s : series) span = std::max(span, s.back().u - s.front().u);
        final = DriftMeasure{f->slope, f->err, span};
        if (after_pass) after_pass(*final);
    }
    return final;
}

namespace {

// One call of the drift stage, step by step: the working state the steps share and what the
// undo puts back.
class DriftCorrection {
public:
    DriftCorrection(SyncJob& job, std::string out_dir)
        : job_(job), nthreads_(static_cast<size_t>(std::max(1, job.workers))), out_dir_(std::move(out_dir)) {}
    DriftCorrection(const DriftCorrection&) = delete;
    DriftCorrection& operator=(const DriftCorrection&) = delete;
    ~DriftCorrection();

    // A. Recorders and cameras: clips placed by sound, with analysis audio; false when either
    // kind is missing (nothing to measure).
    bool find_roles();
    // B. Each recorder measured, turned-down ones recorded; false when none is to be corrected.
    bool measure_recorders();
    // C. Room for the copies in the output folder; false (with the no-room notice) when there
    // is none.
    bool room_for_copies();
    // D. What the undo puts back.
    void snapshot();
    // E and F: the copies written or reused, the clips switched over, and the timeline matched
    // and solved again. On any failure the job is put back before the error goes on.
    void copy_and_resync();
    // G. Keeps the corrected timeline unless it places fewer clips by sound.
    void keep_or_undo();

private:
    struct Pending;
    struct Early;
    Compensated compensate(const Clip& R, const Rate& rt, double k) const;
    bool has_room(double need);
    fs::path free_copy_path(const std::string& stem) const;
    void start_early(const Clip& R, const HeldSamples& audio, double k, double err);
    void drop_early();
    void match_ahead(const Clip& R, std::vector<std::pair<std::pair<int, int>, SyncJob::PairFound>>& out) const;
    void measure_one(Clip& R, size_t i, size_t nrecs, size_t& kept);
    void switch_over(const Rate& rt, const std::string& dst, double k_applied, const Compensated& comp);
    double finish_copy(Pending& pc);
    bool settle(Pending& done);
    void write_copies(std::optional<Pending>& pending);
    void resync();
    void restore();
    size_t placed_by_sound() const;

    SyncJob& job_;
    const size_t nthreads_;
    const std::string out_dir_;
    std::unique_ptr<Early> early_;
    std::set<int> approx0_;
    std::vector<Clip*> recs_;
    std::vector<const Clip*> cams_;
    std::map<int, Clip*> by_id_;
    std::vector<Rate> rates_;
    fs::path dir_;
    bool made_dir_ = false;
    // Snapshot.
    std::map<int, Clip> saved_;
    std::map<int, double> positions0_;
    std::set<int> synced0_;
    std::map<int, double> conf0_;
    std::vector<Edge> edges0_;
    std::vector<Repeat> repeats0_;
    std::vector<std::string> warnings0_;
    std::optional<double> unsynced_start0_;
    int n_unsynced0_ = 0;
    size_t n_audio_before_ = 0;
    std::set<std::string> originals_;
    std::vector<std::string> made_;
    std::vector<std::string> reusadas_;
};

// A copy being written on its own thread, with the compensated analysis audio prepared for it.
// A copy started early has an event of its own to stop it (`stop`), set when the job is
// cancelled while it is waited for.
struct DriftCorrection::Pending {
    size_t rate = 0;
    std::string src, dst;
    double k_req = 0.0;
    std::future<double> copy;
    std::shared_ptr<base::Event> stop;
    Compensated comp;
};

// The one recorder's copy and compensated analysis audio, started as soon as its first
// measuring round has fixed the whole-hertz rate the copy will be made at, so they are written
// while the remaining rounds refine the factor. Used only when the final factor gives the same
// rate (the copy's samples depend on nothing else); otherwise stopped and removed.
struct DriftCorrection::Early {
    int id = 0;
    int rate_int = 0;
    double k_comp = 0.0;
    Pending copy;
    std::future<Compensated> comp;
    // The recorder's pairs as matching again will find them with the compensated audio, worked
    // out while the measurement goes on (by the time `comp` is ready); empty when that failed.
    std::shared_ptr<std::vector<std::pair<std::pair<int, int>, SyncJob::PairFound>>> found;
};

// The factor the audio ends up compensated by: the one applied to the copy, or, when that is the
// measured one, the factor of the last measurement's audio.
double final_k(const Rate& rt, double applied) { return std::abs(applied - rt.k) > 1e-9 ? applied : rt.k_cur; }

// The bytes a copy of the clip may take.
double copy_bytes(const Clip& c) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(base::to_path(c.path), ec);
    const double file_bytes = ec ? 0.0 : static_cast<double>(size);
    const int rate = c.info.audio ? c.info.audio->rate : 48000;
    const int channels = c.info.audio ? c.info.audio->channels : 2;
    return std::max(file_bytes * 1.6,
                    c.duration() * static_cast<double>(rate) * static_cast<double>(std::max(1, channels)) * 4.2);
}

// The first free name for the copy of a recording named `stem` in the output folder.
fs::path DriftCorrection::free_copy_path(const std::string& stem) const {
    fs::path p = dir_ / base::to_path(stem + " - corregido Brisvane.wav");
    for (int n = 2; path_taken(p) || originals_.count(base::path_str(p)); ++n)
        p = dir_ / base::to_path(base::format("%s - corregido Brisvane %d.wav", stem, n));
    return p;
}

// Started after a measuring round whose factor, give or take its standard error `err`, rounds to
// one whole-hertz rate; one started at another rate is replaced. Not started when an earlier copy
// could be reused or the disk has no room: the later steps decide those as without it.
void DriftCorrection::start_early(const Clip& R, const HeldSamples& audio, double k, double err) {
    if (!R.info.audio || R.info.audio->rate <= 0) return;
    const int rate = R.info.audio->rate;
    const double hz = static_cast<double>(rate) * k;
    if (std::abs(hz - std::floor(hz) - 0.5) < static_cast<double>(rate) * err) return;
    if (early_ && early_->rate_int == corrected_rate(rate, k)) return;
    drop_early();
    const std::string stem = stem_of_name(R.name);
    if (!has_room(copy_bytes(R))) return;
    if (job_.reutilizar_copias.value_or(true) && job_._copia_reutilizable(base::path_str(dir_), stem, R.path, k))
        return;
    std::set<std::string> originals;
    for (const Clip& c : job_.clips) originals.insert(base::path_str(base::absolute_path(base::to_path(c.path))));
    originals_ = std::move(originals);
    auto e = std::make_unique<Early>();
    e->id = R.id;
    e->rate_int = corrected_rate(rate, k);
    e->k_comp = static_cast<double>(e->rate_int) / static_cast<double>(rate);
    e->copy.src = R.path;
    e->copy.dst = base::path_str(free_copy_path(stem));
    e->copy.stop = std::make_shared<base::Event>();
    e->copy.copy = std::async(std::launch::async, [&job = job_, src = e->copy.src, dst = e->copy.dst, k,
                                                   stop = e->copy.stop] {
        return write_corrected(job.ffmpeg, job.ffprobe, src, dst, k, stop.get());
    });
    e->found = std::make_shared<std::vector<std::pair<std::pair<int, int>, SyncJob::PairFound>>>();
    // The recorder as it will be once switched over to the copy made at this rate.
    auto switched = std::make_shared<Clip>(R);
    switched->info.duration = R.info.duration / e->k_comp;
    e->comp = std::async(std::launch::async, [this, audio, kc = e->k_comp, switched, found = e->found] {
        Compensated c;
        c.k = kc;
        const SampleSource cur = warped_source(audio, kc);
        c.raw = std::make_shared<RawAudio>(cur.n, cur.read);
        c.fp = fingerprint(cur, [this] { job_._check(); }, nthreads_);
        switched->raw = c.raw;
        switched->fp = c.fp;
        match_ahead(*switched, *found);
        return c;
    });
    early_ = std::move(e);
}

// The pairs of the switched recorder R with every clip that matching compares it with, in the
// orientation matching gives them; left empty when any fails (matching then works them out).
void DriftCorrection::match_ahead(const Clip& R, std::vector<std::pair<std::pair<int, int>, SyncJob::PairFound>>& out) const {
    if (!R.fp) return;
    std::vector<std::pair<const Clip*, const Clip*>> pairs;
    bool before = true;
    for (const Clip& c : job_.clips) {
        if (c.id == R.id) {
            before = false;
            continue;
        }
        if (!c.fp || !SyncJob::_compared(c, R)) continue;
        pairs.emplace_back(before ? &c : &R, before ? &R : &c);
    }
    std::vector<SyncJob::PairFound> found(pairs.size());
    try {
        base::parallel_for(pairs.size(), nthreads_, [&](size_t i) {
            job_._check();
            found[i] = job_._pair_found(*pairs[i].first, *pairs[i].second);
        });
    } catch (...) {
        return;
    }
    for (size_t i = 0; i < pairs.size(); ++i)
        out.emplace_back(std::make_pair(pairs[i].first->id, pairs[i].second->id), std::move(found[i]));
}

// An early copy not used: stopped, and removed when it was complete.
void DriftCorrection::drop_early() {
    if (!early_) return;
    Early e = std::move(*early_);
    early_.reset();
    e.copy.stop->set();
    try {
        e.copy.copy.get();
        std::error_code ec;
        fs::remove(base::to_path(e.copy.dst), ec);
    } catch (...) {
    }
    try {
        e.comp.get();
    } catch (...) {
    }
}

DriftCorrection::~DriftCorrection() {
    if (!early_) return;
    drop_early();
    if (made_dir_) {
        std::error_code ec;
        if (fs::is_empty(dir_, ec) && !ec) fs::remove(dir_, ec);
    }
}

bool DriftCorrection::find_roles() {
    approx0_ = job_.approx;
    for (Clip& c : job_.clips) {
        if (!job_.synced.count(c.id) || approx0_.count(c.id) || !c.raw) continue;
        if (c.has_video()) cams_.push_back(&c);
        else if (c.duration() >= DRIFT_MIN_LEN) recs_.push_back(&c);
    }
    if (recs_.empty() || cams_.empty()) return false;
    for (Clip& c : job_.clips) by_id_[c.id] = &c;
    return true;
}

// The recorder's own analysis audio warped by k: answers range reads like the clips' analysis
// audio, each read warped when asked for from the recorder's audio held in memory.
Compensated DriftCorrection::compensate(const Clip& R, const Rate& rt, double k) const {
    Compensated c;
    c.k = k;
    const HeldSamples own = rt.audio.owner ? rt.audio : R.raw->hold_all();
    const SampleSource cur = warped_source(own, k);
    c.raw = std::make_shared<RawAudio>(cur.n, cur.read);
    c.fp = fingerprint(cur, [this] { job_._check(); }, nthreads_);
    return c;
}

// Whether the first round's fit is worth a correction: a clear drift, over a long enough
// stretch, measured well, and within what a recorder's clock can be off.
bool acceptable(const DriftMeasure& m) {
    const double ppm = m.slope * 1000000.0;
    return !(std::abs(ppm) < DRIFT_MIN_PPM || m.span < 40.0 || m.err * 1000000.0 > std::abs(ppm) / 4.0 ||
             std::abs(ppm) > 3000.0);
}

// Up to five rounds, each on the recording warped with the whole factor so far (never a warp of
// a warp, so the rounds' errors do not add up).
void DriftCorrection::measure_one(Clip& R, size_t i, size_t nrecs, size_t& kept) {
    job_._p("drift", static_cast<double>(i) / (2.0 * static_cast<double>(nrecs)),
            base::format("Midiendo el reloj de %s…", R.name));
    const HeldSamples base_audio = R.raw->hold_all();
    const double R_pos = job_.positions.at(R.id);
    // The cameras' blocks are transformed once for all the rounds, within a bounded memory.
    auto budget = std::make_shared<std::atomic<int64_t>>(kKeptSpectraBytes);
    auto coarse_budget = std::make_shared<std::atomic<int64_t>>(kKeptCoarseBytes);
    KeptSpectra spectra;
    for (const Clip* c : cams_) {
        spectra.narrow.emplace(c->id, std::make_shared<BlockSpectra>(budget));
        spectra.coarse.emplace(c->id, std::make_shared<BlockSpectra>(coarse_budget));
    }
    double k = 1.0;
    double k_cur = 1.0;
    SampleSource cur = source_of(base_audio);
    bool accepted = false;
    for (int pass = 0; pass < 5; ++pass) {
        // With one recorder, its copy starts as soon as a pass of the first round that could be
        // accepted fixes the rate; the round's own fit later keeps or replaces it as before.
        const auto early_pass = [&](const DriftMeasure& pm) {
            const double pass_k = k * (1.0 + pm.slope);
            if (nrecs != 1 || early_ || pass >= 4 || std::abs(pass_k - 1.0) * 1000000.0 < DRIFT_MIN_PPM) return;
            if (pass == 0 && !acceptable(pm)) return;
            start_early(R, base_audio, pass_k, pm.err);
        };
        const std::optional<DriftMeasure> m = job_._measure_drift(cur, R_pos, k, cams_, &spectra, early_pass);
        if (!m) break;
        const double ppm = m->slope * 1000000.0;
        if (pass == 0) {
            if (!acceptable(*m)) {
                DriftRecord rec;
                rec.name = R.name;
                rec.ppm = ppm;
                rec.corrected = false;
                rec.err_ppm = m->err * 1000000.0;
                rec.tramo_s = m->span;
                job_.drift_info.push_back(rec);
                break;
            }
            accepted = true;
        }
        k *= 1.0 + m->slope;
        if (std::abs(ppm) < 3.0) break;
        if (nrecs == 1 && pass < 4 && std::abs(k - 1.0) * 1000000.0 >= DRIFT_MIN_PPM)
            start_early(R, base_audio, k, m->err);
        // Each round reads the warped audio many times over (every block of every pass): the
        // stretches read are kept while the whole would stay within bounds.
        cur = warped_source(base_audio, k, base_audio.size * sizeof(float) <= kWarpedHeldBytes ? kWarpedPiece : 0);
        k_cur = k;
    }
    if (accepted && std::abs(k - 1.0) * 1000000.0 >= DRIFT_MIN_PPM) {
        const size_t bytes = base_audio.size * sizeof(float);
        const bool keep = kept + bytes <= kKeptAudioBytes;
        if (keep) kept += bytes;
        rates_.push_back({R.id, k, k_cur, keep ? base_audio : HeldSamples{}});
    }
}

bool DriftCorrection::measure_recorders() {
    size_t kept = 0;
    for (size_t i = 0; i < recs_.size(); ++i) measure_one(*recs_[i], i, recs_.size(), kept);
    return !rates_.empty();
}

// Makes the output folder when missing; true when it has room for `need` bytes and a margin.
bool DriftCorrection::has_room(double need) {
    dir_ = base::absolute_path(base::to_path(out_dir_));
    double free_bytes = need + 1.0;
    std::error_code ec;
    if (fs::create_directories(dir_, ec)) made_dir_ = true;
    if (!ec && fs::is_directory(dir_, ec)) {
        const int64_t f = base::free_space(dir_);
        if (f >= 0) free_bytes = static_cast<double>(f);
    }
    return free_bytes >= need + 500000000.0;
}

// Counted before any copy is written, a reusable one included. A copy started early was counted
// when it started (the room it has taken since is its own).
bool DriftCorrection::room_for_copies() {
    if (early_ && rates_.size() == 1 && rates_[0].id == early_->id) return true;
    double need = 0.0;
    for (const Rate& r : rates_) need += copy_bytes(*by_id_.at(r.id));
    if (has_room(need)) return true;
    job_.warnings.push_back(base::format(
        "No hay espacio en el disco para las copias corregidas del audio (hacen falta %.1f GB). La secuencia se "
        "ha hecho sin corregir el reloj.",
        need / 1000000000.0));
    return false;
}

size_t DriftCorrection::placed_by_sound() const {
    size_t n = 0;
    for (int id : job_.synced)
        if (!job_.approx.count(id)) ++n;
    return n;
}

void DriftCorrection::snapshot() {
    for (const Rate& r : rates_) saved_.emplace(r.id, *by_id_.at(r.id));
    positions0_ = job_.positions;
    synced0_ = job_.synced;
    conf0_ = job_.conf;
    edges0_ = job_.edges;
    repeats0_ = job_.repeats;
    warnings0_ = job_.warnings;
    unsynced_start0_ = job_.unsynced_start;
    n_unsynced0_ = job_.n_unsynced;
    n_audio_before_ = placed_by_sound();
    for (const Clip& c : job_.clips) originals_.insert(base::path_str(base::absolute_path(base::to_path(c.path))));
}

void DriftCorrection::restore() {
    job_.positions = positions0_;
    job_.synced = synced0_;
    job_.approx = approx0_;
    job_.conf = conf0_;
    job_.edges = edges0_;
    job_.repeats = repeats0_;
    job_.warnings = warnings0_;
    job_.unsynced_start = unsynced_start0_;
    job_.n_unsynced = n_unsynced0_;
    for (const auto& [id, clip] : saved_) *by_id_.at(id) = clip;
}

// The clip's fields are set from its saved record, so a switch can be made again with another
// factor.
void DriftCorrection::switch_over(const Rate& rt, const std::string& dst, double k_applied, const Compensated& comp) {
    Clip& R = *by_id_.at(rt.id);
    const Clip& was = saved_.at(rt.id);
    R.orig_name = was.name;
    R.orig_path = was.path;
    R.path = dst;
    R.name = base::base_name(base::to_path(dst));
    R.info.duration = was.info.duration / k_applied;
    R.raw = comp.raw;
    R.fp = comp.fp;
    R.corrected = true;
    R.k = k_applied;
}

// A copy that completes is noted and counted as made, whatever else happens.
double DriftCorrection::finish_copy(Pending& pc) {
    std::future<double> copy = std::move(pc.copy);
    if (pc.stop)
        while (copy.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
            if (job_.cancel_flag.is_set()) pc.stop->set();
    const double k_eff = copy.get();
    job_._marcar_copia(pc.dst, pc.src, pc.k_req, k_eff);
    made_.push_back(pc.dst);
    return k_eff;
}

// Waits for a copy and settles its recorder on the factor the writer applied; true when that is
// not the one foreseen, so the analysis audio had to be compensated again.
bool DriftCorrection::settle(Pending& done) {
    double k_eff = 0.0;
    try {
        k_eff = finish_copy(done);
    } catch (...) {
        // The writer stops early on a cancel and removes its partial file.
        job_._check();
        throw;
    }
    Rate& rt = rates_[done.rate];
    const bool again = final_k(rt, k_eff) != done.comp.k;
    if (again) done.comp = compensate(*by_id_.at(rt.id), rt, final_k(rt, k_eff));
    if (std::abs(k_eff - rt.k) > 1e-9) rt.k = k_eff;
    switch_over(rt, done.dst, rt.k, done.comp);
    rt.audio = {};
    return again;
}

// E. Copies, each reused or written, and the clips switched over to them. The last copy is left
// in `pending`, still being written: matching needs only the compensated analysis audio, not
// the copy's samples.
void DriftCorrection::write_copies(std::optional<Pending>& pending) {
    for (size_t i = 0; i < rates_.size(); ++i) {
        Rate& rt = rates_[i];
        Clip& R = *by_id_.at(rt.id);
        job_._check();
        job_._p("drift", 0.5 + 0.3 * static_cast<double>(i) / static_cast<double>(rates_.size()),
                base::format("Creando copia corregida de %s…", R.name));
        const std::string stem = stem_of_name(R.name);
        std::optional<std::pair<std::string, double>> reuse;
        if (job_.reutilizar_copias.value_or(true))
            reuse = job_._copia_reutilizable(base::path_str(dir_), stem, R.path, rt.k);
        if (reuse) {
            drop_early();
            reusadas_.push_back(
                base::format("Se ha reutilizado la copia corregida que ya existía de %s (mismo ajuste).", R.name));
            const Compensated comp = compensate(R, rt, final_k(rt, reuse->second));
            if (std::abs(reuse->second - rt.k) > 1e-9) rt.k = reuse->second;
            switch_over(rt, reuse->first, rt.k, comp);
            rt.audio = {};
            continue;
        }
        const int rate = R.info.audio && R.info.audio->rate > 0 ? R.info.audio->rate : 48000;
        const double k_pred = static_cast<double>(corrected_rate(rate, rt.k)) / static_cast<double>(rate);
        if (early_ && early_->id == rt.id && early_->rate_int == corrected_rate(rate, rt.k)) {
            // Started while the clock was still being measured, at the rate it ends up with. A
            // cancel by now leaves it unused, as if it had not begun (it is removed).
            job_._check();
            Early e = std::move(*early_);
            early_.reset();
            pending = std::move(e.copy);
            pending->rate = i;
            pending->k_req = rt.k;
            const double k_comp = final_k(rt, k_pred);
            if (k_comp == e.k_comp) {
                pending->comp = e.comp.get();
                // Matched ahead on this very audio and factor: matching again takes them as found.
                if (std::abs(k_pred - rt.k) > 1e-9)
                    for (auto& [key, pf] : *e.found) job_._found_before[key] = std::move(pf);
            } else {
                e.comp.wait();
                pending->comp = compensate(R, rt, k_comp);
            }
            switch_over(rt, pending->dst, std::abs(k_pred - rt.k) > 1e-9 ? k_pred : rt.k, pending->comp);
            continue;
        }
        drop_early();
        const fs::path p = free_copy_path(stem);
        // The copy is written on its own thread while this one prepares the compensated analysis
        // audio with the factor the writer will apply (whole hertz of the rate the probe found);
        // a writer that applies another one has it redone.
        Pending pc;
        pc.rate = i;
        pc.src = R.path;
        pc.dst = base::path_str(p);
        pc.k_req = rt.k;
        pc.copy = std::async(std::launch::async, [&job = job_, src = pc.src, dst = pc.dst, k_req = pc.k_req] {
            return write_corrected(job.ffmpeg, job.ffprobe, src, dst, k_req, &job.cancel_flag);
        });
        pending = std::move(pc);
        pending->comp = compensate(R, rt, final_k(rt, k_pred));
        switch_over(rt, pending->dst, std::abs(k_pred - rt.k) > 1e-9 ? k_pred : rt.k, pending->comp);
        if (i + 1 < rates_.size()) {
            // Copies are written one at a time; only the last one overlaps the matching.
            Pending done = std::move(*pending);
            pending.reset();
            settle(done);
        }
    }
}

// F. Matching and solving again with the corrected recorders.
void DriftCorrection::resync() {
    job_._remap = {{"match", "drift"}};
    job_._refine_again = true;
    job_._p("drift", 0.85, "Sincronizando de nuevo con el audio corregido…");
    try {
        job_.match();
        job_.solve();
    } catch (...) {
        job_._remap.clear();
        job_._refine_again = false;
        throw;
    }
    job_._remap.clear();
    job_._refine_again = false;
}

void DriftCorrection::copy_and_resync() {
    try {
        std::optional<Pending> pending;
        try {
            write_copies(pending);
            resync();
            if (pending) {
                Pending done = std::move(*pending);
                pending.reset();
                // Matched with another factor than the copy's: matched again with the copy's.
                if (settle(done)) resync();
            }
        } catch (...) {
            // A copy still being written is waited for (it stops early on a cancel) and, when it
            // completed, noted and kept like the others.
            if (pending) {
                try {
                    finish_copy(*pending);
                } catch (...) {
                }
            }
            throw;
        }
    } catch (...) {
        restore();
        // A folder this call made and that holds no copy (a cancel or a failure before the first
        // one was complete) is not left behind empty.
        if (made_dir_) {
            std::error_code ec;
            if (fs::is_empty(dir_, ec) && !ec) fs::remove(dir_, ec);
        }
        throw;
    }
}

void DriftCorrection::keep_or_undo() {
    if (placed_by_sound() >= n_audio_before_) {
        job_.warnings.insert(job_.warnings.end(), reusadas_.begin(), reusadas_.end());
        for (const Rate& rt : rates_) {
            const Clip& c = *by_id_.at(rt.id);
            const double ppm = (rt.k - 1.0) * 1000000.0;
            DriftRecord rec;
            rec.name = *c.orig_name;
            rec.ppm = ppm;
            rec.corrected = true;
            rec.file = c.path;
            job_.drift_info.push_back(rec);
            job_.warnings.push_back(base::format(
                "%s %s %s s por hora respecto a las cámaras: se ha usado una copia corregida (tu archivo original no "
                "se ha tocado).",
                *c.orig_name, ppm > 0 ? "se adelanta" : "se retrasa", seconds_per_hour(ppm)));
        }
        return;
    }
    restore();
    for (const std::string& p : made_) {
        std::error_code ec;
        fs::remove(base::to_path(p), ec);
        fs::remove(base::to_path(p + ".brisvane.json"), ec);
    }
    job_.warnings.push_back(
        "Se midió un desfase de reloj en las grabadoras, pero al corregirlo sincronizaban peor, así que se ha usado el "
        "audio original.");
}

}  // namespace

void SyncJob::correct_drift(const std::string& out_dir) {
    drift_info.clear();
    DriftCorrection stage(*this, out_dir);
    if (!stage.find_roles() || !stage.measure_recorders() || !stage.room_for_copies()) return;
    stage.snapshot();
    stage.copy_and_resync();
    stage.keep_or_undo();
}

}  // namespace engine
