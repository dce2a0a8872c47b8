// Mix editor waveforms: the WAV header reader and the per-file peak envelope with its cache.
#include <sys/stat.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "audio/mezcla.h"
#include "audio/io_util.h"
#include "audio/wav.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/numbers.h"

namespace audio {

namespace {

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// KSDATAFORMAT_SUBTYPE_PCM after its first two bytes.
constexpr unsigned char PCM_GUID_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

struct Clave {
    std::string ruta;
    int64_t size;
    int64_t mtime;
    bool operator<(const Clave& o) const { return std::tie(ruta, size, mtime) < std::tie(o.ruta, o.size, o.mtime); }
};

std::mutex g_cache_lock;
std::map<Clave, std::shared_ptr<const Picos>> g_cache;
std::atomic<uint64_t> g_filas{0};

// The largest |v| of count 24-bit little-endian values at p; reads one byte past the last value.
int32_t mayor_abs24_simple(const unsigned char* p, size_t count) {
    int32_t hi = 0, lo = 0;
    for (size_t i = 0; i < count; ++i) {
        // One four-byte load a value: assembling it byte by byte takes a third longer.
        uint32_t u;
        std::memcpy(&u, p + 3 * i, 4);
        if constexpr (std::endian::native != std::endian::little) u = __builtin_bswap32(u);
        const int32_t v = static_cast<int32_t>(u << 8) >> 8;
        hi = v > hi ? v : hi;
        lo = v < lo ? v : lo;
    }
    return std::max(hi, -lo);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same with AVX2, eight values a step: each 128-bit half takes four values (12 bytes) and
// moves every value's three bytes to the top of its 32 bits, whose arithmetic shift right by 8
// gives the signed value; the maxima and minima are integers, so the result is the same.
// Reads up to 4 bytes past the last value (kHolgura24).
__attribute__((target("avx2"))) int32_t mayor_abs24_avx2(const unsigned char* p, size_t count) {
    const __m256i orden = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                           -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    __m256i hi = _mm256_setzero_si256(), lo = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3 * i + 12));
        const __m256i v = _mm256_srai_epi32(_mm256_shuffle_epi8(_mm256_set_m128i(b, a), orden), 8);
        hi = _mm256_max_epi32(hi, v);
        lo = _mm256_min_epi32(lo, v);
    }
    alignas(32) int32_t h[8], l[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(h), hi);
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), lo);
    int32_t m = 0;
    for (int k = 0; k < 8; ++k) m = std::max({m, h[k], -l[k]});
    return i < count ? std::max(m, mayor_abs24_simple(p + 3 * i, count - i)) : m;
}
#endif

// Bytes a block buffer holds past its last value, for the readers above.
constexpr size_t kHolgura24 = 4;

int32_t mayor_abs24(const unsigned char* p, size_t count) {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return mayor_abs24_avx2(p, count);
#endif
    return mayor_abs24_simple(p, count);
}


// A stem that is no WAV the editor can draw is bad input: the user reads one sentence, the log
// what exactly was wrong with which file.
const char* const NO_WAV = "el archivo no es un WAV que se pueda leer";

base::InvalidInput no_es_wav(const std::string& ruta, const std::string& why) {
    base::log_line("No es un WAV válido «" + ruta + "»: " + why);
    return base::InvalidInput(NO_WAV);
}

}  // namespace

