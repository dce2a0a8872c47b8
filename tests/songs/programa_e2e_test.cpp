// The real program searching a small wedding's loose recordings against the fake AudD: songs
// with their time of day, the CSV, the budget, refusals, the cut, cancel, and sources untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "app/program_media.h"
#include "base/crypto.h"
#include "base/fft.h"
#include "base/files.h"
#include "base/process.h"
#include "base/version.h"
#include "base/json.h"
#include "engine/fixtures.h"
#include "fake_server.h"

namespace {

namespace fs = std::filesystem;
using base::json;
using namespace std::chrono_literals;

const std::string TOKEN = "token-de-canciones";
const std::string CLAVE = "0123456789abcdef0123456789abcdef";
constexpr int SR = 22050;

std::vector<fakeaudd::Plantada> catalogo() {
    return {{"Entrada de los Novios", "Orquesta", 100, "https://lis.tn/e", "https://open.spotify.com/track/e", 101},
            {"El Primer Baile", "Dúo Vals", 200, "", "https://open.spotify.com/track/b", 202},
            {"Fiesta Final", "Grupo Fin", 150, "https://lis.tn/f", "", 303}};
}

void poner(std::vector<float>& x, const std::vector<float>& y, double desde_s, size_t desde_y = 0, size_t n = 0) {
    const size_t a = static_cast<size_t>(desde_s * SR);
    if (n == 0) n = y.size() - desde_y;
    for (size_t i = 0; i < n && a + i < x.size(); ++i) x[a + i] = y[desde_y + i];
}

// A recorder of 12 minutes started at 14:00:00 local time (Madrid) on 2023-06-10, and two camera
// clips with UTC creation times: song 0 in clip 1, song 1 at 150-350 s of the recorder (clip 2
// records 240-300 s of it), song 2 at 560-710 s; speech and silence around them.
struct Boda {
    fs::path rec, cam1, cam2;
    std::vector<float> reloj;  // what was heard from 14:00:00 on, at SR (clip 2 lies inside the recorder)
};

Boda hacer_boda(const fs::path& dir) {
    const auto cat = catalogo();
    std::vector<float> rec(12 * 60 * SR, 0.0f);
    poner(rec, fakeaudd::habla(140, SR, 3), 5);
    poner(rec, fakeaudd::melodia(cat[1], SR), 150);
    poner(rec, fakeaudd::habla(150, SR, 4), 380);
    poner(rec, fakeaudd::melodia(cat[2], SR), 560);
    fixtures::write_f32(dir / "rec.f32", rec);
    Boda b{dir / "ZOOM0001.WAV", dir / "C0001.MP4", dir / "C0002.MP4", {}};
    fixtures::run_ffmpeg({"-f", "f32le", "-ar", std::to_string(SR), "-ac", "1", "-i", (dir / "rec.f32").string(),
                          "-c:a", "pcm_s16le", "-write_bext", "1", "-metadata", "origination_date=2023-06-10",
                          "-metadata", "origination_time=14:00:00", b.rec.string()});
    // Clip 1 at 14:20:00 local (12:20 UTC): speech, then song 0 from its start at 10 s.
    std::vector<float> c1(60 * SR, 0.0f);
    poner(c1, fakeaudd::habla(10, SR, 5), 0);
    poner(c1, fakeaudd::melodia(cat[0], SR), 10, 0, 50 * SR);
    // Clip 2 records 240-300 s of the recorder (14:04:00 local).
    std::vector<float> c2(rec.begin() + 240 * SR, rec.begin() + 300 * SR);
    struct C { const std::vector<float>* x; fs::path out; const char* when; } cs[] = {
        {&c1, b.cam1, "2023-06-10T12:20:00Z"}, {&c2, b.cam2, "2023-06-10T12:04:00Z"}};
    for (const auto& c : cs) {
        fixtures::write_f32(dir / "c.f32", *c.x);
        fixtures::run_ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=32x32:r=5:d=60", "-f", "f32le", "-ar",
                              std::to_string(SR), "-ac", "1", "-i", (dir / "c.f32").string(), "-map", "0:v", "-map",
                              "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                              "-ar", "48000", "-ac", "2", "-metadata", std::string("creation_time=") + c.when,
                              c.out.string()});
    }
    fs::remove(dir / "rec.f32");
    fs::remove(dir / "c.f32");
    b.reloj.assign(21 * 60 * SR, 0.0f);
    poner(b.reloj, rec, 0);
    poner(b.reloj, c1, 20 * 60);
    return b;
}

