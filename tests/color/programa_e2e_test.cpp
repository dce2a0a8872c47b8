// The colour endpoints: request normalisation as a table, and through the real program every
// refusal text, a look job whose outputs stream through /api/archivo, numbering on a second run,
// and the reference dialog through a stand-in zenity.
#include <gtest/gtest.h>

#include "apoyo.h"
#include "app/color_api.h"
#include "app/test_support.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "support/fake_http.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Headers;
using testsupport::ProgramRun;

// Sent in two ways: as the X-DV-Token header by post and get, and as the t parameter in the
// addresses of /api/archivo.
const std::string TOKEN = "token-fijo-de-prueba";

// Percent-encodes a path for a query string, leaving slashes readable: a space becomes %20. Bytes
// are read as unsigned char because a negative value would be invalid for isalnum and would index
// outside the hex digits.
std::string pct(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') o.push_back(char(c));
        else o += {'%', hex[c >> 4], hex[c & 15]};
    }
    return o;
}

// Runs the real program for one test and talks to it over HTTP. The constructor returns after the
// wait for the server, so a test can send requests at once.
struct Programa {
    // Must stay declared before run: members are initialised in declaration order, and the
    // environment built for run reads this port.
    int port = testsupport::free_port_run(2);
    ProgramRun run;
    // The environment is taken by value so that the lambda can add the ports before run receives
    // it; a caller's own values for those two names are overwritten. A failed start is recorded
    // with the program's output, but the test goes on.
    explicit Programa(std::map<std::string, std::string> env = {})
        : run({"--navegador", "--no-browser"}, ([&] {
              env["DRAVENEL_PORT"] = std::to_string(port);
              env["DRAVENEL_SPOTIFY_PORT"] = "1";
              return env;
          })()) {
        EXPECT_TRUE(testsupport::wait_until_serving(port)) << run.output();
    }
    // The Host header carries the chosen port and the token goes along, so a refusal seen by a
    // test comes from the request's content and not from a missing header.
    testsupport::Answer post(const std::string& path, const base::json& body) {
        return testsupport::request(port, "POST", path,
                                    {{"Host", "127.0.0.1:" + std::to_string(port)}, {"X-DV-Token", TOKEN},
                                     {"Content-Type", "application/json"}},
                                    base::dumps(body));
    }
    testsupport::Answer get(const std::string& target) {
        return testsupport::request(port, "GET", target, {{"Host", "127.0.0.1:" + std::to_string(port)}, {"X-DV-Token", TOKEN}});
    }
    // Polls until the current job stops and returns that last status, with its error and result.
    // After 1200 tries 100 ms apart, about two minutes, it gives a null value, which callers can
    // test with is_null.
    base::json esperar() {
        for (int i = 0; i < 1200; ++i) {
            const auto s = base::loads(get("/api/tool_status").body);
            if (!s["running"].get<bool>()) return s;
            std::this_thread::sleep_for(100ms);
        }
        return nullptr;
    }
};

}  // namespace

