// The reference-matching transform, the built-in looks and the test chart: the edge cases of
// their bounds, strengths and skin protection, as tables.
#include <gtest/gtest.h>

#include <cmath>

#include "color/estadisticas.h"
#include "color/looks.h"
#include "color/transformacion.h"
#include "color/vista.h"

using namespace color;

namespace {

std::vector<double> uniforme(double a, double b, int n = 2001) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(a + (b - a) * i / (n - 1));
    return v;
}

EstadisticasColor est(std::vector<double> L, double sat = 0.05, double ta = 0, double tb = 0) {
    EstadisticasColor e;
    e.L = std::move(L);
    e.sat = {sat, sat, sat};
    for (auto& t : e.tinte) t = {ta, tb};
    return e;
}

// The Oklab colour the function gives for an Oklab input.
std::array<double, 3> por_lab(const FuncionColor& f, double L, double a, double b) {
    const auto rgb = de_oklab(L, a, b);
    const Colores out = f({rgb[0], rgb[1], rgb[2]});
    return a_oklab(out[0], out[1], out[2]);
}

double grey_L(double L) { return a_oklab(de_oklab(L, 0, 0)[0], de_oklab(L, 0, 0)[1], de_oklab(L, 0, 0)[2])[0]; }

}  // namespace

TEST(MatchingTransform, ZeroStrengthChangesNothing) {
    const auto tuya = est(uniforme(0.1, 0.7), 0.02, 0.01, -0.02);
    const auto ref = est(uniforme(0.3, 1.0), 0.09, -0.05, 0.04);
    const auto f = transformacion(tuya, ref, 0.0);
    Colores cubo;
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j)
            for (int k = 0; k < 9; ++k) cubo.insert(cubo.end(), {i / 8.0, j / 8.0, k / 8.0});
    const Colores out = f(cubo);
    for (size_t i = 0; i < cubo.size(); ++i) ASSERT_NEAR(out[i], cubo[i], 1e-6) << i;
}

TEST(MatchingTransform, LightnessChangeIsBoundedAndEasedInHighlights) {
    struct Caso { double desplaz, fuerza, L, cambio; };
    const Caso casos[] = {
        {0.2, 1.0, 0.5, 0.1}, {0.2, 0.5, 0.5, 0.05}, {0.05, 1.0, 0.9, 0.0325}, {-0.2, 1.0, 0.5, -0.1},
    };
    for (const auto& c : casos) {
        const auto Lt = uniforme(0.0, 0.95);
        std::vector<double> Lr;
        for (double v : Lt) Lr.push_back(v + c.desplaz);
        const auto f = transformacion(est(Lt), est(Lr), c.fuerza);
        const double L0 = grey_L(c.L);
        const auto out = por_lab(f, c.L, 0, 0);
        EXPECT_NEAR(out[0] - L0, c.cambio, 5e-4) << c.desplaz << " " << c.fuerza << " " << c.L;
    }
}

TEST(MatchingTransform, SaturationAndTintLimits) {
    const auto L = uniforme(0.0, 1.0);
    struct Caso { double sat_tuya, sat_ref, fuerza, factor; };
    const Caso casos[] = {
        {0.02, 0.05, 1.0, 1.35}, {0.02, 0.05, 0.5, 1.175}, {0.05, 0.0, 1.0, 0.75}, {0.0, 0.0, 1.0, 0.75},
        {0.0, 0.000135, 1.0, 1.35}, {0.04, 0.044, 1.0, 1.1},
    };
    for (const auto& c : casos) {
        const auto f = transformacion(est(L, c.sat_tuya), est(L, c.sat_ref), c.fuerza);
        // A mid-tone pixel of hue 180° (no skin weight): its chroma scales by the factor.
        const auto out = por_lab(f, 0.53, -0.04, 0.0);
        EXPECT_NEAR(out[1] / -0.04, c.factor, 2e-3) << c.sat_tuya << " " << c.sat_ref << " " << c.fuerza;
    }
    struct Tinte { double dif, fuerza, shift; };
    const Tinte tintes[] = {{0.06, 1.0, 0.025}, {0.06, 0.5, 0.0125}, {-0.06, 1.0, -0.025}, {0.01, 1.0, 0.01}};
    for (const auto& t : tintes) {
        auto ref = est(L);
        ref.tinte[0] = {t.dif, 0.0};
        const auto f = transformacion(est(L), ref, t.fuerza);
        // A dark grey (all shadow weight, no skin) takes the shadow shift in a.
        const auto out = por_lab(f, 0.15, 0.0, 0.0);
        EXPECT_NEAR(out[1], t.shift, 2e-4) << t.dif << " " << t.fuerza;
        EXPECT_NEAR(out[2], 0.0, 2e-4);
    }
}

