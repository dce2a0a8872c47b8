// Reference tables and the looks folder end to end on generated clips: the grade moves the
// film's zone tints toward a warmed copy of itself (through our lookup and FFmpeg's lut3d of
// the written file), names and numbering, previews, errors, cancels, sources left untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "apoyo.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/threads.h"
#include "color/crear.h"
#include "color/estadisticas.h"
#include "color/looks_carpeta.h"
#include "color/lut.h"
#include "color/muestreo.h"
#include "color/referencia.h"

using namespace color;
namespace fs = std::filesystem;

namespace {

void clip(const fs::path& p, double s, const std::string& vf = "", const std::string& src = "testsrc2") {
    // The first option after a source's name needs "=" and later ones ":". So "testsrc2" becomes
    // "testsrc2=s=320x180..." and "color=c=black" becomes "color=c=black:s=320x180...".
    const std::string sep = src.find('=') == std::string::npos ? "=" : ":";
    std::vector<std::string> a = {"-f", "lavfi", "-i", src + sep + "s=320x180:r=10:d=" + std::to_string(s)};
    if (!vf.empty()) a.insert(a.end(), {"-vf", vf});
    // At ten frames a second, a key frame every five puts one each half second, so samples taken
    // at key frames are spread over the clip.
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-pix_fmt", "yuv420p", p.string()});
    apoyo::ffmpeg(a);
}

// The table of a .cube file as a colour function valid on the lattice (what the lookup asks).
FuncionColor de_cube(const fs::path& p) {
    std::istringstream in(base::read_file(p));
    std::string l;
    Colores T;
    for (int i = 0; std::getline(in, l); ++i) {
        // The first four lines are the header; the rows of three numbers after them are kept in
        // file order.
        if (i < 4) continue;
        std::istringstream f(l);
        double r, g, b;
        f >> r >> g >> b;
        T.insert(T.end(), {r, g, b});
    }
    // The argument is ignored, so the result fits only a caller that asks for the whole lattice at
    // once, in the order of the file's rows. The table is captured by value because it must
    // outlive this call.
    return [T](const Colores&) { return T; };
}

// Pools the pixels of all frames into one set of statistics, so larger frames weigh more than
// small ones.
EstadisticasColor medir(const std::vector<Imagen>& fr) { return analizar(_pixeles(fr), true); }

// Applies the table to each frame through the project's own lookup and copies the doubles back
// into float images of the same size, ready for medir.
std::vector<Imagen> graduar(const std::vector<Imagen>& fr, const FuncionColor& f) {
    std::vector<Imagen> out;
    for (const auto& x : fr) {
        const auto d = aplicar_lut(x, f);
        Imagen y(x.h, x.w);
        for (size_t i = 0; i < d.size(); ++i) y.px[i] = float(d[i]);
        out.push_back(std::move(y));
    }
    return out;
}

// Names only, without subfolders, and sorted because directory iteration has no fixed order. A
// folder that does not exist throws, so an empty result also shows that the folder is there.
std::vector<std::string> archivos(const fs::path& d) {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(d)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

int alto_jpeg(const std::string& p) {
    // stoi stops at the line break ffprobe prints after the number, so no trimming is needed.
    return std::stoi(apoyo::ejecutar({"ffprobe", "-v", "error", "-show_entries", "stream=height", "-of", "csv=p=0", p}));
}

}  // namespace

TEST(ReferenceE2E, GradeMovesTintsTowardWarmedReference) {
    base::TempDir t;
    // The extra dot checks that just the last extension is dropped: the outputs are named after
    // "Boda.final".
    const fs::path peli = t.path() / "Boda.final.mp4", ref = t.path() / "Atardecer.mp4";
    clip(peli, 4);
    // Raises red and lowers blue in shadows, midtones and highlights, so each zone has a known
    // direction to move in while the picture content stays the same.
    clip(ref, 4, "colorbalance=rs=0.12:gs=0.02:bs=-0.12:rm=0.1:bm=-0.1:rh=0.06:bh=-0.06");
    const std::string h_peli = apoyo::sha256(peli), h_ref = apoyo::sha256(ref);
    std::vector<double> prog;
    const auto inf = lut_desde_referencia(peli.string(), {ref.string()}, (t.path() / "out").string(), 1.0, true,
                                          [&](double f, const std::string&) { prog.push_back(f); });
    // The order is checked too: the expected keys are not alphabetical, so the JSON type has to
    // keep them as they were inserted.
    std::vector<std::string> claves;
    for (auto it = inf.begin(); it != inf.end(); ++it) claves.push_back(it.key());
    EXPECT_EQ(claves, (std::vector<std::string>{"cube", "nombre_cube", "vista", "fotogramas", "fotogramas_ref", "tiempo_s"}));
    EXPECT_EQ(inf["nombre_cube"], "Boda.final - como Atardecer Brisvane.cube");
    EXPECT_EQ(fs::path(inf["vista"].get<std::string>()).filename(), "Boda.final - como Atardecer Brisvane - vista previa.jpg");
    EXPECT_GT(inf["fotogramas"].get<int>(), 0);
    EXPECT_GT(inf["fotogramas_ref"].get<int>(), 0);
    EXPECT_EQ(alto_jpeg(inf["vista"]), 684);
    // 33 characters of title line, the line break and the first letter of the next line make 35.
    // The title names the reference but not the film.
    EXPECT_EQ(base::read_file(inf["cube"].get<std::string>()).substr(0, 35), "TITLE \"Brisvane - como Atardecer\"\nL");
    ASSERT_FALSE(prog.empty());
    EXPECT_EQ(prog.front(), 0.0);
    EXPECT_EQ(prog.back(), 1.0);
    for (size_t i = 1; i < prog.size(); ++i) EXPECT_GE(prog[i], prog[i - 1]);

    // Through our lookup and through FFmpeg's lut3d reading the file.
    const auto fp = fotogramas(peli.string(), 12), fr = fotogramas(ref.string(), 12);
    const fs::path cube = inf["cube"].get<std::string>();
    const fs::path ffgrad = t.path() / "ff.mp4";
    // Converts to planar RGB with the bt709 matrix, applies the written file and converts back.
    // Trilinear is named because lut3d uses another interpolation by default, and qp 0 avoids
    // adding encoding loss to what is measured.
    apoyo::ffmpeg({"-i", peli.string(), "-vf",
                   "scale=in_color_matrix=bt709:flags=accurate_rnd+full_chroma_int,format=gbrp,lut3d=file=" +
                       cube.string() + ":interp=trilinear,scale=out_color_matrix=bt709:flags=accurate_rnd+full_chroma_int,format=yuv420p",
                   "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "5", ffgrad.string()});
    const auto antes = medir(fp), meta = medir(fr);
    const auto nuestro = medir(graduar(fp, de_cube(cube))), ff = medir(fotogramas(ffgrad.string(), 12));
    for (const auto* despues : {&nuestro, &ff}) {
        for (int z = 0; z < 3; ++z) {
            // A zone holding under 5% of the weight has too few pixels for its mean tint to say
            // anything reliable.
            if ((*antes.peso)[z] < 0.05) continue;
            for (int c = 0; c < 2; ++c) {
                // d0 is the distance to the reference before grading and d1 what is left after it.
                // From d0 = 0.05, a d1 of 0.02 passes. A d1 of -0.03 is nearer too, but its
                // product, -0.0015, is below -0.001 and counts as overshooting.
                const double d0 = meta.tinte[z][c] - antes.tinte[z][c];
                const double d1 = meta.tinte[z][c] - despues->tinte[z][c];
                if (std::fabs(d0) < 0.003) continue;  // nothing to move
                EXPECT_LT(std::fabs(d1), std::fabs(d0)) << "zona " << z << " canal " << c;
                EXPECT_GT(d1 * d0, -1e-3) << "zona " << z << " canal " << c << ": se pasa";
            }
        }
    }
    // Lightness moves at most MAX_L (plus the lookup's interpolation) on every pixel.
    const auto g = graduar(fp, de_cube(cube));
    double peor = 0;
    for (size_t k = 0; k < fp.size(); ++k) {
        const Colores a = a_oklab(fp[k].px.data(), fp[k].pixeles()), b = a_oklab(g[k].px.data(), g[k].pixeles());
        // Steps by three because lightness is the first of the three Oklab values of each pixel;
        // the other two may move freely.
        for (size_t i = 0; i < a.size(); i += 3) peor = std::max(peor, std::fabs(a[i] - b[i]));
    }
    EXPECT_LE(peor, 0.1 + 0.01);
    EXPECT_EQ(apoyo::sha256(peli), h_peli);
    EXPECT_EQ(apoyo::sha256(ref), h_ref);

    // A second run numbers both names 2; the first run's files stay.
    const auto dos = lut_desde_referencia(peli.string(), {ref.string()}, (t.path() / "out").string());
    // The number goes before the preview's suffix, so a table and its preview keep a common stem.
    EXPECT_EQ(dos["nombre_cube"], "Boda.final - como Atardecer Brisvane 2.cube");
    EXPECT_EQ(fs::path(dos["vista"].get<std::string>()).filename(), "Boda.final - como Atardecer Brisvane 2 - vista previa.jpg");
    EXPECT_TRUE(fs::exists(cube));
}

TEST(ReferenceE2E, FramesPerReferenceNamesWithoutFilmAndSources) {
    base::TempDir t;
    const fs::path out = t.path() / "out";
    const fs::path uno = t.path() / "uno.mp4";
    clip(uno, 3);
    // Counts the progress reports made while the reference is sampled, which stands for the number
    // of samples taken, and hands back the job's result as well.
    auto contar = [&](const std::vector<std::string>& refs, const std::string& peli = "") {
        int n = 0;
        const auto inf = lut_desde_referencia(peli, refs, out.string(), 1.0, true, [&](double, const std::string& m) {
            n += m == "Mirando la referencia…";
        });
        return std::make_pair(n, inf);
    };
    auto [n1, inf1] = contar({uno.string()});
    // One reference is sampled 120 times. Equal shares of 120 among the eleven below would be 10
    // each, but each gets 12, so the total rises to 132.
    EXPECT_EQ(n1, 120);
    EXPECT_EQ(inf1["nombre_cube"], "Como uno Brisvane.cube");
    EXPECT_EQ(inf1["fotogramas"], 0);
    EXPECT_EQ(alto_jpeg(inf1["vista"]), 684);
    // The same file eleven times: repeats are sampled again and not merged, and the name still
    // comes from the first one.
    std::vector<std::string> once(11, uno.string());
    auto [n11, inf11] = contar(once);
    EXPECT_EQ(n11, 11 * 12);
    EXPECT_EQ(inf11["nombre_cube"], "Como uno Brisvane 2.cube");

    // A name equal to a source's path is taken even when no file of that name exists in the
    // folder, and so is a name whose preview would be a source.
    const fs::path foto_cube = out / "Como R Brisvane.cube";
    // The file is a PNG under a .cube name. The extension tells FFmpeg nothing useful, so the
    // image format and the codec are given explicitly.
    apoyo::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1", "-f", "image2", "-c:v", "png",
                   foto_cube.string()});
    const std::string h_cube = apoyo::sha256(foto_cube);
    // The last argument sets the name. The plain name would be the reference itself, so the table
    // takes number 2 and the hash below shows the source unchanged.
    const auto r = lut_desde_referencia("", {foto_cube.string()}, out.string(), 1.0, true, nullptr, nullptr, "R");
    EXPECT_EQ(r["nombre_cube"], "Como R Brisvane 2.cube");
    EXPECT_EQ(apoyo::sha256(foto_cube), h_cube);
    const fs::path foto_vista = out / "Como Q Brisvane - vista previa.jpg";
    apoyo::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1", foto_vista.string()});
    const std::string h_vista = apoyo::sha256(foto_vista);
    const auto q = lut_desde_referencia("", {foto_vista.string()}, out.string(), 1.0, true, nullptr, nullptr, "Q");
    // The table name without a number was free, but its preview would have landed on the source,
    // so both move on to number 2.
    EXPECT_EQ(q["nombre_cube"], "Como Q Brisvane 2.cube");
    EXPECT_EQ(apoyo::sha256(foto_vista), h_vista);
    EXPECT_FALSE(fs::exists(out / "Como Q Brisvane.cube"));

    // Neither file exists; the list alone marks the names as taken, and the search goes past "x"
    // and "x 2" to "x 3".
    EXPECT_EQ(_nombre(out.string(), "x", ".cube", {(out / "x.cube").string(), (out / "x 2.cube").string()}),
              (out / "x 3.cube").string());
}

TEST(ReferenceE2E, ErrorsAndCancelWriteNothing) {
    base::TempDir t;
    const fs::path out = t.path() / "out";
    const fs::path negra = t.path() / "negra.mp4", ref = t.path() / "ref.mp4", rota = t.path() / "rota.jpg";
    // All samples of a black film are dropped as black, which leaves the job with nothing to
    // measure.
    clip(negra, 3, "", "color=c=black");
    clip(ref, 3);
    base::write_file(rota, "x");
    // Returns the message of the expected exception type, or "sin error" if nothing was thrown. An
    // exception of another type passes through and fails the test.
    auto mensaje = [&](const std::string& peli, const std::vector<std::string>& refs) {
        try {
            lut_desde_referencia(peli, refs, out.string());
        } catch (const base::InvalidInput& e) {
            return std::string(e.what());
        }
        return std::string("sin error");
    };
    EXPECT_EQ(mensaje(negra.string(), {ref.string()}), "no he podido leer la imagen de tu película");
    EXPECT_EQ(mensaje(ref.string(), {rota.string()}), "no he podido leer la imagen de la referencia");
    // An empty list of references ends in the same message as one that cannot be read.
    EXPECT_EQ(mensaje("", {}), "no he podido leer la imagen de la referencia");
    EXPECT_TRUE(archivos(out).empty());
    base::Event e;
    int n = 0;
    // The cancel arrives in the middle of the work, at the thirtieth report, and not before the
    // start.
    EXPECT_THROW(lut_desde_referencia(ref.string(), {ref.string()}, out.string(), 1.0, true,
                                      [&](double, const std::string&) { if (++n == 30) e.set(); }, &e),
                 Cancelado);
    EXPECT_TRUE(archivos(out).empty());
}

// A cancel that comes during any step of the colour job, the last one (the preview) included,
// ends the job as a cancel, with no partial file left.
TEST(ColorJobE2E, ACancelDuringAnyStepEndsTheJob) {
    base::TempDir t;
    const fs::path peli = t.path() / "peli.mp4", ref = t.path() / "ref.mp4";
    clip(peli, 3);
    clip(ref, 3, "colorbalance=rs=0.3");
    struct Case {
        const char* modo;
        const char* paso;  // the step whose first report brings the cancel
    } cases[] = {
        {"ref", "Mirando tu película…"},
        {"ref", "Mirando la referencia…"},
        {"ref", "Preparando la vista previa…"},
        {"look", "Mirando tu película…"},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder, so leftovers of one cannot be blamed on another. The
        // step's text is hashed because it holds spaces and non-ASCII characters.
        const fs::path out = t.path() / (std::string(c.modo) + std::to_string(std::hash<std::string>{}(c.paso)));
        PeticionColor pet;
        pet.modo = c.modo;
        pet.referencias = {ref.string()};
        base::Event e;
        auto progreso = [&](double, const std::string& m) {
            // Later reports with the same text set the event again, which changes nothing; the
            // first one decides when the cancel comes.
            if (m == c.paso) e.set();
        };
        EXPECT_THROW(crear(peli.string(), out.string(), pet, progreso, &e), Cancelado) << c.modo << " " << c.paso;
        // Only partial files are ruled out: a cancel during the preview may come when the table is
        // already finished.
        for (const std::string& f : archivos(out)) EXPECT_EQ(f.find(".parcial"), std::string::npos) << c.paso << ": " << f;
    }
}

TEST(LooksFolderE2E, TablesPreviewsProgressReplaceAndCancel) {
    base::TempDir t;
    const fs::path peli = t.path() / "peli.mp4";
    clip(peli, 3);
    const std::string h = apoyo::sha256(peli);
    std::vector<std::pair<double, std::string>> prog;
    const auto inf = crear_looks(peli.string(), t.path().string(), [&](double f, const std::string& m) {
        prog.push_back({f, m});
    });
    const fs::path dir = t.path() / "Looks de cine Brisvane";
    EXPECT_EQ(inf["carpeta"], dir.string());
    ASSERT_EQ(inf["looks"].size(), 8u);
    // File names keep their accents and write "y" for "&". The titles below, inside the tables,
    // keep "&" but lose the non-ASCII letters, so "Película" becomes "Pelcula". Both lists follow
    // the order of the looks.
    const char* tablas[] = {"Cine natural", "Película cálida", "Teal y orange", "Pastel de boda",
                            "Hora dorada", "Íntimo (moody)", "Bleach bypass", "Blanco y negro"};
    const char* titulos[] = {"Cine natural", "Pelcula clida", "Teal & orange", "Pastel de boda",
                             "Hora dorada", "ntimo (moody)", "Bleach bypass", "Blanco y negro"};
    for (int i = 0; i < 8; ++i) {
        const auto& l = inf["looks"][i];
        EXPECT_EQ(l["cube"], (dir / ("Brisvane - " + std::string(tablas[i]) + ".cube")).string());
        EXPECT_EQ(l["vista"], (dir / ("Brisvane - " + std::string(tablas[i]) + " - vista previa.jpg")).string());
        const std::string s = base::read_file(l["cube"].get<std::string>());
        EXPECT_EQ(s.substr(0, s.find('\n')), "TITLE \"Brisvane - " + std::string(titulos[i]) + "\"");
        EXPECT_EQ(alto_jpeg(l["vista"]), 180);
    }
    EXPECT_EQ(inf["looks"][2]["nombre"], "Teal & orange");
    EXPECT_EQ(inf["original"], (dir / "Original - vista previa.jpg").string());
    EXPECT_EQ(alto_jpeg(inf["original"]), 180);
    std::vector<double> finales;
    for (const auto& [f, m] : prog)
        if (m.rfind("Creando looks", 0) == 0) finales.push_back(f);
    // One report per look, sharing the last 60% of the progress: the first ends at 0.4 + 0.6 / 8 =
    // 0.475 and the eighth at 1.0. Looking at the film has to fit within the first 0.4.
    ASSERT_EQ(finales.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(finales[i], 0.4 + 0.6 * (i + 1) / 8, 1e-12);
    EXPECT_EQ(prog.back().second, "Creando looks… 8 de 8");
    for (const auto& [f, m] : prog)
        if (m == "Mirando tu película…") {
            EXPECT_LE(f, 0.4);
        }

    // A second run replaces the same names; other files in the folder stay.
    base::write_file(dir / "mio.txt", "x");
    const auto t0 = fs::last_write_time(dir / "Brisvane - Cine natural.cube");
    const auto dos = crear_looks(peli.string(), t.path().string());
    EXPECT_EQ(dos["looks"][0]["cube"], inf["looks"][0]["cube"]);
    // Equal times are accepted because two quick writes can fall within one tick of the file
    // clock.
    EXPECT_GE(fs::last_write_time(dir / "Brisvane - Cine natural.cube"), t0);
    // Eight tables with eight previews, the preview of the original and mio.txt make 18; numbered
    // duplicates would raise the count.
    EXPECT_EQ(archivos(dir).size(), 8u * 2 + 1 + 1);
    EXPECT_EQ(apoyo::sha256(peli), h);

    // Without a film: tables only, first report 0.475.
    const fs::path sin = t.path() / "sin";
    std::vector<double> ps;
    const auto s = crear_looks("", sin.string(), [&](double f, const std::string&) { ps.push_back(f); });
    EXPECT_TRUE(s["original"].is_null());
    for (const auto& l : s["looks"]) EXPECT_TRUE(l["vista"].is_null());
    ASSERT_FALSE(ps.empty());
    // The film's 0.4 share is skipped and not redistributed, so the first look ends at the same
    // value as with a film.
    EXPECT_NEAR(ps.front(), 0.475, 1e-12);
    EXPECT_EQ(archivos(sin / "Looks de cine Brisvane").size(), 8u);

    // Cancel while the third look is written: three tables and their previews stay.
    const fs::path c = t.path() / "c";
    base::Event e;
    EXPECT_THROW(crear_looks(peli.string(), c.string(), [&](double, const std::string& m) {
        if (m == "Creando looks… 3 de 8") e.set();
    }, &e), Cancelado);
    // Six files are three tables and three previews. The original's preview is not among them, so
    // it must not be written before the looks.
    EXPECT_EQ(archivos(c / "Looks de cine Brisvane").size(), 6u);

    // A film whose path is one of the fixed names is never written over.
    const fs::path d = t.path() / "d" / "Looks de cine Brisvane";
    // This is the very folder crear_looks will use when it is given its parent, so the film
    // already sits among the outputs.
    fs::create_directories(d);
    const fs::path trampa = d / "Original - vista previa.jpg";
    fs::copy_file(peli, trampa);
    const std::string ht = apoyo::sha256(trampa);
    const auto r = crear_looks(trampa.string(), (t.path() / "d").string());
    // These names are fixed, so no number is added as for the reference tables: the preview that
    // would cover the film is left out and reported as null.
    EXPECT_TRUE(r["original"].is_null());
    EXPECT_EQ(apoyo::sha256(trampa), ht);
}
