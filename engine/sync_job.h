// The synchronisation job: turns one event's recordings into one timeline (scan, analysis,
// pairwise matching, solving, recorder clock correction), reports progress by stage and stops
// on cancel from any thread.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/threads.h"
#include "engine/media.h"
#include "engine/fingerprint.h"
#include "engine/placement.h"
#include "engine/solver.h"
#include "engine/types.h"

namespace engine {

struct KeptSpectra;

// A cancelled synchronisation; carries no message.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

// (stage, fraction 0-1, message); stages "scan", "audio", "match", "drift". Called from the
// job thread and from the stages' worker threads, one call at a time per stage.
using ProgressFn = std::function<void(const std::string&, double, const std::string&)>;

// A recorder's clock measured against the cameras: the slope left between its (compensated)
// analysis audio and theirs, its standard error (both seconds per second) and the longest
// stretch of one camera the fit covered (s).
struct DriftMeasure {
    double slope = 0.0;
    double err = 0.0;
    double span = 0.0;
};

// What identifies a source file for reusing its corrected copy: absolute path, size in bytes,
// modification time in whole seconds since 1970 (truncated).
struct FirmaOrigen {
    std::string origen;
    int64_t tam = 0;
    int64_t fecha = 0;
};

// Minimum length (s) of an audio-only recording whose clock is measured, and the smallest drift
// (parts per million) that is corrected.
constexpr double DRIFT_MIN_LEN = 300.0;
constexpr double DRIFT_MIN_PPM = 15.0;

struct SyncJobOptions {
    std::optional<std::string> folder{};                // one subfolder per device
    std::string fps_choice = "auto";
    int workers = 0;                                    // 0: max(2, min(6, processors))
    ProgressFn progress{};
    std::optional<std::vector<SourceGroup>> sources{};  // hand-picked; wins over folder when non-empty
};

class SyncJob : public SyncResult {
public:
    // Throws std::invalid_argument when neither a folder nor non-empty sources are given.
    explicit SyncJob(SyncJobOptions opt);
    ~SyncJob();
    SyncJob(const SyncJob&) = delete;
    SyncJob& operator=(const SyncJob&) = delete;

    // Fields (`folder`, `clips`, `positions`, `synced`, `approx`, `conf`, `unsynced_start`
    // come from SyncResult).
    std::optional<std::vector<SourceGroup>> sources;
    std::string fps_choice;
    int workers = 2;
    ProgressFn progress_cb;
    base::Event cancel_flag;
    std::optional<std::string> ffmpeg;
    std::optional<std::string> ffprobe;
    std::optional<std::string> tmp;
    // The temporary folder as last set by the job's thread, safe to read from any thread while
    // the job runs (tmp itself belongs to the job's thread).
    std::optional<std::string> tmp_now() const;
    std::optional<bool> reutilizar_copias;
    bool scanned = false;                                    // `clips` set by the scan
    std::vector<std::pair<std::string, std::string>> duplicados;  // (first file, its copy)
    std::vector<std::string> descartados;                     // names of files left out
    std::vector<Edge> edges;
    std::vector<Repeat> repeats;                              // pairs whose sound is heard twice
    std::vector<std::string> warnings;
    int n_unsynced = 0;
    std::vector<DriftRecord> drift_info;
    std::map<std::string, std::string> _remap;
    // Set while the drift stage matches again: a weak refinement is searched again, wider, and
    // flagged when still weak.
    bool _refine_again = false;
    // What the last matching found for each pair before the final refinement, with the audio it
    // was found on: matching again (after a clock correction) recomputes only the pairs whose
    // audio changed. Emptied with the clips' audio.
    struct PairFound {
        std::shared_ptr<const void> fa, fb, ra, rb;
        std::optional<Match> r;
        std::optional<Repeat> twice;
        bool ok = false;
        std::optional<std::pair<double, double>> fine;
    };
    std::map<std::pair<int, int>, PairFound> _found_before;
    // What matching finds for the pair before the final refinement (a and b in the clips' order).
    PairFound _pair_found(const Clip& a, const Clip& b) const;
    // Whether matching compares the two clips at all.
    static bool _compared(const Clip& a, const Clip& b);

