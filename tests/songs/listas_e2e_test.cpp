// The playlist builders over HTTP against loopback fakes of the video site's Data API and of the
// music service's accounts service and Web API: queries, cache, links, sign-in with PKCE through
// the one-shot callback server, renewal, searches, groups, rate limits and the error texts.
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/test_support.h"
#include "base/files.h"
#include "base/process.h"
#include "songs/listas_spotify.h"
#include "songs/listas_youtube.h"
#include "support/fake_spotify.h"
#include "support/fake_youtube.h"

namespace {

namespace fs = std::filesystem;
using base::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string CID = "0123456789abcdef0123456789ABCDEF";
const std::string CLAVE_YT = "AIzaSyA-0123456789_abcdefghijklmnopq";

testsupport::FakeReply estado(int status) {
    testsupport::FakeReply a;
    a.status = status;
    return a;
}

// The module reads its addresses and port once, so one pair of fake servers serves this process
// and each test plugs in its own fakes.
struct Servidores {
    // Guards sp and yt, which tests replace while a server may be reading them. All three are
    // declared ahead of the servers because members are built in order and the handlers use them.
    std::mutex m;
    std::shared_ptr<testsupport::FakeSpotify> sp;
    std::shared_ptr<testsupport::FakeYouTube> yt;
    testsupport::FakeHttpServer sp_srv{[this](const testsupport::FakeRequest& r) {
        // The handler works on its own copy of the pointer, so the answer is made without the lock
        // and the fake survives being replaced halfway.
        std::shared_ptr<testsupport::FakeSpotify> f;
        {
            std::lock_guard<std::mutex> g(m);
            f = sp;
        }
        if (!f) return estado(503);
        return f->atender(r);
    }};
    // Declared before yt_srv, so it is initialised by the time that server can take a request.
    std::atomic<bool> yt_parado{false};  // the video site sends headers and ten bytes, then holds
    testsupport::FakeHttpServer yt_srv{[this](const testsupport::FakeRequest& r) {
        if (yt_parado.load()) return testsupport::stalled_reply();
        std::shared_ptr<testsupport::FakeYouTube> f;
        {
            std::lock_guard<std::mutex> g(m);
            f = yt;
        }
        if (!f) return estado(503);
        return f->atender(r);
    }};
    int puerto = 0;
};

Servidores& servidores() {
    // Allocated once and not deleted, so the servers stay up for the whole run and are not torn
    // down at exit while something may still use them.
    static Servidores* s = [] {
        auto* s = new Servidores();
        // The port is chosen before anything else because the variables set next are read only
        // once by the module; a later change would have no effect.
        s->puerto = testsupport::puerto_callback_libre();
        ::setenv("DRAVENEL_SPOTIFY_PORT", std::to_string(s->puerto).c_str(), 1);
        ::setenv("DRAVENEL_SP_AUTH", s->sp_srv.url().c_str(), 1);
        ::setenv("DRAVENEL_SP_API", (s->sp_srv.url() + "/v1").c_str(), 1);
        ::setenv("DRAVENEL_YT_API", (s->yt_srv.url() + "/youtube/v3").c_str(), 1);
        return s;
    }();
    return *s;
}

std::shared_ptr<testsupport::FakeSpotify> nuevo_spotify() {
    // Comes first on purpose: it sets the port variable that SP_REDIRECT, used in the next step,
    // depends on.
    auto& s = servidores();
    auto f = std::make_shared<testsupport::FakeSpotify>(CID, songs::SP_REDIRECT());
    std::lock_guard<std::mutex> g(s.m);
    s.sp = f;
    return f;
}

std::shared_ptr<testsupport::FakeYouTube> nuevo_youtube() {
    auto& s = servidores();
    auto f = std::make_shared<testsupport::FakeYouTube>(CLAVE_YT);
    std::lock_guard<std::mutex> g(s.m);
    s.yt = f;
    return f;
}

// Without an address the "spotify" key is left out altogether, so the song has to be searched for.
json cancion(const std::string& t, const std::string& a, const std::string& spotify = "") {
    json c = {{"titulo", t}, {"artista", a}};
    if (!spotify.empty()) c["spotify"] = spotify;
    return c;
}

// Turns the outcome into a text to compare. "(sin error)" stands for a run that did not throw, and
// the rate-limit table expects exactly that text for its successful cases.
std::string mensaje_de(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(sin error)";
}

// ---------------------------------------------------------------- video site

class YouTubeE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets an empty fake and its own folder, so neither requests nor cached ids
        // carry over.
        yt = nuevo_youtube();
        dir = std::make_unique<base::TempDir>("listas_yt_");
        cache = (dir->path() / "youtube_cache.json").string();
    }
    // The key is handed over with blanks around it, so each run also depends on its being trimmed.
    // Progress notices pile up in avisos over all runs of a test.
    json correr(const std::vector<json>& cs, const base::Event* cancel = nullptr, const std::string& clave = CLAVE_YT) {
        return songs::lista_youtube(cs, [clave] { return json{{"youtube_clave", "  " + clave + " "}}; }, cache, cancel,
                                    [this](double f, const std::string& m) { avisos.emplace_back(f, m); });
    }
    std::shared_ptr<testsupport::FakeYouTube> yt;
    std::unique_ptr<base::TempDir> dir;
    std::string cache;
    std::vector<std::pair<double, std::string>> avisos;
};

