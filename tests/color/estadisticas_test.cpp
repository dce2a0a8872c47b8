// Frame statistics against numpy transcriptions (zones, skin weight, quantiles, medians, the
// lightness curve) and the edge cases of statistics and distinct frames as tables.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "apoyo.h"
#include "color/estadisticas.h"
#include "color/firma.h"

using namespace color;

namespace {

// Reference program for the statistics. Zone weights are ramps over L that add up to about 1: L =
// 0.325 gives (0.45 - 0.325) / 0.25 = 0.5 shadow and 0.5 midtone. Skin is judged after subtracting
// the zones' mean a and b, and its weight is then removed from tint and saturation. The curve
// matches quantiles, limits slopes to 0.5..2, and smooths with a 17-sample window. For several
// frames, medians are taken over those where the zone holds more than 0.04 of the weight, or over
// all frames if fewer than two qualify.
const char* NUMPY_STATS = R"PY(
def a_oklab(rgb):
    l = lin(rgb).astype(np.float64) @ M1.T
    return np.cbrt(np.maximum(l, 0)) @ M2.T
def zonas(L):
    s = np.clip((0.45 - L) / 0.25, 0, 1); h = np.clip((L - 0.62) / 0.25, 0, 1)
    m = np.clip(1 - s - h, 0, 1); t = s + m + h + 1e-9
    return np.stack([s / t, m / t, h / t], -1)
def piel(lab):
    L, a, b = lab[..., 0], lab[..., 1], lab[..., 2]
    h = np.degrees(np.arctan2(b, a)); C = np.sqrt(a * a + b * b)
    return (np.exp(-0.5 * ((h - 58.0) / 16.0) ** 2) * np.clip((C - 0.015) / 0.025, 0, 1)
            * np.clip((0.17 - C) / 0.05, 0, 1) * np.clip((L - 0.3) / 0.15, 0, 1) * np.clip((0.95 - L) / 0.1, 0, 1))
def analizar(lab, pesos=False):
    L = lab[:, 0]; Z = zonas(L); C = np.sqrt(lab[:, 1] ** 2 + lab[:, 2] ** 2)
    zw = Z + 1e-9
    za = (lab[:, 1:2] * zw).sum(0) / zw.sum(0); zb = (lab[:, 2:3] * zw).sum(0) / zw.sum(0)
    rel = np.stack([L, lab[:, 1] - Z @ za, lab[:, 2] - Z @ zb], -1)
    ns = 1 - piel(rel); out = {"L": L, "tinte": [], "sat": []}
    for k in range(3):
        w = Z[:, k] * ns + 1e-9
        out["tinte"].append([float((lab[:, 1] * w).sum() / w.sum()), float((lab[:, 2] * w).sum() / w.sum())])
        out["sat"].append(float((C * w).sum() / w.sum()))
    if pesos: out["peso"] = [float((Z[:, k] * ns).mean()) for k in range(3)]
    return out
def curva(Lt, Lr, n=64):
    q = np.linspace(0.005, 0.995, n)
    xt = np.quantile(Lt, q) + np.arange(n) * 1e-6; xt = np.maximum.accumulate(xt)
    xr = np.maximum.accumulate(np.quantile(Lr, q))
    xs = np.concatenate([[0.0], xt, [1.0]])
    ys = np.concatenate([[np.clip(xr[0] - xt[0], 0, 0.08)], xr, [np.clip(1 - (xt[-1] - xr[-1]), 0.9, 1.0)]])
    for i in range(1, len(xs)):
        dx = xs[i] - xs[i - 1]
        ys[i] = max(ys[i], ys[i - 1] + 0.5 * dx); ys[i] = min(ys[i], ys[i - 1] + 2.0 * dx)
    g = np.linspace(0, 1, 256); v = np.interp(g, xs, ys)
    w = np.hanning(17); w = w / w.sum()
    v = np.convolve(np.concatenate([[v[0]] * 8, v, [v[-1]] * 8]), w, mode="valid")
    return g, np.maximum.accumulate(v)
def fotos(frames):
    q = np.linspace(0.005, 0.995, 64); qs = []; st = []
    for f in frames:
        s = analizar(f, True); qs.append(np.quantile(s["L"], q)); st.append(s)
    out = {"tinte": [], "sat": []}
    for k in range(3):
        sel = [s for s in st if s["peso"][k] > 0.04]
        if len(sel) < 2: sel = st
        out["tinte"].append([float(np.median([s["tinte"][k][0] for s in sel])), float(np.median([s["tinte"][k][1] for s in sel]))])
        out["sat"].append(float(np.median([s["sat"][k] for s in sel])))
    out["L"] = np.median(np.array(qs), axis=0).tolist()
    return out
px = np.array(entrada["px"], dtype=np.float32)
lab = np.array(entrada["lab"])
s = analizar(lab, True)
g, c = curva(np.array(entrada["Lt"]), np.array(entrada["Lr"]))
frames = [np.array(f) for f in entrada["frames"]]
salida = {"zonas": zonas(lab[:, 0]).tolist(), "piel": piel(lab).tolist(),
          "tinte": s["tinte"], "sat": s["sat"], "peso": s["peso"],
          "cuantiles": np.quantile(lab[:, 0], np.linspace(0.005, 0.995, 64)).tolist(),
          "curva": c.tolist(), "fotos": fotos(frames) if frames else None,
          "lab32": a_oklab(px).tolist()}
)PY";

