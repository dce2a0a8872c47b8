// Notes beside clock-corrected copies: which source file, in which state, and which factor made
// each copy, so that a later sync of the same event reuses the copy instead of writing it again.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "engine/sync_job.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

const char* const kNoteSuffix = ".brisvane.json";
const char* const kCopyMark = " - corregido Brisvane";

// A number of a note compared with an integer of the signature: numbers by value (5 == 5.0);
// anything else, or a missing key, never equals.
bool same_number(const base::json& note, const char* key, int64_t want) {
    auto it = note.find(key);
    if (it == note.end()) return false;
    if (it->is_number_integer()) return it->get<int64_t>() == want;
    if (it->is_number_unsigned()) return want >= 0 && it->get<uint64_t>() == static_cast<uint64_t>(want);
    if (it->is_number_float()) return it->get<double>() == static_cast<double>(want);
    return false;
}

// A factor of a note as a real: a number, or text holding one. Throws std::runtime_error for
// anything else (the note is damaged).
double real_of(const base::json& v) {
    if (v.is_number()) return v.get<double>();
    double out = 0.0;
    if (v.is_string() && base::parse_double(v.get<std::string>(), out)) return out;
    throw std::runtime_error("factor ilegible");
}

// Whether the file name is a note of a copy named after stem: stem + " - corregido Brisvane",
// anything, ".wav.brisvane.json", letter case ignored as Windows does.
bool is_note_of(const std::string& name, const std::string& stem) {
    const std::string n = base::lower(name);
    const std::string head = base::lower(stem + kCopyMark);
    const std::string tail = std::string(".wav") + kNoteSuffix;
    return n.size() >= head.size() + tail.size() && n.compare(0, head.size(), head) == 0 &&
           n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
}

// The copy a note describes, when the note proves it reusable for the signature and factor k:
// the copy's applied factor. Throws when the note cannot be read or is damaged.
std::optional<double> check_note(const fs::path& nota, const fs::path& dst, const FirmaOrigen& firma, double k) {
    const base::json note = base::loads(base::read_text_file(nota, base::kStateFileCap));
    if (!note.is_object()) throw std::runtime_error("la nota no es un objeto");
    auto origen = note.find("origen");
    if (origen == note.end() || !origen->is_string() || origen->get<std::string>() != firma.origen) return std::nullopt;
    if (!same_number(note, "tam", firma.tam) || !same_number(note, "fecha", firma.fecha)) return std::nullopt;
    auto kn = note.find("k");
    const double k_note = kn == note.end() ? 0.0 : real_of(*kn);
    if (!(std::abs(k_note - k) < 3e-06)) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(dst, ec)) return std::nullopt;
    const uintmax_t size = fs::file_size(dst, ec);
    if (ec) return std::nullopt;
    if (!same_number(note, "tam_copia", static_cast<int64_t>(size))) return std::nullopt;
    auto ke = note.find("k_eff");
    if (ke == note.end()) throw std::runtime_error("la nota no dice el factor aplicado");
    const double k_eff = real_of(*ke);
    // The factor becomes the clip's clock and a divisor of its length.
    if (!std::isfinite(k_eff) || k_eff <= 0.0) throw std::runtime_error("factor aplicado no válido");
    return k_eff;
}

}  // namespace

FirmaOrigen SyncJob::_firma_origen(const std::string& path) {
    const fs::path p = base::to_path(path);
    FirmaOrigen f;
    f.origen = base::path_str(base::absolute_path(p));
    f.tam = static_cast<int64_t>(fs::file_size(p));
    const auto sys = std::chrono::file_clock::to_sys(fs::last_write_time(p));
    f.fecha = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
    return f;
}

void SyncJob::_marcar_copia(const std::string& dst, const std::string& src, double k, double k_eff) const {
    try {
        const FirmaOrigen firma = _firma_origen(src);
        const fs::path copy = base::to_path(dst);
        const uintmax_t tam_copia = fs::file_size(copy);
        base::json note = base::json::object();
        note["origen"] = firma.origen;
        note["tam"] = firma.tam;
        note["fecha"] = firma.fecha;
        note["k"] = k;
        note["k_eff"] = k_eff;
        note["tam_copia"] = static_cast<int64_t>(tam_copia);
        base::write_result(base::to_path(dst + kNoteSuffix), base::dumps(note));
    } catch (const std::exception& e) {
        // Without its note the copy still serves this run; it just cannot be reused later.
        base::log_exception("Nota de la copia corregida", e);
    }
}

std::optional<std::pair<std::string, double>> SyncJob::_copia_reutilizable(const std::string& out_dir,
                                                                           const std::string& stem,
                                                                           const std::string& src, double k) const {
    try {
        const FirmaOrigen firma = _firma_origen(src);
        const fs::path dir = base::absolute_path(base::to_path(out_dir));
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return std::nullopt;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            const std::string name = base::path_str(entry.path().filename());
            if (!is_note_of(name, stem)) continue;
            const std::string nota = base::path_str(entry.path());
            const std::string dst = nota.substr(0, nota.size() - std::string(kNoteSuffix).size());
            // One note that cannot be read or makes no sense must not hide a good copy listed
            // after it.
            try {
                if (auto k_eff = check_note(entry.path(), base::to_path(dst), firma, k))
                    return std::make_pair(dst, *k_eff);
            } catch (const std::exception& e) {
                base::log_line("Nota de copia corregida pasada por alto (" + nota + "): " + e.what());
            }
        }
    } catch (const std::exception& e) {
        base::log_exception("Búsqueda de copias corregidas", e);
    }
    return std::nullopt;
}

}  // namespace engine
