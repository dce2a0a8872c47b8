/*
 * Turns real samples into n/2 + 1 complex bins and back by running FFTW plans on buffers owned by
 * the calling thread. A public call checks the length, gets a plan from get_plan, loads the
 * thread's work arrays, executes, and copies the result out before returning. The traits structs
 * let the same templates serve double and float. Threads share the plan cache and the planner
 * mutex; work arrays, plan indexes and the one-off depth are per thread. While a OneOffTransforms
 * lives, new plans go to a per-thread list that the outermost destructor empties.
 */
#include "base/fft.h"

#include <fftw3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

namespace base {

namespace {

// FFTW's planner is not thread-safe; executing a finished plan on new arrays is.
std::mutex& planner_mutex() {
    // One mutex covers both precisions, and plan destruction as well as creation.
    static std::mutex m;
    return m;
}

// Memory from fftw_malloc must go back through fftw_free; the default delete[] of unique_ptr would
// not match it.
struct FftwFree {
    void operator()(void* p) const { fftw_free(p); }
};
template <typename T>
using Aligned = std::unique_ptr<T[], FftwFree>;

// The elements are left uninitialised, so callers write them before reading.
template <typename T>
Aligned<T> aligned(size_t n) {
    // fftw_malloc gives SIMD alignment; every buffer (planning and execution) comes from it,
    // so the alignment plans were made for always holds.
    void* p = fftw_malloc(sizeof(T) * std::max<size_t>(n, 1));
    if (!p) throw std::bad_alloc();
    return Aligned<T>(static_cast<T*>(p));
}

void check_size(size_t n) {
    if (n == 0) throw std::invalid_argument("FFT of length zero");
    // FFTW's basic planner calls take the length as int; this bound keeps the casts in get_plan
    // from changing the value.
    if (n > static_cast<size_t>(std::numeric_limits<int>::max()))
        throw std::invalid_argument("FFT length too large");
}

// Open OneOffTransforms scopes of the calling thread.
thread_local int one_off_depth = 0;

// The plans made inside a OneOffTransforms scope, destroyed when it ends.
template <typename Plan>
std::vector<Plan>& one_off_plans() {
    // One list per thread and per plan type, so double and float plans are kept apart and each
    // goes to its own destroy function.
    thread_local std::vector<Plan> plans;
    return plans;
}

// Plans per (direction, length), made once with FFTW_ESTIMATE (deterministic, no timing runs)
// and kept for the life of the process, except those first made inside a OneOffTransforms scope.
// Each thread keeps its own index of the plans it has used, so executing a known size takes no
// lock.
template <typename Traits>
typename Traits::plan get_plan(size_t n, bool forward) {
    thread_local std::map<std::pair<bool, size_t>, typename Traits::plan> local;
    auto key = std::make_pair(forward, n);
    auto lit = local.find(key);
    // The pointer can be used without the lock because plans that reach the index are also in the
    // shared cache, which never destroys them.
    if (lit != local.end()) return lit->second;
    static std::map<std::pair<bool, size_t>, typename Traits::plan> cache;
    std::lock_guard<std::mutex> lock(planner_mutex());
    auto it = cache.find(key);
    if (it != cache.end()) {
        local.emplace(key, it->second);
        return it->second;
    }
    // These arrays serve planning only and are freed on return; execution passes the thread's own
    // arrays. FFTW_DESTROY_INPUT lets a transform overwrite its input, which is why callers' data
    // is copied into work arrays first.
    auto real = aligned<typename Traits::real>(n);
    auto cplx = aligned<typename Traits::complex>(n / 2 + 1);
    typename Traits::plan p =
        forward ? Traits::plan_r2c(static_cast<int>(n), real.get(), cplx.get(),
                                   FFTW_ESTIMATE | FFTW_DESTROY_INPUT)
                : Traits::plan_c2r(static_cast<int>(n), cplx.get(), real.get(),
                                   FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    if (!p) throw std::runtime_error("FFTW could not make a plan");
    // A one-off plan enters neither the cache nor the local index, since both would hold a
    // dangling plan once the scope ends. A second transform of that length inside the scope
    // therefore plans again, while a length already cached is still taken from the cache.
    if (one_off_depth > 0) {
        one_off_plans<typename Traits::plan>().push_back(p);
        return p;
    }
    cache.emplace(key, p);
    local.emplace(key, p);
    return p;
}

// Per-thread work arrays, grown as needed and reused: fresh arrays for every transform cost
// more in page faults than the transform itself.
template <typename T>
T* work_array(Aligned<T>& buf, size_t& cap, size_t n) {
    // Growing discards the old contents. The capacity changes after the allocation succeeds, so a
    // bad_alloc leaves the earlier buffer and its size in agreement.
    if (n > cap) {
        buf = aligned<T>(n);
        cap = n;
    }
    return buf.get();
}

// Forward and inverse transforms of one precision share this pair of arrays, so a pointer into
// them is good only until the thread's next transform.
template <typename Traits>
struct Work {
    Aligned<typename Traits::real> real;
    Aligned<typename Traits::complex> cplx;
    size_t real_cap = 0, cplx_cap = 0;
    static Work& mine() {
        thread_local Work w;
        return w;
    }
    void release() {
        real.reset();
        cplx.reset();
        // The capacities must drop with the buffers, or work_array would take the null pointer for
        // a large enough array.
        real_cap = cplx_cap = 0;
    }
};

struct DoubleTraits {
    using real = double;
    using complex = fftw_complex;
    using plan = fftw_plan;
    static plan plan_r2c(int n, real* in, complex* out, unsigned f) {
        return fftw_plan_dft_r2c_1d(n, in, out, f);
    }
    static plan plan_c2r(int n, complex* in, real* out, unsigned f) {
        return fftw_plan_dft_c2r_1d(n, in, out, f);
    }
    static void destroy(plan p) { fftw_destroy_plan(p); }
    static void exec_r2c(plan p, real* in, complex* out) { fftw_execute_dft_r2c(p, in, out); }
    static void exec_c2r(plan p, complex* in, real* out) { fftw_execute_dft_c2r(p, in, out); }
};

// Single-precision plans come from FFTW's separate fftwf_ functions and cannot be run by the
// double ones.
struct FloatTraits {
    using real = float;
    using complex = fftwf_complex;
    using plan = fftwf_plan;
    static plan plan_r2c(int n, real* in, complex* out, unsigned f) {
        return fftwf_plan_dft_r2c_1d(n, in, out, f);
    }
    static plan plan_c2r(int n, complex* in, real* out, unsigned f) {
        return fftwf_plan_dft_c2r_1d(n, in, out, f);
    }
    static void destroy(plan p) { fftwf_destroy_plan(p); }
    static void exec_r2c(plan p, real* in, complex* out) { fftwf_execute_dft_r2c(p, in, out); }
    static void exec_c2r(plan p, complex* in, real* out) { fftwf_execute_dft_c2r(p, in, out); }
};

template <typename Traits, typename R>
std::vector<std::complex<R>> forward(const R* x, size_t n) {
    check_size(n);
    auto plan = get_plan<Traits>(n, true);
    const size_t m = n / 2 + 1;
    Work<Traits>& w = Work<Traits>::mine();
    typename Traits::real* in = work_array(w.real, w.real_cap, n);
    typename Traits::complex* out = work_array(w.cplx, w.cplx_cap, m);
    std::memcpy(in, x, n * sizeof(R));
    Traits::exec_r2c(plan, in, out);
    std::vector<std::complex<R>> res(m);
    for (size_t i = 0; i < m; ++i) res[i] = {out[i][0], out[i][1]};
    return res;
}

template <typename Traits, typename R>
std::vector<R> inverse(const std::complex<R>* X, size_t nbins, size_t n) {
    check_size(n);
    auto plan = get_plan<Traits>(n, false);
    const size_t m = n / 2 + 1;
    Work<Traits>& w = Work<Traits>::mine();
    typename Traits::complex* in = work_array(w.cplx, w.cplx_cap, m);
    typename Traits::real* out = work_array(w.real, w.real_cap, n);
    // With n = 8, m is 5: three given bins leave bins 3 and 4 zero, and of seven given bins the
    // last two are not read.
    for (size_t i = 0; i < m; ++i) {
        std::complex<R> v = i < nbins ? X[i] : std::complex<R>(0, 0);
        in[i][0] = v.real();
        in[i][1] = v.imag();
    }
    // A real signal has no imaginary part at DC and at Nyquist; what a caller left there is
    // dropped, as numpy does.
    in[0][1] = 0;
    // For n = 8 bin 4 is Nyquist; for n = 7 the last bin, 3, is an ordinary one and keeps its
    // imaginary part.
    if (n % 2 == 0) in[n / 2][1] = 0;
    Traits::exec_c2r(plan, in, out);
    std::vector<R> res(n);
    // FFTW leaves both directions unscaled, so a round trip multiplies by n; for n = 4 each value
    // is multiplied by 0.25.
    const R scale = static_cast<R>(1.0 / static_cast<double>(n));
    for (size_t i = 0; i < n; ++i) res[i] = out[i] * scale;
    return res;
}

}  // namespace

void rfft_with(size_t n, const std::function<void(double* in)>& fill, std::complex<double>* out) {
    check_size(n);
    auto plan = get_plan<DoubleTraits>(n, true);
    Work<DoubleTraits>& w = Work<DoubleTraits>::mine();
    double* in = work_array(w.real, w.real_cap, n);
    fftw_complex* res = work_array(w.cplx, w.cplx_cap, n / 2 + 1);
    // The array still holds values from earlier work, so fill must write all n. It must not run
    // another double transform on this thread, which would overwrite or reallocate these same
    // arrays.
    fill(in);
    DoubleTraits::exec_r2c(plan, in, res);
    std::memcpy(static_cast<void*>(out), res, (n / 2 + 1) * sizeof(fftw_complex));
}

void irfft_head(size_t n, const std::function<void(std::complex<double>* in)>& fill, size_t count, double* out) {
    check_size(n);
    if (count > n) throw std::invalid_argument("more values asked than the transform gives");
    auto plan = get_plan<DoubleTraits>(n, false);
    Work<DoubleTraits>& w = Work<DoubleTraits>::mine();
    fftw_complex* in = work_array(w.cplx, w.cplx_cap, n / 2 + 1);
    double* res = work_array(w.real, w.real_cap, n);
    // std::complex<double> is laid out as two doubles, as fftw_complex is.
    fill(reinterpret_cast<std::complex<double>*>(in));
    // Done after fill, so that whatever it wrote in these two imaginary parts is dropped, as in
    // inverse.
    in[0][1] = 0;
    if (n % 2 == 0) in[n / 2][1] = 0;
    DoubleTraits::exec_c2r(plan, in, res);
    const double scale = 1.0 / static_cast<double>(n);
    // The whole transform has been computed; count limits just the scaling and copying, and out
    // needs room for count values.
    for (size_t i = 0; i < count; ++i) out[i] = res[i] * scale;
}

OneOffTransforms::OneOffTransforms() { ++one_off_depth; }

OneOffTransforms::~OneOffTransforms() {
    // Nested scopes only lower the depth. The counter is per thread, so a scope must end on the
    // thread that began it.
    if (--one_off_depth > 0) return;
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        for (fftw_plan p : one_off_plans<fftw_plan>()) DoubleTraits::destroy(p);
        for (fftwf_plan p : one_off_plans<fftwf_plan>()) FloatTraits::destroy(p);
    }
    // Emptied so that a later scope on this thread does not destroy the same plans twice.
    one_off_plans<fftw_plan>().clear();
    one_off_plans<fftwf_plan>().clear();
    Work<DoubleTraits>::mine().release();
    Work<FloatTraits>::mine().release();
}

std::vector<std::complex<double>> rfft(const double* x, size_t n) {
    return forward<DoubleTraits>(x, n);
}

std::vector<std::complex<double>> rfft(const std::vector<double>& x) {
    return forward<DoubleTraits>(x.data(), x.size());
}

std::vector<double> irfft(const std::complex<double>* X, size_t n) {
    // The pointer form claims exactly n/2 + 1 bins, so nothing is padded and the caller must
    // supply them all.
    return inverse<DoubleTraits>(X, n / 2 + 1, n);
}

std::vector<double> irfft(const std::vector<std::complex<double>>& X, size_t n) {
    return inverse<DoubleTraits>(X.data(), X.size(), n);
}

std::vector<std::complex<float>> rfft(const float* x, size_t n) {
    return forward<FloatTraits>(x, n);
}

std::vector<std::complex<float>> rfft(const std::vector<float>& x) {
    return forward<FloatTraits>(x.data(), x.size());
}

std::vector<float> irfft(const std::complex<float>* X, size_t n) {
    return inverse<FloatTraits>(X, n / 2 + 1, n);
}

std::vector<float> irfft(const std::vector<std::complex<float>>& X, size_t n) {
    return inverse<FloatTraits>(X.data(), X.size(), n);
}

// Tries each product of powers of 3 and 5 below the best so far and doubles it until it reaches n.
// For n = 14, 1 gives 16, 3 gives 24, 9 gives 18, 5 gives 20 and 15 fits as it is, so the result
// is 15.
size_t next_fast_len(size_t n) {
    if (n <= 1) return 1;
    size_t best = std::numeric_limits<size_t>::max();
    const size_t limit = std::numeric_limits<size_t>::max() / 5;
    for (size_t p5 = 1; p5 < best; p5 *= 5) {
        for (size_t p35 = p5; p35 < best; p35 *= 3) {
            size_t v = p35;
            while (v < n) v *= 2;
            if (v < best) best = v;
            // An exact hit cannot be improved on; the limit stops before the next multiplication
            // by 3 or 5 could overflow.
            if (v == n || p35 > limit) break;
        }
        if (best == n || p5 > limit) break;
    }
    return best;
}

}  // namespace base
