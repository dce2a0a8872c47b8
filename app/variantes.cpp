/*
 * Ties a tool job's files to the last sync and writes that sync's timeline again with clips
 * replaced. preparar decides which clip, if any, each selected file is, and originales lists the
 * paths that must not be overwritten. copia_job then applies the swap and split maps to a separate
 * SyncResult, which exportar_variante writes beside the last XML. The functions keep no state
 * between them: each works from the LastSync or SyncResult it is given.
 */
#include "app/variantes.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

#include "app/api.h"
#include "app/request_text.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/paths.h"
#include "engine/media.h"
#include "exporter/fcpxml.h"
#include "exporter/premiere.h"

namespace app {

namespace {

namespace fs = std::filesystem;

// The clip id an item names: a JSON number with a whole value (0 included); text or anything
// else names no clip.
std::optional<int> id_de(const json& item) {
    auto it = item.find("id");
    if (it == item.end() || it->is_null()) return std::nullopt;
    if (it->is_number_integer()) {
        // The range is checked in the number's own type before narrowing; otherwise a value too
        // large for int could turn into the id of some other clip.
        if (it->is_number_unsigned()) {
            auto u = it->get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
            return static_cast<int>(u);
        }
        auto s = it->get<int64_t>();
        if (s < std::numeric_limits<int>::min() || s > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(s);
    }
    if (it->is_number_float()) {
        double d = it->get<double>();
        // The range test comes first because casting a double outside int's range is undefined.
        // After it, 7.0 names clip 7 and 7.5 names none; NaN fails the comparisons.
        if (d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max() &&
            d == static_cast<double>(static_cast<int>(d)))
            return static_cast<int>(d);
    }
    return std::nullopt;
}

bool es_archivo(const std::string& path) {
    // With ec, a path that cannot be examined counts as no file instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(base::to_path(path), ec);
}

}  // namespace

Seleccion preparar(const json& items, const LastSync* last) {
    // Points into the clips of last's job, so it serves only within this call; the selection
    // receives copies. If an id were repeated, emplace would keep the first clip.
    std::map<int, const engine::Clip*> indice;
    if (last && last->job)
        for (const auto& c : last->job->clips) indice.emplace(c.id, &c);

    Seleccion sel;
    std::set<std::string> tomadas;
    if (items.is_array()) {
        for (const auto& item : items) {
            if (!item.is_object()) continue;
            auto pv = item.find("path");
            if (pv == item.end() || !base::truth(*pv)) continue;
            std::string path = abspath(texto_de(*pv));
            // The comparison uses the path after abspath, and only accepted files are remembered
            // in tomadas.
            if (tomadas.count(path) || !es_archivo(path) ||
                !engine::is_media(base::base_name(base::to_path(path))))
                continue;
            tomadas.insert(path);
            std::optional<engine::Clip> clip;
            if (auto id = id_de(item)) {
                auto c = indice.find(*id);
                // The id alone is not enough: the paths must agree too, so an id left over from
                // another sync cannot attach the wrong clip to a file.
                if (c != indice.end() && abspath(c->second->path) == path) clip = *c->second;
            }
            sel.push_back({std::move(path), std::move(clip)});
        }
    }
    if (sel.empty()) throw base::InvalidInput("Añade al menos un archivo.");
    return sel;
}

std::vector<std::string> originales(const Seleccion& sel, const LastSync* last) {
    std::vector<std::string> out;
    std::set<std::string> vistos;
    // Keeps the first appearance of each path, so the selection leads the list; repeats are
    // recognised by their exact text.
    auto add = [&](const std::string& p) {
        if (vistos.insert(p).second) out.push_back(p);
    };
    for (const auto& s : sel) add(s.path);
    if (last && last->job) {
        for (const auto& c : last->job->clips) {
            add(c.path);
            if (c.orig_path && !c.orig_path->empty()) add(*c.orig_path);
        }
    }
    return out;
}

engine::SyncResult copia_job(const engine::SyncResult& job, const Cambios& cambios, const Dividir& dividir) {
    engine::SyncResult r;
    r.positions = job.positions;
    r.conf = job.conf;
    r.synced = job.synced;
    r.approx = job.approx;
    r.folder = job.folder;
    r.unsynced_start = job.unsynced_start;

    // New ids start above the highest one in use, so they cannot clash with clips that stay: ids
    // 0, 3 and 7 make the first new clip 8. The running count goes on across all the split clips.
    int siguiente = 0;
    if (!job.clips.empty()) {
        int mayor = job.clips.front().id;
        for (const auto& c : job.clips) mayor = std::max(mayor, c.id);
        siguiente = mayor + 1;
    }
    r.clips.reserve(job.clips.size());
    for (const auto& c : job.clips) {
        auto d = dividir.find(c.id);
        // A split wins over a swap: for an id in both maps, cambios is not consulted. An empty
        // track list drops the clip from the list with nothing in its place.
        if (d != dividir.end()) {
            for (const auto& pista : d->second) {
                engine::Clip n = c;
                n.id = siguiente++;
                n.path = pista.path;
                n.name = base::base_name(base::to_path(pista.path));
                n.group = pista.grupo;
                // Starts from the source clip's sound facts, or from defaults when it has none,
                // and then overrides only the fields the track sets.
                engine::AudioInfo a = c.info.audio.value_or(engine::AudioInfo{});
                if (pista.audio.channels) a.channels = *pista.audio.channels;
                if (pista.audio.rate) a.rate = *pista.audio.rate;
                if (pista.audio.codec) a.codec = *pista.audio.codec;
                n.info.audio = a;
                // Copied only when the source clip has a position, so the tracks of an unplaced
                // clip stay unplaced too.
                auto pos = job.positions.find(c.id);
                if (pos != job.positions.end()) r.positions[n.id] = pos->second;
                if (job.synced.count(c.id)) r.synced.insert(n.id);
                if (job.approx.count(c.id)) r.approx.insert(n.id);
                r.conf[n.id] = job.conf_of(c.id);
                r.clips.push_back(std::move(n));
            }
            continue;
        }
        engine::Clip n = c;
        auto s = cambios.find(c.id);
        if (s != cambios.end()) {
            n.path = s->second;
            n.name = base::base_name(base::to_path(s->second));
        }
        r.clips.push_back(std::move(n));
    }
    return r;
}

json exportar_variante(const LastSync& last, const engine::SyncResult& job, std::string_view sufijo,
                       const exporter::Markers& marcadores) {
    fs::path base_xml = base::to_path(last.xml);
    // Without an argument this removes the extension, so the suffix lands before the new one:
    // "/out/Boda.xml" with the suffix "voz" gives "/out/Boda (voz).xml".
    base_xml.replace_extension();
    const std::string base = base::path_str(base_xml) + " (" + std::string(sufijo) + ")";
    const std::string xml = base + ".xml";
    const std::string fcpxml = base + ".fcpxml";
    const std::string seq = last.name + " (Brisvane, " + std::string(sufijo) + ")";
    const exporter::FpsChoice fps(last.fps);

    // Written first and outside the try, so a failure here ends the call before the FCPXML is
    // attempted.
    exporter::write_premiere_xml(job, xml, fps, seq, marcadores);
    bool fcp_ok = false;
    try {
        exporter::write_fcpxml(job, fcpxml, fps, seq, marcadores);
        // Set only after the writer returns; it decides both the outputs entry and the name
        // reported below.
        fcp_ok = true;
    } catch (const std::exception& e) {
        base::log_exception("FCPXML de la variante", e);
    }
    std::vector<std::string> escritos{xml};
    if (fcp_ok) escritos.push_back(fcpxml);
    add_outputs(escritos);

    json r = json::object();
    r["xml"] = xml;
    r["xml_name"] = base::base_name(base::to_path(xml));
    r["fcpxml_name"] = fcp_ok ? base::base_name(base::to_path(fcpxml)) : std::string();
    r["seq_name"] = seq;
    return r;
}

}  // namespace app
