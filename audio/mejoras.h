// Recording enhancement: a cleaned, voice-enhanced and levelled 24-bit copy of one recording with
// exactly the source's length, made block by block through raw files so memory stays bounded.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "audio/arrays.h"
#include "base/json.h"

namespace base { class Event; }

namespace audio {

// Noise-reduction strengths (the most the noise is lowered, dB): "suave" 8, "media" 12,
// "fuerte" 18.
extern const std::vector<std::pair<std::string, double>> LIMPIEZA_DB;
// Strength of a name; 0.0 (no reduction) for "" or a name the table lacks.
double limpieza_db(const std::string& nombre);

// Progress callback: fraction 0-1 and a message.
using Progreso = std::function<void(double, const std::string&)>;

struct OpcionesMejora {
    std::string limpieza = "media";        // a name of LIMPIEZA_DB; "" or another text: none
    bool realzar = false;                  // voice-presence equalisation
    std::string master;                    // loudness target name; "" none, unknown names -14
    std::vector<std::string> originales;   // paths no output may take (the source is added)
    Progreso progreso;                     // may be empty
    const base::Event* cancel = nullptr;
    std::string tmp_dir;                   // working folder; "" means carpeta/.dravenel_tmp
    // Free bytes on the disk holding a folder (negative: unknown, no check); empty means
    // base::free_space. Lets tests reach the disk-space refusal.
    std::function<int64_t(const std::string&)> espacio_libre;
};

// Writes the improved copy of src's first audio track into carpeta (created when missing) as
// "<stem> - mejorado Brisvane.wav" (or " 2", " 3", ... when taken or protected) and returns
// the report {origen, archivo, nombre, segundos, rate, canales, antes_lufs, despues_lufs,
// pico_db, limpieza, realzar, master, tiempo_s}. Throws base::InvalidInput "el archivo no tiene
// audio", "el audio dura menos de un segundo", "no hay espacio en el disco (hacen falta %.1f GB
// libres)" (and the decoder's and the 4 GiB refusals), std::runtime_error "ruta de salida no
// válida", Cancelado on cancel; any outcome but success leaves no output and no working file.
base::json mejorar_archivo(const std::string& src, const std::string& carpeta, const OpcionesMejora& op = {});

// First frames of the noise-profile chunks of a recording of n frames: c = min(max_trozos,
// max(1, n / L)) starts evenly spaced from 0 to max(0, n - L) (L = int(trozo_s * sr)), truncated.
std::vector<size_t> inicios_trozos(size_t n, double sr, double trozo_s = 10.0, size_t max_trozos = 36);

// Noise power profile (nfft/2 + 1 values, nfft 2048 up to 50000 Hz else 4096) from the quietest
// quarter of each chunk's frames, then the quietest 12 % (at least 8) of what was kept, averaged
// in double, plus 1e-12; falls back to perfil_ruido of the whole recording when no chunk is
// long enough. Throws Cancelado before a chunk when cancel is set.
std::vector<double> perfil_por_trozos(const Lazy& X, double sr, const base::Event* cancel = nullptr,
                                      double trozo_s = 10.0, size_t max_trozos = 36);

}  // namespace audio