TEST_F(YouTubeE2E, SearchesEachUniqueSongOnceAndCachesTheIds) {
    // The keys are the exact search texts, artist first and then title. Two of them lead to vid1
    // so that a repeated video shows up in the result.
    yt->catalogo = {{"Dúo Ñ Bésame", "vid1"}, {"Sin Artista", "vid2"}, {"Otro Primer baile", "vid1"}};
    const std::vector<json> cs = {cancion("Bésame", "Dúo Ñ"), cancion("Sin Artista", ""), cancion("Perdida", "Nadie"),
                                  cancion("bésame!", "dúo ñ"), cancion("Primer baile", "Otro")};
    json r = correr(cs);
    // Five songs give four searches: "bésame!" by "dúo ñ" matches the first one once case and
    // punctuation are ignored.
    EXPECT_EQ(yt->busquedas(), (std::vector<std::string>{"Dúo Ñ Bésame", "Sin Artista", "Nadie Perdida", "Otro Primer baile"}));
    EXPECT_TRUE(yt->faltas().empty()) << yt->faltas().front();
    // Pins the order of the parameters and the encoding: UTF-8 bytes as percent codes and blanks
    // as plus signs.
    EXPECT_EQ(yt->objetivos()[0], "/youtube/v3/search?part=id&type=video&videoCategoryId=10&maxResults=1&q=D%C3%BAo+%C3%91+B%C3%A9same&key=" + CLAVE_YT);
    const std::string web = songs::YT_WEB();
    // The total of 4 counts distinct songs, while 2 counts distinct videos: Bésame and Primer
    // baile share vid1, which enters the link once.
    json esperado = {{"servicio", "youtube"},
                     {"url", web + "/watch_videos?video_ids=vid1,vid2"},
                     {"urls", {web + "/watch_videos?video_ids=vid1,vid2"}},
                     {"puestas", 2},
                     {"total", 4},
                     {"faltan", {"Perdida \u2013 Nadie"}},
                     {"videos", {web + "/watch?v=vid1", web + "/watch?v=vid2"}}};
    EXPECT_EQ(r, esperado);
    // Keys are the normalised title and artist joined by a bar. The song that was not found is
    // left out, so that a later run tries it again.
    EXPECT_EQ(base::read_file(cache),
              "{\"bésame|dúo ñ\": \"vid1\", \"sin artista|\": \"vid2\", \"primer baile|otro\": \"vid1\"}");
    EXPECT_FALSE(fs::exists(cache + ".tmp"));
    if (fs::exists("/usr/bin/python3")) {
        // A second JSON reader confirms that the file is valid and holds three entries; the check
        // is skipped where Python is not installed.
        auto py = base::run({"/usr/bin/python3", "-c", "import json,sys; print(len(json.load(open(sys.argv[1], encoding='utf-8'))))", cache});
        EXPECT_EQ(py.out, "3\n") << py.err;
    }
    ASSERT_FALSE(avisos.empty());
    EXPECT_EQ(avisos.front(), (std::pair<double, std::string>{0.05, "Buscando en YouTube… 1 de 4"}));
    EXPECT_EQ(avisos.back(), (std::pair<double, std::string>{1.0, "Hecho"}));

    // A second run searches only the song not found before.
    const int antes = yt->peticiones();
    r = correr(cs);
    EXPECT_EQ(yt->peticiones() - antes, 1);
    EXPECT_EQ(yt->busquedas().back(), "Nadie Perdida");
}

TEST_F(YouTubeE2E, FiftyOneVideosGiveTwoLinks) {
    std::vector<json> cs;
    // One video more than a link takes: the first link carries 50 ids, hence 49 commas, and the
    // second only v50.
    for (int i = 0; i < 51; ++i) {
        cs.push_back(cancion("Tema " + std::to_string(i), "Grupo"));
        yt->catalogo["Grupo Tema " + std::to_string(i)] = "v" + std::to_string(i);
    }
    json r = correr(cs);
    ASSERT_EQ(r["urls"].size(), 2u);
    EXPECT_EQ(r["url"], r["urls"][0]);
    EXPECT_EQ(r["urls"][1], songs::YT_WEB() + "/watch_videos?video_ids=v50");
    const std::string primera = r["urls"][0].get<std::string>();
    EXPECT_EQ(std::count(primera.begin(), primera.end(), ','), 49);
    EXPECT_EQ(r["puestas"], 51);
}

