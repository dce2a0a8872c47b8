// Song recognition (module `canciones`): the values shared by the search, its records and its two
// exceptions. Snippet records (`Escucha`, `EscuchaHecha`) and songs (`Cancion`) are JSON objects.
#pragma once
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace songs {

using base::json;

inline constexpr double FRAG_S = 12.0;        // length of every listening snippet
inline constexpr double PASO_S = 30.0;        // step between snippets of a long recording
inline constexpr double SILENCIO_DB = -50.0;  // a snippet below this level is silence
inline constexpr double LARGO_S = 600.0;      // longer sources are long recordings
inline constexpr int PRESUPUESTO_NORMAL = 250;
inline constexpr double HUECO_NORMAL = 12.0;  // least wall-clock distance between normal snippets
inline constexpr int MAX_ERRORES_SEGUIDOS = 6;
inline constexpr int SR_FRAGMENTO = 22050;   // default rate of a snippet

// The recognition request address: DRAVENEL_AUDD_URL when set and not empty (never in the
// packaged build), else the build's address. Read once, on first use.
const std::string& AUDD_URL();
// Host name of the recognition service's web dashboard (a build setting).
const std::string& AUDD_PANEL();

// The recognition key is missing or refused; the message is the user's sentence.
class SinClave : public std::exception {
public:
    explicit SinClave(std::string msg) : msg_(std::move(msg)) {}
    const char* what() const noexcept override { return msg_.c_str(); }
private:
    std::string msg_;
};

// The song search was cancelled (no message).
class Cancelado : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

inline constexpr const char* FALTA_CLAVE = "Falta la clave de AudD (ponla en «Ajustes de reconocimiento»).";

// One source of a song search.
struct FuenteCancion {
    std::string path;
    double duracion = 0.0;
    std::string nombre;
    std::optional<double> inicio;  // wall-clock start, epoch seconds
    std::optional<double> pos_tl;  // start on the synced timeline, seconds
};

// The source's start time, none when absent or 0.
std::optional<double> inicio_de(const FuenteCancion& f);
// The record form of a source (keys path, duracion, nombre, inicio, pos_tl).
json fuente_json(const FuenteCancion& f);

// A record's text field, "" when missing or not text.
std::string texto(const json& r, const char* k);
// A record's real field, none when missing, null or not a number.
std::optional<double> real(const json& r, const char* k);
// True when the record's `titulo` is a non-empty text.
bool reconocido(const json& r);

}  // namespace songs
