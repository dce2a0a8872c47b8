// Film mastering's spectra and equalisers: the mean spectrum's gate and counts, the reference
// curve's worked examples, and the EQ gains measured on steady sines (numpy as the oracle).
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio/master_eq.h"
#include "base/process.h"
#include "helpers.h"

namespace {

using namespace audio;

// The reader keeps a reference to the samples, so they must outlive it. It hands out frames a up
// to but not including b.
LectorFilas lector(const Samples& x) {
    return [&x](size_t a, size_t b) { return x.slice(rows(static_cast<long>(a), static_cast<long>(b))); };
}

// A signal whose RMS is exactly `db` dBFS (a full-scale-normalised square wave of +-level).
Samples nivel(size_t n, double db) {
    // Each sample has the same magnitude and only the sign alternates, so the RMS equals that
    // magnitude: -20 dB gives 0.1.
    const float v = static_cast<float>(std::pow(10.0, db / 20.0));
    Samples x = Samples::zeros(n, 2);
    for (size_t i = 0; i < n; ++i) x.at(i, 0) = x.at(i, 1) = (i % 2 ? v : -v);
    return x;
}

TEST(MasterEq, MeanSpectrumGateAndCounts) {
    Samples sil = Samples::zeros(48000, 2);
    auto [p0, c0] = espectro_medio(lector(sil), 48000, sil.frames);
    // With no window counted the mean must be plain zeros. A division by the zero count would give
    // NaN, which fails the comparison below.
    EXPECT_EQ(c0, 0u);
    for (double v : p0) ASSERT_EQ(v, 0.0);
    // The two levels sit 0.1 dB either side of the -50 dB gate, so one signal is counted and the
    // other is not.
    Samples a = nivel(8192 * 3, -49.9), b = nivel(8192 * 3, -50.1);
    EXPECT_EQ(espectro_medio(lector(a), 48000, a.frames).second, 2u);
    EXPECT_EQ(espectro_medio(lector(b), 48000, b.frames).second, 0u);
    EXPECT_EQ(espectro_medio(lector(a), 48000, 8192).second, 1u);
    // At -20 dB this is far above the gate, so the zero count comes from the length alone: one
    // frame short of a full 8192 window.
    Samples corto = nivel(8191, -20);
    EXPECT_EQ(espectro_medio(lector(corto), 48000, corto.frames).second, 0u);
}

// Builds a flat power spectrum with chosen bands raised. The factor is 2^(1/6), so a band at 1000
// Hz covers 890.9 to 1122.5 Hz. The upper edge is excluded so that neighbouring bands never share
// a bin. Levels are divided by 10, not 20, because these are powers.
std::vector<double> bandas_a_espectro(double sr, const std::vector<std::pair<double, double>>& db_en) {
    std::vector<double> P(8192 / 2 + 1, 1.0);
    for (size_t k = 0; k < P.size(); ++k) {
        const double f = k * sr / 8192;
        for (auto [fc, db] : db_en)
            if (f >= fc / 1.122462048309373 && f < fc * 1.122462048309373) P[k] = std::pow(10.0, db / 10);
    }
    return P;
}

TEST(MasterEq, ReferenceCurveExamples) {
    const std::vector<double> ours(4097, 1.0);
    auto [c, d] = curva_referencia(ours, ours, 48000);
    EXPECT_EQ(c.size(), 31u);
    for (double v : d) EXPECT_EQ(v, 0.0);
    // Four times the power is 6 dB more in each band, yet the curve stays flat: only the
    // difference in shape counts, not the loudness.
    auto [c6, d6] = curva_referencia(ours, std::vector<double>(4097, 4.0), 48000);
    for (double v : d6) EXPECT_NEAR(v, 0.0, 1e-12);

    auto [c1, d1] = curva_referencia(ours, bandas_a_espectro(48000, {{1000, 10}}), 48000);
    for (size_t i = 0; i < c1.size(); ++i) {
        // Of the 10 dB, the neighbouring bands receive a quarter, 2.5 dB, and the raised band
        // itself gets 4.0 dB.
        const double want = std::fabs(c1[i] - 1000) < 1 ? 4.0 : (std::fabs(c1[i] - 793.7) < 1 || std::fabs(c1[i] - 1259.92) < 1) ? 2.5 : 0.0;
        EXPECT_NEAR(d1[i], want, 1e-9) << c1[i];
    }
    auto [c16, d16] = curva_referencia(ours, bandas_a_espectro(48000, {{16000, 3}}), 48000);
    // The neighbours again get a quarter, 0.75 of 3 dB, while the 16 kHz band itself stops at 1.0
    // dB.
    EXPECT_NEAR(d16[28], 0.75, 1e-9);
    EXPECT_NEAR(d16[29], 1.0, 1e-9);
    EXPECT_NEAR(d16[30], 0.75, 1e-9);
    EXPECT_NEAR(c16[29], 16000, 1e-6);
    // The two lowest bands stay at zero even when the reference is 10 dB stronger there.
    auto [cl, dl] = curva_referencia(ours, bandas_a_espectro(48000, {{19.69, 10}, {24.8, 10}}), 48000);
    EXPECT_EQ(dl[0], 0.0);
    EXPECT_EQ(dl[1], 0.0);
    auto [c44, d44] = curva_referencia(std::vector<double>(4097, 1.0), std::vector<double>(4097, 1.0), 44100);
    EXPECT_EQ(c44.size(), 30u);
    EXPECT_NEAR(c44.back(), 16000, 1e-6);
    // The counts fit keeping a band only while its upper edge is below half the rate. At 32 kHz,
    // 12699 Hz reaches 14254 Hz and stays, but 16000 Hz would reach 17959 Hz and is dropped.
    EXPECT_EQ(centros_tercio(32000).size(), 29u);
    EXPECT_EQ(centros_tercio(22050).size(), 27u);
    EXPECT_EQ(centros_tercio(16000).size(), 26u);
    EXPECT_EQ(centros_tercio(8000).size(), 23u);
}

// Gain in dB of a steady sine through an EQ, measured by numpy on the middle of the block.
double ganancia_numpy(const std::vector<float>& in, const std::vector<float>& out) {
    // Ten thousand samples are cut from each end to keep filter edges out of the measurement, so
    // the signals must be longer than 20000 samples. The ratio of mean squares gives the gain in
    // dB.
    audio_test::Tmp t;
    audio_test::escribir_bytes(t / "in.f32", std::string(reinterpret_cast<const char*>(in.data()), in.size() * 4));
    audio_test::escribir_bytes(t / "out.f32", std::string(reinterpret_cast<const char*>(out.data()), out.size() * 4));
    base::RunResult r = base::run(
        {"/usr/bin/python3", "-c",
         "import numpy as np,sys\n"
         "a=np.fromfile(sys.argv[1],np.float32)[10000:-10000].astype(np.float64)\n"
         "b=np.fromfile(sys.argv[2],np.float32)[10000:-10000].astype(np.float64)\n"
         "print(10*np.log10(np.mean(b*b)/np.mean(a*a)))",
         t / "in.f32", t / "out.f32"});
    EXPECT_TRUE(r.ok()) << r.err;
    return std::stod(r.out);
}

TEST(MasterEq, VoiceEqOnSines) {
    const double sr = 48000;
    // One sine in the presence lift, one in the low cut and one between them, where the two
    // filters still leave 0.3 dB.
    for (auto [f, db] : {std::pair{3200.0, 2.5}, {300.0, -2.0}, {1000.0, 0.3}}) {
        Samples x = Samples::mono(audio_test::seno(48000, f, sr, 0.3));
        Samples y = eq_voz(x, sr);
        ASSERT_EQ(y.frames, x.frames);
        ASSERT_EQ(y.channels, 1);
        EXPECT_FALSE(y.one_d);
        EXPECT_NEAR(ganancia_numpy(x.data, y.data), db, 0.1) << f;
    }
}

TEST(MasterEq, FlatCurveKeepsTheBlockAndShortBlocksKeepTheirLength) {
    auto c = centros_tercio(48000);
    std::vector<double> zero(c.size(), 0.0);
    Samples x = Samples::interleaved(audio_test::ruido(2 * 20000, 0.2f, 7), 2);
    Samples y = eq_curva(x, 48000, c, zero);
    ASSERT_EQ(y.frames, x.frames);
    EXPECT_LT(audio_test::max_abs_diff(x.data, y.data), 1e-5);
    // A 1000-frame block must come back at its own length, without padding left over from the
    // filter.
    Samples s = Samples::mono(audio_test::ruido(1000, 0.2f, 3));
    Samples z = eq_curva(s, 48000, c, zero);
    EXPECT_EQ(z.frames, 1000u);
    EXPECT_EQ(z.channels, 1);
}

}  // namespace