std::tuple<int, int, int64_t> info_wav(const std::string& ruta) {
    const auto no_wav = [&ruta](const std::string& why) { return no_es_wav(ruta, why); };
    std::ifstream f(ruta, std::ios::binary);
    if (!f) throw detail::error_lectura(ruta);
    unsigned char head[12];
    if (!f.read(reinterpret_cast<char*>(head), 12)) throw no_wav("falta la cabecera");
    if (std::memcmp(head, "RIFF", 4) != 0) throw no_wav("no empieza por RIFF");
    if (std::memcmp(head + 8, "WAVE", 4) != 0) throw no_wav("no es WAVE");
    bool fmt = false;
    int rate = 0, ch = 0, bytes = 0;
    while (true) {
        unsigned char ck[8];
        if (!f.read(reinterpret_cast<char*>(ck), 8)) throw no_wav("falta el bloque de datos");
        uint32_t size = le32(ck + 4);
        if (std::memcmp(ck, "fmt ", 4) == 0) {
            if (size < 16) throw no_wav("bloque fmt corto");
            // Only the first 40 bytes mean anything; the rest of a longer block is skipped unread.
            std::vector<unsigned char> b(std::min<uint32_t>(size, 40));
            if (!f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size())))
                throw no_wav("bloque fmt corto");
            f.seekg(static_cast<std::streamoff>(size - b.size()), std::ios::cur);
            uint16_t tag = le16(b.data());
            if (tag == 0xFFFE) {
                if (size < 40 || std::memcmp(b.data() + 26, PCM_GUID_TAIL, 14) != 0) throw no_wav("formato no PCM");
                tag = le16(b.data() + 24);
            }
            if (tag != 1) throw no_wav("formato no PCM");
            ch = le16(b.data() + 2);
            rate = static_cast<int>(le32(b.data() + 4));
            bytes = (le16(b.data() + 14) + 7) / 8;
            if (ch < 1 || bytes < 1) throw no_wav("formato no válido");
            fmt = true;
            if (size & 1) f.seekg(1, std::ios::cur);
        } else if (std::memcmp(ck, "data", 4) == 0) {
            if (!fmt) throw no_wav("datos antes del bloque fmt");
            // The header's size is only a claim: a cut or hostile file holds what its bytes hold.
            std::error_code ec;
            const auto fsize = std::filesystem::file_size(ruta, ec);
            const std::streamoff at = f.tellg();
            const uint64_t held = ec || at < 0 || fsize < static_cast<uint64_t>(at) ? 0 : fsize - static_cast<uint64_t>(at);
            const int64_t data = static_cast<int64_t>(std::min<uint64_t>(size, held));
            int64_t frames = data / (static_cast<int64_t>(ch) * bytes);
            return {rate, ch, frames};
        } else {
            f.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
            if (!f) throw no_wav("falta el bloque de datos");
        }
    }
}

std::shared_ptr<const Picos> picos_de(const std::string& ruta) {
    struct stat st {};
    if (::stat(ruta.c_str(), &st) != 0) throw detail::error_lectura(ruta);
    Clave clave{std::filesystem::absolute(ruta).lexically_normal().string(), static_cast<int64_t>(st.st_size),
                static_cast<int64_t>(st.st_mtim.tv_sec)};
    {
        std::lock_guard<std::mutex> g(g_cache_lock);
        auto it = g_cache.find(clave);
        if (it != g_cache.end()) return it->second;
    }
    auto [sr, ch, n64] = info_wav(ruta);
    size_t n = static_cast<size_t>(std::max<int64_t>(0, n64));
    auto rec = std::make_shared<Picos>();
    rec->sr = sr;
    rec->dur = sr > 0 ? static_cast<double>(n) / sr : 0.0;
    // Peak k covers frames [k * sr / 100, (k + 1) * sr / 100), each edge rounded down on its own:
    // at rates that are no multiple of 100 (22050, 11025 Hz) a whole number of frames per peak
    // would drift from the 100-a-second positions the page draws them at.
    const int64_t tasa = std::max(sr, RES);
    auto borde = [&](int64_t k) { return static_cast<size_t>(k * tasa / RES); };
    const int64_t total = (static_cast<int64_t>(n) * RES + tasa - 1) / tasa;
    rec->picos.assign(static_cast<size_t>(total), 0.0f);
    if (n > 0) {
        std::optional<LectorWav24> leido;
        try {
            leido.emplace(leer_wav24(ruta, ch));
        } catch (const std::system_error&) {
            throw;
        } catch (const std::runtime_error& e) {
            throw no_es_wav(ruta, e.what());
        }
        const LectorWav24& x = *leido;
        if (n > x.size()) throw no_es_wav(ruta, "menos filas que las que dice la cabecera");
        // The peaks come straight from the sample bytes, read once in blocks that stay in the
        // processor's cache: a value is v / 8388607 in float32 and that map is odd and never
        // decreasing, so the largest |value| of a run is the value of its largest |v|, exactly
        // what the float reader would give, without turning every sample into a float.
        std::ifstream f(x.path(), std::ios::binary);
        if (!f) throw detail::error_lectura(x.path());
        f.seekg(static_cast<std::streamoff>(x.offset()));
        const size_t fila = static_cast<size_t>(ch) * 3;
        // About 1 MiB a block, in whole frames.
        const size_t por_bloque = std::max<size_t>(1, (size_t{1} << 20) / fila);
        std::vector<unsigned char> buf(por_bloque * fila + kHolgura24);
        int64_t k = 0;
        int32_t mayor = 0;  // largest |v| of peak k so far
        size_t fin_k = std::min(n, borde(1));
        size_t pos = 0;  // frame being read
        while (pos < n) {
            const size_t cuantas = std::min(por_bloque, n - pos);
            f.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(cuantas * fila));
            if (static_cast<size_t>(f.gcount()) != cuantas * fila) throw detail::error_lectura(x.path());
            size_t i = 0;
            while (i < cuantas) {
                const size_t hasta = std::min(cuantas, fin_k - pos);
                mayor = std::max(mayor, mayor_abs24(buf.data() + i * fila, (hasta - i) * static_cast<size_t>(ch)));
                i = hasta;
                if (pos + i == fin_k) {
                    rec->picos[static_cast<size_t>(k)] = static_cast<float>(mayor) / 8388607.0f;
                    mayor = 0;
                    ++k;
                    fin_k = std::min(n, borde(k + 1));
                }
            }
            pos += cuantas;
            g_filas += cuantas;
        }
    }
    std::shared_ptr<const Picos> done = rec;
    std::lock_guard<std::mutex> g(g_cache_lock);
    g_cache[clave] = done;
    return done;
}

