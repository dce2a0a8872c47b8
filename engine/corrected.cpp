// Clock-corrected copies of recordings, by FFmpeg's libraries or by the ffprobe and ffmpeg
// programs: written under a partial name, moved onto the final name only when complete.
#include "engine/corrected.h"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "base/threads.h"
#include "engine/copy_resample.h"
#include "engine/media.h"

namespace engine {

namespace fs = std::filesystem;

int corrected_rate(int rate, double k) {
    return static_cast<int>(base::round_half_even(static_cast<double>(rate) * k));
}

namespace {

// write_corrected checks src against the path built with this suffix and the program route writes
// to it, so both must keep using the same text.
const char* const kPartialSuffix = ".parcial.wav";

[[noreturn]] void refuse_path() { throw std::runtime_error("ruta de salida no válida"); }

// An error counts as "not the same", so a dst that does not exist yet passes.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool eq = fs::equivalent(a, b, ec);
    return !ec && eq;
}

// The copy may never be written over the source, whether dst names it by the same text, through
// a link, as a hard link or in another letter case; nor may its partial file.
void check_paths(const fs::path& src, const fs::path& dst, const fs::path& partial) {
    // The comparison by text still refuses equal paths when the file system cannot answer, as
    // same_file is then false.
    if (src == dst || src == partial) refuse_path();
    if (same_file(src, dst) || same_file(src, partial)) refuse_path();
}

// A null event means the caller offers no way to cancel.
void check_cancel(const base::Event* cancel) {
    if (cancel && cancel->is_set()) throw std::runtime_error("cancelado");
}

// ---------------------------------------------------------------------------------------------
// Program route

std::string tail_chars(const std::string& s, long n) {
    // Cuts from the front, keeping the end of a program's messages: with 1000 characters and n =
    // 300 the slice starts at 700.
    const long len = static_cast<long>(base::cp_len(s));
    return len <= n ? s : base::cp_slice(s, len - n);
}

// Asks ffprobe for the rate and codec of the first audio stream, then has ffmpeg relabel the
// samples at the corrected rate and resample them back, writing to the partial file that is
// committed last.
double write_corrected_cli(const std::optional<std::string>& ffmpeg, const std::optional<std::string>& ffprobe,
                           const fs::path& src, const fs::path& dst, double k, const base::Event* cancel) {
    if (!ffprobe || ffprobe->empty()) throw std::runtime_error("no se encuentra el programa ffprobe");
    if (!ffmpeg || ffmpeg->empty()) throw std::runtime_error("no se encuentra el programa ffmpeg");
    const std::string src_s = base::path_str(src);

    base::RunOptions popt;
    popt.timeout_s = 180.0;
    popt.cancel = cancel;
    const base::RunResult pr = base::run({*ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries",
                                          "stream=sample_rate,codec_name,bits_per_raw_sample,bits_per_sample",
                                          "-of", "json", src_s},
                                         popt);
    // Tested before the run's own result, so that a cancelled probe is reported as "cancelado" and
    // not as a failed program.
    check_cancel(cancel);
    if (!pr.started) throw std::runtime_error("no se pudo ejecutar " + *ffprobe);
    if (pr.timed_out) throw std::runtime_error("ffprobe no terminó en 180 s: " + src_s);
    if (pr.code != 0)
        throw std::runtime_error("ffmpeg no pudo crear la copia corregida: " + tail_chars(pr.err, 300));

    // parse throws on empty text, so no output is read as an empty object and the defaults below
    // apply.
    const nlohmann::json data = nlohmann::json::parse(pr.out.empty() ? std::string("{}") : pr.out);
    nlohmann::json entry = nlohmann::json::object();
    if (data.is_object() && data.contains("streams") && data["streams"].is_array() && !data["streams"].empty())
        entry = data["streams"][0];
    // Stays at 48000 when there is no stream, no sample_rate, an empty string or a number out of
    // range; a non-empty string that cannot be parsed is an error instead.
    int rate = 48000;
    if (entry.is_object() && entry.contains("sample_rate")) {
        // ffprobe's JSON gives the rate as a string, such as "44100"; a plain integer is taken
        // too.
        const auto& v = entry["sample_rate"];
        int64_t r = 0;
        if (v.is_number_integer()) r = v.get<int64_t>();
        else if (v.is_string() && !v.get<std::string>().empty() && !base::parse_int(v.get<std::string>(), r))
            throw std::runtime_error("frecuencia de muestreo ilegible: " + v.dump());
        // The upper bound keeps the cast within int, and also the product in corrected_rate for a
        // k below 2.
        if (r > 0 && r < (1 << 30)) rate = static_cast<int>(r);
    }
    // 32-bit float sources stay float, so samples beyond full scale are not clipped; other codecs
    // are written as 24-bit integers.
    std::string codec = "pcm_s24le";
    if (entry.is_object() && entry.contains("codec_name") && entry["codec_name"].is_string() &&
        entry["codec_name"].get<std::string>().find("f32") != std::string::npos)
        codec = "pcm_f32le";

    const int r_int = corrected_rate(rate, k);
    base::PartialFile part(dst, kPartialSuffix);
    base::RunOptions opt;
    opt.timeout_s = 14400.0;
    opt.cancel = cancel;
    // asetrate changes only the label, aresample the number of samples: an hour at 48000 Hz
    // relabelled 48002 lasts 3599.85 s, and so comes back as about 172792800 samples instead of
    // 172800000.
    const std::string filter = base::format("asetrate=%d,aresample=%d:filter_size=64:phase_shift=10", r_int, rate);
    // With -nostdin ffmpeg cannot ask about overwriting, so -y is needed where a partial file
    // already exists. "-rf64 auto" switches the header when the data outgrow a plain WAV.
    const base::RunResult r = base::run({*ffmpeg, "-nostdin", "-v", "error", "-y", "-i", src_s, "-map", "0:a:0",
                                         "-vn", "-af", filter, "-c:a", codec, "-rf64", "auto", "-map_metadata",
                                         "-1", base::path_str(part.partial())},
                                        opt);
    check_cancel(cancel);
    if (!r.started) throw std::runtime_error("no se pudo ejecutar " + *ffmpeg);
    if (r.timed_out) throw std::runtime_error("ffmpeg no terminó en 14400 s: " + src_s);
    std::error_code ec;
    // A zero exit code is not enough: the file must be there before it may replace dst.
    if (r.code != 0 || !fs::exists(part.partial(), ec))
        throw std::runtime_error("ffmpeg no pudo crear la copia corregida: " + tail_chars(r.err, 300));
    part.commit();
    return static_cast<double>(r_int) / static_cast<double>(rate);
}

}  // namespace

// Paths are made absolute first so that relative and full spellings compare equal. The check comes
// before the choice of route because the library route relies on its caller for it; the two
// program paths matter only without the libraries.
double write_corrected(const std::optional<std::string>& ffmpeg, const std::optional<std::string>& ffprobe,
                       const std::string& src, const std::string& dst, double k, const base::Event* cancel) {
    const fs::path s = base::absolute_path(base::to_path(src));
    const fs::path d = base::absolute_path(base::to_path(dst));
    check_paths(s, d, base::to_path(base::path_str(d) + kPartialSuffix));
    if (have_av()) return write_corrected_lib(s, d, k, cancel);
    return write_corrected_cli(ffmpeg, ffprobe, s, d, k, cancel);
}

}  // namespace engine