    // Progress report through `_remap`, clamped to 0-1.
    void _p(const std::string& stage, double frac, const std::string& msg);
    // Throws Cancelled once the job has been cancelled.
    void _check() const;
    // Asks the job to stop; returns at once; any thread, any time.
    void cancel();

    // Probes every file, drops the unreadable ones, labels lanes, numbers the clips and finds
    // identical copies. Throws std::runtime_error with the user's text, or Cancelled.
    std::vector<Clip>& scan();
    // Extracts and fingerprints every clip into the temporary folder ("dravenel_<pid>_…", told
    // to the thread's own-name watcher as a private folder). Throws Cancelled or the first
    // failing item's error.
    void analyse();
    // Compares every eligible pair, keeps the accepted ones, refined, as `edges`.
    std::vector<Edge>& match();
    // Places every clip; sets the result fields, `warnings` and `n_unsynced`.
    std::map<int, double>& solve();

    // Places leftover components by their cameras' clocks (placement.h: place_by_time, which
    // searches near the predicted place with refine_near and tests clashes itself).
    std::vector<Component> _place_by_time(const std::vector<Component>& rest, std::map<int, double>& positions,
                                          std::set<int>& synced, std::set<int>& approx, std::set<int>& refined,
                                          std::map<int, double>& conf);

    // Slope left between the recorder's analysis audio R_raw (already compensated by k, starting
    // at R_pos on the timeline) and the cameras overlapping it by 12 s or more, refined over three
    // passes; none when nothing could be fitted. Throws Cancelled between passes. `spectra` keeps
    // the cameras' block spectra for the next call (the result is the same). `after_pass`, when
    // given, hears each pass's fit as soon as it is made.
    std::optional<DriftMeasure> _measure_drift(
        const SampleSource& R_raw, double R_pos, double k, const std::vector<const Clip*>& cams,
        const KeptSpectra* spectra = nullptr,
        const std::function<void(const DriftMeasure&)>& after_pass = {}) const;
    // The source's signature (following links). Throws std::filesystem::filesystem_error when the
    // file cannot be examined.
    static FirmaOrigen _firma_origen(const std::string& path);
    // Writes the note "<dst>.brisvane.json" of the copy dst made from src with the requested
    // factor k and the applied k_eff. Never throws; a failure leaves the copy without a note.
    void _marcar_copia(const std::string& dst, const std::string& src, double k, double k_eff) const;
    // An earlier copy of src in out_dir (named after stem) made with a factor within 3e-06 of k
    // from the unchanged source and still of its noted size: (its path, its applied factor), or
    // none. Unreadable or damaged notes are passed over. Never throws.
    std::optional<std::pair<std::string, double>> _copia_reutilizable(const std::string& out_dir,
                                                                      const std::string& stem,
                                                                      const std::string& src, double k) const;
    // Measures every long recorder's clock against the cameras, replaces the ones that drift by
    // a clock-corrected copy in out_dir (reused when possible), matches and solves again and keeps
    // the new timeline unless fewer clips are placed by sound. Fills `drift_info` and adds
    // `warnings`. Throws Cancelled, or the error of a copy or of the re-sync after putting the
    // clips and the timeline back as they were.
    void correct_drift(const std::string& out_dir);

    // Drops analysis audio and fingerprints and deletes the temporary folder. Never throws.
    void cleanup() noexcept;
    // scan, analyse, match, solve with cancel checks between, then the drift correction when
    // drift_dir is given and not empty (its failures other than a cancel become a warning);
    // cleanup in every outcome. Cancelled and stage errors pass out after cleanup.
    void run(const std::optional<std::string>& drift_dir = std::nullopt);

private:
    mutable std::mutex tmp_lock_;
    std::optional<std::string> tmp_shown_;  // tmp as published for other threads
    void publish_tmp();
};

}  // namespace engine
