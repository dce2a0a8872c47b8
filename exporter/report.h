// The sync report: a spreadsheet CSV (UTF-8 with byte-order mark, ";" separators, CR LF) with
// every clip's file, device, start, length, how it was placed and the match confidence.
#pragma once
#include <string>

#include "engine/types.h"

namespace exporter {

// Writes the report of job at out_path, replacing a file there; rows in order of position
// (stable). Throws std::out_of_range for a clip without position (nothing written then) and
// std::runtime_error with the user's sentence when the file cannot be written (partial name,
// then renamed: an earlier report stays whole).
void write_report(const engine::SyncResult& job, const std::string& out_path);

}  // namespace exporter