TEST_F(YouTubeE2E, ServiceErrorsInTheUsersWords) {
    struct Caso {
        const char* que;
        testsupport::FakeReply respuesta;
        std::string texto;
        // Whether the error has to be a FaltaAjuste; a plain exception with the same text would
        // not be enough.
        bool falta_ajuste;
    } casos[] = {
        {"quota", testsupport::FakeYouTube::error(403, "quotaExceeded", "The request cannot be completed"), songs::CUOTA_YOUTUBE, true},
        {"daily limit on a 500", testsupport::FakeYouTube::error(500, "dailyLimitExceeded", "x"), songs::CUOTA_YOUTUBE, true},
        {"key invalid", testsupport::FakeYouTube::error(400, "keyInvalid", "Bad key"), songs::CLAVE_RECHAZADA_YOUTUBE, true},
        {"API key in the message", testsupport::FakeYouTube::error(403, "other", "API key expired"), songs::CLAVE_RECHAZADA_YOUTUBE, true},
        {"forbidden on a 500", testsupport::FakeYouTube::error(500, "forbidden", "Backend error"), "YouTube: Backend error", false},
        {"empty 404", estado(404), "YouTube: 404", false},
    };
    for (const auto& c : casos) {
        // The script captures c by reference, which holds because it is replaced on the next turn,
        // before that case is used again.
        yt->guion = [&c](int) { return std::optional<testsupport::FakeReply>(c.respuesta); };
        bool falta = false;
        std::string t;
        try {
            // The reason in the body outweighs the status: a daily limit sent with a 500 is still
            // the quota text, while "forbidden" with a 500 passes the service's message on. With
            // an empty body only the status number is left to show.
            correr({cancion("A", "B")});
        } catch (const songs::FaltaAjuste& e) {
            falta = true;
            t = e.what();
        } catch (const std::exception& e) {
            t = e.what();
        }
        EXPECT_EQ(t, c.texto) << c.que;
        EXPECT_EQ(falta, c.falta_ajuste) << c.que;
    }
    EXPECT_FALSE(fs::exists(cache)) << "a failed run writes no cache";
}

TEST_F(YouTubeE2E, CancelMissingKeyAndBadCache) {
    // The JSON is cut off in the middle on purpose. The two failures that follow must happen
    // before the file is touched, so it has to keep exactly these bytes.
    base::write_file(cache, "{\"a|b\": \"v");
    base::Event cancel;
    cancel.set();
    EXPECT_THROW(correr({cancion("A", "B")}, &cancel), songs::Cancelado);
    // A key of the wrong form is refused locally, as the count of zero requests below confirms.
    EXPECT_EQ(mensaje_de([&] { correr({cancion("A", "B")}, nullptr, "AIza-corta"); }), songs::FALTA_CLAVE_YOUTUBE);
    EXPECT_EQ(yt->peticiones(), 0);
    EXPECT_EQ(base::read_file(cache), "{\"a|b\": \"v");

    // An unreadable cache does not stop the run and is rewritten as valid JSON.
    yt->catalogo = {{"B A", "nuevo"}};
    correr({cancion("A", "B")});
    EXPECT_EQ(base::read_file(cache), "{\"a|b\": \"nuevo\"}");
    // Nothing usable: the cache is still written, then the run fails.
    fs::remove(cache);
    // A title made only of punctuation finds nothing, so the cache comes out as an empty object.
    EXPECT_EQ(mensaje_de([&] { correr({cancion("¿?", "B")}); }), "No he encontrado ninguna de las canciones en YouTube.");
    EXPECT_EQ(base::read_file(cache), "{}");
}

// A stalled video site: the stall limit ends the playlist with its error, a cancel ends it within
// a second as a cancel.
TEST_F(YouTubeE2E, AStalledServiceEndsByStallOrCancel) {
    servidores().yt_parado.store(true);
    ::setenv("BRISVANE_HTTP_ESPERA_S", "1", 1);
    // Only part of the text is compared, so the wording around the limit is left open.
    EXPECT_NE(mensaje_de([&] { correr({cancion("A", "B")}); }).find("nada recibido en 1 s"), std::string::npos);
    ::unsetenv("BRISVANE_HTTP_ESPERA_S");
    // The one-second limit is unset by now, so only the cancel can end the second run in time.
    base::Event cancel;
    const double seg = testsupport::seconds_after_cancel(
        cancel, [&] { EXPECT_THROW(correr({cancion("A", "B")}, &cancel), songs::Cancelado); });
    EXPECT_LT(seg, 1.0);
    // The servers are shared by the whole process, so the flag must go back for the tests that
    // follow.
    servidores().yt_parado.store(false);
}

// ---------------------------------------------------------------- music service: sign-in

// The browser's part of the consent: follow the address to the fake accounts service, which
// sends it on to the callback.
void consentir(const std::string& url) {
    try {
        base::http::Request rq;
        rq.url = url;
        rq.timeout_s = 10;
        base::http::request(rq);
    } catch (const std::exception&) {
    }
}

