// The battery's timeline checks: a Premiere XML and an FCPXML read back and judged for
// coherence (and the FCPXML against the job's positions), plus the process's peak memory.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/types.h"

namespace autoprueba {

// An exact fraction, always reduced, denominator positive.
struct Racional {
    int64_t num = 0;
    int64_t den = 1;
    bool entero() const { return den == 1; }
    double real() const { return static_cast<double>(num) / static_cast<double>(den); }
};
// "3", "-1.25" or "1001/30000" to a fraction; throws std::invalid_argument for other text.
Racional racional(std::string_view texto);
// a / b exactly; throws std::domain_error when b is zero.
Racional dividir(Racional a, Racional b);
// An FCPXML time ("0s", "4s", "1001/30000s"): every trailing "s" dropped, then racional().
Racional tiempo_fcpxml(std::string_view texto);

// Percent-decoding as UTF-8: "%" without two hex digits stays, bad UTF-8 becomes U+FFFD.
std::string pct_decode(std::string_view s);
// The local path of a file reference: every `prefijo` removed, decoded, and a leading "/" before
// a drive ("/C:/...") dropped when the decoded text is longer than `minimo` characters.
std::string ruta_de_url(std::string_view url, std::string_view prefijo, size_t minimo);

// Problems of a Premiere XML file (empty: coherent). Throws when the file cannot be read or
// parsed, or a clip item lacks a whole-number start or end.
std::vector<std::string> check_xml(const std::string& xml_path, const engine::SyncResult& job);
// Problems of an FCPXML file, also against job's positions (empty: coherent). Throws when the
// file cannot be read or parsed, or lacks resources, sequence, format, times or positions.
std::vector<std::string> check_fcpxml(const std::string& path, const engine::SyncResult& job);

// Peak resident memory of the process in MiB, or -1 when the system gives no figure.
double _peak_mb();

}  // namespace autoprueba
