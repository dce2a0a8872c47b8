// Oklab conversions against numpy's transcription of the published formulas, the values the
// system relies on, round trips, the transfer curves' branch points and the cancel check.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "apoyo.h"
#include "base/threads.h"
#include "color/espacio.h"

using namespace color;

namespace {

// Program text handed to apoyo::numpy, which puts M1, M2 and lin in front of it. Colours are rows,
// hence the products with transposed matrices. The inverse direction cubes, undoes M1 and then
// applies the clipped sRGB curve, with NaN turned into 0. The exponent 0.41666... is 1/2.4.
const char* NUMPY_OKLAB = R"PY(
M1i = np.linalg.inv(M1); M2i = np.linalg.inv(M2)
def gam(c):
    c = np.clip(c, 0, 1); return np.where(c <= 0.0031308, c * 12.92, 1.055 * c ** 0.4166666666666667 - 0.055)
def a_oklab(rgb):
    lms = lin(rgb) @ M1.T
    return np.cbrt(np.maximum(lms, 0)) @ M2.T
def de_oklab(lab):
    lms = (lab @ M2i.T) ** 3
    return np.nan_to_num(gam(lms @ M1i.T), nan=0.0)
rgb = np.array(entrada["rgb"], dtype=np.float64)
lab = np.array(entrada["lab"], dtype=np.float64)
salida = {"lab": a_oklab(rgb).tolist(), "rgb": de_oklab(lab).tolist()}
)PY";

}  // namespace

TEST(Oklab, MatchesNumpyTranscription) {
    if (!apoyo::hay_numpy()) GTEST_SKIP() << "sin numpy";
    std::mt19937 g(5);
    // The ranges go past the valid ones on purpose: RGB from -0.1 to 1.1 reaches the input
    // clipping, and a and b up to 0.3 in size produce colours outside sRGB. The fixed seed keeps a
    // failing index reproducible.
    std::uniform_real_distribution<double> u(-0.1, 1.1), ul(0.0, 1.0), uab(-0.3, 0.3);
    Colores rgb, lab;
    for (int i = 0; i < 2000; ++i) {
        rgb.insert(rgb.end(), {u(g), u(g), u(g)});
        lab.insert(lab.end(), {ul(g), uab(g), uab(g)});
    }
    auto r = apoyo::numpy(NUMPY_OKLAB, {{"rgb", apoyo::a_json(rgb)}, {"lab", apoyo::a_json(lab)}});
    const Colores ref_lab = apoyo::de_json(r["lab"]), ref_rgb = apoyo::de_json(r["rgb"]);
    const Colores mi_lab = a_oklab(rgb), mi_rgb = de_oklab(lab);
    for (size_t i = 0; i < rgb.size(); ++i) {
        ASSERT_NEAR(mi_lab[i], ref_lab[i], 1e-12) << i;
        ASSERT_NEAR(mi_rgb[i], ref_rgb[i], 1e-12) << i;
    }
}

TEST(Oklab, PublishedValues) {
    struct Caso { double r, g, b, L, a, bb, tol; };
    // White does not give exactly 1. Its cone responses are about (1, 1, 1), so L is the sum of
    // the first row of M2: 0.2104542553 + 0.7936177850 - 0.0040720468 = 0.9999999935. The last row
    // sums to about 3.7e-8, which is why b needs a tolerance of 4e-8.
    const Caso casos[] = {
        {1, 1, 1, 0.9999999935, 0, 0, 4e-8},  {0, 0, 0, 0, 0, 0, 1e-15},
        {1, 0, 0, 0.62796, 0.22486, 0.12585, 5e-6},
        {1.5, 2, 7, 0.9999999935, 0, 0, 4e-8},  // above 1 is 1
        {-1, -0.2, -3, 0, 0, 0, 1e-15},          // below 0 is 0
    };
    for (const auto& c : casos) {
        auto v = a_oklab(c.r, c.g, c.b);
        EXPECT_NEAR(v[0], c.L, c.tol) << c.r << " " << c.g << " " << c.b;
        EXPECT_NEAR(v[1], c.a, c.tol);
        EXPECT_NEAR(v[2], c.bb, c.tol);
    }
    EXPECT_NEAR(a_oklab(1, 1, 1)[0], 0.9999999935, 1e-10);
    EXPECT_NEAR(a_oklab(0.5, 0.5, 0.5)[0], 0.59818, 5e-6);
}

TEST(Oklab, RoundTripOnGrid) {
    const int n = 17;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) {
                // Sixteenths are exact in binary, and 17 steps include both 0 and 1, so the black
                // and white ends are covered.
                const double r = i / 16.0, g = j / 16.0, b = k / 16.0;
                auto lab = a_oklab(r, g, b);
                auto back = de_oklab(lab[0], lab[1], lab[2]);
                ASSERT_NEAR(back[0], r, 1e-12);
                ASSERT_NEAR(back[1], g, 1e-12);
                ASSERT_NEAR(back[2], b, 1e-12);
            }
}

TEST(Oklab, OutOfGamutClipsAndNanIsZero) {
    // With L at 1.3 the linear value is near 1.3 cubed, about 2.2, and clips to 1. A NaN in L
    // spreads to the three channels, and each must come out as 0.
    auto w = de_oklab(1.3, 0, 0);
    for (double v : w) EXPECT_NEAR(v, 1.0, 1e-15);
    auto c = de_oklab(0.6, 0.5, -0.5);
    for (double v : c) EXPECT_TRUE(v >= 0.0 && v <= 1.0);
    auto z = de_oklab(std::nan(""), 0, 0);
    for (double v : z) EXPECT_EQ(v, 0.0);
}

TEST(TransferCurves, ThresholdsTakeLinearBranch) {
    // Exact equality proves that the threshold itself belongs to the linear branch. The two
    // branches nearly meet there, so a loose tolerance would not tell them apart.
    EXPECT_EQ(_lin(0.04045), 0.04045 / 12.92);
    EXPECT_EQ(_gam(0.0031308), 0.0031308 * 12.92);
    EXPECT_EQ(_lin(0.04045f), 0.04045f / 12.92f);
    EXPECT_NEAR(_lin(0.0405), std::pow((0.0405 + 0.055) / 1.055, 2.4), 1e-18);
    EXPECT_EQ(_lin(2.0), 1.0);
    EXPECT_EQ(_gam(-1.0), 0.0);
    // The float route linearises in float32.
    const float f = 0.5f;
    EXPECT_EQ(_lin(f), std::pow((f + 0.055f) / 1.055f, 2.4f));
}

TEST(Cancel, CheckRaisesOnlyWhenSet) {
    EXPECT_NO_THROW(_chk(nullptr));
    base::Event e;
    EXPECT_NO_THROW(_chk(&e));
    // The event stays set after a check, so later checks throw again. Catching the last one as
    // std::exception also requires Cancelado to derive from it.
    e.set();
    EXPECT_THROW(_chk(&e), Cancelado);
    try { _chk(&e); } catch (const std::exception& x) { EXPECT_STREQ(x.what(), ""); }
}
