// The separation runner (folders, both tracks as outputs, the recorder split onto two lanes of the
// variant), the separation endpoints' readings and refusals, and the rating store (pending then
// stored, one key for "." and ".." forms, failures stored, excerpts removed, first 40 files).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/jobs.h"
#include "app/separar_api.h"
#include "app/separar_runner.h"
#include "base/errors.h"
#include "base/json.h"
#include "exporter/helpers.h"
#include "published_wedding.h"

namespace {

namespace fs = std::filesystem;
using base::json;
using testsupport::touch;

// The fixture folder plus suelto.wav, a file that the runner test passes without an id.
struct Boda : testsupport::PublishedWedding {
    Boda() : PublishedWedding(false, {"suelto.wav"}) {}
};

// What one call of the fake separator received. The strings are copies, so they can still be
// checked after run_separar has returned.
struct Llamada {
    std::string src, carpeta;
    bool solo_habla;
};

// The separation services are process-wide, and a fake installed here captures a test's locals by
// reference. TearDown therefore puts an empty set back before another test can reach a lambda
// whose locals are gone.
class SepRunner : public ::testing::Test {
protected:
    void TearDown() override { app::usar_servicios_separacion({}); }
};

}  // namespace

TEST_F(SepRunner, FoldersOutputsAndTheRecorderOnTwoLanes) {
    Boda b;
    std::vector<Llamada> llamadas;
    app::ServiciosSeparacion s;
    // Stands in for the separation: it records the call, reports progress once, creates both
    // tracks as files and returns the record the runner works from. The names come from the
    // source's stem, so zoom.wav gives "zoom - voces Brisvane.wav", which the XML checks below
    // look for in percent-encoded form.
    s.separar = [&](const std::string& src, const std::string& carpeta, const std::vector<std::string>&,
                    const ai::Progreso& p, const base::Event*, bool solo_habla) {
        llamadas.push_back({src, carpeta, solo_habla});
        p(0.5, "Separando voces y música… 50 %");
        // The first two items share a folder, so the second call finds it already made;
        // create_directories accepts that.
        fs::create_directories(carpeta);
        const std::string stem = fs::path(src).stem().string();
        const std::string v = (fs::path(carpeta) / (stem + " - voces Brisvane.wav")).string();
        const std::string m = (fs::path(carpeta) / (stem + " - música Brisvane.wav")).string();
        touch(v);
        touch(m);
        return json{{"origen", src}, {"voces", v}, {"musica", m}, {"nombre_voces", fs::path(v).filename().string()},
                    {"nombre_musica", fs::path(m).filename().string()}, {"segundos", 12.0}, {"tiempo_s", 0.1},
                    {"rate", 44100}, {"canales", 1}, {"dispositivo", "cpu"}};
    };
    app::usar_servicios_separacion(s);
    base::Event cancel;
    // The first two items carry an id and the third has none. That decides the folder expected
    // below: "Boda Ana - voces y música Brisvane" for the first two, "Brisvane - voces y música"
    // for the loose file.
    const json items = json::array({{{"path", b.p("zoom.wav")}, {"id", 1}},
                                     {{"path", b.p("cam.mp4")}, {"id", 0}},
                                     {{"path", b.p("suelto.wav")}}});
    // The third argument asks for the variant timeline; the fourth reaches the separator as
    // solo_habla.
    const json r = app::run_separar(cancel, items, true, false);
    ASSERT_EQ(llamadas.size(), 3u);
    EXPECT_EQ(llamadas[0].carpeta, b.p("Boda Ana - voces y música Brisvane"));
    EXPECT_EQ(llamadas[1].carpeta, b.p("Boda Ana - voces y música Brisvane"));
    EXPECT_EQ(llamadas[2].carpeta, b.p("Brisvane - voces y música"));
    EXPECT_FALSE(llamadas[0].solo_habla);
    ASSERT_EQ(r["separados"].size(), 3u);
    // Both tracks of each item must be registered as outputs, those of the loose file included.
    for (const auto& inf : r["separados"]) {
        EXPECT_TRUE(app::is_output(inf["voces"].get<std::string>()));
        EXPECT_TRUE(app::is_output(inf["musica"].get<std::string>()));
    }
    EXPECT_EQ(r["xml_name"], "Boda Ana - Brisvane (voces y música).xml");
    EXPECT_EQ(r["seq_name"], "Boda Ana (Brisvane, voces y música)");
    const std::string xml = bvtest::slurp(r["xml"].get<std::string>());
    // The recorder's two tracks stand on lanes of their own: their clips sit in different tracks.
    const size_t v = xml.find("zoom%20-%20voces%20Brisvane.wav"), m = xml.find("zoom%20-%20m%C3%BAsica%20Brisvane.wav");
    ASSERT_NE(v, std::string::npos);
    ASSERT_NE(m, std::string::npos);
    // The text between the two names must contain the end of a track. min and max make the check
    // work whichever lane is written first; with both clips on one track no closing tag would lie
    // between them and find would give npos.
    EXPECT_NE(xml.substr(std::min(v, m), std::max(v, m) - std::min(v, m)).find("</track>"), std::string::npos);
    EXPECT_EQ(xml.find("zoom.wav<"), std::string::npos);  // the recorder itself is replaced
    // The camera file was separated too (the second call), yet the variant still refers to the
    // file itself.
    EXPECT_NE(xml.find("cam.mp4"), std::string::npos);
    EXPECT_EQ(xml.find("cam%20-%20voces"), std::string::npos);  // a camera clip is never split

    // Without secuencia no variant keys.
    const json sin = app::run_separar(cancel, items, false);
    EXPECT_FALSE(sin.contains("xml"));
    EXPECT_TRUE(llamadas.back().solo_habla);
}