// Goes straight to the callback port, past the accounts service, so a test can send a query that
// the service would not produce.
std::string callback(const std::string& query) {
    auto a = testsupport::request(static_cast<uint16_t>(songs::SP_PUERTO()), "GET", "/callback?" + query,
                                  {{"Host", "127.0.0.1"}});
    return a.body;
}

class SpotifyE2E : public ::testing::Test {
protected:
    void SetUp() override {
        sp = nuevo_spotify();
        // Waits are written down and not slept, so the rate-limit cases run at once and can
        // compare the exact seconds.
        songs::usar_espera([this](double s) { esperas.push_back(s); });
        // Takes the place of opening the browser: the address is noted first, then navegador plays
        // the user, or does nothing when it is empty.
        songs::abrir = [this](const std::string& url) {
            {
                // The lock ends before navegador runs, because that call can take as long as a
                // whole consent and another thread may be asking abiertas_n meanwhile.
                std::lock_guard<std::mutex> g(m);
                abiertas.push_back(url);
            }
            if (navegador) navegador(url);
        };
        navegador = consentir;
    }
    void TearDown() override {
        // The hooks capture this fixture, so they have to be cleared before it is destroyed.
        songs::abrir = nullptr;
        songs::usar_espera(nullptr);
        // Taking the port again shows that the callback server has let go of it, whatever way the
        // test ended its sign-in.
        EXPECT_TRUE(testsupport::PortHolder(songs::SP_PUERTO()).ok()) << "the callback port stays taken";
    }
    int abiertas_n() {
        std::lock_guard<std::mutex> g(m);
        return static_cast<int>(abiertas.size());
    }
    // espera is the deadline in seconds for the permission to arrive; the default of 10 is ample
    // for a fake that answers at once.
    json firmar(double espera = 10, const base::Event* cancel = nullptr) {
        return songs::_sp_autorizar(CID, cancel, [](double, const std::string&) {}, espera);
    }
    std::shared_ptr<testsupport::FakeSpotify> sp;
    std::function<void(const std::string&)> navegador;
    std::mutex m;
    std::vector<std::string> abiertas;
    std::vector<double> esperas;
};

TEST_F(SpotifyE2E, SignInWithPkceThroughTheCallback) {
    navegador = [](const std::string& url) {
        // A page icon and a wrong state first: both answered, the wait goes on.
        auto icono = testsupport::request(static_cast<uint16_t>(songs::SP_PUERTO()), "GET", "/favicon.ico", {{"Host", "x"}});
        EXPECT_EQ(icono.status, 404);
        // A code with the wrong state gets the failure page and must not be exchanged, which the
        // single token request checked at the end confirms.
        EXPECT_NE(callback("code=falso&state=otro").find("No se ha conectado"), std::string::npos);
        consentir(url);
    };
    json t = firmar();
    EXPECT_EQ(t.value("access_token", ""), sp->access_token());
    EXPECT_EQ(t.value("refresh_token", ""), "refresh-nuevo-1");
    EXPECT_TRUE(sp->faltas().empty()) << sp->faltas().front();
    ASSERT_EQ(abiertas.size(), 1u);
    const std::string& url = abiertas[0];
    // Only the beginning is compared, because the challenge that follows comes from a verifier
    // that has to be new for each sign-in.
    EXPECT_EQ(url.rfind(songs::SP_AUTH() + "/authorize?client_id=" + CID + "&response_type=code&redirect_uri=" +
                            songs::form_quote(songs::SP_REDIRECT()) +
                            "&scope=playlist-modify-private+playlist-modify-public&code_challenge_method=S256&code_challenge=",
                        0),
              0u)
        << url;
    ASSERT_EQ(sp->cuerpos_token().size(), 1u);
    // codigo-1 is the code of the real consent, not the "falso" sent before it.
    EXPECT_EQ(sp->cuerpos_token()[0].rfind("grant_type=authorization_code&code=codigo-1&redirect_uri=", 0), 0u);
}

TEST_F(SpotifyE2E, SignInOutcomesEndTheWaitWithTheirTexts) {
    // The mode the fake accounts service is put in before the consent is followed.
    struct Caso {
        const char* consentimiento;
        std::string texto;
    } casos[] = {
        {"denied", "Has cancelado el permiso en Spotify."},
        {"vacio", "No ha llegado el permiso de Spotify a tiempo. Vuelve a intentarlo."},
    };
    for (const auto& c : casos) {
        sp->consentimiento = c.consentimiento;
        const auto t0 = Clock::now();
        // The deadline is 30 s, so ending in under 10 proves that the callback itself ended the
        // wait. The "vacio" case gives the same text as a timeout, so the clock is the only way to
        // tell them apart.
        EXPECT_EQ(mensaje_de([&] { firmar(30); }), c.texto) << c.consentimiento;
        EXPECT_LT(Clock::now() - t0, 10s) << "ended at once, not at the deadline";
        EXPECT_TRUE(testsupport::PortHolder(songs::SP_PUERTO()).ok());
    }
    // Nobody answers: the deadline.
    navegador = nullptr;
    // With no browser nothing reaches the callback, so the run has to last the full two seconds.
    const auto t0 = Clock::now();
    EXPECT_EQ(mensaje_de([&] { firmar(2); }), "No ha llegado el permiso de Spotify a tiempo. Vuelve a intentarlo.");
    EXPECT_GE(Clock::now() - t0, 2s);
    // The port taken by someone else.
    {
        // Holds the port for this block only, so it is free again by the time TearDown checks it.
        testsupport::PortHolder ocupado(songs::SP_PUERTO());
        ASSERT_TRUE(ocupado.ok());
        EXPECT_EQ(mensaje_de([&] { firmar(2); }),
                  "El puerto " + std::to_string(songs::SP_PUERTO()) +
                      " está ocupado; cierra otras copias de Brisvane y vuelve a probar.");
    }
}

