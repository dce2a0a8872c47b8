// The package download: streamed in 1-MiB blocks into a folder, hashed as it arrives, accepted
// only when its SHA-256 equals the published one.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "base/json.h"
#include "base/threads.h"
#include "update/ajustes.h"

namespace update {

// progreso(fraction, message): fraction 0..1 and a Spanish message.
using Progreso = std::function<void(double, const std::string&)>;

inline constexpr std::string_view HUELLA_DISTINTA =
    "la descarga no coincide con la huella publicada (no se instala nada)";
// Most bytes accepted when neither the record nor the answer gives the package's size.
inline constexpr uint64_t TOPE_SIN_TAMANO = uint64_t{4} << 30;

// Downloads the package of the check record info ("url", else base_url/channel/platform/
// "archivo") to carpeta/<last component of "archivo">. Progress once per block when the size is
// known (record's "bytes", else Content-Length): min(0.9, 0.9*done/total) and "Descargando la
// versión %s… %d %". Returns the file's path. Throws ErrorActualizar "cancelado" (partial file
// kept) or HUELLA_DISTINTA (file deleted; also when more than twice the size arrives); other
// errors (network, status, disk) pass on unchanged. espera: seconds allowed for the connection and
// for each wait for data (a transfer that stalls that long fails with the client's NetworkError).
std::string descargar(const base::json& info, const std::string& carpeta, const Entorno& e,
                      const Progreso& progreso = {}, const base::Event* cancel = nullptr,
                      double espera = 60);

}  // namespace update
