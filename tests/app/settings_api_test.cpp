// The settings and service-key endpoints over real loopback connections inside the test
// process, on the process's settings store in a temporary home folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "app/api.h"
#include "app/http_server.h"
#include "app/results.h"
#include "app/settings.h"
#include "base/files.h"
#include "base/json.h"
#include "test_support.h"

#include "fake_secrets.h"

namespace {

using testsupport::FakeSecrets;

namespace fs = std::filesystem;
using app::json;
using testsupport::Answer;
using testsupport::Headers;

// Given to the server at the start of the suite and sent with each request, except where a test
// leaves it out to see the refusal.
const std::string TOKEN = "ajustes-token";


// One server serves the suite, while each test gets a new home folder and a new fake secret store.
// The settings store belongs to the process, so tests that change it must not run at the same
// time.
class SettingsApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() { port_ = testsupport::serve_api(TOKEN); }

    void SetUp() override {
        // Copied before setenv, which may invalidate the pointer from getenv. The optional keeps
        // "not set" apart from an empty value, so TearDown can restore either.
        if (const char* h = std::getenv("HOME")) old_home_ = h;
        ::setenv("HOME", home_.path().c_str(), 1);
        app::almacen_ajustes().usar_secretos(secrets_);
    }
    void TearDown() override {
        // Takes the fake out of the process's store, which lives on after this test.
        app::almacen_ajustes().usar_secretos(nullptr);
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }

    // With token set to false the header is left out altogether.
    static Answer post(const std::string& path, const std::string& body = "{}", bool token = true) {
        Headers h = {{"Host", "127.0.0.1:" + std::to_string(port_)}};
        if (token) h.emplace_back("X-DV-Token", TOKEN);
        h.emplace_back("Content-Type", "application/json");
        return testsupport::request(port_, "POST", path, h, body);
    }
    // Posts a JSON body and checks the status, printing the answer when it differs. Returns null
    // if the connection gave no answer.
    static json post_json(const std::string& path, const json& body, int want = 200) {
        Answer a = post(path, base::dumps(body));
        EXPECT_EQ(a.status, want) << path << " " << body.dump() << " -> " << a.body;
        return a.got ? base::loads(a.body) : json();
    }

    fs::path data() const { return home_.path() / ".config" / "dravenel"; }
    fs::path file() const { return data() / "ajustes.json"; }
    // A missing file reads as an empty string, so the tables can use "" for "nothing was written".
    std::string text() const { return fs::exists(file()) ? base::read_file(file()) : std::string(); }

    // As a member it outlives TearDown, so HOME is restored before this folder is removed.
    base::TempDir home_{"bv_ajustes_api_"};
    std::optional<std::string> old_home_;
    std::shared_ptr<FakeSecrets> secrets_ = std::make_shared<FakeSecrets>();
    static inline uint16_t port_ = 0;
};

TEST_F(SettingsApi, PanelWithoutAFileIsTheDefaults) {
    json p = post_json("/api/ajustes", json::object());
    // The defaults come first and the derived keys are appended in the panel's order. The
    // comparison is made on the dumped text, so the order of keys counts as well as their values.
    json want = app::AJUSTES_DEFECTO;
    want["carpeta_reserva"] = (home_.path() / "Brisvane").string();  // no Videos, no Desktop
    want["audd"] = "";
    want["youtube_clave"] = "";
    want["spotify_client_id"] = "";
    want["spotify_conectado"] = false;
    EXPECT_EQ(p.dump(), want.dump());
    // Reading the panel must not create the file.
    EXPECT_FALSE(fs::exists(file()));

    // The order of the answer's keys is the panel's order, and it needs the token.
    Answer a = post("/api/ajustes", "{}");
    // rfind with position 0 tests only whether the body starts with this text.
    EXPECT_EQ(a.body.rfind("{\"idioma\": \"\", \"carpeta_modo\": \"junto\"", 0), 0u) << a.body;
    EXPECT_EQ(post("/api/ajustes", "{}", false).status, 403);
}

TEST_F(SettingsApi, SettingsFileThatIsNoSmallPlainFileAnswersTheDefaults) {
    // Taken while no settings file exists, so these are the defaults each bad file must fall back
    // to.
    json want = post_json("/api/ajustes", json::object());
    // Each kind would do harm if it were simply opened and read: a FIFO without a writer blocks,
    // /dev/zero never ends, and the last is 52428800 bytes of blanks.
    const std::pair<const char*, std::function<void(const fs::path&)>> kinds[] = {
        {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"50 MiB of spaces", [](const fs::path& f) { base::write_file(f, std::string(50u << 20, ' ')); }},
    };
    for (const auto& [what, make] : kinds) {
        SCOPED_TRACE(what);
        // Clears away the previous kind. For the link this removes the link itself, not its
        // target.
        fs::remove_all(data());
        fs::create_directories(data());
        make(file());
        // Read twice: a store left holding its lock would not answer the second time.
        EXPECT_EQ(post_json("/api/ajustes", json::object()), want);
        EXPECT_EQ(post_json("/api/ajustes", json::object()), want);
    }
}

