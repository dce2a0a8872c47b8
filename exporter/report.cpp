/*
 * Writes a semicolon-separated table with one row per clip, ordered by timeline position, building
 * the whole text in memory before a single write. Positions come from the job in seconds, not from
 * a Layout, so a start before the origin shows as a negative number.
 */
#include "exporter/report.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"

namespace exporter {

namespace {

// Quotes a field that holds a separator, a quote or a line break, and doubles inner quotes: a;"b"
// becomes "a;""b""".
std::string field(const std::string& s) {
    if (s.find_first_of(";\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

void row(std::string& out, const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ';';
        out += field(fields[i]);
    }
    out += "\r\n";
}

}  // namespace

void write_report(const engine::SyncResult& job, const std::string& out_path) {
    std::vector<std::pair<double, const engine::Clip*>> order;
    order.reserve(job.clips.size());
    for (const auto& c : job.clips) {
        auto pos = job.positions.find(c.id);
        if (pos == job.positions.end()) {
            throw std::out_of_range(base::format("clip %d sin posición en la línea de tiempo", c.id));
        }
        order.emplace_back(pos->second, &c);
    }
    // Clips at the same position keep their order in the job.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // UTF-8 byte order mark, by which spreadsheet programs recognise the encoding of the accented
    // headings.
    std::string out = "\xEF\xBB\xBF";
    row(out, {"Archivo", "Dispositivo", "Inicio (s)", "Duración (s)", "Sincronizado", "Confianza"});
    for (const auto& [pos, c] : order) {
        // A clip missing from synced reads NO even if approx holds it.
        std::string placed = !job.synced.count(c->id)  ? "NO"
                             : job.approx.count(c->id) ? "por hora de cámara"
                                                       : "sí";
        row(out, {c->rel, c->group, base::fixed(pos, 3), base::fixed(c->duration(), 2), placed,
                  base::fixed(job.conf_of(c->id), 0)});
    }
    base::write_result(base::to_path(out_path), out);
}

}  // namespace exporter