// k/255 colours, a share of them skin-like oranges, as frames make them.
std::vector<float> pixeles_generados(std::mt19937& g, size_t n) {
    std::uniform_int_distribution<int> u(0, 255), du(-12, 12);
    std::vector<float> px;
    for (size_t i = 0; i < n; ++i) {
        // One pixel in four is an orange around (200, 150, 120), varied by up to 12 per channel.
        // Purely random colours would seldom reach the skin weight, leaving that part of the
        // statistics barely tested.
        if (i % 4 == 0) {
            px.push_back(std::clamp(200 + du(g), 0, 255) / 255.0f);
            px.push_back(std::clamp(150 + du(g), 0, 255) / 255.0f);
            px.push_back(std::clamp(120 + du(g), 0, 255) / 255.0f);
        } else {
            for (int c = 0; c < 3; ++c) px.push_back(u(g) / 255.0f);
        }
    }
    return px;
}

base::json filas(const std::vector<float>& px) {
    base::json j = base::json::array();
    // The length must be a multiple of 3, since whole rows are read without a bounds check.
    // Widening float to double is exact, and the numpy side converts back to float32, so it starts
    // from the same pixels.
    for (size_t i = 0; i < px.size(); i += 3) j.push_back({px[i], px[i + 1], px[i + 2]});
    return j;
}

Imagen plana(int h, int w, float r, float g, float b) {
    Imagen im(h, w);
    for (size_t i = 0; i < im.pixeles(); ++i) im.px[3 * i] = r, im.px[3 * i + 1] = g, im.px[3 * i + 2] = b;
    return im;
}

}  // namespace