TEST_F(SpotifyE2E, CancelEndsTheWaitEvenWithASilentConnectionOpen) {
    for (bool silenciosa : {false, true}) {
        base::Event cancel;
        int fd = -1;
        navegador = [&](const std::string&) {
            // Opens a connection and sends nothing, which would keep a server busy that reads one
            // client to the end before looking at the cancel.
            if (silenciosa) fd = testsupport::connect_to(static_cast<uint16_t>(songs::SP_PUERTO()));
        };
        // Written by the helper thread and read only after join, so it needs no lock.
        Clock::time_point puesto;
        std::thread t([&] {
            while (abiertas_n() == 0) std::this_thread::sleep_for(10ms);
            // The address has been opened by now; the pause gives the sign-in time to settle into
            // its wait before the cancel arrives.
            std::this_thread::sleep_for(300ms);
            puesto = Clock::now();
            cancel.set();
        });
        Clock::time_point fin;
        EXPECT_THROW(
            {
                try {
                    firmar(60, &cancel);
                } catch (...) {
                    // The time is taken where the exception leaves firmar, and the rethrow lets
                    // EXPECT_THROW check its type.
                    fin = Clock::now();
                    throw;
                }
            },
            songs::Cancelado);
        t.join();
        // The wait looks at the event at least every 0.5 s, also while a silent connection is open (whose
        // own read limit is 2 s); the rest is slack for a loaded machine.
        EXPECT_LT(fin - puesto, 1900ms) << silenciosa;
        if (fd >= 0) ::close(fd);
        // Emptied for the second round, whose helper thread would otherwise see an opened address
        // at once and cancel too early. The thread has been joined, so no lock is needed.
        abiertas.clear();
        EXPECT_TRUE(testsupport::PortHolder(songs::SP_PUERTO()).ok()) << silenciosa;
    }
}

TEST_F(SpotifyE2E, TokenEndpointErrors) {
    struct Caso {
        int status;
        std::string cuerpo;
        std::string texto;
        // True for the two answers that mean the stored permission or the client is no longer
        // accepted; the other failures must not ask the user to change a setting.
        bool falta_ajuste;
    } casos[] = {
        {400, "", "Spotify: 400", false},
        {400, R"({"error": "invalid_request", "error_description": "Bad verifier"})", "Spotify: Bad verifier", false},
        {400, R"({"error": "unsupported_grant_type"})", "Spotify: unsupported_grant_type", false},
        {400, R"({"error": "invalid_grant"})", songs::PERMISO_RECHAZADO, true},
        {401, R"({"error": "invalid_client"})", songs::PERMISO_RECHAZADO, true},
        {503, "<html>down</html>", "Spotify: 503", false},
    };
    for (const auto& c : casos) {
        sp->guion = [&c](const std::string& ruta, int) {
            testsupport::FakeReply a;
            a.status = c.status;
            a.body = c.cuerpo;
            // No value means that the fake answers as usual, so only the token address is
            // affected.
            return ruta == "/api/token" ? std::optional<testsupport::FakeReply>(a) : std::nullopt;
        };
        bool falta = false;
        std::string t;
        try {
            // The fields hardly matter, since the scripted answer comes whatever is sent. The text
            // is taken from error_description first, then from error, and from the status when the
            // body is empty or not JSON.
            songs::_sp_token({{"grant_type", "refresh_token"}, {"refresh_token", "r"}, {"client_id", CID}});
        } catch (const songs::FaltaAjuste& e) {
            falta = true;
            t = e.what();
        } catch (const std::exception& e) {
            t = e.what();
        }
        EXPECT_EQ(t, c.texto) << c.cuerpo;
        EXPECT_EQ(falta, c.falta_ajuste) << c.cuerpo;
    }
}

// ---------------------------------------------------------------- music service: playlist

struct Ajustes {
    // The settings live in memory. leer and guardar hand out functions bound to this object, so it
    // has to outlive the run that uses them.
    json guardados;
    // Keeps every save as it was passed, so a test can tell "saved the same value" from "saved
    // nothing".
    std::vector<json> cambios;
    songs::LeerAjustes leer() {
        return [this] { return guardados; };
    }
    songs::GuardarAjustes guardar() {
        // Only the keys passed are replaced; the others stay as they were.
        return [this](const json& c) {
            cambios.push_back(c);
            for (auto it = c.begin(); it != c.end(); ++it) guardados[it.key()] = it.value();
        };
    }
};

