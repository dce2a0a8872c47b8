// The AI module's process-wide model state: the loaded-model map, the model lock, the compute device
// choice, the voice separation model and one stereo chunk separated through it.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tensor.h"

namespace ai {

// Sample rate in Hz of every chunk given to _sep_trozo.
inline constexpr int SEP_SR = 44100;
// Signature of the published Demucs model that finds the voice; "htdemucs" is the fallback.
inline constexpr std::string_view MODELO_VOCES = "04573f0d";
inline constexpr std::string_view MODELO_RESPALDO = "htdemucs";

// A source-separation model as Demucs offers it: its source names and a batched separation.
class ModeloSeparacion {
public:
    virtual ~ModeloSeparacion() = default;
    // The source names in output order (among them "vocals").
    virtual const std::vector<std::string>& sources() const = 0;
    virtual int samplerate() const { return SEP_SR; }
    // Moves the model to `device` ("cpu", "cuda", "mps"); throws std::runtime_error for a device this
    // model cannot use. The engine's models know only "cpu".
    virtual void to(const std::string& device) = 0;
    // Demucs's apply_model: mix [batch, 2, n] -> [batch, sources, 2, n]. shifts 0 or more random
    // offsets in 0..samplerate/2 averaged; split: overlapping segments with triangular weights;
    // overlap: fraction of a segment shared by neighbours. Throws for a device it cannot run on.
    virtual Tensor apply_model(const Tensor& mix, int shifts, double overlap, bool split,
                               const std::string& device) = 0;
};

// The speech model: an audio-tagging network giving AudioSet's 527 class probabilities.
class ModeloHabla {
public:
    virtual ~ModeloHabla() = default;
    // wav [B, T] float32 at 32000 Hz (T >= 513) -> [B, 527] probabilities in AudioSet's label order.
    virtual Tensor forward(const Tensor& wav) const = 0;
};

// The loaded-model map: empty at process start, filled on first use, never emptied by the program.
// "m" separation model, "h" speech model, "beat" beat tracker (its own type, kept opaque here),
// "disp" device name. Each access takes the map's own small lock.
class MapaModelos {
public:
    std::shared_ptr<ModeloSeparacion> m() const;
    void poner_m(std::shared_ptr<ModeloSeparacion> v);
    std::shared_ptr<ModeloHabla> h() const;
    void poner_h(std::shared_ptr<ModeloHabla> v);
    std::shared_ptr<void> beat() const;
    void poner_beat(std::shared_ptr<void> v);
    std::optional<std::string> disp() const;
    void poner_disp(std::string v);
    // Tests only: forgets every entry, as a fresh process would start.
    void vaciar();

private:
    mutable std::mutex mu_;
    std::shared_ptr<ModeloSeparacion> m_;
    std::shared_ptr<ModeloHabla> h_;
    std::shared_ptr<void> beat_;
    std::optional<std::string> disp_;
};

extern MapaModelos _MODELO;
// One separation-model run or one beat-tracker run at a time within the process (not re-entrant).
extern std::mutex _IA_LOCK;

// The model cache folder: in the worker, the add-on's "modelos" that the program hands it in
// BRISVANE_IA_MODELOS; else that variable as a user's override (not in a packaged build), else
// the user's cache folder followed by "brisvane-ia". Not created here.
std::filesystem::path cache_modelos();
// Called once by the worker's plugin when it is loaded: takes the model folder the program gave
// the worker in BRISVANE_IA_MODELOS, also in a packaged build.
void _modelos_del_trabajador();

// The compute device, decided once per process and kept under "disp": "cpu", "cuda" or "mps".
// BRISVANE_DISPOSITIVO forces one (not in a packaged build); an automatic graphics device is cross-checked against the
// processor on 3 s of seeded noise (relative peak difference below 0.01). Never throws for the check.
std::string dispositivo();
// The voice separation model (MODELO_VOCES from the model cache, "htdemucs" when that fails), loaded
// once and kept under "m". Throws the fallback's error when neither loads.
std::shared_ptr<ModeloSeparacion> _modelo();
// The voice of one chunk: x holds n frames of interleaved stereo float32 at SEP_SR (n x 2); returns a
// new n x 2 interleaved array. Normalised by the mono mix's mean and sample deviation; runs under
// _IA_LOCK; a failure on a graphics device switches the process to "cpu" and runs again there.
// Throws what the processor run throws.
std::vector<float> _sep_trozo(const float* x, size_t n);

// The speech model (CNN10 weights fetched once into the model cache), kept under "h". Throws the
// failing step's error; nothing is stored then.
std::shared_ptr<ModeloHabla> _modelo_habla();

// Tests only: what the tensor library answers about graphics devices (the engine has none: both
// false). Lets the device rules and the cross-check run against an injected fake device.
void _fijar_graficas(bool cuda, bool mps);

}  // namespace ai
