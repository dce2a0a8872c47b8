// The seam through which the tempo tool reaches an AI beat tracker (in the process or in the AI
// add-on's worker). The standard build plugs none in: the AI path then reports itself unavailable
// and the tempo job takes the classic detector.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace base { class Event; }

namespace music {

// An AI beat tracker: beats and bar starts (seconds from the song's start) of a song file.
class TrackerIA {
public:
    virtual ~TrackerIA() = default;
    // Whether the tracker can run here (the runtime in the process, or an installed add-on whose
    // probe passed). Never throws.
    virtual bool disponible() = 0;
    // Beats and downbeats of the song at ruta, with tmp a folder for working files. Throws
    // audio::Cancelado when cancel is set, anything else on failure.
    virtual std::pair<std::vector<double>, std::vector<double>> seguir(const std::string& ruta, const std::string& tmp,
                                                                       const base::Event* cancel) = 0;
};

// Plugs a tracker in (null: none). Thread-safe.
void usar_tracker_ia(std::shared_ptr<TrackerIA> t);

// Whether the AI detector can run: false without a tracker or when it says so. Never throws.
bool ia_tempo_disponible();

// The AI detector: the plugged tracker's (beats, downbeats). Throws std::runtime_error when no
// tracker is plugged in, and whatever the tracker throws.
std::pair<std::vector<double>, std::vector<double>> detectar_ia(const std::string& ruta, const std::string& tmp,
                                                                const base::Event* cancel = nullptr);

}  // namespace music
