// Playlists end to end: the real program after a song search against fakes of the recognition
// service, the music service and the video site, with a fake browser opener that performs the
// consent; the refusals, cancel during the sign-in, the import list and the key test. In this
// process: the sign-in's permission kept only in the secret store, and the import list's path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/listas_api.h"
#include "app/settings.h"
#include "platform/data_dir.h"
#include "base/files.h"
#include "base/json.h"
#include "engine/fixtures.h"
#include "fake_secrets.h"
#include "songs/listas.h"
#include "songs/listas_spotify.h"
#include "support/fake_spotify.h"
#include "support/fake_youtube.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using base::json;
using testsupport::Answer;
using namespace std::chrono_literals;

const std::string TOKEN = "token-de-listas";
const std::string CID = "abcdef0123456789abcdef0123456789";
const std::string CLAVE_YT = "AIzaSyB_9876543210-abcdefghijklmnop";
// Its last four characters, "cdef", are what the masked form checked below must show.
const std::string CLAVE_AUDD = "0123456789abcdef0123456789abcdef";
// Appears in the link the recognition fake returns and again in the track address expected in the
// playlist, which ties the two ends of the flow together.
const std::string TRACK = "6rqhFgbbKwnb9MLmUQDhG6";

// The recognition service: every snippet is the same song; a key ending in "901" is refused.
testsupport::FakeReply audd(const testsupport::FakeRequest& r) {
    testsupport::FakeReply a;
    a.headers = {{"Content-Type", "application/json"}};
    // The key travels in the request body, so a test picks this behaviour just by the key it
    // sends; dropping the connection imitates a service that cannot be reached.
    if (r.body.find("caer-la-conexion") != std::string::npos) {
        a.drop = true;
        return a;
    }
    // The line break after the digits makes this match a form field whose value ends in 901, not a
    // 901 in the middle of one. The refusal is carried in the JSON body, with no HTTP error status
    // set here.
    if (r.body.find("901\r\n") != std::string::npos) {
        a.body = R"({"status": "error", "error": {"error_code": 901, "error_message": "Recognition failed: bad token"}})";
        return a;
    }
    a.body = R"({"status": "success", "result": {"title": "Canción del Baile", "artist": "Dúo Prueba", "album": "Disco", )"
             R"("song_link": "https://lis.tn/x", "spotify": {"external_urls": {"spotify": "https://open.spotify.com/track/)" +
             TRACK + R"("}}}})";
    return a;
}

