// The AI side of the tempo tool: the beat tracker of the AI add-on, run in this process when the
// model runtime is here, else in the add-on's worker, and the seam that lets another tracker in.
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
    // Whether the tracker can run here. Never throws.
    virtual bool disponible() = 0;
    // Beats and downbeats of the song at ruta, with tmp a folder for working files. Throws
    // audio::Cancelado when cancel is set, anything else on failure.
    virtual std::pair<std::vector<double>, std::vector<double>> seguir(const std::string& ruta, const std::string& tmp,
                                                                       const base::Event* cancel) = 0;
};

// The add-on's tracker: in this process when the model runtime is here (available when its
// weights are in the model folder), else through the installed add-on's worker (operation
// "tempo"; available when an add-on is installed and passes its probe).
std::shared_ptr<TrackerIA> tracker_complemento();

// Plugs a tracker in; null puts the add-on's tracker back. Thread-safe.
void usar_tracker_ia(std::shared_ptr<TrackerIA> t);

// Whether the AI detector can run. Never throws.
bool ia_tempo_disponible();

// The AI detector: the tracker's (beats, downbeats). Throws audio::Cancelado on cancel and the
// tracker's errors otherwise (std::runtime_error for a missing model or add-on, a worker's failure
// "la separación ha fallado…", an answer without the two lists).
std::pair<std::vector<double>, std::vector<double>> detectar_ia(const std::string& ruta, const std::string& tmp,
                                                                const base::Event* cancel = nullptr);

}  // namespace music