// Covers leer_peticion_separar, which either returns the parsed request or throws
// base::InvalidInput with the text for the user.
TEST(SepEndpoint, ReadingsAndRefusalsInOrder) {
    const std::string ia = "La separación de voces necesita el módulo de IA, que no está instalado en esta versión.";
    struct Caso {
        json body;
        bool disponible;
        std::string error;
    };
    // The first row breaks two rules at once, no module and no items, and expects the module's
    // message, so availability is checked before the list. In the second row neither 1 nor "a.wav"
    // is an object with a path, so the list counts as empty.
    const std::vector<Caso> casos = {
        {json{{"items", json::array()}}, false, ia},
        {json{{"items", json::array({1, "a.wav"})}}, true, "Añade al menos un archivo."},
        {json::object(), true, "Añade al menos un archivo."},
    };
    for (const auto& c : casos) {
        try {
            app::leer_peticion_separar(c.body, c.disponible);
            ADD_FAILURE() << c.body.dump();
        } catch (const base::InvalidInput& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    const json it = json::array({{{"path", "/a.wav"}}});
    auto p = app::leer_peticion_separar(json{{"items", it}}, true);
    EXPECT_TRUE(p.secuencia);
    EXPECT_TRUE(p.solo_habla);
    // Only a literal false switches a flag off. 0 and null count as not given and leave the
    // default of true, as a missing key does.
    p = app::leer_peticion_separar(json{{"items", it}, {"secuencia", 0}, {"solo_habla", nullptr}}, true);
    EXPECT_TRUE(p.secuencia);
    EXPECT_TRUE(p.solo_habla);
    p = app::leer_peticion_separar(json{{"items", it}, {"secuencia", false}, {"solo_habla", false}}, true);
    EXPECT_FALSE(p.secuencia);
    EXPECT_FALSE(p.solo_habla);
}

// This is a plain TEST without the fixture's TearDown, so the body itself installs the fake and
// puts the empty services back at its end.
TEST(SepValoracion, PendingThenStoredOneKeyFailuresAndTheFirst40) {
    bvtest::Scratch d;
    fs::create_directories(d.dir() / "sub");
    for (int i = 0; i < 45; ++i) touch(d.dir() / ("f" + std::to_string(i) + ".wav"));
    touch(d.dir() / "malo.wav");
    std::mutex mu;
    std::vector<std::string> rated;
    app::ServiciosSeparacion s;
    // The fake may run on another thread while the test polls, so the list of rated files is
    // guarded by mu here and where it is read.
    s.valorar = [&](const std::string& src) -> json {
        {
            std::lock_guard<std::mutex> g(mu);
            rated.push_back(src);
        }
        if (fs::path(src).filename() == "malo.wav") throw std::runtime_error("la separación ha fallado");
        return json{{"nota", "buena"}, {"avisos", json::array()}, {"trozos", json::array()}, {"musica_pct", 50}, {"voz_pct", 50}};
    };
    app::usar_servicios_separacion(s);
    // Clears the store first, so that both files start out as pending whatever ran before in this
    // process.
    app::_olvidar_valoraciones();

    EXPECT_EQ(app::valorar({}), json::object());
    const std::string a = d.path("f0.wav");
    const std::string a2 = (d.dir() / "sub" / ".." / "." / "f0.wav").string();
    const std::string malo = d.path("malo.wav");
    // Two spellings of one file, a file whose rating fails and a missing one. The answer is keyed
    // by the spelling that was asked for, and the missing file gets no entry.
    json r = app::valorar({a, a2, malo, d.path("no-existe.wav")});
    EXPECT_EQ(r, (json{{a, {{"nota", "pendiente"}}}, {a2, {{"nota", "pendiente"}}}, {malo, {{"nota", "pendiente"}}}}));
    // Waits at most 600 times 20 ms, about 12 seconds. If a rating never arrives, the loop ends
    // and the checks below fail instead of the test hanging.
    for (int i = 0; i < 600 && (r[a]["nota"] == "pendiente" || r[malo]["nota"] == "pendiente"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        r = app::valorar({a, a2, malo});
    }
    EXPECT_EQ(r[a], (json{{"nota", "buena"}, {"avisos", json::array()}, {"musica_pct", 50}, {"voz_pct", 50}}));
    EXPECT_EQ(r[a2], r[a]);
    // The exception's text becomes the stored "error" field, with "error" as the rating.
    EXPECT_EQ(r[malo], (json{{"nota", "error"}, {"avisos", json::array()}, {"error", "la separación ha fallado"}}));
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(rated.size(), 2u);  // one key for both spellings; the failure is not retried
    }
    EXPECT_EQ(app::_firma(a), app::_firma(a2));
    EXPECT_FALSE(app::_firma(d.path("no-existe.wav")));
    // A changed file gets a new key and is pending again.
    touch(d.dir() / "f0.wav", "otra cosa más larga");
    // The rating stored for the earlier content must not be served for the new content.
    EXPECT_EQ(app::valorar({a})[a]["nota"], "pendiente");

    // The endpoint's path list: existing regular files only, the first 40.
    json paths = json::array({d.dir().string(), d.path("no-existe.wav"), 7});
    for (int i = 0; i < 45; ++i) paths.push_back(d.path(("f" + std::to_string(i) + ".wav").c_str()));
    // The folder, the missing file and the number 7 stand first and must not use up places. If
    // they counted toward the 40, only f0 to f36 would be kept; the last one expected is f39.
    const auto kept = app::rutas_a_valorar(json{{"paths", paths}});
    ASSERT_EQ(kept.size(), 40u);
    EXPECT_EQ(kept.front(), d.path("f0.wav"));
    EXPECT_EQ(kept.back(), d.path("f39.wav"));
    app::_olvidar_valoraciones();
    app::usar_servicios_separacion({});
}
