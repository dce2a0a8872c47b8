// The AI add-on through the real program: its state, the install job from a loopback add-on source
// serving the real package, and the availability it leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/fake_http.h"
#include "app/api.h"
#include "app/ia_api.h"
#include "app/jobs.h"
#include "base/files.h"
#include "base/json.h"
#include "engine/fixtures.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Headers;

const std::string TOKEN = "token-fijo-de-prueba";

Headers cab(int port) {
    return {{"Host", "127.0.0.1:" + std::to_string(port)}, {"X-DV-Token", TOKEN}, {"Content-Type", "application/json"}};
}

base::json get(int port, const std::string& t) {
    auto a = testsupport::request(port, "GET", t, cab(port));
    EXPECT_EQ(a.status, 200) << t << " " << a.body;
    return base::loads(a.body);
}

// The tool job's status once it has ended (or after a minute).
base::json fin_del_trabajo(int port) {
    base::json st;
    for (int i = 0; i < 2400; ++i) {
        st = get(port, "/api/tool_status");
        if (!st["running"].get<bool>()) break;
        std::this_thread::sleep_for(25ms);
    }
    return st;
}

// The program serving on `port`, with this add-on source.
std::unique_ptr<testsupport::ProgramRun> programa(int port, const std::string& fuente) {
    return std::make_unique<testsupport::ProgramRun>(
        std::vector<std::string>{"--no-browser"},
        std::map<std::string, std::string>{{"DRAVENEL_PORT", std::to_string(port)},
                                           {"DRAVENEL_SPOTIFY_PORT", "1"},
                                           {"BRISVANE_MODULO_URL", fuente}});
}

}  // namespace

TEST(IaE2E, InstallFromTheSourceThenTheAddOnIsAvailable) {
    const fs::path paq = BV_PAQUETE_IA;
    const std::string manifiesto = base::read_file(paq / "ia-otra.json");
    const base::json m = base::loads(manifiesto);
    const std::string archivo = m["archivo"].get<std::string>();
    const std::string paquete = base::read_file(paq / archivo);
    testsupport::FakeHttpServer srv([&](const testsupport::FakeRequest& r) {
        testsupport::FakeReply a;
        if (r.target == "/ia/ia-otra.json") a.body = manifiesto;
        else if (r.target == "/ia/" + archivo) a.body = paquete;
        else a.status = 404;
        return a;
    });
    const int port = testsupport::free_port_run(1);
    const auto run_ptr = programa(port, srv.url() + "/ia/");
    const testsupport::ProgramRun& run = *run_ptr;
    ASSERT_TRUE(testsupport::wait_until_serving(static_cast<uint16_t>(port)));
    base::json estado;
    for (int i = 0; i < 200; ++i) {
        estado = get(port, "/api/ia");
        if (!estado["disponible"].is_null()) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(base::dumps(estado), R"({"instalado": false, "disponible": false, "modelos": null, "faltan": []})");
    EXPECT_TRUE(get(port, "/api/hello")["modelos"].is_null());
    EXPECT_EQ(get(port, "/api/hello")["separacion"], false);

    auto a = testsupport::request(port, "POST", "/api/ia/instalar", cab(port), "{}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, testsupport::OK);
    // A second install while the first runs is refused with 409.
    auto b = testsupport::request(port, "POST", "/api/ia/instalar", cab(port), "{}");
    EXPECT_EQ(b.status, 409);
    EXPECT_EQ(base::loads(b.body)["error"], "Espera a que termine lo que está en marcha.");

    std::vector<std::string> vistos;
    base::json st;
    for (int i = 0; i < 1200; ++i) {
        st = get(port, "/api/tool_status");
        const std::string msg = st["message"].is_string() ? st["message"].get<std::string>() : "";
        if (vistos.empty() || vistos.back() != msg) vistos.push_back(msg);
        if (!st["running"].get<bool>()) break;
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(st["kind"], "ia");
    EXPECT_TRUE(st["error"].is_null()) << st.dump();
    EXPECT_EQ(base::dumps(st["result"]), R"({"version": 1, "disponible": true})");
    // The texts seen follow the installer's order (the poll may miss short steps; the page's test serves the
    // package slowly and sees each one).
    const std::vector<std::string> orden{"Buscando el módulo de IA…", "Descargando el módulo de IA…",
                                         "Comprobando la descarga…", "Instalando el módulo de IA…",
                                         "Probando el módulo de IA…", "Módulo de IA instalado"};
    size_t k = 0;
    for (const std::string& v : vistos) {
        if (v == "Empezando…" || v == "Hecho.") continue;
        while (k < orden.size() && v.rfind(orden[k], 0) != 0) ++k;
        EXPECT_LT(k, orden.size()) << "out of order: " << v;
    }
    EXPECT_EQ(vistos.back(), "Hecho.");
    EXPECT_EQ(get(port, "/api/hello")["separacion"], true);
    EXPECT_TRUE(fs::is_regular_file(run.home() / ".config/dravenel/modulo_ia/actual/motor/bin/brisvane-ia"));

    // The package built here carries no trained models: the record says which are missing, each in a
    // sentence naming the model and its folder, with the pointer to the README.
    const fs::path modelos = run.home() / ".config/dravenel/modulo_ia/actual/modelos";
    estado = get(port, "/api/ia");
    EXPECT_EQ(estado["instalado"], true);
    EXPECT_EQ(estado["disponible"], true);
    const std::string sin = R"({"separacion": false, "habla": false, "ritmo": false})";
    EXPECT_EQ(base::dumps(estado["modelos"]), sin);
    EXPECT_EQ(base::dumps(get(port, "/api/hello")["modelos"]), sin);
    EXPECT_EQ(estado["ayuda"], std::string(app::AYUDA_MODELOS));
    ASSERT_EQ(estado["faltan"].size(), 3u);
    const std::string frase = estado["faltan"][0].get<std::string>();
    EXPECT_EQ(frase, "El módulo de IA está instalado, pero le falta el modelo de separación: pon «04573f0d.json» y "
                     "«04573f0d.safetensors» (o «htdemucs»), hechos con tools/convert_demucs.py, en la carpeta «" +
                         (modelos / "demucs").string() + "»");

    // A separation is refused at once with that sentence, and leaves no results folder; the rating
    // stores the same sentence without starting a worker.
    const fs::path src = run.home() / "fuentes" / "boda.wav";
    fs::create_directories(src.parent_path());
    base::write_file(src, "RIFF");
    auto sep = testsupport::request(port, "POST", "/api/audio/separar", cab(port),
                                    base::dumps(base::json{{"items", {{{"path", src.string()}}}}}));
    EXPECT_EQ(sep.status, 200) << sep.body;
    st = fin_del_trabajo(port);
    EXPECT_EQ(st["kind"], "separar");
    EXPECT_EQ(st["error"], frase);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(src.parent_path()), fs::directory_iterator()),
              std::vector<fs::path>{src});
    base::json v;
    for (int i = 0; i < 200; ++i) {
        auto a = testsupport::request(port, "POST", "/api/separar/valorar", cab(port),
                                      base::dumps(base::json{{"paths", {src.string()}}}));
        v = base::loads(a.body)["valoracion"][src.string()];
        if (v.is_object() && v["nota"] != "pendiente") break;
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(base::dumps(v), base::dumps(base::json{{"nota", "error"}, {"avisos", base::json::array()}, {"error", frase}}));

    // Film mastering with dialogue does what it does without the add-on, final loudness only, and
    // says which model was missing.
    if (fixtures::ffmpeg().empty()) return;
    const fs::path film = run.home() / "fuentes" / "pelicula.mp4";
    fixtures::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x36:rate=10:duration=3", "-f", "lavfi", "-i",
                          "sine=frequency=330:duration=3,volume=0.2[s];anoisesrc=color=pink:amplitude=0.02:duration=3[n];"
                          "[s][n]amix=inputs=2",
                          "-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", film.string()});
    auto ma = testsupport::request(port, "POST", "/api/master/start", cab(port),
                                   base::dumps(base::json{{"path", film.string()}, {"dialogos", true}}));
    EXPECT_EQ(ma.status, 200) << ma.body;
    st = fin_del_trabajo(port);
    EXPECT_EQ(st["kind"], "master");
    ASSERT_TRUE(st["error"].is_null()) << st.dump();
    EXPECT_EQ(st["result"]["dialogos"], false);
    ASSERT_FALSE(st["result"]["avisos"].empty()) << st.dump();
    EXPECT_EQ(st["result"]["avisos"][0]["texto"],
              frase + ". Sin él no se pueden tratar los diálogos: se ha ajustado el volumen final y nada más.");
}