TEST(Statistics, AgreeWithNumpy) {
    if (!apoyo::hay_numpy()) GTEST_SKIP() << "sin numpy";
    std::mt19937 g(11);
    const auto px = pixeles_generados(g, 3000);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> Lt, Lr;
    // The exponent 1.3 pushes the target towards dark values, while the reference stays within
    // 0.1..0.9. The two distributions differ, so the curve has to bend instead of following the
    // identity.
    for (int i = 0; i < 500; ++i) Lt.push_back(std::pow(u(g), 1.3)), Lr.push_back(0.1 + 0.8 * u(g));
    // Frames of varied make-up: a dark one (its highlights hold under 4 % of material) and
    // brighter ones, so the per-zone frame selection takes both branches.
    std::vector<Imagen> frames;
    base::json jframes = base::json::array();
    for (int f = 0; f < 5; ++f) {
        Imagen im(20, 30);
        // Byte ranges by frame are 10..90, 40..105, 80..150, 120..195 and 160..240. They overlap
        // but move upwards, so the share of each zone changes from frame to frame.
        std::uniform_int_distribution<int> v(f == 0 ? 10 : 40 * f, f == 0 ? 90 : std::min(255, 60 + 45 * f));
        for (auto& x : im.px) x = v(g) / 255.0f;
        frames.push_back(im);
        jframes.push_back(apoyo::a_json(a_oklab(im.px.data(), im.pixeles())));
    }
    // The numpy side takes the median over the frames it is given and filters none out. If
    // distintos dropped one here, the two sides would work on different sets and the comparison
    // below would mean nothing.
    ASSERT_EQ(distintos(frames).size(), frames.size());
    // Oklab of the pixels is ours (float32 linearisation, checked against numpy's float32 route
    // below), so the statistics are compared on identical input.
    const Colores lab = a_oklab(px.data(), px.size() / 3);
    auto r = apoyo::numpy(NUMPY_STATS, {{"px", filas(px)}, {"lab", apoyo::a_json(lab)}, {"Lt", Lt},
                                        {"Lr", Lr}, {"frames", jframes}});
    const Colores lab32 = apoyo::de_json(r["lab32"]);
    // This bound is looser than the others because linearisation happens in float32, where two pow
    // implementations may differ in the last digits. The later checks start from identical Oklab
    // values and can demand 1e-9.
    for (size_t i = 0; i < lab.size(); ++i) ASSERT_NEAR(lab[i], lab32[i], 2e-7) << i;
    for (size_t i = 0; i < px.size() / 3; ++i) {
        const auto z = _zonas(lab[3 * i]);
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(z[k], r["zonas"][i][k].get<double>(), 1e-9);
        ASSERT_NEAR(_peso_piel(lab[3 * i], lab[3 * i + 1], lab[3 * i + 2]), r["piel"][i].get<double>(), 1e-9);
    }
    const auto st = analizar(px, true);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(st.tinte[k][0], r["tinte"][k][0].get<double>(), 1e-9);
        EXPECT_NEAR(st.tinte[k][1], r["tinte"][k][1].get<double>(), 1e-9);
        EXPECT_NEAR(st.sat[k], r["sat"][k].get<double>(), 1e-9);
        EXPECT_NEAR((*st.peso)[k], r["peso"][k].get<double>(), 1e-9);
    }
    // The quantile function expects ascending input, and the statistics keep L in pixel order, so
    // a sorted copy is made. The 64 positions run from 0.005 to 0.995 in steps of 0.99 / 63,
    // matching numpy's linspace.
    std::vector<double> orden = st.L;
    std::sort(orden.begin(), orden.end());
    for (int i = 0; i < 64; ++i)
        EXPECT_NEAR(cuantil_ordenado(orden, 0.005 + i * 0.99 / 63), r["cuantiles"][i].get<double>(), 1e-9);
    const auto [grid, curva] = _curva_L(Lt, Lr);
    for (int k = 0; k < 256; ++k) {
        EXPECT_NEAR(grid[k], k / 255.0, 1e-15);
        EXPECT_NEAR(curva[k], r["curva"][k].get<double>(), 1e-9) << k;
    }
    // With more than two distinct frames, L holds 64 quantiles, each the median across frames, and
    // not the pooled pixels.
    const auto sf = analizar_fotogramas(frames);
    ASSERT_EQ(sf.L.size(), 64u);
    for (int i = 0; i < 64; ++i) EXPECT_NEAR(sf.L[i], r["fotos"]["L"][i].get<double>(), 1e-9);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(sf.tinte[k][0], r["fotos"]["tinte"][k][0].get<double>(), 1e-9) << k;
        EXPECT_NEAR(sf.tinte[k][1], r["fotos"]["tinte"][k][1].get<double>(), 1e-9) << k;
        EXPECT_NEAR(sf.sat[k], r["fotos"]["sat"][k].get<double>(), 1e-9) << k;
    }
}

TEST(Statistics, ZoneAndSkinWeightTables) {
    const struct { double L, s, m, h; } zonas[] = {
        {0.2, 1, 0, 0}, {0.325, 0.5, 0.5, 0}, {0.5, 0, 1, 0}, {0.745, 0, 0.5, 0.5}, {0.9, 0, 0, 1}};
    // At L = 0.745 the highlight ramp gives (0.745 - 0.62) / 0.25 = 0.5 and the midtone takes the
    // rest. The 1e-9 added to the divisor pulls a weight of 1 down by about 1e-9, so the tolerance
    // sits just above that.
    for (const auto& c : zonas) {
        auto z = _zonas(c.L);
        EXPECT_NEAR(z[0], c.s, 1.001e-9) << c.L;
        EXPECT_NEAR(z[1], c.m, 1.001e-9) << c.L;
        EXPECT_NEAR(z[2], c.h, 1.001e-9) << c.L;
    }
    // Turns hue in degrees and chroma into a and b, so the table can be written in the terms the
    // weight uses. Hue 58 is the centre with a spread of 16, so 42 and 74 are one spread away and
    // give exp(-0.5) = 0.6065. The zero rows sit on or beyond the ends of the ramps: chroma 0.015
    // and 0.17, lightness 0.3 and 0.95.
    auto piel_en = [](double L, double hue, double C) {
        const double r = hue * M_PI / 180;
        return _peso_piel(L, C * std::cos(r), C * std::sin(r));
    };
    const struct { double L, hue, C, w, tol; } piel[] = {
        {0.6, 58, 0.08, 1.0, 1e-12},  {0.6, 42, 0.08, 0.6065, 1e-4}, {0.6, 74, 0.08, 0.6065, 1e-4},
        {0.6, 58, 0.015, 0, 0},       {0.6, 58, 0.0, 0, 0},          {0.3, 58, 0.08, 0, 0},
        {0.25, 58, 0.08, 0, 0},       {0.95, 58, 0.08, 0, 0},        {0.97, 58, 0.08, 0, 0},
        {0.6, 58, 0.17, 0, 0},        {0.6, 58, 0.2, 0, 0},
    };
    for (const auto& c : piel) EXPECT_NEAR(piel_en(c.L, c.hue, c.C), c.w, c.tol) << c.L << " " << c.hue << " " << c.C;
}

