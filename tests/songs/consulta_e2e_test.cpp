// consultar and probar_clave over HTTP against the fake AudD, on both FFmpeg routes.
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/version.h"
#include "engine/media.h"
#include "fake_server.h"
#include "songs/canciones.h"
#include "songs/consulta.h"

namespace {

const std::string CLAVE = "0123456789abcdef0123456789abcdef";

// The blanks around the title exercise trimming, and the empty first link makes the answer fall
// back to the Spotify one.
std::vector<fakeaudd::Plantada> catalogo() {
    return {{"  Boda Feliz ", "Los Novios", 180, "", "https://open.spotify.com/track/x", 5}};
}

}  // namespace

TEST(ConsultaE2E, ByteExactRequestAnswersAndRefusals) {
    // The server must exist before AUDD_URL is first called, since starting it sets the address
    // the client reads once.
    fakeaudd::servidor();
    EXPECT_EQ(songs::AUDD_URL(), fakeaudd::servidor().url() + "/");
    auto f = std::make_shared<fakeaudd::FakeAudD>(catalogo(), CLAVE, "Brisvane/" BV_VERSION);
    fakeaudd::usar(f);
    auto m = fakeaudd::melodia(catalogo()[0], 22050);
    // Cuts seconds 30 to 42, samples 661500 to 926100, which is why tc is expected near 30.
    std::vector<float> x(m.begin() + 30 * 22050, m.begin() + 42 * 22050);
    for (bool av : {true, false}) {
        // Runs the query once on each encoding route; the setting is put back straight after, so
        // the later queries use the default.
        engine::force_program_route(!av);
        auto r = songs::consultar(x, 22050, CLAVE);
        engine::force_program_route(false);
        EXPECT_EQ(r["titulo"], "Boda Feliz");
        EXPECT_EQ(r["enlace"], "https://open.spotify.com/track/x");
        EXPECT_NEAR(r["tc"].get<double>(), 30, 1);
        EXPECT_EQ(r["dur_cancion"], 180.0);
    }
    EXPECT_TRUE(f->faltas().empty());
    EXPECT_TRUE(songs::probar_clave(CLAVE));  // accepted, nothing recognised
    try {
        songs::consultar(x, 22050, "otra-clave-cualquiera");
        FAIL();
    } catch (const songs::SinClave& e) {
        // The service's own message is carried in parentheses inside the refusal text.
        EXPECT_NE(std::string(e.what()).find("(Wrong API token). Puedes revisarlo en "), std::string::npos);
    }
    EXPECT_THROW(songs::probar_clave("otra-clave-cualquiera"), songs::SinClave);
    struct C { fakeaudd::Respuesta r; std::string texto; };
    const C guion[] = {
        {{500, "fallo", false, 0}, "HTTP 500"},
        {{200, "<html>no</html>", false, 0}, "AudD: la respuesta no es JSON"},
        {{200, R"({"status":"error","error":{"error_code":19}})", false, 0}, "AudD: error desconocido"},
    };
    for (const auto& c : guion) {
        // The script replaces the fake's normal answer, so each broken reply reaches the client
        // through a real HTTP exchange.
        f->guion = [&](int) { return std::optional<fakeaudd::Respuesta>(c.r); };
        try {
            songs::consultar(x, 22050, CLAVE);
            ADD_FAILURE() << c.texto;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.texto);
        }
    }
    // A dropped connection surfaces as a network error, while the empty 200 body just below counts
    // as nothing recognised.
    f->guion = [](int) { return std::optional<fakeaudd::Respuesta>(fakeaudd::Respuesta{200, "", true, 0}); };
    EXPECT_THROW(songs::consultar(x, 22050, CLAVE), base::http::NetworkError);
    f->guion = [](int) { return std::optional<fakeaudd::Respuesta>(fakeaudd::Respuesta{200, "", false, 0}); };
    EXPECT_EQ(songs::consultar(x, 22050, CLAVE), songs::json::object());
    // Unplugs the fake, so a later query without one of its own gets 503.
    fakeaudd::usar(nullptr);
}

// The recognition request against a server that sends its headers and ten bytes and then holds:
// the stall limit ends it with its error; the job's cancel, reaching it through the thread's
// cancel scope, ends it within a second.
TEST(ConsultaE2E, AStalledServerEndsByStallOrCancel) {
    fakeaudd::servidor();
    // The stall comes before the lookup of a fake, so none has to be plugged in here.
    fakeaudd::parar(true);
    std::vector<float> x(22050 * 2, 0.01f);
    ::setenv("BRISVANE_HTTP_ESPERA_S", "1", 1);
    try {
        songs::consultar(x, 22050, CLAVE, 600);
        ADD_FAILURE() << "a stalled query ended";
    } catch (const base::http::Stalled& e) {
        EXPECT_STREQ(e.what(), "la conexión se ha quedado parada: nada recibido en 1 s");
    }
    ::unsetenv("BRISVANE_HTTP_ESPERA_S");
    // The one-second limit has been unset by now; otherwise it could end the second query before
    // the cancel does.
    base::Event cancel;
    const double seg = testsupport::seconds_after_cancel(cancel, [&] {
        // The scope covers the thread it is created on, so it has to be opened in the lambda that
        // runs the query and outlive the call.
        base::http::CancelScope alcance(&cancel);
        EXPECT_THROW(songs::consultar(x, 22050, CLAVE, 600), base::http::Cancelled);
    });
    EXPECT_LT(seg, 1.0);
    // The flag belongs to the whole process; left on, it would stall the tests that follow.
    fakeaudd::parar(false);
}
