#include "engine/fingerprint.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <mutex>
#include <stdexcept>

#include "base/threads.h"

namespace engine {

namespace {

constexpr int CH = 20000;          // frames per block
constexpr int PIECE = 1000;        // frames per read
constexpr int NBINS = WIN / 2 + 1;  // 129
constexpr double PI = 3.14159265358979323846;

// Two doubles worked as one value (one SSE2 register): the lanes never mix.
constexpr int LANES = 2;
typedef double Lanes __attribute__((vector_size(LANES * sizeof(double))));
typedef float FloatLanes __attribute__((vector_size(LANES * sizeof(float))));

// A 256-point real FFT done as a 128-point complex FFT on the even/odd samples. Written
// here rather than taken from the shared FFT: it runs once per 10 ms frame, so a fixed,
// allocation-free transform without plan look-ups matters, and it is bit-repeatable. Plain
// real arithmetic (no std::complex products, whose infinity checks cost more than the sums).
class Fft256 {
public:
    Fft256() {
        for (int i = 0; i < H; ++i) {
            int r = 0;
            for (int b = 0; b < 7; ++b)
                if (i & (1 << b)) r |= 1 << (6 - b);
            rev_[i] = r;
        }
        for (int k = 0; k < H / 2; ++k) {
            twr_[k] = std::cos(-2.0 * PI * k / H);
            twi_[k] = std::sin(-2.0 * PI * k / H);
        }
        for (int k = 0; k <= H; ++k) {
            spr_[k] = std::cos(-2.0 * PI * k / WIN);
            spi_[k] = std::sin(-2.0 * PI * k / WIN);
        }
    }
    // x: two frames of WIN real samples, one in each lane; out[k][l]: |X_k|^2 of frame l for
    // k = 0..128. The lanes never mix, so a frame gives the same numbers in either lane.
    void power2(const float* const x[LANES], Lanes* out) const {
        std::array<Lanes, H> re, im;
        for (int m = 0; m < H; ++m) {
            Lanes r, i;
            for (int l = 0; l < LANES; ++l) {
                r[l] = static_cast<double>(x[l][2 * m]);
                i[l] = static_cast<double>(x[l][2 * m + 1]);
            }
            re[rev_[m]] = r;
            im[rev_[m]] = i;
        }
        for (int len = 2; len <= H; len <<= 1) {
            const int half = len / 2, step = H / len;
            for (int i = 0; i < H; i += len) {
                for (int j = 0; j < half; ++j) {
                    const double wr = twr_[j * step], wi = twi_[j * step];
                    const int p = i + j, q = i + j + half;
                    const Lanes tr = wr * re[q] - wi * im[q];
                    const Lanes ti = wr * im[q] + wi * re[q];
                    re[q] = re[p] - tr;
                    im[q] = im[p] - ti;
                    re[p] += tr;
                    im[p] += ti;
                }
            }
        }
        // Untangle the even and odd halves: X_k = E_k + w^k O_k.
        for (int k = 0; k <= H; ++k) {
            const int a = k % H, b = (H - k) % H;
            const Lanes er = 0.5 * (re[a] + re[b]), ei = 0.5 * (im[a] - im[b]);
            const Lanes orr = 0.5 * (im[a] + im[b]), oi = -0.5 * (re[a] - re[b]);
            const Lanes xr = er + spr_[k] * orr - spi_[k] * oi;
            const Lanes xi = ei + spr_[k] * oi + spi_[k] * orr;
            out[k] = xr * xr + xi * xi;
        }
    }
private:
    static constexpr int H = WIN / 2;
    std::array<int, H> rev_{};
    std::array<double, H / 2> twr_{}, twi_{};
    std::array<double, H + 1> spr_{}, spi_{};
};

const Fft256& fft256() {
    static const Fft256 f;
    return f;
}

const std::vector<float>& hann_win() {
    static const std::vector<float> w = [] {
        std::vector<float> v(WIN);
        for (int k = 0; k < WIN; ++k)
            v[k] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * PI * k / (WIN - 1)));
        return v;
    }();
    return w;
}