TEST(ColourRequests, Normalisation) {
    base::TempDir t;
    const fs::path peli = t.path() / "peli.mp4", foto = t.path() / "foto.jpg";
    // One byte is enough: leer_color checks that the paths exist and does not decode them.
    base::write_file(peli, "x");
    base::write_file(foto, "x");
    using base::json;
    // Names the one field of the parsed request that a case looks at; the other fields are not
    // compared.
    struct Caso { json cuerpo; std::string campo; json esperado; };
    const std::string yt = "https://youtu.be/dQw4w9WgXcQ";
    // Numeric strength is held between 0.2 and 1.0, so "0.05" gives 0.2 and 3 gives 1.0, while
    // words and null give 0.8. Names must match exactly: "Look", "PRORES" and "VIDEO" fall back to
    // ref, mp4 and lut. For piel, a real false switches it off and 0 does not.
    const Caso casos[] = {
        {{{"modo", "look"}, {"fuerza", "0.05"}}, "fuerza", 0.2},
        {{{"modo", "look"}, {"fuerza", 3}}, "fuerza", 1.0},
        {{{"modo", "look"}, {"fuerza", "fuerte"}}, "fuerza", 0.8},
        {{{"modo", "look"}, {"fuerza", nullptr}}, "fuerza", 0.8},
        {{{"modo", "look"}, {"fuerza", " 0.5 "}}, "fuerza", 0.5},
        {{{"modo", "look"}, {"look", "otro"}}, "look", "natural"},
        {{{"modo", "look"}, {"look", "moody"}}, "look", "moody"},
        {{{"modo", "look"}, {"look", 3}}, "look", "natural"},
        {{{"modo", "Look"}, {"referencias", {foto.string()}}}, "modo", "ref"},
        {{{"modo", "look"}, {"calidad", "prores"}}, "calidad", "prores"},
        {{{"modo", "look"}, {"calidad", "PRORES"}}, "calidad", "mp4"},
        {{{"modo", "look"}, {"piel", 0}}, "piel", true},
        {{{"modo", "look"}, {"piel", false}}, "piel", false},
        {{{"modo", "look"}, {"salida", "video"}, {"path", peli.string()}}, "salida", "video"},
        {{{"modo", "look"}, {"salida", "VIDEO"}}, "salida", "lut"},
        {{{"modo", "look"}}, "pelicula", ""},
        {{{"modo", "look"}, {"path", false}}, "pelicula", ""},
    };
    for (const auto& c : casos) {
        const auto a = app::leer_color(c.cuerpo);
        // The chain ends in pelicula, so a case with a new field name needs its own branch here,
        // or it would be compared with the film path.
        const json got = c.campo == "fuerza" ? json(a.fuerza) : c.campo == "look" ? json(a.look) :
                         c.campo == "modo" ? json(a.modo) : c.campo == "calidad" ? json(a.calidad) :
                         c.campo == "piel" ? json(a.piel) : c.campo == "salida" ? json(a.salida) : json(a.pelicula);
        EXPECT_EQ(got, c.esperado) << c.cuerpo.dump();
    }
    // 25 references: texts that are neither a file nor a link drop out before the cut at 20.
    json refs = json::array();
    refs.push_back("no existe");
    refs.push_back(5);
    // Even positions take the link and odd ones the photo. With the link added after the loop, 23
    // of the 25 entries are usable, still more than the 20 that are kept.
    for (int i = 0; i < 22; ++i) refs.push_back(i % 2 ? foto.string() : yt);
    refs.push_back(yt);
    const auto a = app::leer_color({{"referencias", refs}});
    // The list holds just two different usable values, so a size of 20 also shows that repeats are
    // not merged.
    ASSERT_EQ(a.refs.size(), 20u);
    // The link comes first because the two unusable entries ahead of it were dropped and left no
    // empty places.
    EXPECT_EQ(a.refs[0], yt);
    EXPECT_EQ(a.refs[1], foto.string());
}