// An install cancelled while its package is on the way ends cancelled, not failed with the download's own words.
TEST(IaE2E, InstallCancelledDuringTheDownloadEndsCancelled) {
    const fs::path paq = BV_PAQUETE_IA;
    const std::string manifiesto = base::read_file(paq / "ia-otra.json");
    const std::string archivo = base::loads(manifiesto)["archivo"].get<std::string>();
    std::atomic<bool> pedido{false}, soltar{false};
    testsupport::FakeHttpServer srv([&](const testsupport::FakeRequest& r) {
        testsupport::FakeReply a;
        if (r.target == "/ia/ia-otra.json") {
            a.body = manifiesto;
            return a;
        }
        if (r.target == "/ia/" + archivo) {
            // The package never comes while the test waits.
            pedido = true;
            for (int i = 0; i < 400 && !soltar; ++i) std::this_thread::sleep_for(25ms);
        }
        a.status = 404;
        return a;
    });
    const int port = testsupport::free_port_run(1);
    const auto run_ptr = programa(port, srv.url() + "/ia/");
    const testsupport::ProgramRun& run = *run_ptr;
    ASSERT_TRUE(testsupport::wait_until_serving(static_cast<uint16_t>(port)));
    EXPECT_EQ(testsupport::request(port, "POST", "/api/ia/instalar", cab(port), "{}").status, 200);
    for (int i = 0; i < 2400 && !pedido; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(pedido);
    EXPECT_EQ(testsupport::request(port, "POST", "/api/tool_cancel", cab(port), "{}").status, 200);
    const base::json st = fin_del_trabajo(port);
    soltar = true;
    EXPECT_EQ(st["kind"], "ia");
    EXPECT_EQ(st["message"], "Cancelado.") << st.dump();
    EXPECT_TRUE(st["error"].is_null()) << st.dump();
    EXPECT_FALSE(fs::exists(run.home() / ".config/dravenel/modulo_ia/actual"));
    // Neither the partial download nor the package is left behind.
    for (const auto& e : fs::recursive_directory_iterator(run.home() / ".config/dravenel")) {
        const std::string n = e.path().filename().string();
        EXPECT_EQ(n.find(".descargando"), std::string::npos) << e.path();
        EXPECT_NE(n, archivo) << e.path();
    }
}