TEST(Statistics, LightnessCurveEdges) {
    std::mt19937 g(3);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> L;
    for (int i = 0; i < 4000; ++i) L.push_back(u(g));
    // Identical samples: within 0.005 of the identity, 1e-4 inside, the smoothing at the ends.
    auto [grid, c] = _curva_L(L, L);
    // The smoothing window reaches 8 samples to either side, so near the ends it averages in the
    // repeated border value. For an identity curve this lifts the first sample by about 1.179 /
    // 255 = 0.0046 and lowers the last by nearly as much. Samples 9 to 246 lie clear of the
    // padding, so there the result must follow the grid closely.
    for (int k = 0; k < 256; ++k) {
        EXPECT_NEAR(c[k], grid[k], 0.005) << k;
        if (k >= 9 && k <= 246) {
            EXPECT_NEAR(c[k], grid[k], 1e-4) << k;
        }
    }
    EXPECT_NEAR(c[0], 0.0046, 5e-4);
    EXPECT_NEAR(c[255], 0.9953, 5e-4);
    // Reference far darker / brighter: never decreasing, and the change stays within the slope
    // limits (slopes 0.5 … 2 before smoothing keep every step within 2/255 + smoothing).
    for (double k : {0.3, 2.5}) {
        // Scaling by 0.3 asks for a flatter curve than the lower slope limit allows, and 2.5 for a
        // steeper one than the upper limit, with the excess clipped at 1. The minimum step is
        // required only for i from 9 to 246, because the flat padding reduces the steps near the
        // ends.
        std::vector<double> Lr;
        for (double v : L) Lr.push_back(std::min(1.0, v * k));
        auto [gx, cv] = _curva_L(L, Lr);
        for (int i = 1; i < 256; ++i) {
            EXPECT_GE(cv[i], cv[i - 1]);
            EXPECT_LE(cv[i] - cv[i - 1], 2.0 / 255 + 1e-9);
            EXPECT_GE(cv[i] - cv[i - 1], i > 8 && i < 247 ? 0.5 / 255 - 1e-9 : 0.0);
        }
    }
    // Clipped whites: the last quantile passes 1.0; the curve stays defined and monotone.
    std::vector<double> blanco(4000, 1.0);
    auto [gb, cb] = _curva_L(blanco, L);
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(std::isfinite(cb[i]));
    for (int i = 1; i < 256; ++i) EXPECT_GE(cb[i], cb[i - 1]);
}