// Where each snippet sat on the wedding's wall clock (seconds after 14:00:00), by normalised
// cross-correlation with what was heard, at a quarter of the rate; -1 for a silent snippet.
std::vector<double> en_el_reloj(const std::vector<float>& reloj, const std::vector<std::vector<float>>& trozos) {
    constexpr int D = 4;
    auto diezmar = [](const std::vector<float>& x) {
        std::vector<float> y(x.size() / D);
        for (size_t i = 0; i < y.size(); ++i) y[i] = (x[D * i] + x[D * i + 1] + x[D * i + 2] + x[D * i + 3]) / D;
        return y;
    };
    const std::vector<float> t = diezmar(reloj);
    size_t largo = 0;
    for (const auto& x : trozos) largo = std::max(largo, x.size() / D);
    const size_t n = base::next_fast_len(t.size() + largo);
    std::vector<float> tp(n, 0.0f);
    std::copy(t.begin(), t.end(), tp.begin());
    const auto T = base::rfft(tp);
    std::vector<double> e(t.size() + 1, 0.0);  // running energy of the timeline
    for (size_t i = 0; i < t.size(); ++i) e[i + 1] = e[i] + double(t[i]) * t[i];
    std::vector<double> donde;
    for (const auto& x : trozos) {
        const std::vector<float> s = diezmar(x);
        double es = 0;
        for (float v : s) es += double(v) * v;
        std::vector<float> sp(n, 0.0f);
        std::copy(s.begin(), s.end(), sp.begin());
        auto S = base::rfft(sp);
        for (size_t k = 0; k < S.size(); ++k) S[k] = T[k] * std::conj(S[k]);
        const auto c = base::irfft(S, n);
        double mejor = 0;
        long at = -1;
        for (size_t k = 0; k + s.size() <= t.size(); ++k) {
            const double et = e[k + s.size()] - e[k];
            if (et <= 1e-9 || es <= 1e-9) continue;
            const double r = c[k] / std::sqrt(et * es);
            if (r > mejor) {
                mejor = r;
                at = static_cast<long>(k);
            }
        }
        if (es <= 1e-9) {  // silence is found everywhere
            donde.push_back(-1.0);
            continue;
        }
        if (mejor <= 0.5) ADD_FAILURE() << "a snippet matches nowhere (best " << mejor << " at " << at << ", rms "
                                        << std::sqrt(es / std::max<size_t>(1, s.size())) << ", " << x.size() << " samples)";
        donde.push_back(mejor > 0.5 ? static_cast<double>(at) * D / SR : -1.0);
    }
    return donde;
}

std::string sha(const fs::path& p) { return base::sha256_hex(base::read_file(p)); }

class CancionesE2E : public testsupport::ProgramMediaTest<Boda, hacer_boda> {
protected:
    CancionesE2E() : ProgramMediaTest(TOKEN) {}
    void SetUp() override {
        start_on_media({{"TZ", "Europe/Madrid"}, {"DRAVENEL_AUDD_URL", fakeaudd::servidor().url() + "/"}});
    }
    void TearDown() override { fakeaudd::usar(nullptr); }

    json esperar() const { return poll("/api/tool_status", 9000, 100ms); }
    json items() const {
        return json::array({{{"path", media_.rec.string()}}, {{"path", media_.cam1.string()}},
                            {{"path", media_.cam2.string()}}});
    }
    std::shared_ptr<fakeaudd::FakeAudD> fake() {
        auto f = std::make_shared<fakeaudd::FakeAudD>(catalogo(), CLAVE, "Brisvane/" BV_VERSION);
        fakeaudd::usar(f);
        return f;
    }
    void con_clave() { ASSERT_EQ(post("/api/ajustes/audd", {{"clave", CLAVE}}).status, 200); }

};

}  // namespace

