// The update endpoints in process: the cached record, the forced check, the install refusals,
// and the update job's end states with the process end replaced by a recorder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/actualizacion.h"
#include "app/jobs.h"
#include "app/test_support.h"
#include "base/json.h"
#include "base/version.h"
#include "update/comprobar.h"
#include "update/descargar.h"
#include "update/servidor_falso.h"

using namespace std::chrono_literals;
using base::json;
using testservidor::ServidorActualizaciones;
using testsupport::Headers;

namespace {

const std::string TOKEN = "token-actualizacion";

// SetUp points the update code at a private loopback server through environment variables, and get
// and post then drive the API that serve_api started. The requests the fake server counts show
// whether an answer came from the cache or from a new check.
class ApiActualizacion : public ::testing::Test {
protected:
    // The API is started once for the suite and its port kept in a static, while s and salidas are
    // new for each test.
    static void SetUpTestSuite() { port_ = testsupport::serve_api(TOKEN); }
    void SetUp() override {
        // The URL and the public key belong to this test's own s, so they must be in the
        // environment before the first request. The platform is fixed as well, which keeps the
        // expected record the same on any machine.
        setenv(update::ENV_SERVIDOR, s.url().c_str(), 1);
        setenv(update::ENV_PREFIJO, (s.url() + "/").c_str(), 1);
        setenv(update::ENV_CLAVE, testfirmas::hex(s.clave.publica()).c_str(), 1);
        setenv(update::ENV_PLATAFORMA, "win_x64", 1);
        setenv(update::ENV_APP_PRUEBA, "/tmp/copia de prueba", 1);
        app::set_actualizacion_hooks({}, {}, [this] { salidas++; });
    }
    void TearDown() override {
        for (const char* v : {update::ENV_SERVIDOR, update::ENV_PREFIJO, update::ENV_CLAVE, update::ENV_PLATAFORMA,
                              update::ENV_APP_PRUEBA})
            unsetenv(v);
        // The hook installed by SetUp captures this, so it has to be dropped before the fixture is
        // destroyed.
        app::set_actualizacion_hooks({}, {}, {});
    }
    testsupport::Answer get(const std::string& t) {
        return testsupport::request(port_, "GET", t, {{"Host", "127.0.0.1"}, {"X-DV-Token", TOKEN}});
    }
    testsupport::Answer post(const std::string& t) {
        return testsupport::request(port_, "POST", t,
                                    {{"Host", "127.0.0.1"}, {"X-DV-Token", TOKEN}, {"Content-Type", "application/json"}},
                                    "{}");
    }
    // Polls the tool status until the job stops running, for about 10 s (500 waits of 20 ms). On
    // timeout it gives a null value, whose kind cannot equal "act", so the caller's checks fail
    // instead of hanging.
    json tool_end() {
        for (int i = 0; i < 500; ++i) {
            json st = json::parse(get("/api/tool_status").body);
            if (!st["running"].get<bool>()) return st;
            std::this_thread::sleep_for(20ms);
        }
        return nullptr;
    }
    static uint16_t port_;
    ServidorActualizaciones s;
    // Atomic because the hook adds to it from another thread while the test thread polls it.
    std::atomic<int> salidas{0};
};
uint16_t ApiActualizacion::port_ = 0;

}  // namespace