TEST(Statistics, NeutralRecordAndPixelCap) {
    const auto n = neutro();
    ASSERT_EQ(n.L.size(), 4000u);
    // Exact comparison works because the record consists of stored values and not computed ones.
    // The 125 samples at 1.0 are 3.125 % of the 4000.
    EXPECT_EQ(n.L.front(), 0.0672);
    for (size_t i = 1; i < n.L.size(); ++i) EXPECT_GE(n.L[i], n.L[i - 1]);
    int unos = 0;
    for (double v : n.L) unos += v == 1.0;
    EXPECT_EQ(unos, 125);
    for (const auto& t : n.tinte) {
        EXPECT_EQ(t[0], 0.0);
        EXPECT_EQ(t[1], 0.0);
    }
    EXPECT_EQ(n.sat, (std::array<double, 3>{0.0139, 0.0346, 0.0251}));

    // The values label their origin: the first frame holds 0 to 299 and the second starts at 1000.
    // There are 100 + 40 = 140 pixels, so a cap of 140 keeps all of them, and index 300 is where
    // the second frame begins.
    std::vector<Imagen> frames{Imagen(10, 10), Imagen(5, 8)};
    for (size_t i = 0; i < frames[0].px.size(); ++i) frames[0].px[i] = float(i);
    for (size_t i = 0; i < frames[1].px.size(); ++i) frames[1].px[i] = float(1000 + i);
    auto todo = _pixeles(frames, 140);
    ASSERT_EQ(todo.size(), 140u * 3);
    EXPECT_EQ(todo[0], 0.0f);
    EXPECT_EQ(todo[300], 1000.0f);  // joined in order
    auto sub = _pixeles(frames, 50);
    ASSERT_EQ(sub.size(), 150u);
    EXPECT_EQ(sub, _pixeles(frames, 50));  // the same rows on every call
    // The first channel is different for every pixel in these frames, so 50 different values prove
    // that 50 different rows were drawn, without repetition.
    std::set<float> filas_vistas;
    for (size_t i = 0; i < 50; ++i) {
        filas_vistas.insert(sub[3 * i]);
        EXPECT_EQ(sub[3 * i + 1], sub[3 * i] + 1);  // whole rows
    }
    EXPECT_EQ(filas_vistas.size(), 50u);  // distinct
    EXPECT_TRUE(_pixeles({}, 10).empty());
}

TEST(Statistics, FramePathsAndZoneSelection) {
    // Two distinct frames: pooled, "L" holds every pixel.
    std::vector<Imagen> dos{plana(10, 10, 0.5f, 0.3f, 0.2f), plana(10, 10, 0.2f, 0.4f, 0.7f)};
    EXPECT_EQ(analizar_fotogramas(dos).L.size(), 200u);
    // Dark frames with highlights in only one frame: the highlight tint is the median of all.
    std::vector<Imagen> oscuros;
    // Only frame 0 gets a bright patch, 30 of its 100 pixels. The highlight zone therefore has a
    // single qualifying frame, fewer than the two needed, and the selection falls back to all
    // four. The base colour rises by 0.06 per frame to keep the frames distinct.
    for (int i = 0; i < 4; ++i) {
        Imagen f = plana(10, 10, 0.15f + 0.06f * i, 0.12f + 0.06f * i, 0.1f);
        if (i == 0)
            for (int p = 0; p < 30; ++p) f.px[3 * p] = 0.95f, f.px[3 * p + 1] = 0.95f, f.px[3 * p + 2] = 0.6f;
        oscuros.push_back(f);
    }
    ASSERT_EQ(distintos(oscuros).size(), 4u);
    std::vector<double> luces_b;
    // Each frame is analysed alone, with a cap far above its 100 pixels, to get its own highlight
    // b. The median of four values is the mean of the two middle ones, hence indices 1 and 2 after
    // sorting.
    for (const auto& f : oscuros) luces_b.push_back(analizar(_pixeles({f}, 60000), true).tinte[2][1]);
    std::sort(luces_b.begin(), luces_b.end());
    const auto st = analizar_fotogramas(oscuros);
    EXPECT_EQ(st.L.size(), 64u);
    for (int i = 1; i < 64; ++i) EXPECT_GE(st.L[i], st.L[i - 1]);
    EXPECT_NEAR(st.tinte[2][1], (luces_b[1] + luces_b[2]) / 2, 1e-12);
}