base::json onda(const std::string& ruta, double desde, double hasta, double n_pedido) {
    std::shared_ptr<const Picos> rec = picos_de(ruta);
    if (!std::isfinite(desde) || !std::isfinite(hasta)) throw base::InvalidInput("el intervalo pedido no es un número");
    const std::vector<float>& P = rec->picos;
    double dur = rec->dur;
    // min/max as the page's numbers compare: a NaN count keeps the bound it is compared with.
    double nn = n_pedido < 4000.0 ? n_pedido : 4000.0;
    nn = nn > 10.0 ? nn : 10.0;
    size_t n = static_cast<size_t>(nn);
    desde = std::max(0.0, desde);
    hasta = std::min(dur, std::max(desde + 0.01, hasta));
    // Positions beyond the envelope are clamped before they become integers.
    double pa = std::min(desde * RES, static_cast<double>(P.size()));
    size_t a = static_cast<size_t>(pa);
    double pb = std::min(std::ceil(hasta * RES), static_cast<double>(P.size()) + 1.0);
    size_t b = std::max(a + 1, static_cast<size_t>(std::max(0.0, pb)));
    b = std::min(b, P.size());
    base::json r = base::json::object();
    r["dur"] = dur;
    base::json out = base::json::array();
    if (a < b) {
        size_t L = b - a;
        const float* seg = P.data() + a;
        std::vector<double> pts(n);
        if (L >= n) {
            for (size_t i = 0; i < n; ++i) {
                size_t g0 = i * L / n, g1 = (i + 1) * L / n;
                float m = seg[g0];
                for (size_t j = g0 + 1; j < g1; ++j) m = std::max(m, seg[j]);
                pts[i] = m;
            }
        } else {
            // n evenly spaced positions from the first peak to the last, the last one exact.
            double step = static_cast<double>(L - 1) / static_cast<double>(n - 1);
            for (size_t i = 0; i < n; ++i) {
                double x = i + 1 == n ? static_cast<double>(L - 1) : static_cast<double>(i) * step;
                size_t j = static_cast<size_t>(x);
                if (j >= L - 1) {
                    pts[i] = seg[L - 1];
                } else {
                    double f = x - static_cast<double>(j);
                    pts[i] = static_cast<double>(seg[j]) + (static_cast<double>(seg[j + 1]) - static_cast<double>(seg[j])) * f;
                }
            }
        }
        for (double v : pts) out.push_back(base::round_to(v, 4));
    }
    r["picos"] = std::move(out);
    return r;
}

uint64_t filas_leidas_picos() { return g_filas.load(); }

}  // namespace audio
