/*
 * Builds repeatable test sound from a seeded generator, passes it through a simulated room, stores
 * it as 16-bit WAV and fingerprints files. The random draws come from the caller's Rng, whose
 * state advances with each one, so adding, dropping or reordering a draw changes all sound made
 * after it. _scene_len adds up syllables and scales the result; _room echoes it through
 * _convolve_head, then delays it and adds noise. _write_wav turns samples into integers with
 * pcm16, and _sha formats its result with hex_digest.
 */
#include "autoprueba/senales.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numbers>
#include <stdexcept>

#include <openssl/evp.h>

#include "base/fft.h"

namespace autoprueba {

double Rng::random() {
    // 53 random bits: every double of [0, 1) on the 2^-53 grid.
    return static_cast<double>(eng_() >> 11) * 0x1.0p-53;
}

double Rng::normal() {
    // Marsaglia's polar method; the second value of each pair is kept for the next call.
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    double u, v, s;
    // Points outside the unit circle are redrawn, and so is the exact centre, where log(s) / s is
    // not finite. A call can therefore use a varying number of engine outputs.
    do {
        u = 2.0 * random() - 1.0;
        v = 2.0 * random() - 1.0;
        s = u * u + v * v;
    } while (s >= 1.0 || s == 0.0);
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    // uniform() and random() do not touch the spare, so it can come out after other draws;
    // clearing it elsewhere would shift the sequence.
    spare_ = v * f;
    has_spare_ = true;
    return u * f;
}

std::vector<double> Rng::normals(size_t k) {
    std::vector<double> out(k);
    for (auto& v : out) v = normal();
    return out;
}

std::vector<float> _scene_len(Rng& rng, double total) {
    const size_t n = static_cast<size_t>(total * FS);
    std::vector<float> x(n, 0.0f);
    double t = 0.0;
    // Syllables start more than a second before the end and last under 0.3 s, so i stays inside x.
    // With total at 1 or less nothing is drawn and the result is silence.
    while (t < total - 1) {
        const double d = rng.uniform(0.08, 0.3);
        const size_t i = static_cast<size_t>(t * FS);
        const size_t m = std::min(n - i, static_cast<size_t>(d * FS));
        const double f0 = rng.uniform(100, 240);
        std::vector<double> src = rng.normals(m);
        for (size_t k = 0; k < m; ++k) {
            // ph counts pitch periods and the pulse is on for the first 6% of each: at 100 Hz a
            // period is 480 samples, of which 29 are 1.
            const double ph = (static_cast<double>(k) / FS) * f0;
            const double pulse = (ph - std::floor(ph)) < 0.06 ? 1.0 : 0.0;
            src[k] = pulse + 0.35 * src[k];
        }
        std::vector<double> h = rng.normals(24);
        for (int l = 0; l < 24; ++l) h[l] *= std::exp(-l / 6.0);
        const double g = rng.uniform(0.3, 1.0);
        for (size_t k = 0; k < m; ++k) {
            double s = 0.0;
            for (int l = 0; l < 24; ++l) {
                // The offset of 11 centres the 24 taps, so output k mixes src[k-12] to src[k+11];
                // positions outside the syllable count as zero.
                const int64_t j = static_cast<int64_t>(k) + 11 - l;
                if (j >= 0 && j < static_cast<int64_t>(m)) s += h[l] * src[static_cast<size_t>(j)];
            }
            // u runs from 0 to 1, so the envelope is practically zero at both ends and the
            // syllable joins silence without a click. The power 0.7 steepens the rise: at u = 0.1
            // it gives 0.44 instead of 0.31.
            const double u = m > 1 ? static_cast<double>(k) / static_cast<double>(m - 1) : 0.0;
            const double env = std::pow(std::sin(std::numbers::pi * u), 0.7);
            x[i + k] += static_cast<float>(s * env * g);
        }
        // About one syllable in twenty gets a noise burst at its start, at most 2000 samples (42
        // ms) long and falling by a factor e every 300. It is added before the peak is measured,
        // so it can set the level of the whole scene.
        if (rng.random() < 0.05) {
            const size_t k = std::min<size_t>(n - i, 2000);
            const std::vector<double> b = rng.normals(k);
            for (size_t j = 0; j < k; ++j)
                x[i + j] += static_cast<float>(1.5 * b[j] * std::exp(-static_cast<double>(j) / 300.0));
        }
        const double gap = rng.random() > 0.1 ? rng.uniform(0.03, 0.12) : rng.uniform(0.3, 1.2);
        t += d + gap;
    }
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    // The small term avoids a division by zero when the scene is silent.
    const double scale = 0.7 / (static_cast<double>(peak) + 1e-9);
    for (auto& v : x) v = static_cast<float>(v * scale);
    return x;
}

std::vector<float> _scene(Rng& rng) { return _scene_len(rng, TOTAL); }

std::vector<double> _convolve_head(const std::vector<float>& x, const std::vector<double>& ir) {
    // N exceeds the full length of the convolution, so the circular product of the spectra does
    // not wrap its tail onto the start. For 330 s and a 19200-sample response, 15859200 rounds up
    // to 2^24.
    size_t N = 1;
    while (N < x.size() + ir.size()) N *= 2;
    const size_t nb = N / 2 + 1;
    std::vector<std::complex<double>> X(nb), H(nb);
    base::rfft_with(N, [&](double* in) {
        for (size_t i = 0; i < N; ++i) in[i] = i < x.size() ? static_cast<double>(x[i]) : 0.0;
    }, X.data());
    base::rfft_with(N, [&](double* in) {
        for (size_t i = 0; i < N; ++i) in[i] = i < ir.size() ? ir[i] : 0.0;
    }, H.data());
    for (size_t i = 0; i < nb; ++i) X[i] *= H[i];
    H = {};
    std::vector<double> y(x.size());
    base::irfft_head(N, [&](std::complex<double>* in) { std::copy(X.begin(), X.end(), in); }, x.size(), y.data());
    return y;
}

std::vector<float> _room(const std::vector<float>& x, Rng& rng, double delay_ms, double noise, double drr_db) {
    const size_t m = static_cast<size_t>(0.4 * FS);
    std::vector<double> ir = rng.normals(m);
    for (size_t j = 0; j < m; ++j) ir[j] *= std::exp(-static_cast<double>(j) / (0.08 * FS));
    // The echo starts 3 ms after the direct sound. Its energy is measured after this cut and
    // before ir[0] is set, so the ratio compares echo alone with a direct sound of energy 1:
    // drr_db = 10 scales the echo to 0.1.
    for (size_t j = 0; j < static_cast<size_t>(0.003 * FS); ++j) ir[j] = 0.0;
    double energy = 0.0;
    for (double v : ir) energy += v * v;
    const double sc = std::sqrt(std::pow(10.0, -drr_db / 10.0) / energy);
    for (auto& v : ir) v *= sc;
    ir[0] = 1.0;
    std::vector<double> y = _convolve_head(x, ir);
    // delay_ms must not be negative; 20 ms gives 960 samples, and a delay longer than the sound
    // leaves only noise.
    const size_t dl = std::min(y.size(), static_cast<size_t>(delay_ms / 1000.0 * FS));
    if (dl > 0) {
        // Source and target overlap, so the move runs from the end; the last dl samples drop out.
        std::move_backward(y.begin(), y.end() - static_cast<std::ptrdiff_t>(dl), y.end());
        std::fill(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(dl), 0.0);
    }
    std::vector<float> out(y.size());
    for (size_t j = 0; j < y.size(); ++j) {
        // The draw happens even when noise is 0, which keeps the generator in step for whatever
        // follows.
        const double v = y[j] + noise * rng.normal();
        out[j] = static_cast<float>(std::clamp(v, -0.98, 0.98));
    }
    return out;
}

int16_t pcm16(float v) {
    const double c = std::clamp(static_cast<double>(v), -1.0, 1.0);
    // 0.7 becomes 22936 (from 22936.9) and -1 becomes -32767, so -32768 is never produced.
    return static_cast<int16_t>(std::trunc(c * 32767.0));
}

namespace {
// Low byte first, as WAV requires, whatever the byte order of the machine.
void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
}
}  // namespace