TEST(MatchingTransform, SkinIsSpared) {
    const auto L = uniforme(0.0, 1.0);
    auto ref = est(L, 0.08, 0.02, 0.02);
    const auto tuya = est(L, 0.04, 0.0, 0.0);
    const double h = 58 * M_PI / 180, C = 0.08;
    const double a = C * std::cos(h), b = C * std::sin(h);
    ASSERT_NEAR(_peso_piel(0.6, a, b), 1.0, 1e-12);
    for (bool piel : {true, false}) {
        const auto f = transformacion(tuya, ref, 1.0, piel);
        const auto out = por_lab(f, 0.6, a, b);
        // Mid-tone at L 0.6: sat factor 1.35 ([0.04 -> 0.08] bounded), tint 0.02 each.
        const double s = piel ? 1 + 0.35 * 0.4 : 1.35;
        const double t = piel ? 0.02 * 0.25 : 0.02;
        EXPECT_NEAR(out[1], a * s + t, 2e-3) << piel;
        EXPECT_NEAR(out[2], b * s + t, 2e-3) << piel;
    }
    // Same tint and saturation statistics: only the tone curve acts.
    std::vector<double> Lr;
    for (double v : L) Lr.push_back(std::min(1.0, v * 1.1));
    const auto f = transformacion(est(L, 0.04, 0.01, 0.01), est(Lr, 0.04, 0.01, 0.01));
    const auto out = por_lab(f, 0.5, -0.05, 0.03);
    EXPECT_NEAR(out[1], -0.05, 1e-6);
    EXPECT_NEAR(out[2], 0.03, 1e-6);
    EXPECT_GT(out[0], 0.52);
}

TEST(Looks, CurveAndHueValues) {
    const struct { double L, f, p, v; } curvas[] = {
        {0.25, 0.15, 0.55, 0.21391}, {0.5, 0.15, 0.55, 0.492541}, {0.75, 0.15, 0.55, 0.77736},
        {0.55, 0.15, 0.55, 0.55},    {0.0, 0.15, 0.55, 0.0},      {1.0, 0.15, 0.55, 1.0},
        {0.0, -0.18, 0.55, 0.033115}, {1.0, -0.18, 0.55, 0.955086},
    };
    for (const auto& c : curvas) EXPECT_NEAR(_curva_s(c.L, c.f, c.p), c.v, 5e-6) << c.L << " " << c.f;
    const auto t = _hacia(215, 0.05), w = _hacia(55, 0.012);
    EXPECT_NEAR(t[0], -0.040958, 5e-7);
    EXPECT_NEAR(t[1], -0.028679, 5e-7);
    EXPECT_NEAR(w[0], 0.006883, 5e-7);
    EXPECT_NEAR(w[1], 0.00983, 5e-7);
}

TEST(Looks, LightnessOfBlackAndWhiteBeforeConversion) {
    const struct { const char* clave; double negro, blanco; } casos[] = {
        {"natural", 0.02, 0.98},      {"pelicula", 0.05, 0.965}, {"teal_orange", 0, 1},
        {"pastel", 0.163535, 0.946841}, {"dorado", 0.025, 1},    {"moody", 0.04, 0.9712},
        {"bleach", 0, 1},             {"byn", 0.01, 0.995},
    };
    for (const auto& c : casos) {
        EXPECT_NEAR(look_lab(c.clave, 0, 0, 0)[0], c.negro, 5e-6) << c.clave;
        EXPECT_NEAR(look_lab(c.clave, 1, 1, 1)[0], c.blanco, 5e-6) << c.clave;
    }
    const auto n = look_lab("natural", 0, 0, 0);
    EXPECT_NEAR(n[1], -0.00766, 5e-6);
    EXPECT_NEAR(n[2], -0.006428, 5e-6);
}

TEST(Looks, BlackAndWhiteAndTable) {
    // Two colours of equal weighted linear luminance give the same grey with a = 0, b = 0.004.
    const double r1 = 0.8, g1 = 0.2;
    const double y = 0.36 * _lin(r1) + 0.56 * _lin(g1) + 0.08 * _lin(0.1);
    // Solve for a green-only colour of the same y (bisection on g).
    double lo = 0, hi = 1;
    for (int i = 0; i < 80; ++i) {
        const double m = (lo + hi) / 2;
        (0.56 * _lin(m) + 0.08 * _lin(0.1) < y ? lo : hi) = m;
    }
    const auto a = look_lab("byn", r1, g1, 0.1), b = look_lab("byn", 0.0, lo, 0.1);
    EXPECT_NEAR(a[0], b[0], 1e-9);
    EXPECT_EQ(a[1], 0.0);
    EXPECT_EQ(a[2], 0.004);
    EXPECT_EQ(look_byn({r1, g1, 0.1}), look_byn({r1, g1, 0.1}));

    ASSERT_EQ(LOOK_FN().size(), 8u);
    const char* claves[] = {"natural", "pelicula", "teal_orange", "pastel", "dorado", "moody", "bleach", "byn"};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(LOOK_FN()[i].first, claves[i]);
    const Look* t = buscar_look("teal_orange");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->nombre, "Teal & orange");
    EXPECT_EQ(LOOK_FN()[2].second.first, "Teal & orange");
    EXPECT_EQ(buscar_look("otro"), nullptr);
    EXPECT_EQ(buscar_look("moody")->nombre, "Íntimo (moody)");
    // Every look accepts colours outside 0–1 and returns colours inside.
    for (const auto& l : LOOKS()) {
        const Colores out = l.fn({1.5, -0.2, 0.5, 0.3, 0.6, 0.9});
        for (double v : out) EXPECT_TRUE(v >= 0.0 && v <= 1.0) << l.clave;
    }
}