// Linear-interpolation percentile (q in 0..1) of v; v is reordered.
double quantile_inplace(std::vector<double>& v, double q) {
    const double pos = q * static_cast<double>(v.size() - 1);
    const size_t lo = static_cast<size_t>(std::floor(pos));
    const double frac = pos - static_cast<double>(lo);
    std::nth_element(v.begin(), v.begin() + static_cast<long>(lo), v.end());
    const double a = v[lo];
    if (frac == 0.0 || lo + 1 >= v.size()) return a;
    const double b = *std::min_element(v.begin() + static_cast<long>(lo) + 1, v.end());
    return a + (b - a) * frac;
}

// Band (0..NB-1) of each of the 129 bins, -1 for none.
std::array<int, NBINS> bin_bands() {
    std::array<int, NBINS> out{};
    const auto& m = band_matrix();
    for (int k = 0; k < NBINS; ++k) {
        out[k] = -1;
        for (int b = 0; b < NB; ++b)
            if (m[static_cast<size_t>(k) * NB + b] != 0.0f) out[k] = b;
    }
    return out;
}

}  // namespace

SampleSource source_of(const RawAudio& raw) {
    // RawAudio opens its file per read and holds no state beyond path and length, so a copy
    // serves any number of threads.
    RawAudio copy = raw;
    return {raw.n(), [copy](long a, long b) { return copy.read(a, b); }};
}

SampleSource source_of(std::shared_ptr<const std::vector<float>> samples) {
    const float* data = samples->data();
    const size_t n = samples->size();
    return source_of(HeldSamples{std::move(samples), data, n});
}

SampleSource source_of(HeldSamples samples) {
    const size_t n = samples.size;
    return {n, [samples](long a, long b) {
                const long len = static_cast<long>(samples.size);
                a = std::clamp(a, 0L, len);
                b = std::clamp(b, 0L, len);
                if (b <= a) return std::vector<float>{};
                return std::vector<float>(samples.data + a, samples.data + b);
            }};
}

FpView view_of(const Fingerprint& fp) {
    return {fp.data.data(), fp.n, fp.n, fp.nb};
}

FpView view_of(const Fingerprint& fp, size_t first, size_t n) {
    if (first + n > fp.n) throw std::out_of_range("fingerprint view out of range");
    return {fp.data.data() + first, fp.n, n, fp.nb};
}

const std::vector<float>& band_matrix() {
    static const std::vector<float> m = [] {
        std::array<double, NB + 1> edge{};
        for (int j = 0; j <= NB; ++j)
            edge[j] = 120.0 * std::pow(3800.0 / 120.0, static_cast<double>(j) / NB);
        edge[0] = 120.0;
        edge[NB] = 3800.0;
        std::vector<float> out(static_cast<size_t>(NBINS) * NB, 0.0f);
        for (int k = 0; k < NBINS; ++k) {
            const double f = static_cast<double>(k) * SR / WIN;
            for (int b = 0; b < NB; ++b)
                if (edge[b] <= f && f < edge[b + 1]) out[static_cast<size_t>(k) * NB + b] = 1.0f;
        }
        return out;
    }();
    return m;
}