TEST_F(SettingsApi, SaveKeepsOnlyValidSettingsAndIsSeenByTheNextRead) {
    // The rows run in order on one file, each starting from what the last one left. A number for
    // fps_defecto is refused, since the setting is text. For the two switches any value is read as
    // true or false: "no" is a non-empty text and gives true, 0 gives false. In the last row "26"
    // and "FIJA" are dropped, the old values stay, and "pt" is still saved.
    struct Case {
        json body;
        const char* file;  // whole settings file afterwards, "" when none was written
    } cases[] = {
        {json::object(), ""},
        {{{"fps_defecto", 25}, {"carpeta_fija", "/x"}, {"audd_limite", 7}, {"audd_clave", "k"}}, ""},
        {{{"fps_defecto", "25"}, {"crear_fcpxml", "no"}, {"abrir_al_terminar", 0}},
         R"({"fps_defecto": "25", "crear_fcpxml": true, "abrir_al_terminar": false})"},
        {{{"fps_defecto", "26"}, {"idioma", "pt"}, {"carpeta_modo", "FIJA"}},
         R"({"fps_defecto": "25", "crear_fcpxml": true, "abrir_al_terminar": false, "idioma": "pt"})"},
    };
    for (const auto& c : cases) {
        Answer a = post("/api/ajustes/guardar", base::dumps(c.body));
        EXPECT_EQ(a.status, 200);
        // The answer is the same even when no setting in the body was accepted.
        EXPECT_EQ(a.body, "{\"ok\": true}");
        EXPECT_EQ(text(), c.file) << c.body.dump();
    }
    json p = post_json("/api/ajustes", json::object());
    EXPECT_EQ(p["fps_defecto"], "25");
    EXPECT_EQ(p["idioma"], "pt");
    EXPECT_EQ(p["carpeta_modo"], "junto");
    // Code in the process sees the saved value too, not only the endpoint.
    EXPECT_EQ(app::ajuste("abrir_al_terminar"), false);
}

TEST_F(SettingsApi, ServiceKeysGoToTheSecretStoreAndArePresentedMasked) {
    const std::string audd = "abcd-efgh-1234-5678-WXYZ";
    const std::string cid = "0123456789abcdef0123456789ABCDEF";
    const std::string yt = "AIza" + std::string(31, 'Q') + "a_-9";

    // The blanks around the key are trimmed before it is stored; the fake store is checked below
    // for the bare key.
    EXPECT_EQ(post_json("/api/ajustes/audd", {{"clave", "  " + audd + "  "}}), json({{"audd", true}}));
    EXPECT_EQ(post_json("/api/ajustes/listas", {{"spotify_client_id", cid}, {"youtube_clave", yt}}),
              json({{"ok", true}}));
    // Set directly on the store, because the test does not go through a Spotify login.
    app::ajustes({{"spotify_refresh", "refresh-token-value"}, {"spotify_refresh_cid", cid}});

    const std::string f = text();
    for (const std::string& secret : {audd, yt, std::string("refresh-token-value")})
        EXPECT_EQ(f.find(secret), std::string::npos) << f;
    // The file holds a marker in place of the key, and the key itself is in the secret store.
    EXPECT_NE(f.find("\"audd_clave\": \"@llavero\""), std::string::npos) << f;
    EXPECT_EQ(secrets_->kept["audd_clave"], audd);
    EXPECT_EQ(secrets_->kept["youtube_clave"], yt);

    Answer a = post("/api/ajustes");
    json p = base::loads(a.body);
    EXPECT_EQ(p["audd"], "\u2026WXYZ");
    EXPECT_EQ(p["youtube_clave"], "\u2026a_-9");
    EXPECT_EQ(p["spotify_client_id"], "\u2026CDEF");
    EXPECT_EQ(p["spotify_conectado"], true);
    // These keys are internal to the store and must be absent from the answer, not merely empty.
    for (const char* gone : {"audd_clave", "spotify_refresh", "spotify_refresh_cid"})
        EXPECT_FALSE(p.contains(gone)) << gone;
    // Searches for the beginnings of the values, so an answer that showed a key only in part would
    // fail as well.
    for (const std::string& secret : {audd.substr(0, 8), yt.substr(0, 8), cid.substr(0, 8),
                                      std::string("refresh-token")})
        EXPECT_EQ(a.body.find(secret), std::string::npos) << a.body;

    // Disconnecting and clearing.
    EXPECT_EQ(post_json("/api/ajustes/listas", {{"spotify_desconectar", true}}), json({{"ok", true}}));
    // An empty key clears the stored one instead of being refused as malformed, and the answer
    // says that none is set.
    EXPECT_EQ(post_json("/api/ajustes/audd", {{"clave", ""}}), json({{"audd", false}}));
    p = post_json("/api/ajustes", json::object());
    EXPECT_EQ(p["audd"], "");
    EXPECT_EQ(p["spotify_conectado"], false);
    EXPECT_EQ(p["spotify_client_id"], "\u2026CDEF");  // not named in the body: unchanged
    // The entries must be gone from the secret store, not left there with an empty value.
    EXPECT_EQ(secrets_->kept.count("audd_clave"), 0u);
    EXPECT_EQ(secrets_->kept.count("spotify_refresh"), 0u);
}

