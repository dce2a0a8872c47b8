// The sync job runner: carries one synchronisation from the page's groups to the Premiere XML,
// the FCPXML and the report, then publishes the page's result record, the last sync and the outputs.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/jobs.h"
#include "base/json.h"
#include "engine/types.h"
#include "exporter/premiere.h"

namespace app {

namespace fs = std::filesystem;

// Ending of the drift folder's name, after the sequence name.
inline constexpr std::string_view DRIFT_SUFFIX = " - audio corregido Brisvane";

// A synchronisation whose stages have run: its result and what the job adds to it.
struct FinishedSync {
    std::shared_ptr<const engine::SyncResult> job;
    std::vector<std::string> warnings;
    std::vector<engine::DriftRecord> drift_info;
};

// The sequence name: safe_name(name) when name is not empty, else safe_name of the last
// component of folder after its trailing "/" are removed ("Boda" when nothing is left).
std::string sequence_name(std::string_view name, std::string_view folder);

// The drift folder for a timeline: the XML's folder joined with the sequence name followed by
// DRIFT_SUFFIX.
fs::path drift_folder(const fs::path& xml, std::string_view seq);

// A drift record as the page reads it: name, ppm, corrected, then err_ppm and tramo_s for a
// recorder left uncorrected or file for a corrected one (each only when known).
base::json drift_record(const engine::DriftRecord& d);

// The page's result record of a finished sync whose Premiere XML was written with `info`;
// starts, durations and the length are the writer's frames divided by the sequence's exact rate.
// fcp is the FCPXML written, if any. Throws std::out_of_range when a clip is not in the layout.
base::json sync_result_record(const FinishedSync& done, const fs::path& xml,
                              const std::optional<fs::path>& fcp, std::string_view seq,
                              const exporter::PremiereInfo& info);

// What the last steps consult besides the job: one setting (crear_fcpxml, abrir_al_terminar)
// and the file manager. Empty members mean the process's settings store and platform::reveal.
struct FinishHooks {
    std::function<base::json(std::string_view)> ajuste;
    std::function<void(const std::string&)> reveal;
};

// The runner's steps after the job ran, on the sync thread: reports "Montando la secuencia…",
// writes the Premiere XML (a failure throws and fails the sync), the FCPXML when crear_fcpxml
// is on (a failure is logged and costs only the FCPXML), the report (a failure is ignored and
// the report is then no output), and publishes LAST, the result record, the written files and
// "Hecho. XML guardado en <folder>" in one step. With abrir_al_terminar on, the XML is shown in
// the file manager once the sync slot is idle again (a failure is ignored).
void finish_sync(const FinishedSync& done, const SyncRequest& req, std::string_view seq,
                 const fs::path& xml, const fs::path& report, const FinishHooks& hooks = {});

// The body of the sync-job thread (plugged in with set_sync_runner): builds the job from the
// request's groups and frame-rate choice with set_progress as its progress, reuses corrected
// copies as the settings say, attaches its cancel to the slot, chooses the sequence name and the
// output paths (creating the results folder), runs the job (with the drift folder when drift is
// on) and then finish_sync. Throws engine::Cancelled on a cancel, and whatever fails otherwise.
void run_job(const SyncRequest& req);

}  // namespace app