TEST_F(CancionesE2E, NormalAndDeepSearchFindEverySongWithItsTime) {
    const std::map<std::string, std::string> antes = {
        {"r", sha(media_.rec)}, {"1", sha(media_.cam1)}, {"2", sha(media_.cam2)}};
    // No key yet: the account steps open.
    auto a = post("/api/canciones/start", {{"items", items()}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(base::loads(a.body), json::parse(R"({"error": "Primero conecta tu cuenta de AudD (los pasos de arriba, )"
                                                R"(en la pestaña Canciones).", "audd": true})"));
    con_clave();
    const int servidas = fakeaudd::servidor().requests();
    auto f = fake();
    f->guardar = true;
    ASSERT_EQ(post("/api/canciones/start", {{"items", items()}, {"limite", 40}}).status, 200);
    json s = esperar();
    ASSERT_EQ(s["message"], "Hecho.") << s.dump();
    const json& r = s["result"];
    EXPECT_EQ(r["modo"], "normal");
    EXPECT_EQ(r["consultas"].get<int>(), f->peticiones());
    EXPECT_EQ(fakeaudd::servidor().requests() - servidas, f->peticiones());
    EXPECT_LE(r["consultas"].get<int>(), 40);
    EXPECT_LE(fakeaudd::servidor().max_in_flight(), 4);
    EXPECT_TRUE(f->faltas().empty());
    struct Want { const char* titulo; const char* hora; const char* archivo; int en_archivo; };
    // The first dance is first heard in clip 2, which starts while it plays: it begins at the
    // clip's start there (never before a file's start), and the recorder is not asked while it plays.
    const Want want[] = {{"El Primer Baile", "14:04", "C0002.MP4", 0},
                         {"Fiesta Final", "14:09", "ZOOM0001.WAV", 560},
                         {"Entrada de los Novios", "14:20", "C0001.MP4", 10}};
    ASSERT_EQ(r["canciones"].size(), 3u) << r.dump();
    for (size_t i = 0; i < 3; ++i) {
        const json& c = r["canciones"][i];
        EXPECT_EQ(c["titulo"], want[i].titulo);
        EXPECT_EQ(c["confirmada"], true);
        EXPECT_EQ(c["archivo"], want[i].archivo) << want[i].titulo;
        EXPECT_NEAR(c["en_archivo_s"].get<int>(), want[i].en_archivo, 1) << want[i].titulo;
        EXPECT_EQ(c["hora"], want[i].hora) << want[i].titulo;
        EXPECT_EQ(c["ya_sonaba"], i == 0) << want[i].titulo;
    }
    {
        // In the order they came: the normal snippets, never two within 12 s of the wedding's clock
        // (a clip recorded at the same time as the recorder counts at that time), then the check pass,
        // at most a tenth of the limit. A file's last snippet may reach back a little from its planned
        // start where the decoded sound ends early: half a second of slack.
        std::vector<std::vector<float>> trozos;
        for (auto& [n, x] : f->escuchados()) trozos.push_back(std::move(x));
        ASSERT_EQ(static_cast<int>(trozos.size()), f->peticiones());
        const auto donde = en_el_reloj(media_.reloj, trozos);
        // The normal search never asks about silence; a check snippet may be silent.
        size_t normales = donde.size();
        for (size_t i = 0; i < donde.size() && normales == donde.size(); ++i) {
            if (donde[i] < 0) normales = i;
            for (size_t j = 0; j < i && normales == donde.size(); ++j)
                if (std::abs(donde[i] - donde[j]) < 12.0 - 0.5) normales = i;
        }
        EXPECT_LE(donde.size() - normales, 40u / 10) << "posiciones: " << testing::PrintToString(donde);
    }
    const std::string csv = r["csv"];
    EXPECT_EQ(r["csv_name"], "Brisvane - canciones.csv");
    EXPECT_EQ(r["boda"], false);
    const std::string texto = base::read_file(csv);
    EXPECT_NE(texto.find("14:04;El Primer Baile;Dúo Vals;sí;"), std::string::npos) << texto;
    // The second search replaces this run's CSV; the deep search reports its mode.
    f = fake();
    ASSERT_EQ(post("/api/canciones/start", {{"items", items()}, {"limite", 60}, {"modo", "fondo"}}).status, 200);
    s = esperar();
    ASSERT_EQ(s["message"], "Hecho.") << s.dump();
    EXPECT_EQ(s["result"]["modo"], "fondo");
    EXPECT_EQ(s["result"]["csv"], csv);
    EXPECT_EQ(s["result"]["canciones"].size(), 3u);
    EXPECT_EQ(s["result"]["consultas"].get<int>(), f->peticiones());
    EXPECT_FALSE(fs::exists(csv + ".parcial"));
    EXPECT_EQ(antes, (std::map<std::string, std::string>{
                         {"r", sha(media_.rec)}, {"1", sha(media_.cam1)}, {"2", sha(media_.cam2)}}));
}

TEST_F(CancionesE2E, RefusalsCutAndCancel) {
    con_clave();
    // The key refused on the first query.
    auto f = fake();
    f->guion = [](int) {
        return std::optional<fakeaudd::Respuesta>(
            {200, R"({"status":"error","error":{"error_code":901,"error_message":"Wrong API token"}})", false, 0});
    };
    ASSERT_EQ(post("/api/canciones/start", {{"items", items()}, {"limite", 20}}).status, 200);
    json s = esperar();
    EXPECT_EQ(s["message"], "Algo ha fallado.");
    EXPECT_NE(s["error"].get<std::string>().find("AudD no acepta la clave"), std::string::npos) << s.dump();
    // Refused later: the songs so far and the notice.
    f = fake();
    f->guion = [](int n) {
        if (n <= 3) return std::optional<fakeaudd::Respuesta>();
        return std::optional<fakeaudd::Respuesta>(
            {200, R"({"status":"error","error":{"error_code":902,"error_message":"limit reached"}})", false, 0});
    };
    ASSERT_EQ(post("/api/canciones/start", {{"items", items()}, {"limite", 20}}).status, 200);
    s = esperar();
    ASSERT_EQ(s["message"], "Hecho.") << s.dump();
    EXPECT_NE(s["result"]["aviso_clave"].get<std::string>().find("(limit reached)"), std::string::npos);
    // Six server errors in a row: the cut notice after at most nine requests.
    f = fake();
    f->guion = [](int) { return std::optional<fakeaudd::Respuesta>({500, "x", false, 0}); };
    ASSERT_EQ(post("/api/canciones/start", {{"items", items()}, {"limite", 20}}).status, 200);
    s = esperar();
    ASSERT_EQ(s["message"], "Hecho.") << s.dump();
    EXPECT_LE(f->peticiones(), 9);
    EXPECT_EQ(s["result"]["aviso_clave"],
              "He parado la búsqueda: AudD ha fallado 6 veces seguidas (HTTP 500). Así no se gastan más consultas.");
    const std::string csv = s["result"]["csv"];
    const std::string antes = base::read_file(csv);
    // Cancel while queries are slow: no new CSV, no partial file.
    f = fake();
    f->guion = [](int) {
        std::this_thread::sleep_for(300ms);
        return std::optional<fakeaudd::Respuesta>();
    };
    ASSERT_EQ(post("/api/canciones/start", {{"items", items()}, {"limite", 20}}).status, 200);
    for (int i = 0; i < 600 && f->peticiones() == 0; ++i) std::this_thread::sleep_for(20ms);
    post("/api/tool_cancel", json::object());
    s = esperar();
    EXPECT_EQ(s["message"], "Cancelado.");
    EXPECT_EQ(base::read_file(csv), antes);
    EXPECT_FALSE(fs::exists(csv + ".parcial"));
}

TEST_F(CancionesE2E, EndpointEdges) {
    struct C { const char* path; json body; int status; std::string error; };
    const std::vector<C> sin_clave = {
        {"/api/canciones/start", json::object(), 400,
         "Primero conecta tu cuenta de AudD (los pasos de arriba, en la pestaña Canciones)."},
    };
    for (const auto& c : sin_clave) {
        auto a = post(c.path, c.body);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(base::loads(a.body)["error"], c.error);
    }
    con_clave();
    const std::vector<C> cases = {
        {"/api/canciones/start", json::object(), 400, "Añade archivos o usa la boda sincronizada."},
        {"/api/canciones/start", {{"items", {1, "x"}}, {"boda", true}}, 400, "Añade archivos o usa la boda sincronizada."},
        {"/api/canciones/estimar", json::object(), 400, "Añade archivos con sonido o usa la boda sincronizada."},
        {"/api/canciones/estimar", {{"items", {{{"path", "/no/existe.mp4"}}}}}, 400, "Añade al menos un archivo."},
        {"/api/canciones/marcadores", json::object(), 400, "Busca primero las canciones usando la boda sincronizada."},
    };
    for (const auto& c : cases) {
        auto a = post(c.path, c.body);
        EXPECT_EQ(a.status, c.status) << c.path << c.body.dump();
        EXPECT_EQ(base::loads(a.body)["error"], c.error) << c.path << c.body.dump();
    }
    // The estimate: 23 + 5 + 5 snippets (the recorder's moments inside clip 2 are left out).
    struct E { json limite; int limite_en_vigor; };
    for (const E& e : {E{json(), 250}, E{10, 10}, E{"abc", 250}, E{0, 1}, E{99999, 5000}, E{12.7, 12}}) {
        json body = {{"items", items()}};
        if (!e.limite.is_null()) body["limite"] = e.limite;
        auto a = post("/api/canciones/estimar", body);
        ASSERT_EQ(a.status, 200) << a.body;
        json r = base::loads(a.body);
        EXPECT_EQ(r["limite"], e.limite_en_vigor) << e.limite.dump();
        EXPECT_EQ(r["archivos"], 3);
        EXPECT_EQ(r["sin_limite"], static_cast<int>(1.08 * 33));
        EXPECT_EQ(r["normal"], std::min(e.limite_en_vigor, static_cast<int>(1.08 * 33)));
        EXPECT_EQ(r["fondo"], r["normal"]);
    }
    // The limit given to a start becomes the saved setting, also for the estimate without one.
    fake();
    post("/api/canciones/start", {{"items", items()}, {"limite", 7}});
    esperar();
    auto a = post("/api/canciones/estimar", {{"items", items()}});
    EXPECT_EQ(base::loads(a.body)["limite"], 7);
}

TEST_F(CancionesE2E, SyncedWeddingSongsBecomeTimelineMarkers) {
    con_clave();
    const fs::path destino = run_->home() / "resultados";
    fs::create_directories(destino);
    json groups = json::array();
    groups.push_back({{"name", "Cámara"}, {"paths", {media_.cam1.string(), media_.cam2.string()}}});
    groups.push_back({{"name", "Grabadora"}, {"paths", {media_.rec.string()}}});
    ASSERT_EQ(post("/api/start", {{"groups", groups}, {"fps", "25"}, {"name", "Boda Eva"}, {"drift", false},
                                  {"destino", destino.string()}})
                  .status,
              200);
    json st = poll("/api/status", 3000, 100ms);
    ASSERT_TRUE(st["error"].is_null()) << st.dump();
    auto f = fake();
    ASSERT_EQ(post("/api/canciones/start", {{"boda", true}, {"limite", 40}}).status, 200);
    json s = esperar();
    ASSERT_EQ(s["message"], "Hecho.") << s.dump();
    const json& r = s["result"];
    EXPECT_EQ(r["boda"], true);
    EXPECT_EQ(r["csv_name"], "Boda Eva - canciones Brisvane.csv");
    ASSERT_GE(r["canciones"].size(), 2u) << r.dump();
    int con_pos = 0;
    for (const auto& c : r["canciones"]) con_pos += !c["pos_tl"].is_null();
    EXPECT_GE(con_pos, 2);
    auto a = post("/api/canciones/marcadores", json::object());
    ASSERT_EQ(a.status, 200) << a.body;
    json v = base::loads(a.body);
    const fs::path xml = v["xml"].get<std::string>();
    EXPECT_NE(xml.filename().string().find("(canciones)"), std::string::npos);
    const std::string texto = base::read_file(xml);
    EXPECT_NE(texto.find("Canción: El Primer Baile – Dúo Vals"), std::string::npos);
    base::RunOptions opt;
    opt.timeout_s = 60;
    if (base::which("xmllint").empty()) GTEST_SKIP() << "no xmllint";
    base::RunResult ok = base::run({"xmllint", "--noout", xml.string()}, opt);
    EXPECT_TRUE(ok.ok()) << ok.err;
    const char* env = std::getenv("BV_REFERENCE_DIR");
    const std::string dtd = std::string(env && *env ? env : BV_REFERENCE_DIR) + "/FCPXMLv1_9.dtd";
    if (!fs::exists(dtd) || v["fcpxml_name"].get<std::string>().empty()) GTEST_SKIP() << "no DTD or no FCPXML";
    const fs::path fcp = xml.parent_path() / v["fcpxml_name"].get<std::string>();
    ok = base::run({"xmllint", "--noout", "--dtdvalid", dtd, fcp.string()}, opt);
    EXPECT_TRUE(ok.ok()) << ok.err;
}