// Pads to 22 characters. The filler is a letter, so T1 and T11 cannot end up the same; the number
// has to leave room within 22.
std::string id22(int i) {
    std::string s = "T" + std::to_string(i);
    return s + std::string(22 - s.size(), 'a');
}

TEST_F(SpotifyE2E, PlaylistFromRenewalSearchesAndLinks) {
    // The language part of the path and the query after the id must both be ignored when the id is
    // read from the link.
    const std::string link = "https://open.spotify.com/intl-es/track/" + id22(1) + "?si=x";
    // The rows marked true are found only by the second, plain search, as the expected list of
    // searches shows.
    sp->catalogo = {{"Primera", "Uno", id22(2)}, {"Segunda", "Dos", id22(3), true}, {"Sin artista", "", id22(4), true}};
    Ajustes aj;
    // The blanks around the client id must be trimmed before it is compared with the stored one,
    // or the renewal would be passed over.
    aj.guardados = {{"spotify_client_id", " " + CID + " "}, {"spotify_refresh", "refresh-guardado"}, {"spotify_refresh_cid", CID}};
    // 95 letters and the five of "ñandú" make exactly 100 characters, so "resto" falls off in the
    // request. Counting bytes would cut earlier, as ñ and ú take two each. The result still
    // reports the full name.
    const std::string nombre = std::string(95, 'n') + "ñandú" + "resto";
    // Six songs, of which the last repeats Primera in another case, so the total is 5; Perdida is
    // missing and 4 are added.
    std::vector<json> cs = {cancion("Con enlace", "X", link), cancion("Primera", "Uno"), cancion("Segunda", "Dos"),
                            cancion("Perdida", "Nadie"), cancion("Sin artista", ""), cancion("primera!", "UNO")};
    json r = songs::lista_spotify(cs, nombre, aj.leer(), aj.guardar(), nullptr, nullptr);
    EXPECT_EQ(abiertas_n(), 0) << "renewal needs no browser";
    EXPECT_TRUE(sp->faltas().empty()) << sp->faltas().front();
    // The linked song needs no search and Primera is found on the first try. The other three need
    // the plain search as well, which makes seven in all; an empty artist leaves its field or a
    // trailing blank in the text.
    EXPECT_EQ(sp->busquedas(), (std::vector<std::string>{"track:Primera artist:Uno", "track:Segunda artist:Dos",
                                                          "Segunda Dos", "track:Perdida artist:Nadie", "Perdida Nadie",
                                                          "track:Sin artista artist:", "Sin artista "}));
    json esperado = {{"servicio", "spotify"},
                     {"url", "https://open.spotify.com/playlist/lista1"},
                     {"urls", {"https://open.spotify.com/playlist/lista1"}},
                     {"nombre", nombre},
                     {"puestas", 4},
                     {"total", 5},
                     {"faltan", {"Perdida \u2013 Nadie"}}};
    EXPECT_EQ(r, esperado);
    ASSERT_EQ(sp->creadas().size(), 1u);
    // Compared as raw text: non-ASCII letters are escaped and there is a blank after each colon
    // and comma.
    EXPECT_EQ(sp->creadas()[0], "{\"name\": \"" + std::string(95, 'n') +
                                    "\\u00f1and\\u00fa\", \"public\": false, \"description\": "
                                    "\"Canciones reconocidas por Brisvane, en el orden en que sonaron.\"}");
    ASSERT_EQ(sp->grupos().size(), 1u);
    // The tracks keep the order of the songs, whether the id came from a link or from a search.
    EXPECT_EQ(sp->grupos()[0], (std::vector<std::string>{"spotify:track:" + id22(1), "spotify:track:" + id22(2),
                                                         "spotify:track:" + id22(3), "spotify:track:" + id22(4)}));
    ASSERT_EQ(aj.cambios.size(), 1u);
    // The service handed out a new refresh token, so it is saved together with the client id it
    // belongs to.
    EXPECT_EQ(aj.cambios[0], (json{{"spotify_refresh", "refresh-nuevo-1"}, {"spotify_refresh_cid", CID}}));

    // A renewal answer without a refresh token leaves the settings untouched; no link: the web player.
    sp->dar_refresh = false;
    sp->sin_enlace = true;
    // The settings now hold the token from the first run, so the fake has to accept that one.
    sp->refresh_valido = "refresh-nuevo-1";
    // A copy with its own record of saves; the functions must come from aj2, because those of aj
    // would still write to aj.
    Ajustes aj2 = aj;
    aj2.cambios.clear();
    r = songs::lista_spotify({cs[0]}, "L", aj2.leer(), aj2.guardar());
    EXPECT_TRUE(aj2.cambios.empty());
    EXPECT_EQ(r["url"], songs::SP_WEB() + "/playlist/lista1");
}