// Starts the program for each test with its service addresses pointing at local fakes, while the
// one recording is made once for the whole suite. Requests go from the test to the program, from
// there to the fakes, and through a replaced xdg-open script back to the program's sign-in
// callback.
class ListasE2E : public testsupport::ProgramTest {
protected:
    ListasE2E() : ProgramTest(TOKEN) {}
    static void SetUpTestSuite() {
        // Leaves dir_ null when ffmpeg is missing, which is the sign SetUp uses to skip each test.
        if (fixtures::ffmpeg().empty()) return;
        dir_ = new base::TempDir("bv_listas_e2e_");
        fs::create_directories(dir_->path() / "boda");
        // A plain 30 s tone is enough, because the fake names the same song whatever the audio
        // holds.
        fixtures::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=30:sample_rate=22050", "-c:a",
                              "pcm_s16le", (dir_->path() / "boda" / "baile.wav").string()});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!dir_) GTEST_SKIP() << "ffmpeg missing";
        if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl missing (the fake browser gives the consent with it)";
        yt_ = std::make_shared<testsupport::FakeYouTube>(CLAVE_YT);
        yt_->catalogo = {{"Dúo Prueba Canción del Baile", "vidBaile"}};
        // The port is chosen before the program starts because both sides need it: the fake gets
        // it in the redirect address it is built with, and the program through its environment.
        sp_port_ = testsupport::puerto_callback_libre();
        sp_ = std::make_shared<testsupport::FakeSpotify>(CID, "http://127.0.0.1:" + std::to_string(sp_port_) + "/callback");
        start_program({{"DRAVENEL_SPOTIFY_PORT", std::to_string(sp_port_)},
                       {"DRAVENEL_AUDD_URL", audd_.url() + "/"},
                       {"DRAVENEL_SP_AUTH", sp_srv_.url()},
                       {"DRAVENEL_SP_API", sp_srv_.url() + "/v1"},
                       {"DRAVENEL_YT_API", yt_srv_.url() + "/youtube/v3"}});
        // A fatal assertion inside start_program only leaves that function, so SetUp has to stop
        // here by itself before it uses run_.
        if (HasFatalFailure()) return;
        // The browser: notes each address and, for the consent page, follows it to the callback
        // unless told not to.
        const fs::path home = run_->home();
        // The script appends the address to abiertas.txt before anything else, so the consent page
        // is logged even when it is not followed. curl -L follows the redirect to the callback,
        // which completes the sign-in; a file called sin_permiso in the home folder leaves the
        // sign-in pending.
        std::ofstream(home / "bin" / "xdg-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << (home / "abiertas.txt").string() << "\"\n"
            << "case \"$1\" in " << sp_srv_.url() << "/authorize*)\n"
            << "  [ -e \"" << (home / "sin_permiso").string() << "\" ] || /usr/bin/curl -s -L -o /dev/null \"$1\" ;;\n"
            << "esac\n";
    }

    // Without a condition the callers read the finished job's record from it. With one, the wait
    // can end earlier, which the cancel test needs to catch a job that is still running.
    json esperar(const std::function<bool(const json&)>& hasta = nullptr) const {
        return poll("/api/tool_status", 1200, 50ms, nullptr, hasta);
    }
    std::vector<std::string> abiertas() const {
        std::vector<std::string> out;
        // Before the first address is opened the file does not exist; the stream then fails to
        // open and the list comes back empty.
        std::ifstream in(run_->home() / "abiertas.txt");
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // The opened addresses once there are at least n: each opener runs detached from the job.
    std::vector<std::string> abiertas(size_t n) const {
        auto a = abiertas();
        // Up to 400 waits of 25 ms, about 10 s. After that it returns whatever is there, so
        // callers check the size before indexing.
        for (int i = 0; i < 400 && a.size() < n; ++i) {
            std::this_thread::sleep_for(25ms);
            a = abiertas();
        }
        return a;
    }
    std::string fichero_ajustes() const {
        const fs::path f = run_->home() / ".config" / "dravenel" / "ajustes.json";
        return fs::exists(f) ? base::read_file(f) : "";
    }
    // Saves the recognition key through its test, runs a search over the single recording and
    // leaves the CSV path in csv_. Playlists and import lists are refused until such a search has
    // been done.
    void buscar_canciones() {
        ASSERT_EQ(post("/api/canciones/probar_clave", {{"clave", CLAVE_AUDD}}).status, 200);
        json items = json::array({{{"path", (dir_->path() / "boda" / "baile.wav").string()}}});
        ASSERT_EQ(post("/api/canciones/start", {{"items", items}, {"modo", "fondo"}, {"limite", 3}}).status, 200);
        json s = esperar();
        ASSERT_EQ(s["message"], "Hecho.") << s.dump();
        ASSERT_EQ(s["result"]["canciones"].size(), 1u) << s.dump();
        csv_ = s["result"]["csv"].get<std::string>();
    }

    static inline base::TempDir* dir_ = nullptr;
    testsupport::FakeHttpServer audd_{audd};
    std::shared_ptr<testsupport::FakeSpotify> sp_;
    std::shared_ptr<testsupport::FakeYouTube> yt_;
    // The lambda reads sp_ when a request arrives, so the server can exist before SetUp creates
    // the fake. The fakes are declared before the servers and are therefore destroyed after them,
    // so a late request still finds its target.
    testsupport::FakeHttpServer sp_srv_{[this](const testsupport::FakeRequest& r) { return sp_->atender(r); }};
    testsupport::FakeHttpServer yt_srv_{[this](const testsupport::FakeRequest& r) { return yt_->atender(r); }};
    int sp_port_ = 0;
    std::string csv_;  // the song CSV of the search
};