TEST_F(ApiActualizacion, CachedRecordForcedCheckAndRefusals) {
    s.lista(testservidor::lista_para(s, std::string(base::VERSION)));
    auto a = get("/api/actualizacion");
    EXPECT_EQ(a.status, 200);
    // Compared as raw text, so key order and spacing are part of what is checked.
    EXPECT_EQ(a.body, "{\"hay\": false, \"actual\": \"" BV_VERSION "\", \"plataforma\": \"win_x64\"}");
    EXPECT_EQ(get("/api/actualizacion").body, a.body);
    // Two reads have been made but the server saw one request: the second came from the cache.
    EXPECT_EQ(s.peticiones(), 1);
    // A forced check asks again and its record is the one cached.
    s.lista(testservidor::lista_para(s, "2.7.0"));
    auto b = post("/api/actualizacion/buscar");
    EXPECT_EQ(s.peticiones(), 2);
    EXPECT_NE(b.body.find("\"hay\": true"), std::string::npos) << b.body;
    EXPECT_EQ(get("/api/actualizacion").body, b.body);
    // The count stays at 2, so this read returned the record stored by the forced check and not
    // the one from the first read.
    EXPECT_EQ(s.peticiones(), 2);

    struct Case {
        const char* what;
        std::function<void()> preparar;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"no newer version", [&] { s.lista(testservidor::lista_para(s, std::string(base::VERSION))); }, 400,
         "{\"error\": \"Ya tienes la \\u00faltima versi\\u00f3n.\"}"},
        {"bad signature",
         [&] { s.respuesta_lista("{\"firmado\": \"" + testservidor::firmado(testfirmas::Clave(), "{}") + "\"}"); },
         400, "{\"error\": \"la lista de versiones no lleva una firma v\\u00e1lida (no se instala nada)\"}"},
        {"copy that cannot replace itself",
         [&] {
             // Takes away the path SetUp gave, leaving no application folder to replace although
             // 2.7.0 is on offer. It stays unset until the 409 check below puts it back.
             unsetenv(update::ENV_APP_PRUEBA);
             s.lista(testservidor::lista_para(s, "2.7.0"));
         },
         400, "{\"error\": \"Esta copia no se puede actualizar sola: descarga la versi\\u00f3n nueva.\"}"},
    };
    for (const auto& c : cases) {
        c.preparar();
        const int before = s.peticiones();
        auto r = post("/api/actualizacion/instalar");
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
        // An install asks the server again each time and does not rely on the cached record.
        EXPECT_EQ(s.peticiones(), before + 1) << c.what;
    }
    EXPECT_EQ(json::parse(get("/api/tool_status").body)["kind"], "");

    // A running sync keeps the tool slot closed: 409.
    setenv(update::ENV_APP_PRUEBA, "/tmp/copia de prueba", 1);
    // Holds the sync open until the 409 has been checked. The 10 s limit on the wait keeps a
    // failed test from blocking the runner for good.
    base::Event soltar;
    app::set_sync_runner([&](const app::SyncRequest&) { soltar.wait_for(10s); });
    // The server still offers 2.7.0 and the copy's path is back, so the running sync is the one
    // thing left to refuse the install.
    ASSERT_TRUE(app::start_sync({}));
    auto r = post("/api/actualizacion/instalar");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "{\"error\": \"Espera a que termine lo que est\\u00e1 en marcha.\"}");
    soltar.set();
    // The runner refers to the local soltar, so the test gives the sync up to 2 s to finish before
    // leaving this scope.
    for (int i = 0; i < 200 && app::sync_running(); ++i) std::this_thread::sleep_for(10ms);
}

TEST_F(ApiActualizacion, JobEndsTheProcessOnlyAfterSuccess) {
    s.lista(testservidor::lista_para(s, "2.7.0"));
    struct Case {
        const char* what;
        // Stands in for the download and install. What it returns is expected as the job's result,
        // and the text of what it throws as the job's error.
        std::function<json(const base::Event&)> actualizar;
        bool cancelar;
        std::string message;
        json error;
        json result;
        int salidas;
    };
    const Case cases[] = {
        {"failure",
         [](const base::Event&) -> json { throw update::ErrorActualizar(std::string(update::HUELLA_DISTINTA)); }, false,
         "Algo ha fallado.", std::string(update::HUELLA_DISTINTA), nullptr, 0},
        {"cancel",
         [](const base::Event& c) -> json {
             // Wakes when the cancel request sets the event, and then ends by throwing, so a
             // cancelled job is reported through the same path as a failed one.
             c.wait_for(10s);
             throw update::ErrorActualizar("cancelado");
         },
         true, "Algo ha fallado.", "cancelado", nullptr, 0},
        {"success",
         [](const base::Event&) -> json {
             app::tool_progress(0.5, "Descargando…");
             return {{"version", "2.7.0"}, {"app", "/tmp/copia de prueba"}};
         },
         false, "Hecho.", nullptr, json{{"version", "2.7.0"}, {"app", "/tmp/copia de prueba"}}, 1},
    };
    // The exit counter is not reset between cases, so the success case, the one that raises it,
    // has to come last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app::set_actualizacion_hooks({}, c.actualizar, [this] { salidas++; });
        const auto t0 = std::chrono::steady_clock::now();
        auto r = post("/api/actualizacion/instalar");
        ASSERT_EQ(r.body, "{\"ok\": true}");
        if (c.cancelar) {
            // Gives the job time to reach its wait before the cancel is posted.
            std::this_thread::sleep_for(100ms);
            post("/api/tool_cancel");
        }
        json st = tool_end();
        EXPECT_EQ(st["kind"], "act");
        EXPECT_EQ(st["message"], c.message);
        EXPECT_EQ(st["error"], c.error);
        EXPECT_EQ(st["result"], c.result);
        if (c.salidas) {
            // The finished status must be readable before the process ends, so no exit may have
            // been counted yet.
            EXPECT_EQ(salidas.load(), 0);
            for (int i = 0; i < 300 && salidas.load() == 0; ++i) std::this_thread::sleep_for(10ms);
            const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_EQ(salidas.load(), 1);
            // The clock started before the POST, so this bounds the whole span from request to
            // exit: at least 2 s.
            EXPECT_GE(after, 2.0);
        } else {
            // After a failure the test waits 2.2 s, longer than the 2 s delay of a successful
            // exit, so a wrongly scheduled one would be counted. The cancel case checks at once.
            std::this_thread::sleep_for(c.cancelar ? 0ms : 2200ms);
            EXPECT_EQ(salidas.load(), 0);
        }
    }
}