TEST_F(SpotifyE2E, StoredPermissionRefusedOrForAnotherClientLeadsToSignIn) {
    // The song has a track link, so no search takes place and the test is about the permission
    // alone.
    std::vector<json> cs = {cancion("A", "B", "https://open.spotify.com/track/" + id22(7))};
    // Another client id: the stored token is never sent.
    Ajustes aj;
    aj.guardados = {{"spotify_client_id", CID}, {"spotify_refresh", "refresh-guardado"}, {"spotify_refresh_cid", "otro"}};
    songs::lista_spotify(cs, "L", aj.leer(), aj.guardar());
    EXPECT_EQ(abiertas_n(), 1);
    // One token request is the exchange of the code. Had the stored token been tried first, there
    // would be two.
    EXPECT_EQ(sp->peticiones_de("/api/token"), 1);
    EXPECT_EQ(aj.guardados["spotify_refresh"], "refresh-nuevo-1");
    // The new token is filed under the current client id, so the next run can renew without a
    // browser.
    EXPECT_EQ(aj.guardados["spotify_refresh_cid"], CID);
    // A refused renewal ("invalid_grant"): sign-in, no error.
    aj.guardados["spotify_refresh"] = "caducado";
    songs::lista_spotify(cs, "L", aj.leer(), aj.guardar());
    EXPECT_EQ(abiertas_n(), 2);
    EXPECT_EQ(aj.guardados["spotify_refresh"], "refresh-nuevo-2");
    // A renewal answered 500: the run fails, no sign-in.
    sp->refresh_valido = "refresh-nuevo-2";
    // A server failure is not a refusal: it must end the run with the service's text and leave the
    // browser shut.
    sp->guion = [](const std::string& ruta, int) {
        testsupport::FakeReply a;
        a.status = 500;
        a.body = R"({"error": "server_error", "error_description": "Caído"})";
        return ruta == "/api/token" ? std::optional<testsupport::FakeReply>(a) : std::nullopt;
    };
    EXPECT_EQ(mensaje_de([&] { songs::lista_spotify(cs, "L", aj.leer(), aj.guardar()); }), "Spotify: Caído");
    EXPECT_EQ(abiertas_n(), 2);
    // Client id checks.
    for (std::string cid : {"", "0123456789abcdef0123456789abcdeg"}) {
        Ajustes mal;
        mal.guardados = {{"spotify_client_id", cid}};
        EXPECT_EQ(mensaje_de([&] { songs::lista_spotify(cs, "L", mal.leer(), mal.guardar()); }), songs::FALTA_CLIENT_ID);
    }
}