TEST(DistinctFrames, FadesRepeatsAndThresholds) {
    const Imagen negro = plana(18, 32, 0.01f, 0.01f, 0.01f), blanco = plana(18, 32, 0.99f, 0.99f, 0.99f);
    // Frames with a mean below 0.06 or above 0.92 count as fades. When dropping them would leave
    // nothing, the input comes back untouched, repeated black included.
    EXPECT_EQ(distintos({negro, blanco, negro}).size(), 3u);  // all fades: whole list back
    EXPECT_TRUE(distintos({}).empty());
    const Imagen A = plana(18, 32, 0.5f, 0.2f, 0.2f), B = plana(18, 32, 0.2f, 0.2f, 0.6f);
    Imagen A2 = A;
    // This pixel is the top left corner, which the signature does sample. A change of 0.02 in one
    // of 192 values moves the mean difference by about 0.0001, so A2 still repeats A. B lies
    // between them, so comparing with just the previous frame would not be enough; the first
    // occurrence is the one kept.
    A2.px[0] = 0.52f;
    auto r = distintos({A, B, A2, A});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].px, A.px);
    EXPECT_EQ(r[1].px, B.px);
    // Different sizes compare through signatures alone.
    EXPECT_EQ(distintos({A, plana(100, 60, 0.5f, 0.2f, 0.2f)}).size(), 1u);
    // Threshold 0: no repeats; only fades dropped.
    EXPECT_EQ(distintos({A, A, negro}, 0.0).size(), 2u);
    // A mean difference of exactly the threshold is not a repeat (0.5 vs 0.25 is exact).
    const Imagen X = plana(8, 8, 0.5f, 0.5f, 0.5f), Y = plana(8, 8, 0.25f, 0.25f, 0.25f);
    EXPECT_EQ(distintos({X, Y}, 0.25).size(), 2u);
    EXPECT_EQ(distintos({X, Y}, 0.2500001).size(), 1u);
    // A frame mean of exactly 0.06 or 0.92 (exact in float) is not a fade: 0.0625 and 0.921875.
    EXPECT_EQ(distintos({plana(8, 8, 0.0625f, 0.0625f, 0.0625f)}, 0.0).size(), 1u);
    const Imagen casi = plana(8, 8, 0.0599f, 0.0599f, 0.0599f);
    EXPECT_EQ(distintos({casi, X}).size(), 1u);
}

TEST(DistinctFrames, SignaturePositions) {
    Imagen f(180, 320);
    // Writing the row into the first channel and the column into the second makes each sample
    // reveal where it was taken.
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 320; ++x) f.fila(y)[3 * x] = float(y), f.fila(y)[3 * x + 1] = float(x);
    const auto s = _firma(f);
    // Positions are i * (size - 1) / 7, truncated: for 180 rows, i = 1 gives 179 / 7 = 25.57, so
    // 25, and i = 7 gives the last row. Rounding to nearest would give 26 and change the
    // signatures.
    const int filas[] = {0, 25, 51, 76, 102, 127, 153, 179}, cols[] = {0, 45, 91, 136, 182, 227, 273, 319};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            EXPECT_EQ(s[(i * 8 + j) * 3], filas[i]);
            EXPECT_EQ(s[(i * 8 + j) * 3 + 1], cols[j]);
        }
    // With fewer rows or columns than 8, positions repeat, so the signature keeps its 8 * 8 * 3 =
    // 192 values and stays comparable across sizes.
    Imagen fina(1, 5);
    EXPECT_EQ(_firma(fina).size(), 192u);
}

TEST(Statistics, ACastDoesNotChangeWhichPixelsAreSkin) {
    // A beige wall (near the skin window's edge) and blue curtains, then the same set under a warm
    // Oklab shift. The cast must move the zone tints by itself and leave the chroma nearly alone;
    // judged on raw colours the shifted wall turned "skin" and dropped out of the statistics.
    auto conjunto = [](double da, double db) {
        std::vector<float> px;
        for (int i = 0; i < 400; ++i) {
            const bool pared = i % 4 != 0;
            // L runs from 0.5 to 0.598, which is entirely midtone, so the checks look at zone 1.
            // On raw colours the cast would raise the wall's skin weight from about 0.19 to 0.67,
            // as its hue moves from 82 to 72 degrees and its chroma from 0.030 to 0.052. Measured
            // relative to the zone mean, the shift cancels and the weights hardly change.
            const double L = 0.5 + 0.002 * (i % 50), a = pared ? 0.004 : -0.02, b = pared ? 0.03 : -0.08;
            const auto rgb = de_oklab(L, a + da, b + db);
            for (double v : rgb) px.push_back(float(v));
        }
        return px;
    };
    const EstadisticasColor base = analizar(conjunto(0, 0));
    const EstadisticasColor cast = analizar(conjunto(0.012, 0.02));
    // The tint must move by the cast itself, 0.012 in a and 0.02 in b. A larger difference would
    // mean that the set of pixels being averaged had changed.
    EXPECT_NEAR(cast.tinte[1][0] - base.tinte[1][0], 0.012, 0.002);
    EXPECT_NEAR(cast.tinte[1][1] - base.tinte[1][1], 0.02, 0.002);
    EXPECT_NEAR(cast.sat[1], base.sat[1], 0.01);
}