TEST_F(ListasE2E, KeyTestThenBothPlaylistsAfterASongSearch) {
    // The recognition key test: bad form, refused (nothing saved), unreachable, accepted (masked).
    struct Caso {
        std::string clave, error;
    } casos[] = {
        {"corta", "Eso no parece una clave de AudD. Cópiala entera desde dashboard.audd.io (el «API Token»)."},
        {"", "Eso no parece una clave de AudD. Cópiala entera desde dashboard.audd.io (el «API Token»)."},
        {"abcdef0123456789-901", "AudD no acepta esa clave. Revisa que la has copiado entera, sin espacios, y que tu "
                                 "cuenta tiene consultas disponibles."},
        {"caer-la-conexion-ya", "No he podido conectar con AudD. Comprueba que tienes internet y vuelve a probar."},
    };
    for (const auto& c : casos) {
        Answer a = post("/api/canciones/probar_clave", {{"clave", c.clave}});
        EXPECT_EQ(a.status, 400) << c.clave;
        EXPECT_EQ(base::loads(a.body), json({{"error", c.error}})) << c.clave;
    }
    // After four refused keys the setting must still be empty, so a key is stored only once the
    // service has accepted it.
    EXPECT_EQ(post_ok("/api/ajustes", json::object())["audd"], "");
    // The spaces around the key are trimmed before it is tested, and the reply gives back only an
    // ellipsis and the last four characters.
    EXPECT_EQ(post_ok("/api/canciones/probar_clave", {{"clave", " " + CLAVE_AUDD + " "}}),
              json({{"ok", true}, {"audd", "\u2026cdef"}}));
    EXPECT_EQ(post_ok("/api/ajustes", json::object())["audd"], "\u2026cdef");
    EXPECT_EQ(fichero_ajustes().find(CLAVE_AUDD), std::string::npos);

    // Refusals before any search.
    struct Rechazo {
        std::string ruta;
        json cuerpo, respuesta;
    } antes[] = {
        {"/api/listas/crear", {{"servicio", "Spotify"}}, {{"error", "Servicio desconocido."}}},
        {"/api/listas/crear", {{"servicio", {"spotify"}}}, {{"error", "Servicio desconocido."}}},
        {"/api/listas/crear", {{"servicio", "spotify"}}, {{"error", "Busca primero las canciones."}}},
        {"/api/listas/importar", {{"servicio", "youtube"}}, {{"error", "Busca primero las canciones."}}},
        {"/api/listas/importar", json::object(), {{"error", "Servicio desconocido."}}},
    };
    // Service names are matched exactly, so "Spotify" with a capital is unknown, and an array in
    // place of a string gets the same answer. The empty request shows that the service is checked
    // before the search, since neither is present there.
    for (const auto& c : antes) {
        Answer a = post(c.ruta, c.cuerpo);
        EXPECT_EQ(a.status, 400) << c.ruta << c.cuerpo.dump();
        EXPECT_EQ(base::loads(a.body), c.respuesta) << c.ruta << c.cuerpo.dump();
    }
    buscar_canciones();
    const json despues[][2] = {
        {{{"servicio", "spotify"}},
         {{"error", "Primero pon el «Client ID» de Spotify en «Ajustes de listas»."}, {"ajustes", true}}},
        {{{"servicio", "youtube"}}, {{"error", "Primero pon tu clave de YouTube en «Ajustes de listas»."}, {"ajustes", true}}},
    };
    // With a search done, the next obstacle is the missing credentials; the extra "ajustes" flag
    // distinguishes these replies from the plain refusals above.
    for (const auto& c : despues) {
        Answer a = post("/api/listas/crear", c[0]);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(base::loads(a.body), c[1]);
    }
    post_ok("/api/ajustes/listas", {{"spotify_client_id", CID}, {"youtube_clave", CLAVE_YT}});

    // The music service: sign-in through the browser, the song found by its own link.
    post_ok("/api/listas/crear", {{"servicio", "spotify"}});
    json s = esperar();
    ASSERT_EQ(s["message"], "Hecho.") << s.dump();
    const std::string url = "https://open.spotify.com/playlist/lista1";
    // The playlist name is copied from the result itself because only its beginning is fixed; the
    // next check covers that beginning.
    EXPECT_EQ(s["result"], json({{"servicio", "spotify"},
                                 {"url", url},
                                 {"urls", {url}},
                                 {"nombre", s["result"]["nombre"]},
                                 {"puestas", 1},
                                 {"total", 1},
                                 {"faltan", json::array()}}));
    EXPECT_EQ(s["result"]["nombre"].get<std::string>().rfind("Canciones de la boda (", 0), 0u);
    // The streamed front() is evaluated only when the expectation fails, that is, when the list
    // has at least one entry.
    EXPECT_TRUE(sp_->faltas().empty()) << sp_->faltas().front();
    // A single group with a single track, taken from the link that came with the recognised song.
    EXPECT_EQ(sp_->grupos(), (std::vector<std::vector<std::string>>{{"spotify:track:" + TRACK}}));
    auto a = abiertas(2);
    ASSERT_EQ(a.size(), 2u);
    // rfind with position 0 tests for a prefix. The consent page has to be opened first and the
    // finished playlist second.
    EXPECT_EQ(a[0].rfind(sp_srv_.url() + "/authorize?client_id=" + CID, 0), 0u);
    EXPECT_EQ(a[1], url);
    EXPECT_TRUE(post_ok("/api/ajustes", json::object())["spotify_conectado"].get<bool>());
    // The lasting permission must show up neither in the settings file nor in the program's log,
    // although the settings report the account as connected.
    EXPECT_EQ(fichero_ajustes().find("refresh-nuevo"), std::string::npos) << fichero_ajustes();
    EXPECT_EQ(run_->log().find("refresh-nuevo"), std::string::npos);

    // A second playlist renews the permission without the browser.
    post_ok("/api/listas/crear", {{"servicio", "spotify"}});
    EXPECT_EQ(esperar()["message"], "Hecho.");
    EXPECT_EQ(abiertas(3).size(), 3u);
    // Still one consent after two playlists: the third address opened was the new playlist, so the
    // stored permission was enough.
    EXPECT_EQ(sp_->peticiones_de("/authorize"), 1);

    // The video site.
    post_ok("/api/listas/crear", {{"servicio", "youtube"}});
    s = esperar();
    ASSERT_EQ(s["message"], "Hecho.") << s.dump();
    EXPECT_EQ(s["result"]["url"], "https://www.youtube.com/watch_videos?video_ids=vidBaile");
    EXPECT_EQ(s["result"]["videos"], json({"https://www.youtube.com/watch?v=vidBaile"}));
    EXPECT_EQ(abiertas(4).back(), "https://www.youtube.com/watch_videos?video_ids=vidBaile");
    // The cache key is the lower-cased title followed by the artist, the reverse of the order used
    // in the search text.
    EXPECT_EQ(base::read_file(run_->home() / ".config" / "dravenel" / "youtube_cache.json"),
              "{\"canción del baile|dúo prueba\": \"vidBaile\"}");
    EXPECT_EQ(yt_->busquedas(), (std::vector<std::string>{"Dúo Prueba Canción del Baile"}));
    EXPECT_EQ(run_->log().find(CLAVE_YT), std::string::npos);
}