TEST_F(SpotifyE2E, GroupsOfOneHundredRateLimitsAndRefusals) {
    Ajustes aj;
    aj.guardados = {{"spotify_client_id", CID}, {"spotify_refresh", "refresh-guardado"}, {"spotify_refresh_cid", CID}};
    // With no new refresh token in the answers the settings keep "refresh-guardado", which each
    // new fake below accepts again.
    sp->dar_refresh = false;
    std::vector<json> cs;
    for (int i = 0; i < 250; ++i)
        cs.push_back(cancion("Tema " + std::to_string(i), "G", "https://open.spotify.com/track/" + id22(i)));
    json r = songs::lista_spotify(cs, "L", aj.leer(), aj.guardar());
    auto g = sp->grupos();
    // 250 tracks split into 100, 100 and 50, with the last track still at the end of the last
    // group.
    ASSERT_EQ(g.size(), 3u);
    EXPECT_EQ(g[0].size(), 100u);
    EXPECT_EQ(g[1].size(), 100u);
    EXPECT_EQ(g[2].size(), 50u);
    EXPECT_EQ(g[2].back(), "spotify:track:" + id22(249));
    EXPECT_EQ(sp->busquedas().size(), 0u);
    EXPECT_EQ(r["puestas"], 250);

    // Rate limits: Retry-After 30 waits 10 s, missing or an HTTP date 2 s; four in a row fail.
    const std::vector<json> una = {cancion("Buscada", "Alguien")};
    sp->catalogo = {{"Buscada", "Alguien", id22(1)}};
    struct Caso {
        std::vector<std::string> retry;  // one per 429 before the normal answer ("-": no header)
        std::vector<double> esperas;
        std::string texto;
    } casos[] = {
        {{"30"}, {10}, ""},
        {{"-", "Wed, 21 Oct 2026 07:28:00 GMT", "3"}, {2, 2, 3}, ""},
        {{"1", "1", "1", "1"}, {1, 1, 1}, "Spotify: 429"},
    };
    for (const auto& c : casos) {
        esperas.clear();
        // A new fake for each case, so that its request numbers start again from 1.
        sp = nuevo_spotify();
        sp->catalogo = {{"Buscada", "Alguien", id22(1)}};
        sp->dar_refresh = false;
        sp->guion = [&c](const std::string& ruta, int n) -> std::optional<testsupport::FakeReply> {
            // n has to count the requests to this address from 1, because it picks the matching
            // entry of retry; after the last entry the normal answer follows.
            if (ruta != "/v1/search" || n > static_cast<int>(c.retry.size())) return std::nullopt;
            testsupport::FakeReply a;
            a.status = 429;
            if (c.retry[static_cast<size_t>(n - 1)] != "-") a.headers = {{"Retry-After", c.retry[static_cast<size_t>(n - 1)]}};
            return a;
        };
        std::string t = mensaje_de([&] { songs::lista_spotify(una, "L", aj.leer(), aj.guardar()); });
        EXPECT_EQ(t, c.texto.empty() ? "(sin error)" : c.texto);
        // Four refusals leave only three waits: there is none after the last, since the run gives
        // up there.
        EXPECT_EQ(esperas, c.esperas);
    }
    // A 403 anywhere, a 500 with the service's message, a fourth 429 with one.
    struct Rechazo {
        int status;
        std::string cuerpo;
        std::string texto;
    } rechazos[] = {
        {403, R"({"error": {"status": 403, "message": "Forbidden"}})", songs::SPOTIFY_403_BUSCAR},
        {500, R"({"error": {"status": 500, "message": "Algo falló"}})", "Spotify: Algo falló"},
        {404, R"({"error": "texto suelto"})", "Spotify: texto suelto"},
        {429, R"({"error": {"status": 429, "message": "Demasiadas"}})", "Spotify: Demasiadas"},
    };
    // The message is read from an error object or from an error given as plain text. The 403 has a
    // text of its own, and the 429 is repeated on each try until the run gives up.
    for (const auto& c : rechazos) {
        sp = nuevo_spotify();
        sp->dar_refresh = false;
        sp->guion = [&c](const std::string& ruta, int) -> std::optional<testsupport::FakeReply> {
            if (ruta != "/v1/search") return std::nullopt;
            testsupport::FakeReply a;
            a.status = c.status;
            a.body = c.cuerpo;
            return a;
        };
        EXPECT_EQ(mensaje_de([&] { songs::lista_spotify(una, "L", aj.leer(), aj.guardar()); }), c.texto);
        // The songs are looked up before the list is created, so a failed search leaves no empty
        // playlist behind.
        EXPECT_TRUE(sp->creadas().empty());
    }
    // A 403 names the step that was refused: the search, the list's creation, adding its songs.
    const std::pair<std::string, std::string> prohibidos[] = {
        {"/v1/search", songs::SPOTIFY_403_BUSCAR},
        {"/v1/me/playlists", songs::SPOTIFY_403},
        {"/v1/playlists/lista1/items", songs::SPOTIFY_403_ANADIR},
    };
    for (const auto& [ruta_prohibida, texto] : prohibidos) {
        sp = nuevo_spotify();
        // The song must be findable, or the run would end before reaching the creation and the
        // adding steps.
        sp->catalogo = {{"Buscada", "Alguien", id22(1)}};
        sp->dar_refresh = false;
        // The name is bound again in the capture because a structured binding cannot be captured
        // directly in C++17.
        sp->guion = [&ruta_prohibida = ruta_prohibida](const std::string& ruta, int) -> std::optional<testsupport::FakeReply> {
            if (ruta != ruta_prohibida) return std::nullopt;
            testsupport::FakeReply a;
            a.status = 403;
            // The body is the same for the three addresses, so the different texts can only come
            // from the step that failed.
            a.body = R"({"error": {"status": 403, "message": "Forbidden"}})";
            return a;
        };
        EXPECT_EQ(mensaje_de([&] { songs::lista_spotify(una, "L", aj.leer(), aj.guardar()); }), texto) << ruta_prohibida;
    }
    // Nothing found: no playlist.
    sp = nuevo_spotify();
    EXPECT_EQ(mensaje_de([&] { songs::lista_spotify(una, "L", aj.leer(), aj.guardar()); }),
              "No he encontrado ninguna de las canciones en Spotify.");
    EXPECT_TRUE(sp->creadas().empty());
}

TEST_F(SpotifyE2E, CancelBeforeTheFirstSongSendsNoSearch) {
    Ajustes aj;
    aj.guardados = {{"spotify_client_id", CID}, {"spotify_refresh", "refresh-guardado"}, {"spotify_refresh_cid", CID}};
    base::Event cancel;
    // Set before the run starts, so the outcome does not depend on timing.
    cancel.set();
    EXPECT_THROW(songs::lista_spotify({cancion("A", "B")}, "L", aj.leer(), aj.guardar(), &cancel), songs::Cancelado);
    // Only the search and the creation are checked; whether the permission was renewed before the
    // cancel was noticed is left open.
    EXPECT_EQ(sp->peticiones_de("/v1/search"), 0);
    EXPECT_TRUE(sp->creadas().empty());
}

}  // namespace