TEST(ColourProgramE2E, RefusalsJobOutputsAndDialog) {
    base::TempDir t;
    const fs::path peli = t.path() / "Boda.mp4", foto = t.path() / "Foto.JPG", texto = t.path() / "nota.txt";
    apoyo::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=3", "-c:v", "libx264", "-preset", "ultrafast", peli.string()});
    apoyo::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48", "-frames:v", "1", foto.string()});
    base::write_file(texto, "x");
    Programa p(std::map<std::string, std::string>{{"DISPLAY", ":99"}});
    const std::string falta = (t.path() / "falta.mp4").string();
    // The film is judged before the references: the third case lacks both and gets the film
    // message. The wording follows salida on the crear route, while looks uses the step 1 text
    // even with salida "video". Reference mode without a film is not refused for the film, so it
    // reaches the step 2 message.
    const struct { const char* ruta; base::json cuerpo; std::string error; } negativas[] = {
        {"/api/color/crear", {{"salida", "video"}, {"modo", "look"}}, "Para aplicarlo directamente, elige primero tu vídeo (paso 1)."},
        {"/api/color/crear", {{"salida", "lut"}, {"modo", "look"}, {"path", falta}}, "Paso 1: elige primero tu vídeo."},
        {"/api/color/crear", {{"salida", "video"}, {"path", falta}}, "Para aplicarlo directamente, elige primero tu vídeo (paso 1)."},
        {"/api/color/crear", {{"path", peli.string()}, {"referencias", {"nada", texto.string() + "x"}}},
         "Paso 2: pega un enlace de YouTube o elige un vídeo o fotos de referencia."},
        {"/api/color/crear", {{"modo", "ref"}}, "Paso 2: pega un enlace de YouTube o elige un vídeo o fotos de referencia."},
        {"/api/color/looks", base::json::object(), "Paso 1: elige primero tu vídeo."},
        {"/api/color/looks", {{"salida", "video"}, {"path", falta}}, "Paso 1: elige primero tu vídeo."},
    };
    for (const auto& n : negativas) {
        const auto a = p.post(n.ruta, n.cuerpo);
        // A refusal is an ordinary JSON answer with status 400, with the text for the user under
        // "error".
        EXPECT_EQ(a.status, 400) << n.cuerpo.dump();
        EXPECT_EQ(base::loads(a.body)["error"], n.error) << n.cuerpo.dump();
    }
    EXPECT_TRUE(base::loads(p.get("/api/tool_status").body)["kind"] == "");  // nothing started

    // A look job: outputs stream through /api/archivo; a second run numbers " 2".
    for (int vez = 0; vez < 2; ++vez) {
        const auto a = p.post("/api/color/crear", {{"path", peli.string()}, {"modo", "look"}, {"look", "teal_orange"}});
        ASSERT_EQ(a.status, 200) << a.body;
        // Waiting here also keeps the second pass from posting while the first job is still
        // running, and makes sure its files exist when the second name is chosen.
        const auto s = p.esperar();
        ASSERT_FALSE(s.is_null());
        ASSERT_TRUE(s["error"].is_null()) << s.dump();
        const auto& r = s["result"];
        EXPECT_EQ(r["nombre_cube"], vez == 0 ? "Boda - Teal y orange Brisvane.cube" : "Boda - Teal y orange Brisvane 2.cube");
        // A film was given, so the flag is false even though no coloured copy was asked for.
        EXPECT_EQ(r["sin_video"], false);
        for (const char* k : {"cube", "vista"}) {
            // The path is encoded because these names contain spaces; the body is then compared
            // byte for byte with the file on disk.
            const auto g = p.get("/api/archivo?t=" + TOKEN + "&ruta=" + pct(r[k].get<std::string>()));
            EXPECT_EQ(g.status, 200) << k;
            EXPECT_EQ(g.body, base::read_file(r[k].get<std::string>())) << k;
        }
    }
    // With a copy: numbered like its table, and streamable too.
    {
        const auto a = p.post("/api/color/crear", {{"path", peli.string()}, {"modo", "look"}, {"look", "teal_orange"},
                                                   {"salida", "video"}});
        ASSERT_EQ(a.status, 200) << a.body;
        const auto s = p.esperar();
        ASSERT_TRUE(s["error"].is_null()) << s.dump();
        // Two tables of this look exist by now, so this run is number 3. The copy carries the
        // table's number, although no earlier copy would have forced one.
        EXPECT_EQ(s["result"]["nombre_video"], "Boda - Teal y orange 3 - coloreado Brisvane.mp4");
        const std::string v = s["result"]["video"].get<std::string>();
        const auto g = p.get("/api/archivo?t=" + TOKEN + "&ruta=" + pct(v));
        EXPECT_EQ(g.status, 200);
        EXPECT_EQ(g.body.size(), fs::file_size(v));
    }
    // The reference dialog through a stand-in zenity: images in capitals kept as images, a
    // video kept; a text file, a vanished path, a text file named like a picture and a sound
    // without picture dropped (no colours can be read from them).
    const fs::path falsa = t.path() / "falsa.png", sonido = t.path() / "sonido.wav";
    // Plain text under a picture's name: its extension says image, so it takes an attempt to read
    // it to find out that it has no colours.
    base::write_file(falsa, "esto no es una imagen\n");
    apoyo::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=1:c=pink:a=0.2", sonido.string()});
    const fs::path zen = p.run.home() / "bin" / "zenity";
    // The script ignores its arguments and prints six fixed paths, one per line, as the user's
    // selection. The single quotes protect spaces in the shell; a path that itself contained a
    // single quote would break the script.
    base::write_file(zen, "#!/bin/sh\nprintf '%s\\n%s\\n%s\\n%s\\n%s\\n%s\\n' '" + foto.string() + "' '" + peli.string() +
                              "' '" + texto.string() + "' '" + falta + "' '" + falsa.string() + "' '" + sonido.string() + "'\n");
    // A freshly written file may lack the execute bit, and without it the script could not be
    // started as a program.
    fs::permissions(zen, fs::perms::owner_all);
    const auto d = p.post("/api/color/elegir_ref", base::json::object());
    ASSERT_EQ(d.status, 200) << d.body;
    const auto files = base::loads(d.body)["files"];
    // Six paths go in and two survive, the photo and the film, in the order in which they were
    // selected.
    ASSERT_EQ(files.size(), 2u) << d.body;
    EXPECT_EQ(files[0]["path"], foto.string());
    EXPECT_EQ(files[0]["name"], "Foto.JPG");
    EXPECT_EQ(files[0]["imagen"], true);
    EXPECT_EQ(files[1]["imagen"], false);
    // The refused ones are named back, so the page can say why they were not taken.
    const auto fuera = base::loads(d.body)["skipped"];
    // Refused entries come back as bare file names, without their folders, and in selection order.
    EXPECT_EQ(fuera, (base::json{texto.filename().string(), fs::path(falta).filename().string(), "falsa.png", "sonido.wav"}))
        << d.body;
    // Typed references go through the same test, with no dialog; a path that is not there is also named as missing.
    const auto e = p.post("/api/color/elegir_ref",
                          {{"paths", {" \"" + foto.string() + "\" ", falsa.string(), falta}}});
    ASSERT_EQ(e.status, 200) << e.body;
    const auto escritas = base::loads(e.body);
    ASSERT_EQ(escritas["files"].size(), 1u) << e.body;
    EXPECT_EQ(escritas["files"][0]["path"], foto.string());
    EXPECT_EQ(escritas["skipped"], (base::json{"falsa.png", "falta.mp4"}));
    EXPECT_EQ(escritas["missing"], (base::json{"falta.mp4"}));
    // salida "video" with no film writes nothing.
    EXPECT_EQ(p.post("/api/color/crear", {{"salida", "video"}, {"modo", "look"}}).status, 400);
    // Counts tables in the whole tree, wherever the jobs put them: two from the look runs and one
    // from the run with a copy. The refused requests must have added none.
    size_t cubos = 0;
    for (const auto& e : fs::recursive_directory_iterator(t.path())) cubos += e.path().extension() == ".cube";
    EXPECT_EQ(cubos, 3u);
}