void _write_wav(const std::string& path, const std::vector<float>& x, int channels) {
    const uint32_t data = static_cast<uint32_t>(x.size() * static_cast<size_t>(channels) * 2);
    std::string h;
    h += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 44 header bytes less 8 is 36. These fields
    // hold 32 bits, so the sound must stay below 4 GiB.
    put_u32(h, 36 + data);
    h += "WAVEfmt ";
    put_u32(h, 16);
    put_u16(h, 1);
    put_u16(h, static_cast<uint16_t>(channels));
    put_u32(h, FS);
    put_u32(h, static_cast<uint32_t>(FS * channels * 2));
    put_u16(h, static_cast<uint16_t>(channels * 2));
    put_u16(h, 16);
    h += "data";
    put_u32(h, data);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("no se puede escribir " + path);
    f.write(h.data(), static_cast<std::streamsize>(h.size()));
    std::vector<char> buf;
    buf.reserve(65536 * static_cast<size_t>(channels) * 2);
    for (size_t i = 0; i < x.size(); ++i) {
        const uint16_t s = static_cast<uint16_t>(pcm16(x[i]));
        for (int c = 0; c < channels; ++c) {
            buf.push_back(static_cast<char>(s & 0xff));
            buf.push_back(static_cast<char>(s >> 8));
        }
        if (buf.size() >= 65536u * 2) {
            f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
            buf.clear();
        }
    }
    f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    // Closing flushes the last bytes, so the check has to come after it; it also catches earlier
    // failed writes, since the error state stays set.
    f.close();
    if (!f) throw std::runtime_error("no se puede escribir " + path);
}

std::string hex_digest(const unsigned char* md, unsigned len) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

std::string _sha(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("no se puede leer " + p);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> buf(1048576);
    while (true) {
        f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last block is usually short and sets the fail flag, yet gcount still reports its
        // bytes. That is why the check after the loop asks for bad() and not for fail().
        const std::streamsize got = f.gcount();
        if (got <= 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(got));
    }
    if (f.bad()) throw std::runtime_error("no se puede leer " + p);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return hex_digest(md, len);
}

}  // namespace autoprueba
