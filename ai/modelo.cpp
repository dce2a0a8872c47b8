/*
 * Keeps the process's loaded models and device choice, and extracts the voice from stereo chunks.
 * _sep_trozo gets the separation model from _modelo, which loads it on first use into _MODELO,
 * then normalises the chunk, takes _IA_LOCK, asks dispositivo where to run, and scales the result
 * back. The map's own mutex covers single reads and writes, whereas _IA_LOCK covers a whole run.
 * The model folder and the graphics flags must be set before first use, because the loaded model
 * and the chosen device are kept afterwards.
 */
#include "ai/modelo.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include "ai/htdemucs.h"
#include "ai/modelos_ia.h"
#include "ai/motor.h"

namespace ai {

MapaModelos _MODELO;
std::mutex _IA_LOCK;

// Hands out a copy of the shared pointer, so a model in use stays alive even if its entry is
// replaced or emptied meanwhile.
std::shared_ptr<ModeloSeparacion> MapaModelos::m() const {
    std::lock_guard<std::mutex> l(mu_);
    return m_;
}
void MapaModelos::poner_m(std::shared_ptr<ModeloSeparacion> v) {
    std::lock_guard<std::mutex> l(mu_);
    m_ = std::move(v);
}
std::shared_ptr<ModeloHabla> MapaModelos::h() const {
    std::lock_guard<std::mutex> l(mu_);
    return h_;
}
void MapaModelos::poner_h(std::shared_ptr<ModeloHabla> v) {
    std::lock_guard<std::mutex> l(mu_);
    h_ = std::move(v);
}
std::shared_ptr<void> MapaModelos::beat() const {
    std::lock_guard<std::mutex> l(mu_);
    return beat_;
}
void MapaModelos::poner_beat(std::shared_ptr<void> v) {
    std::lock_guard<std::mutex> l(mu_);
    beat_ = std::move(v);
}
// Has no value until dispositivo first decides, which is how that function tells whether the work
// is already done.
std::optional<std::string> MapaModelos::disp() const {
    std::lock_guard<std::mutex> l(mu_);
    return disp_;
}
void MapaModelos::poner_disp(std::string v) {
    std::lock_guard<std::mutex> l(mu_);
    disp_ = std::move(v);
}
void MapaModelos::vaciar() {
    std::lock_guard<std::mutex> l(mu_);
    m_.reset();
    h_.reset();
    beat_.reset();
    disp_.reset();
}

namespace {

bool g_cuda = false, g_mps = false;

// An unset variable and one set to nothing both come back empty, so callers treat them alike.
std::string entorno(const char* nombre) {
    const char* v = std::getenv(nombre);
    return v ? std::string(v) : std::string();
}

// A user's override: a packaged build takes none from the environment.
std::string entorno_usuario(const char* nombre) {
#ifndef BRISVANE_PACKAGED
    return entorno(nombre);
#else
    (void)nombre;
    return {};
#endif
}

// Set once when the worker loads the plugin, before any request runs. Made on first use: the
// plugin sets it from its own static initialisation, whose order against this file's is not fixed.
std::string& modelos_trabajador() {
    static std::string carpeta;
    return carpeta;
}

// Trims both ends and lowers the case, so " CUDA " becomes "cuda". The casts to unsigned char are
// needed because isspace and tolower are undefined for negative char values.
std::string limpio_minusculas(std::string s) {
    auto blanco = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && blanco(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t i = 0;
    while (i < s.size() && blanco(static_cast<unsigned char>(s[i]))) ++i;
    s.erase(0, i);
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// 3 s of stereo noise at SEP_SR, standard normal from seed 0, times 0.1.
Tensor lote_de_prueba() {
    Tensor t({1, 2, 3 * SEP_SR});
    std::mt19937 g(0);
    std::normal_distribution<double> d(0.0, 1.0);
    for (float& v : t.data) v = static_cast<float>(d(g)) * 0.1f;
    return t;
}

// The cross-check of a graphics device against the processor: true when the device's result stays
// within 1 % of the processor result's peak. Any error counts as a failed check.
bool grafica_coincide(const std::string& cand) {
    try {
        auto m = _modelo();
        const Tensor x = lote_de_prueba();
        // With 0 shifts there are no random offsets, so both runs see the same input and differ
        // only by device.
        const Tensor a = m->apply_model(x, 0, 0.25, true, "cpu");
        m->to(cand);
        const Tensor b = m->apply_model(x, 0, 0.25, true, cand);
        // The model is the shared one kept in _MODELO, so it goes back to the processor before the
        // comparison decides anything.
        m->to("cpu");
        if (a.shape != b.shape) return false;
        double dif = 0.0, pico = 0.0;
        for (size_t i = 0; i < a.data.size(); ++i) {
            dif = std::max(dif, static_cast<double>(std::abs(a.data[i] - b.data[i])));
            pico = std::max(pico, static_cast<double>(std::abs(a.data[i])));
        }
        // A peak of 0.5 with a largest difference of 0.004 gives 0.008 and passes; a difference of
        // 0.006 gives 0.012 and fails. The small term avoids dividing by zero when the processor's
        // result is silent.
        const double err = dif / (pico + 1e-9);
        return err < 0.01;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Has no effect once dispositivo has stored its answer, unless the map is emptied first.
void _fijar_graficas(bool cuda, bool mps) {
    g_cuda = cuda;
    g_mps = mps;
}

void _modelos_del_trabajador() {
    modelos_trabajador() = entorno("BRISVANE_IA_MODELOS");
}

std::filesystem::path cache_modelos() {
    if (!modelos_trabajador().empty()) return modelos_trabajador();
    const std::string propia = entorno_usuario("BRISVANE_IA_MODELOS");
    if (!propia.empty()) return propia;
    const std::string xdg = entorno("XDG_CACHE_HOME");
    if (!xdg.empty()) return std::filesystem::path(xdg) / "brisvane-ia";
    const std::string home = entorno("HOME");
    // Without HOME the folder is relative to the working directory: "./.cache/brisvane-ia".
    return std::filesystem::path(home.empty() ? "." : home) / ".cache" / "brisvane-ia";
}

std::string dispositivo() {
    if (auto d = _MODELO.disp()) return *d;
    // The engine has no graphics back-end, so there is no processor-fallback switch to set for one.
    const std::string forzado = limpio_minusculas(entorno_usuario("BRISVANE_DISPOSITIVO"));
    std::string cand = "cpu";
    if (forzado == "cpu" || forzado == "cuda" || forzado == "mps")
        cand = forzado;
    else if (g_cuda)
        cand = "cuda";
    else if (g_mps)
        cand = "mps";
    // Stored before the cross-check, so a call arriving during it gets "cpu" at once instead of
    // starting a second check, and a failed check has nothing to undo.
    _MODELO.poner_disp("cpu");
    if (cand != "cpu" && forzado.empty()) {
        if (grafica_coincide(cand)) _MODELO.poner_disp(cand);
    } else if (!forzado.empty()) {
        // A forced device skips the cross-check; if it fails later, _sep_trozo still falls back to
        // the processor.
        _MODELO.poner_disp(cand);
    }
    return *_MODELO.disp();
}

std::shared_ptr<ModeloSeparacion> _modelo() {
    if (auto m = _MODELO.m()) return m;
    std::shared_ptr<ModeloSeparacion> m;
    try {
        m = get_model(std::string(MODELO_VOCES));
    } catch (...) {
        // Neither model's files in the cache: the sentence that says which model and where it goes.
        if (!modelos_en(cache_modelos()).separacion)
            throw FaltaModelo(frase_falta(Modelo::separacion, cache_modelos()));
        // Reached when at least one model's files are present, so an error here is a real loading
        // failure and passes to the caller.
        m = get_model(std::string(MODELO_RESPALDO));
    }
    try {
        // The thread count affects only speed, so a failure to set it must not lose a model that
        // has loaded.
        fijar_hilos(hilos_disponibles());
    } catch (...) {
    }
    _MODELO.poner_m(m);
    return _MODELO.m();
}

std::vector<float> _sep_trozo(const float* x, size_t n) {
    auto m = _modelo();
    const auto& fuentes = m->sources();
    const auto it = std::find(fuentes.begin(), fuentes.end(), "vocals");
    if (it == fuentes.end()) throw std::runtime_error("el modelo de separación no da la fuente «vocals»");
    const int64_t iv = it - fuentes.begin();
    // Returned after the source check, so a model without "vocals" is an error even for an empty
    // chunk.
    if (n == 0) return {};

    // Normalised by the mono mix: mean and sample deviation (a single frame has deviation 0).
    double suma = 0.0;
    for (size_t i = 0; i < n; ++i) suma += 0.5 * (static_cast<double>(x[2 * i]) + x[2 * i + 1]);
    const double mu = suma / static_cast<double>(n);
    double cuad = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double r = 0.5 * (static_cast<double>(x[2 * i]) + x[2 * i + 1]) - mu;
        cuad += r * r;
    }
    // For frames (1, 3) and (3, 5) the mono values are 2 and 4, so mu is 3 and sd is about 1.414.
    // The added 1e-8 keeps the division below defined for silence or a single frame.
    const double sd = (n > 1 ? std::sqrt(cuad / static_cast<double>(n - 1)) : 0.0) + 1e-8;
    const auto N = static_cast<int64_t>(n);
    // The tensor holds one channel after the other, so the interleaved input L0 R0 L1 R1 becomes
    // L0 L1 R0 R1.
    Tensor xx({1, 2, N});
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < 2; ++c)
            xx.data[c * n + i] = static_cast<float>((static_cast<double>(x[2 * i + c]) - mu) / sd);

    Tensor out;
    {
        // Taken before dispositivo, whose cross-check also runs the model. Nothing called from
        // here may lock it again.
        std::lock_guard<std::mutex> l(_IA_LOCK);
        const std::string dev = dispositivo();
        try {
            if (dev != "cpu") m->to(dev);
            out = m->apply_model(xx, 1, 0.25, true, dev);
        } catch (...) {
            if (dev == "cpu") throw;
            // Recorded before the retry, so later chunks go straight to the processor even if this
            // second run throws.
            _MODELO.poner_disp("cpu");
            m->to("cpu");
            out = m->apply_model(xx, 1, 0.25, true, "cpu");
        }
    }
    const int64_t S = static_cast<int64_t>(fuentes.size());
    if (out.shape != std::vector<int64_t>{1, S, 2, N})
        throw std::runtime_error("el modelo de separación dio una forma inesperada " + shape_text(out.shape));
    std::vector<float> voz(2 * n);
    // Each source takes 2 * N values; with N = 100 and the voice at index 3, its left channel
    // starts at 600 and its right at 700.
    const float* v = out.ptr() + iv * 2 * N;
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < 2; ++c)
            voz[2 * i + c] = static_cast<float>(static_cast<double>(v[c * n + i]) * sd + mu);
    return voz;
}

}  // namespace ai
