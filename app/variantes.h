// Wedding variants: relates the files of a tool job to the clips of the last sync, and writes
// the wedding's timeline again with some clips swapped for new files or split onto new lanes.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/jobs.h"
#include "base/json.h"
#include "engine/types.h"
#include "exporter/markers.h"

namespace app {

using base::json;

// One selected file: its absolute, normalised path and the clip of the last sync that it is
// (none for a loose file).
struct ItemSel {
    std::string path;
    std::optional<engine::Clip> clip;
};
using Seleccion = std::vector<ItemSel>;

// Swap map: clip id -> path of the file that takes the place of that clip's media.
using Cambios = std::map<int, std::string>;

// Sound facts of a new track that override those of the clip it comes from.
struct AudioCambio {
    std::optional<int> channels;
    std::optional<int> rate;
    std::optional<std::string> codec;
};
// One new clip made from a split clip: its file, its lane label, its sound facts.
struct Pista {
    std::string path;
    std::string grupo;
    AudioCambio audio;
};
// Split map: clip id -> the new clips that stand in its place, in lane order.
using Dividir = std::map<int, std::vector<Pista>>;

// Relates the page's file items (JSON objects with `path` and, for a wedding clip, `id`) to
// the clips of last (null: no finished sync). Skips, silently, items without a path, repeated
// paths, what is not an existing regular file and non-media names; an `id` whose clip has
// another path gives a loose file. Returns the selection in item order; throws
// base::InvalidInput("Añade al menos un archivo.") when nothing usable is left.
Seleccion preparar(const json& items, const LastSync* last);

// The paths a job must never write over: every selected path, and with a finished sync every
// clip's path and the non-empty original path of each corrected recorder. No repeats.
std::vector<std::string> originales(const Seleccion& sel, const LastSync* last);

// A copy of job in which the clips in cambios point to their new file (path and name only) and
// the clips in dividir are replaced, at their place in the list, by one new clip per track
// (ids from the highest id + 1 on, the clip's position, sync sets and confidence). The copy owns
// new clip records, maps and sets: writers laying it out never touch job.
engine::SyncResult copia_job(const engine::SyncResult& job, const Cambios& cambios,
                             const Dividir& dividir = {});

// Writes the variant timeline pair of job beside last's XML: "<xml stem> (<sufijo>).xml" and
// ".fcpxml", sequence "<name> (Brisvane, <sufijo>)", at last's frame-rate choice, with the given
// sequence markers. The FCPXML is always attempted; its failure is logged and leaves
// fcpxml_name "". Adds what was written to the outputs set. Returns {xml, xml_name,
// fcpxml_name, seq_name}. Throws what the Premiere XML writer throws (nothing is added then).
json exportar_variante(const LastSync& last, const engine::SyncResult& job, std::string_view sufijo,
                       const exporter::Markers& marcadores = {});

}  // namespace app