TEST(ColourProgramE2E, LinkReferenceCopyCancelledLeavesNothing) {
    base::TempDir t;
    const fs::path peli = t.path() / "Boda.mp4", foto = t.path() / "foto.png", jpg = t.path() / "yt.jpg";
    // Twenty seconds with sound give the copy enough work for the polling below to catch it while
    // it is still running.
    apoyo::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=20", "-f", "lavfi", "-i", "sine=d=20", "-c:v", "libx264",
                   "-preset", "ultrafast", "-c:a", "aac", "-shortest", peli.string()});
    apoyo::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90", "-frames:v", "1", foto.string()});
    apoyo::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180", "-frames:v", "1", jpg.string()});
    // The hash is compared at the very end, after a finished and a cancelled job. The picture
    // bytes are what the fake server hands out as thumbnails, and they must outlive it because its
    // handler captures them by reference.
    const std::string h = apoyo::sha256(peli), imagen = base::read_file(jpg);
    // Stands in for the video site: it answers the title request and two thumbnail names, and
    // gives 404 for the rest, so the job has to manage with the pictures it can get.
    testsupport::FakeHttpServer sitio([&](const testsupport::FakeRequest& r) {
        testsupport::FakeReply a;
        if (r.target.rfind("/oembed?", 0) == 0) {
            a.body = "{\"title\": \"Atardecer: playa\"}";
        } else if (r.target.find("/hq1.jpg") != std::string::npos || r.target.find("/hq2.jpg") != std::string::npos) {
            a.body = imagen;
        } else {
            a.status = 404;
        }
        return a;
    });
    // Both addresses point at the fake server, so the title and the thumbnails come from this test
    // and not from the network.
    Programa p(std::map<std::string, std::string>{{"BRISVANE_YT_WEB", sitio.url()}, {"BRISVANE_YT_IMG", sitio.url()}});
    // Without a copy: the link's title names the table, the thumbnails are gone afterwards.
    auto a = p.post("/api/color/crear", {{"path", peli.string()},
                                         {"referencias", {"https://youtu.be/dQw4w9WgXcQ", foto.string()}}});
    ASSERT_EQ(a.status, 200) << a.body;
    auto s = p.esperar();
    ASSERT_TRUE(s["error"].is_null()) << s.dump();
    // The colon of the served title is gone, and the same cleaned text appears in the table's file
    // name.
    EXPECT_EQ(s["result"]["como"], "Atardecer playa");
    EXPECT_EQ(s["result"]["filas"], 3);
    EXPECT_EQ(s["result"]["nombre_cube"], "Boda - como Atardecer playa Brisvane.cube");
    // The temporary folder beside the film must be removed as a whole, not just emptied.
    EXPECT_FALSE(fs::exists(t.path() / ".brisvane_tmp"));

    // With a copy, cancelled once the copy reports progress.
    a = p.post("/api/color/crear", {{"path", peli.string()}, {"salida", "video"},
                                    {"referencias", {"https://youtu.be/dQw4w9WgXcQ"}}});
    ASSERT_EQ(a.status, 200) << a.body;
    bool cancelado = false;
    // Up to 2000 polls 20 ms apart, at least 40 s. If the job ends before the copy stage is seen,
    // the loop stops and the assertion after it fails, since nothing was cancelled.
    for (int i = 0; i < 2000 && !cancelado; ++i) {
        const auto st = base::loads(p.get("/api/tool_status").body);
        // The message is the one sign of the stage used here: cancelling earlier would hit the
        // analysis and prove nothing about the copy.
        if (st["message"].get<std::string>().rfind("Aplicando", 0) == 0) {
            p.post("/api/tool_cancel", base::json::object());
            cancelado = true;
        }
        if (!st["running"].get<bool>()) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(cancelado);
    // The cancel request does not mean the job has ended, so wait for it. A cancel is told as a
    // message, with error left null.
    s = p.esperar();
    EXPECT_EQ(s["message"], "Cancelado.");
    EXPECT_TRUE(s["error"].is_null());
    // Looks through the whole tree, so neither a half-written file nor a copy can hide in a
    // subfolder.
    for (const auto& e : fs::recursive_directory_iterator(t.path())) {
        const std::string n = e.path().filename().string();
        EXPECT_EQ(n.find(".parcial"), std::string::npos) << n;
        EXPECT_EQ(n.find("coloreado"), std::string::npos) << n;
    }
    EXPECT_FALSE(fs::exists(t.path() / ".brisvane_tmp"));
    // The cancelled job's table is not an output.
    const fs::path cube2 = t.path() / "Boda - como Atardecer playa Brisvane 2.cube";
    // The table was written before the copy began, so it stays on disk, numbered 2 after the first
    // run's. The program still answers 404 for it, because being on disk is not enough to be
    // served.
    EXPECT_TRUE(fs::exists(cube2));
    EXPECT_EQ(p.get("/api/archivo?t=" + TOKEN + "&ruta=" + pct(cube2.string())).status, 404);
    EXPECT_EQ(apoyo::sha256(peli), h);
}
