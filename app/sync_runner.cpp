/*
 * Carries one synchronisation from the request to its published result. run_job builds the job,
 * attaches its cancel to the slot and settles the names and paths before running it, then hands a
 * FinishedSync to finish_sync. There the Premiere XML comes first, because the PremiereInfo its
 * writer returns supplies the frames, lanes and rate that sync_result_record puts in the page's
 * record. The FCPXML and the report follow, and either may fail without losing the sync.
 * Publishing waits for all the writing, so the outputs name an FCPXML or a report only when its
 * writer returned.
 */
#include "app/sync_runner.h"

#include <exception>

#include "app/results.h"
#include "app/settings.h"
#include "base/format.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "engine/sync_job.h"
#include "exporter/exporter.h"
#include "platform/desktop.h"

namespace app {

namespace {

using base::truth;

// An absent value becomes JSON null, which keeps it distinct from a real 0.0.
json optional_real(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// Works on its own copy of the text: "29.97" gives "29,97", and a text without a point comes back
// unchanged.
std::string comma_decimal(std::string s) {
    for (char& c : s)
        if (c == '.') c = ',';
    return s;
}

}  // namespace

std::string sequence_name(std::string_view name, std::string_view folder) {
    if (!name.empty()) return safe_name(name);
    // Trailing slashes must go before the search, or the part after the last slash would be empty:
    // "/videos/boda/" is cut to "/videos/boda" and gives "boda". A folder of just "/" leaves
    // safe_name an empty text.
    std::string f(folder);
    while (!f.empty() && f.back() == '/') f.pop_back();
    size_t slash = f.rfind('/');
    return safe_name(slash == std::string::npos ? f : f.substr(slash + 1));
}

fs::path drift_folder(const fs::path& xml, std::string_view seq) {
    return xml.parent_path() / base::to_path(std::string(seq) + std::string(DRIFT_SUFFIX));
}

json drift_record(const engine::DriftRecord& d) {
    json r = json::object();
    r["name"] = d.name;
    r["ppm"] = d.ppm;
    r["corrected"] = d.corrected;
    if (d.corrected) {
        if (d.file) r["file"] = *d.file;
    } else {
        if (d.err_ppm) r["err_ppm"] = *d.err_ppm;
        if (d.tramo_s) r["tramo_s"] = *d.tramo_s;
    }
    return r;
}

json sync_result_record(const FinishedSync& done, const fs::path& xml,
                        const std::optional<fs::path>& fcp, std::string_view seq,
                        const exporter::PremiereInfo& info) {
    const engine::SyncResult& job = *done.job;
    // Divisor that turns the writer's frames into seconds: with a rate of 25, a start_f of 50
    // gives a start of 2.0.
    const double real = exporter::real_fps(info.fps).real;

    json clips = json::array();
    for (const engine::Clip& c : job.clips) {
        const exporter::ClipFrames& f = info.layout.of(job, c.id);
        json r = json::object();
        r["id"] = c.id;
        r["name"] = c.name;
        r["rel"] = c.rel;
        r["start"] = static_cast<double>(f.start_f) / real;
        r["video"] = c.has_video();
        r["audio"] = c.has_audio();
        r["group"] = c.group;
        r["path"] = c.path;
        r["corrected"] = c.corrected;
        r["duration"] = static_cast<double>(f.dur_f) / real;
        r["synced"] = job.synced.count(c.id) > 0;
        r["approx"] = job.approx.count(c.id) > 0;
        // Rounded before the cast, which alone would drop the fraction and turn 82.7 into 82.
        r["conf"] = static_cast<int64_t>(base::round_half_even(job.conf_of(c.id)));
        clips.push_back(std::move(r));
    }

    json lanes = json::array();
    // Each lane becomes a two-element array, [lane, ids], in the order info.lanes gives them.
    for (const auto& [lane, ids] : info.lanes) lanes.push_back(json::array({lane, ids}));

    json drift = json::array();
    for (const engine::DriftRecord& d : done.drift_info) drift.push_back(drift_record(d));

    // Both conditions must hold for unsynced_start to be passed on; with no positions or no synced
    // clip the page gets null, even if the job holds a value.
    const bool placed = !job.positions.empty() && !job.synced.empty();
    json r = json::object();
    r["folder"] = job.folder;
    r["xml"] = base::path_str(xml);
    r["xml_name"] = base::path_str(xml.filename());
    // The key is present either way; an empty text means that there is no FCPXML.
    r["fcpxml_name"] = fcp ? base::path_str(fcp->filename()) : std::string();
    r["seq_name"] = exporter::sync_seq_name(seq);
    r["clips"] = std::move(clips);
    r["lanes"] = std::move(lanes);
    r["length"] = static_cast<double>(info.frames) / real;
    // Only this label takes the decimal comma; the starts, durations and length stay JSON numbers.
    r["fps"] = comma_decimal(info.fps_label);
    r["video_tracks"] = info.video_tracks;
    r["audio_tracks"] = info.audio_tracks;
    r["warnings"] = done.warnings;
    r["drift"] = std::move(drift);
    r["unsynced_start"] = placed ? optional_real(job.unsynced_start) : json(nullptr);
    return r;
}

void finish_sync(const FinishedSync& done, const SyncRequest& req, std::string_view seq,
                 const fs::path& xml, const fs::path& report, const FinishHooks& hooks) {
    // Both settings read below go through here, so a hook replaces the store for the two of them.
    // Capturing hooks by reference holds because the lambda does not outlive this call.
    auto setting = [&hooks](std::string_view k) { return hooks.ajuste ? hooks.ajuste(k) : ajuste(k); };
    const engine::SyncResult& job = *done.job;
    const std::string seq_name = exporter::sync_seq_name(seq);
    const exporter::FpsChoice fps(req.fps);

    set_progress("drift", 1, "Montando la secuencia…");
    // Left outside any try: the result record cannot be built without info, and a throw here
    // leaves before anything is published.
    const exporter::PremiereInfo info =
        exporter::write_premiere_xml(job, base::path_str(xml), fps, seq_name);

    // From here on, a set fcp means that the FCPXML exists: "Boda.xml" proposes "Boda.fcpxml", and
    // both the switched-off setting and a failure reset it. The setting is read inside the try, so
    // failing to read it also costs only this file.
    std::optional<fs::path> fcp = fs::path(xml).replace_extension(".fcpxml");
    try {
        if (truth(setting("crear_fcpxml")))
            exporter::write_fcpxml(job, base::path_str(*fcp), fps, seq_name);
        else
            fcp.reset();
    } catch (const std::exception& e) {
        base::log_exception("FCPXML", e);
        fcp.reset();
    }

    bool report_written = false;
    try {
        exporter::write_report(job, base::path_str(report));
        // Reached only when the writer did not throw, so a failed report stays out of the outputs.
        report_written = true;
    } catch (...) {
        // The report is a convenience: the timelines are what the user waits for.
    }

    json result = sync_result_record(done, xml, fcp, seq, info);

    std::vector<std::string> outputs = {base::path_str(xml)};
    if (report_written) outputs.push_back(base::path_str(report));
    if (fcp) outputs.push_back(base::path_str(*fcp));
    // Drift records with no file, or with an empty one, add nothing to the outputs.
    for (const engine::DriftRecord& d : done.drift_info)
        if (d.file && !d.file->empty()) outputs.push_back(*d.file);

    LastSync last;
    // Shares ownership of the result, which keeps it alive for later tools after run_job has
    // returned.
    last.job = done.job;
    last.fps = req.fps;
    last.name = std::string(seq);
    last.xml = base::path_str(xml);
    if (fcp) last.fcp = base::path_str(*fcp);
    last.dir = base::path_str(xml.parent_path());
    // Must be built before the publish call, which moves last away together with its dir.
    const std::string message = base::format("Hecho. XML guardado en %s", last.dir);
    publish_sync(std::move(last), std::move(result), outputs, message);

    bool abrir = false;
    try {
        abrir = truth(setting("abrir_al_terminar"));
    } catch (...) {
        // Showing the result is optional; an unreadable setting leaves it out.
    }
    if (abrir) {
        std::function<void(const std::string&)> reveal = hooks.reveal;
        if (!reveal) reveal = [](const std::string& p) { platform::reveal(p); };
        // The action runs later, so it holds its own copies of reveal and of the path; references
        // to this function's locals or to hooks could dangle by then.
        after_sync_released([reveal, path = base::path_str(xml)] { reveal(path); });
    }
}

void run_job(const SyncRequest& req) {
    engine::SyncJobOptions opt;
    opt.sources = req.sources;
    opt.fps_choice = req.fps;
    opt.progress = [](const std::string& stage, double frac, const std::string& msg) {
        set_progress(stage, frac, msg);
    };
    // Shared because the cancel handler and the finished result each keep a hold on the job.
    auto job = std::make_shared<engine::SyncJob>(std::move(opt));
    job->reutilizar_copias = truth(ajuste("reutilizar_copias"));
    // Attached before run, so that a cancel can reach the job while it works.
    set_sync_job([job] { job->cancel(); });

    const std::string seq = sequence_name(req.name, job->folder);
    const auto [xml, report] = output_paths(job->folder, seq);
    std::optional<std::string> drift_dir;
    // Stays unset when drift is off, and run then receives no folder.
    if (req.drift) drift_dir = base::path_str(drift_folder(xml, seq));
    job->run(drift_dir);

    // The job converts to a pointer to its SyncResult part, so done shares the result instead of
    // copying it; the warnings and drift records are copied.
    FinishedSync done{job, job->warnings, job->drift_info};
    finish_sync(done, req, seq, xml, report);
}

}  // namespace app