TEST(Looks, MoodyGreenMutingIsNotWrapped) {
    // Through _ajustar, a colour muted by the green weight keeps less chroma than an unmuted
    // colour of the same lightness and chroma: hue 180° is muted (0.854), −179.9° is not.
    const double C = 0.06, L = 0.5;
    auto croma = [&](double hue) {
        const double h = hue * M_PI / 180;
        const auto r = look_lab("moody", de_oklab(L, C * std::cos(h), C * std::sin(h))[0],
                                de_oklab(L, C * std::cos(h), C * std::sin(h))[1],
                                de_oklab(L, C * std::cos(h), C * std::sin(h))[2]);
        const auto t = _hacia(230, 0.008);  // mid-tone tint at L 0.5 (no skin at these hues)
        return std::hypot(r[1] - t[0], r[2] - t[1]);
    };
    EXPECT_NEAR(croma(180.0) / croma(-179.9), 1 - 0.45 * std::exp(-0.5 * 1.5 * 1.5), 2e-3);
}

TEST(TestChart, LayoutAndValues) {
    const Imagen c = carta();
    ASSERT_EQ(c.w, 480);
    ASSERT_EQ(c.h, 270);
    EXPECT_EQ(c.fila(0)[0], 0.0f);
    EXPECT_EQ(c.fila(89)[3 * 479], 1.0f);
    EXPECT_EQ(c.fila(89)[3 * 240 + 1], float(240.0 / 479.0));
    // Hue band: row 90 at L 0.75, row 179 at 0.50278; column 0 at hue 0 (a = 0.09, b = 0).
    auto lab_en = [&](int y, int x) {
        const float* p = c.fila(y) + 3 * x;
        return a_oklab(p[0], p[1], p[2]);
    };
    EXPECT_NEAR(lab_en(90, 0)[0], 0.75, 2e-3);
    EXPECT_NEAR(lab_en(179, 0)[0], 0.50278, 2e-3);
    EXPECT_NEAR(lab_en(120, 0)[1], 0.09, 3e-3);
    EXPECT_NEAR(lab_en(120, 0)[2], 0.0, 3e-3);
    EXPECT_NE(lab_en(120, 479)[2], 0.0);  // 360° is never reached
    const float parches[8][3] = {{0.94f, 0.80f, 0.70f}, {0.87f, 0.67f, 0.55f}, {0.76f, 0.56f, 0.42f},
                                 {0.55f, 0.38f, 0.27f}, {0.36f, 0.25f, 0.18f}, {0.45f, 0.62f, 0.85f},
                                 {0.32f, 0.48f, 0.26f}, {0.95f, 0.95f, 0.93f}};
    for (int i = 0; i < 8; ++i)
        for (int y : {180, 269})
            for (int x : {i * 60, i * 60 + 59})
                for (int k = 0; k < 3; ++k) EXPECT_EQ(c.fila(y)[3 * x + k], parches[i][k]);
    for (float v : c.px) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
    const Imagen n = carta(100, 30);
    for (int x = 96; x < 100; ++x)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(n.fila(25)[3 * x + k], 0.0f);
    EXPECT_EQ(n.fila(25)[3 * 95], 0.95f);  // the eighth 12-px patch ends at column 95
}

TEST(MatchingTransform, ACastIsTakenOutOnceNotTwice) {
    // Footage with a warm cast: its zone tint is the reference's plus the cast, and the cast also
    // raised its chroma. A colour at the footage's own tint must land on the reference's tint
    // (within the tint limit), not past it: the saturation factor may not shrink the cast again
    // on top of the tint shift.
    const auto L = uniforme(0.2, 0.9);
    struct Caso {
        double ta_ref, tb_ref, cast_a, cast_b, sat_ref, sat_tuya;
    };
    for (const Caso c : {Caso{0.004, 0.029, 0.006, 0.020, 0.111, 0.128}, Caso{0.0, 0.0, -0.01, -0.02, 0.05, 0.07},
                         Caso{0.02, 0.01, 0.015, 0.015, 0.10, 0.08}}) {
        SCOPED_TRACE(c.cast_b);
        const auto ref = est(L, c.sat_ref, c.ta_ref, c.tb_ref);
        const auto tuya = est(L, c.sat_tuya, c.ta_ref + c.cast_a, c.tb_ref + c.cast_b);
        for (double fuerza : {0.8, 1.0}) {
            const auto f = transformacion(tuya, ref, fuerza, false);
            const auto o = por_lab(f, 0.55, c.ta_ref + c.cast_a, c.tb_ref + c.cast_b);
            // The tint moves by the bounded shift alone, toward the reference and never beyond it.
            EXPECT_NEAR(o[1], c.ta_ref + c.cast_a * (1 - fuerza), 2e-4) << fuerza;
            EXPECT_NEAR(o[2], c.tb_ref + c.cast_b * (1 - fuerza), 2e-4) << fuerza;
        }
    }
}