TEST_F(SettingsApi, MalformedKeysAreRefusedAndNothingIsSaved) {
    const std::string cid(32, 'a');
    const std::string yt = "AIza" + std::string(35, 'x');
    // Two of the rows for the lists pair a valid value with a malformed one, once each way round.
    // Neither may be saved, so both have to be checked before anything is written. The number
    // 12345 is turned into text and refused like any other wrong key.
    struct Case {
        const char* path;
        json body;
        std::string error;
    } cases[] = {
        {"/api/ajustes/audd", {{"clave", std::string(15, 'a')}},
         "Esa clave no parece de AudD (cópiala tal cual de dashboard.audd.io)."},
        {"/api/ajustes/audd", {{"clave", std::string(16, '-')}},
         "Esa clave no parece de AudD (cópiala tal cual de dashboard.audd.io)."},
        {"/api/ajustes/audd", {{"clave", "0123456789 abcdef"}},
         "Esa clave no parece de AudD (cópiala tal cual de dashboard.audd.io)."},
        {"/api/ajustes/listas", {{"spotify_client_id", "123"}, {"youtube_clave", yt}},
         "El «Client ID» de Spotify son 32 letras y números (cópialo de developer.spotify.com)."},
        {"/api/ajustes/listas", {{"spotify_client_id", cid}, {"youtube_clave", "AIzaCorta"}},
         "Esa clave no parece de Google (empieza por «AIza»)."},
        {"/api/ajustes/listas", {{"youtube_clave", 12345}},
         "Esa clave no parece de Google (empieza por «AIza»)."},
    };
    for (const auto& c : cases) {
        json r = post_json(c.path, c.body, 400);
        EXPECT_EQ(r, json({{"error", c.error}})) << c.body.dump();
    }
    // Checked after all the rows, so a single value saved by any of them would show here.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(secrets_->kept.empty());
}

TEST_F(SettingsApi, ResetKeepsKeysAndOtherSettings) {
    post_json("/api/ajustes/audd", {{"clave", "0123456789abcdef"}});
    // Set through the store to mix the two sorts: the first three go back to their defaults, while
    // the music folder and the token must survive along with the AudD key.
    app::ajustes({{"carpeta_fija", "/bodas"},
                  {"carpeta_modo", "fija"},
                  {"audd_limite", 40},
                  {"carpeta_musica", "/música"},
                  {"spotify_refresh", "tok"}});
    EXPECT_EQ(post_json("/api/ajustes/restablecer", json::object()), json({{"ok", true}}));
    // The reset takes settings out of the file instead of writing their defaults into it. What
    // remains keeps its order, and the markers still lead to the secrets.
    EXPECT_EQ(text(),
              "{\"audd_clave\": \"@llavero\", \"carpeta_musica\": \"/música\", "
              "\"spotify_refresh\": \"@llavero\"}");
    // The new content is written under this name first, and nothing of it may stay behind.
    EXPECT_FALSE(fs::exists(data() / "ajustes.json.tmp"));
    json p = post_json("/api/ajustes", json::object());
    EXPECT_EQ(p["carpeta_fija"], "");
    EXPECT_EQ(p["carpeta_modo"], "junto");
    // The stored 40 is gone, so the default of 250 shows again.
    EXPECT_EQ(p["audd_limite"], 250);
    EXPECT_EQ(p["audd"], "\u2026cdef");
    EXPECT_EQ(p["spotify_conectado"], true);
    EXPECT_EQ(p["carpeta_musica"], "/música");
}

TEST_F(SettingsApi, SaveThatCannotBeWrittenIsAnErrorAndKeepsTheFile) {
    post_json("/api/ajustes/guardar", {{"idioma", "it"}});
    // An earlier good save gives the test a file whose content can be compared after the failures.
    // The folder made next holds another one, so it is not empty and cannot simply be removed or
    // replaced by a file.
    const std::string before = text();
    // The replacement file cannot be made: its name is taken by a folder (even for root).
    fs::create_directories(data() / "ajustes.json.tmp" / "x");
    // All three endpoints that write must answer 500 with this same text, which names the file.
    const std::string error = "No he podido guardar los ajustes en " + file().string() + ".";
    EXPECT_EQ(post_json("/api/ajustes/guardar", {{"idioma", "fr"}}, 500), json({{"error", error}}));
    EXPECT_EQ(post_json("/api/ajustes/audd", {{"clave", "0123456789abcdef"}}, 500), json({{"error", error}}));
    EXPECT_EQ(post_json("/api/ajustes/restablecer", json::object(), 500), json({{"error", error}}));
    EXPECT_EQ(text(), before);
    // The refused "fr" must not linger in memory either: the next read still gives the value on
    // disk.
    EXPECT_EQ(post_json("/api/ajustes", json::object())["idioma"], "it");
}

}  // namespace
