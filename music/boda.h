// The music of a synchronised wedding: where each clip holds music, which stretches of several
// devices are one piece, and the analysis of each piece from the device that heard it best,
// with its beats placed on the timeline.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/types.h"
#include "music/tramos.h"

namespace base { class Event; }

namespace music {

using base::json;
// progreso(fraction 0-1, message).
using Progreso = std::function<void(double, const std::string&)>;

struct TramosArchivo {
    std::vector<Tramo> tramos;  // in increasing order of start, seconds from the file's start
    std::vector<float> x;       // the file's whole mono signal
    int sr = 0;                 // its rate (22050)
    std::string aviso;          // the decoder's notice when the file ends early, else empty
};

// Adds stretch t to the list: it extends the last stretch when it starts at most 1.0 s after
// that stretch's end, else it is appended.
void anadir_tramo(std::vector<Tramo>& lista, const Tramo& t);

// Music stretches of a mono signal x (rate sr), searched in 120-s chunks each with up to 8 s of
// the previous chunk in front (chunks under 8 s skipped); a chunk's first stretch joins the
// list's last by anadir_tramo, its later ones (pieces the analysis parted) are appended. Throws
// audio::Cancelado on cancel and the analysis's errors.
std::vector<Tramo> tramos_de_senal(const std::vector<float>& x, int sr, const base::Event* cancel = nullptr);

// Decodes path to mono 22050 Hz through tmp + ".m22" and finds its music stretches in the part
// that decodes (a file that ends early says so in aviso). Throws audio::Cancelado on cancel;
// decoding and analysis errors pass on.
TramosArchivo tramos_en_archivo(const std::string& path, const std::string& tmp, const base::Event* cancel = nullptr);

// The wedding music stretches of job, in timeline order: {"ini", "fin", "clip", "golpes_tl",
// then the analysis keys but "golpes_s" (the key record without "croma")}. tmp is an existing
// folder for the decoded audio. Clips without sound are not searched; a clip that fails is left
// out; a piece is analysed from the next best device when its best one fails, and left out only
// when every device that heard it fails; stretches under min_s seconds do not count. A clip that
// ends early is searched as far as it decodes, and avisos, when given, receives one notice
// {"t": seconds read, "texto"} for it. Throws audio::Cancelado on cancel, std::out_of_range for a
// searched clip without a position.
json musica_de_la_boda(const engine::SyncResult& job, const std::string& tmp, const Progreso& progreso = nullptr,
                       const base::Event* cancel = nullptr, double min_s = 20.0, json* avisos = nullptr);

}  // namespace music