std::shared_ptr<Fingerprint> fingerprint(const SampleSource& x, const std::function<void()>& check, size_t workers) {
    const long N = static_cast<long>(x.n);
    // Floor division: audio shorter than one frame gives a negative count.
    const long num = N - WIN;
    const long q = num >= 0 ? num / HOP : -((-num + HOP - 1) / HOP);
    const long nl = q + 1;
    if (nl < 100) return nullptr;
    const size_t n = static_cast<size_t>(nl);

    static const std::array<int, NBINS> bands = bin_bands();
    const Fft256& fft = fft256();
    const std::vector<float>& w = hann_win();

    // Band energies, band-major. Blocks of frames are independent: each fills its own frames.
    std::vector<float> E(static_cast<size_t>(NB) * n);
    const size_t nblocks = (n + CH - 1) / CH;
    auto fill_block = [&](size_t blk) {
        if (check) check();
        const size_t s = blk * CH;
        const size_t e = std::min(s + CH, n);
        std::array<std::array<float, WIN>, LANES> frames{};
        std::array<Lanes, NBINS> pw{};
        // Each block is read in smaller pieces: the same samples, but buffers small enough to be
        // reused by the allocator instead of being mapped afresh for every read.
        for (size_t ps = s; ps < e; ps += PIECE) {
            const size_t pe = std::min(ps + PIECE, e);
            const long a = static_cast<long>(ps) * HOP;
            const long b = static_cast<long>(pe - 1) * HOP + WIN;
            const std::vector<float> samples = x.read(a, b);
            if (samples.size() != static_cast<size_t>(b - a))
                throw std::runtime_error("analysis audio shorter than its length");
            // Two frames at a time; a last lone frame is worked in both lanes and kept once.
            for (size_t i = ps; i < pe; i += LANES) {
                const size_t count = std::min<size_t>(LANES, pe - i);
                const float* lanes[LANES];
                for (size_t l = 0; l < LANES; ++l) {
                    const float* src = samples.data() + (i + (l < count ? l : 0) - ps) * HOP;
                    for (int k = 0; k < WIN; ++k) frames[l][k] = src[k] * w[k];
                    lanes[l] = frames[l].data();
                }
                fft.power2(lanes, pw.data());
                std::array<Lanes, NB> acc{};
                for (int k = 0; k < NBINS; ++k)
                    if (bands[k] >= 0)
                        acc[bands[k]] += __builtin_convertvector(__builtin_convertvector(pw[k], FloatLanes), Lanes);
                for (int bb = 0; bb < NB; ++bb)
                    for (size_t l = 0; l < count; ++l)
                        E[static_cast<size_t>(bb) * n + i + l] = static_cast<float>(acc[bb][l]);
            }
        }
    };
    // Once one block has failed or been stopped, the blocks not yet begun are skipped.
    std::atomic<bool> stop{false};
    base::parallel_for(nblocks, std::max<size_t>(1, workers), [&](size_t blk) {
        if (stop) return;
        try {
            fill_block(blk);
        } catch (...) {
            stop = true;
            throw;
        }
    });
    if (check) check();

    auto fp = std::make_shared<Fingerprint>();
    fp->nb = NB;
    fp->n = n;
    fp->data.resize(static_cast<size_t>(NB) * n);

    constexpr long HALF = static_cast<long>(2 * ENV_RATE);  // 200 frames
    // Bands are independent too.
    base::parallel_for(NB, std::max<size_t>(1, workers), [&](size_t band) {
        const int bb = static_cast<int>(band);
        std::vector<double> L(n), D(n), tmp(n), C(n + 1);
        const float* Eb = E.data() + static_cast<size_t>(bb) * n;
        for (size_t i = 0; i < n; ++i) L[i] = 10.0 * std::log10(static_cast<double>(Eb[i]) + 1e-12);
        // Flatten the quiet floor so that steady noise gives no rises.
        tmp = L;
        const double floor_b = quantile_inplace(tmp, 0.3) + 3.0;
        for (size_t i = 0; i < n; ++i) L[i] = std::max(L[i], floor_b);
        D[0] = 0.0;
        for (size_t i = 1; i < n; ++i) D[i] = std::max(0.0, L[i] - L[i - 1]);
        tmp = D;
        for (size_t i = 1; i + 1 < n; ++i) D[i] = 0.25 * tmp[i - 1] + 0.5 * tmp[i] + 0.25 * tmp[i + 1];
        if (static_cast<long>(n) > 2 * HALF) {
            C[0] = 0.0;
            for (size_t i = 0; i < n; ++i) C[i + 1] = C[i] + D[i];
            const long nn = static_cast<long>(n);
            for (long i = 0; i < nn; ++i) {
                const long lo = std::clamp(i - HALF, 0L, nn);
                const long hi = std::clamp(i + HALF, 0L, nn);
                tmp[static_cast<size_t>(i)] = (C[hi] - C[lo]) / static_cast<double>(hi - lo);
            }
            for (size_t i = 0; i < n; ++i) D[i] -= tmp[i];
        }
        double mean = 0.0;
        for (size_t i = 0; i < n; ++i) mean += D[i];
        mean /= static_cast<double>(n);
        double var = 0.0;
        for (size_t i = 0; i < n; ++i) var += (D[i] - mean) * (D[i] - mean);
        const double sd = std::sqrt(var / static_cast<double>(n));
        float* out = fp->data.data() + static_cast<size_t>(bb) * n;
        for (size_t i = 0; i < n; ++i)
            out[i] = static_cast<float>(std::clamp((D[i] - mean) / (sd + 1e-06), -6.0, 6.0));
    });
    return fp;
}

}  // namespace engine