TEST_F(ListasE2E, CancelDuringSignInAndTheImportList) {
    buscar_canciones();
    post_ok("/api/ajustes/listas", {{"spotify_client_id", CID}});
    // Makes the fake browser log the consent page without following it, so the job stays waiting
    // for a callback that does not come.
    std::ofstream(run_->home() / "sin_permiso") << "1";
    post_ok("/api/listas/crear", {{"servicio", "spotify"}});
    // Also stops if the job ends early, so an unexpected failure is reported at once instead of
    // using up the whole wait. A record without "running" counts as still running.
    json s = esperar([](const json& t) { return t.value("message", "").find("Da permiso") == 0 || !t.value("running", true); });
    ASSERT_TRUE(s["running"].get<bool>()) << s.dump();
    post_ok("/api/tool_cancel", json::object());
    s = esperar();
    EXPECT_EQ(s["message"], "Cancelado.");
    EXPECT_EQ(s["error"], nullptr);
    // Taking the callback port succeeds only if the cancelled sign-in has let go of it; otherwise
    // the next sign-in could not listen there.
    EXPECT_TRUE(testsupport::PortHolder(sp_port_).ok());

    // The import list beside the song CSV: a file from before gets the program's own name, which
    // a second call replaces.
    const fs::path carpeta = fs::path(csv_).parent_path();
    std::string base = fs::path(csv_).stem().string();
    // The 12 characters are exactly the length of " - canciones". If the name did not contain it,
    // find would return npos and erase would throw.
    base.erase(base.find(" - canciones"), 12);
    const fs::path previa = carpeta / (base + " - lista para importar.csv");
    base::write_file(previa, "de antes");
    // The first call has to avoid the existing file by adding "(Brisvane)" to the name. The second
    // finds its own earlier file and must write to that same name instead of inventing another.
    for (int vez = 0; vez < 2; ++vez) {
        json r = post_ok("/api/listas/importar", {{"servicio", vez ? "youtube" : "spotify"}});
        const fs::path hecha = carpeta / (base + " - lista para importar (Brisvane).csv");
        EXPECT_EQ(r, json({{"ruta", hecha.string()}, {"nombre", hecha.filename().string()}, {"total", 1}}));
        // Rows end in CRLF and the album column stays empty, although the recognition reply does
        // carry an album.
        EXPECT_EQ(base::read_file(hecha), "Track name,Artist name,Album\r\nCanción del Baile,Dúo Prueba,\r\n");
    }
    EXPECT_EQ(base::read_file(previa), "de antes");
    // The file is shown and the transfer page opened, each by its own detached opener.
    auto abierta = [&](const std::string& que) {
        // Looks through the whole log for up to 200 waits of 50 ms, about 10 s, and not at a fixed
        // position, because detached openers may write their lines in any order.
        for (int i = 0; i < 200; ++i) {
            for (const auto& l : abiertas())
                if (l == que) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    EXPECT_TRUE(abierta(songs::IMPORTAR_DESTINO("spotify")));
    EXPECT_TRUE(abierta(songs::IMPORTAR_DESTINO("youtube")));
}

// ---- In this process: the permission kept by the settings store, and the import list's path.

struct Servidores {
    std::shared_ptr<testsupport::FakeSpotify> sp;
    testsupport::FakeHttpServer srv{[this](const testsupport::FakeRequest& r) { return sp->atender(r); }};
};

Servidores& servidores() {
    // Allocated once and not deleted, so the server keeps the same address for the rest of the
    // process, matching the environment variables set from it.
    static Servidores* s = [] {
        auto* s = new Servidores();
        ::setenv("DRAVENEL_SPOTIFY_PORT", std::to_string(testsupport::puerto_callback_libre()).c_str(), 1);
        ::setenv("DRAVENEL_SP_AUTH", s->srv.url().c_str(), 1);
        ::setenv("DRAVENEL_SP_API", (s->srv.url() + "/v1").c_str(), 1);
        // Created after the variables are set, so that the redirect address it expects agrees with
        // the port chosen above.
        s->sp = std::make_shared<testsupport::FakeSpotify>(CID, songs::SP_REDIRECT());
        return s;
    }();
    return *s;
}

TEST(ListasAjustesE2E, ThePermissionLivesOnlyInTheSecretStore) {
    auto& s = servidores();
    // Takes the browser's place by requesting the address from this process. Errors are swallowed
    // so that an address that cannot be fetched does not break the playlist job.
    songs::abrir = [](const std::string& url) {
        base::http::Request rq;
        rq.url = url;
        try {
            base::http::request(rq);
        } catch (const std::exception&) {
        }
    };
    const std::vector<json> cs = {{{"titulo", "A"}, {"artista", "B"}, {"spotify", "https://open.spotify.com/track/" + TRACK}}};
    // Runs once with a secret store and once with none. In both cases the file must hold no token;
    // only with the store does it hold the "@llavero" marker pointing to it.
    for (bool con_llavero : {true, false}) {
        base::TempDir datos("bv_listas_aj_");
        auto secretos = std::make_shared<testsupport::FakeSecrets>();
        secretos->available = con_llavero;
        app::AlmacenAjustes almacen([&] { return datos.path(); }, con_llavero ? secretos : nullptr);
        almacen.ajustes(json{{"spotify_client_id", CID}});
        // The two callbacks are the only link between the sign-in and the settings: the first
        // reads them, the second saves what the sign-in obtained.
        songs::lista_spotify(cs, "L", [&] { return almacen.ajustes(); }, [&](const json& c) { almacen.ajustes(c); });
        const std::string fichero = base::read_file(almacen.ruta());
        EXPECT_EQ(fichero.find("refresh-nuevo"), std::string::npos) << fichero;
        EXPECT_EQ(fichero.find("acceso-"), std::string::npos) << fichero;
        EXPECT_EQ(fichero.find("\"spotify_refresh\": \"@llavero\"") != std::string::npos, con_llavero) << fichero;
        EXPECT_NE(fichero.find("\"spotify_refresh_cid\": \"" + CID + "\""), std::string::npos) << fichero;
        // The same store object still hands back the real permission in both runs, even though the
        // file does not contain it.
        EXPECT_EQ(almacen.ajustes()["spotify_refresh"].get<std::string>().rfind("refresh-nuevo-", 0), 0u);
    }
    // The hook is global, so it is put back to null for whatever runs later in this process.
    songs::abrir = nullptr;
    EXPECT_TRUE(s.sp->faltas().empty());
}

TEST(ListasAjustesE2E, ImportListPathRules) {
    base::TempDir d("bv_listas_ruta_");
    // The folder's own name also contains " - canciones", which shows that only the file name may
    // be rewritten and not the rest of the path.
    fs::create_directories(d.path() / "Boda - canciones" / "x");
    const std::string ruta = (d.path() / "Boda - canciones" / "Ana y Luis - canciones Brisvane.csv").string();
    // Everything from " - canciones" onwards is replaced, so the trailing " Brisvane" disappears
    // as well.
    EXPECT_EQ(app::ruta_importar(ruta), (d.path() / "Boda - canciones" / "Ana y Luis - lista para importar.csv").string());
    // A folder that cannot be written into (here: missing): the desktop.
    const std::string falta = (d.path() / "no existe" / "Boda - canciones.csv").string();
    EXPECT_EQ(app::ruta_importar(falta), (platform::desktop_dir() / "Boda - lista para importar.csv").string());
    // With no CSV path there is neither a folder nor a name to build on, so the desktop and the
    // base name "Brisvane" are used.
    EXPECT_EQ(app::ruta_importar(""), (platform::desktop_dir() / "Brisvane - lista para importar.csv").string());
}

}  // namespace
