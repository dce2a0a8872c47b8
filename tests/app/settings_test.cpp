/*
 * Drives the settings store and the endpoint functions built on it against a real temporary folder
 * and a fake secret store. The usual path is to put a file in place with write(), open a store
 * with start(), read or change values, then compare the returned record, the raw text of the file
 * and the fake's kept map. A restart is played by calling start() again over the same folder, with
 * the shared fake holding what the system would keep between runs. Order matters in the tests that
 * make the fake refuse or go unreadable: what must survive is saved before the switch is thrown.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/results.h"
#include "app/settings.h"
#include "base/errors.h"
#include "base/files.h"
#include "platform/data_dir.h"

#include "fake_secrets.h"

namespace {

using testsupport::FakeSecrets;

namespace fs = std::filesystem;
using app::json;


class Settings : public ::testing::Test {
protected:
    // Declared before dir, whose initializer reads its path; members are built in the order they
    // are written.
    base::TempDir td{"bv_settings_"};
    // A child that does not exist yet: the store's folder callback or write() makes it, so a test
    // can also check that nothing was created.
    fs::path dir = td.path() / "datos";
    // Shared by the stores a test opens, so a key saved through one can be read through the next.
    // Tests also flip its switches while a store is already using it.
    std::shared_ptr<FakeSecrets> secrets = std::make_shared<FakeSecrets>();

    // A new settings store over the same folder: what the next start of the program sees.
    std::unique_ptr<app::AlmacenAjustes> start(std::shared_ptr<platform::SecretStore> s = nullptr) {
        // Copied so that the callback holds the path itself and not a pointer to the fixture.
        fs::path d = dir;
        return std::make_unique<app::AlmacenAjustes>(
            [d] {
                // Runs when the store needs its folder, not when it is built, so the folder may be
                // missing until the first read or save.
                fs::create_directories(d);
                return d;
            },
            s ? s : secrets);
    }
    fs::path file() const { return dir / "ajustes.json"; }
    std::string text() const { return base::read_file(file()); }
    // Replaces the whole file behind the store's back. A store that is already open is expected to
    // see the new content on its next call; several tests below rely on that.
    void write(const std::string& t) {
        fs::create_directories(dir);
        base::write_file(file(), t);
    }
};

// Pins both tables as they are, since the order of the defaults is also the order the panel
// answers in.
TEST_F(Settings, DefaultTableOrderAndAllowedValues) {
    std::vector<std::string> keys;
    for (auto it = app::AJUSTES_DEFECTO.begin(); it != app::AJUSTES_DEFECTO.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"idioma", "carpeta_modo", "carpeta_fija",
                                              "evitar_tarjetas", "reutilizar_copias",
                                              "fps_defecto", "reloj_defecto", "crear_fcpxml",
                                              "abrir_al_terminar", "canciones_modo",
                                              "audd_limite"}));
    // Comparing the dumped text checks order, spelling and type at once: 250 has to be a number
    // and "auto" a text.
    EXPECT_EQ(app::AJUSTES_DEFECTO.dump(),
              R"({"idioma":"","carpeta_modo":"junto","carpeta_fija":"","evitar_tarjetas":true,)"
              R"("reutilizar_copias":true,"fps_defecto":"auto","reloj_defecto":true,)"
              R"("crear_fcpxml":true,"abrir_al_terminar":false,"canciones_modo":"normal",)"
              R"("audd_limite":250})");
    // The frame rates are texts here, which is why the save panel drops a numeric 25 and accepts
    // "25".
    EXPECT_EQ(app::AJUSTES_VALORES.dump(),
              R"({"idioma":["","es","en","fr","it","pt","de"],"carpeta_modo":["junto","fija"],)"
              R"("fps_defecto":["auto","23.976","24","25","29.97","30","50","59.94","60"],)"
              R"("canciones_modo":["normal","fondo"]})");
    // Every default of a choice setting is one of its allowed values.
    for (auto it = app::AJUSTES_VALORES.begin(); it != app::AJUSTES_VALORES.end(); ++it) {
        // at() throws when a choice has no default, so a key present in one table and absent from
        // the other fails as well. The search compares JSON values, so a number would not match a
        // text.
        const json& def = app::AJUSTES_DEFECTO.at(it.key());
        EXPECT_NE(std::find(it->begin(), it->end(), def), it->end()) << it.key();
    }
}

// Whatever is wrong with the file, reading it must neither throw nor hang; the store acts as if
// nothing were saved. Where the content names a language or a limit, that value would show up in
// the checks if the file had been read after all.
TEST_F(Settings, UnusableFileReadsAsAllDefaults) {
    // The last case is valid JSON whose size alone rules it out: a record of 16 bytes plus 1048576
    // spaces is 16 bytes over the cap.
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no file at all
        bool as_folder = false;              // a folder in the file's place cannot be read
        // The makers use ASSERT inside a lambda that returns nothing, which leaves the lambda but
        // not the test.
        std::function<void(const fs::path&)> make = {};  // makes something else in the file's place
    } cases[] = {
        {"missing", std::nullopt},
        {"unreadable", std::nullopt, true},
        {"byte-order mark", std::string("\xEF\xBB\xBF{\"idioma\": \"es\", \"audd_limite\": 9}")},
        {"invalid JSON", std::string("{\"idioma\": \"es\",")},
        {"not an object", std::string("[\"idioma\", \"es\"]")},
        {"a text", std::string("\"hola\"")},
        {"not UTF-8", std::string("{\"idioma\": \"\xff\"}")},
        {"empty", std::string("")},
        // Nothing but a small regular file is read: a FIFO (which would block the store's lock
        // until a writer came), a device without end, a file past the 1 MiB cap.
        {"FIFO", std::nullopt, false, [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"link to /dev/zero", std::nullopt, false, [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"50 MiB of spaces", std::nullopt, false,
         [](const fs::path& f) { base::write_file(f, std::string(50u << 20, ' ') + "{\"idioma\": \"es\"}"); }},
        {"just over 1 MiB", std::nullopt, false,
         [](const fs::path& f) { base::write_file(f, "{\"idioma\": \"es\"}" + std::string(1u << 20, ' ')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Creating a child turns ajustes.json itself into a folder.
        if (c.as_folder) fs::create_directories(file() / "x");
        if (c.content) write(*c.content);
        if (c.make) c.make(file());
        auto s = start();
        // The whole record holds stored keys without the defaults mixed in, hence the empty
        // object. The defaults come in when a single key is asked for.
        EXPECT_EQ(s->ajustes(), json::object());
        for (auto it = app::AJUSTES_DEFECTO.begin(); it != app::AJUSTES_DEFECTO.end(); ++it)
            EXPECT_EQ(s->ajuste(it.key()), it.value()) << it.key();
        // A key with no entry in the default table reads as null.
        EXPECT_TRUE(s->ajuste("carpeta_musica").is_null());
        EXPECT_EQ(s->limite_audd(), 250);
    }
}

// Saves pass through ajustes.json.tmp, so something left under that name must be replaced, not
// opened and written through. A FIFO with no reader would block the open, and a write to /dev/full
// fails for lack of space.
TEST_F(Settings, ASpecialFileAtTheTemporaryNameNeitherBlocksNorTakesTheSave) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"link to /dev/full", [](const fs::path& f) { fs::create_symlink("/dev/full", f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        c.make(dir / "ajustes.json.tmp");
        auto s = start();
        // On a thread: a save that blocked would hold the store's lock for good.
        auto saved = std::async(std::launch::async, [&] { return s->ajustes({{"idioma", "es"}}); });
        // Twenty seconds is far beyond what a small save needs, so running out of it means the
        // save is stuck.
        if (saved.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            std::fprintf(stderr, "%s: the save did not answer\n", c.what);
            // The future from std::async waits for its thread when destroyed, so returning from
            // the test would hang too. _Exit skips destructors, and the message is already out
            // because stderr is not buffered.
            std::_Exit(1);
        }
        // get() also rethrows whatever the save threw, so a failed save cannot pass as a finished
        // one.
        EXPECT_EQ(saved.get()["idioma"], "es");
        EXPECT_EQ(text(), "{\"idioma\": \"es\"}");
        EXPECT_EQ(s->ajuste("idioma"), "es");
        // symlink_status looks at the name itself; without it, a link would be judged by its
        // target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "ajustes.json.tmp")));
    }
}

// The cap is inclusive. Together with the case 16 bytes over it above, this fixes the limit from
// both sides.
TEST_F(Settings, FileOfExactlyTheCapIsRead) {
    const std::string rec = "{\"idioma\": \"es\"}";
    // The record takes 16 bytes, so 1048560 spaces bring the file to exactly 1048576. Blanks after
    // the object are still valid JSON.
    write(rec + std::string((1u << 20) - rec.size(), ' '));
    EXPECT_EQ(start()->ajuste("idioma"), "es");
}

// Saving starts from what reading returned. As a marked file reads as empty, its language and
// music folder are not carried over.
TEST_F(Settings, ByteOrderMarkedFileIsReplacedByTheNextSave) {
    write("\xEF\xBB\xBF{\"idioma\": \"es\", \"carpeta_musica\": \"/m\"}");
    auto s = start();
    s->ajustes({{"fps_defecto", "25"}});
    EXPECT_EQ(text(), "{\"fps_defecto\": \"25\"}");
}

// Order of the lookup for one key: the stored value if it is there and not null, then the default,
// then null. Keys unknown to the table are returned as stored.
TEST_F(Settings, StoredValuesReadThroughAjuste) {
    write(R"({"evitar_tarjetas": null, "carpeta_modo": "x", "crear_fcpxml": false, "idioma": "fr",)"
          R"( "carpeta_musica": "/música", "otra": 3})");
    auto s = start();
    EXPECT_EQ(s->ajuste("evitar_tarjetas"), true);  // null reads as the default
    EXPECT_EQ(s->ajuste("carpeta_modo"), "x");      // stored values are not checked here
    EXPECT_EQ(s->ajuste("crear_fcpxml"), false);
    EXPECT_EQ(s->ajuste("idioma"), "fr");
    EXPECT_EQ(s->ajuste("carpeta_musica"), "/música");
    EXPECT_EQ(s->ajuste("otra"), 3);
    EXPECT_EQ(s->ajuste("reutilizar_copias"), true);
    EXPECT_TRUE(s->ajuste("no_existe").is_null());
}

// The limit is brought to a whole number and then held between 1 and 5000; a value that cannot be
// converted gives 250, not an end of the range.
TEST_F(Settings, QueryBudgetConversionAndClamp) {
    auto s = start();
    // Fractions are dropped from numbers (12.9 gives 12) but not accepted in text ("12.5" gives
    // 250). Text may have blanks around it, a sign, and single underscores between digits, so
    // "1_000" is 1000 while "1__0" and "_1" are unusable. A number too long for an integer is
    // still a number and lands on 5000.
    struct Case {
        json v;
        int want;
    } given[] = {
        {"12", 12},    {12.9, 12},    {0, 1},         {-3.7, 1},      {99999, 5000},
        {"abc", 250},  {"12.5", 250}, {true, 1},      {false, 1},     {" 7 ", 7},
        {"+40", 40},   {"-5", 1},     {"1_000", 1000}, {"1__0", 250}, {"_1", 250},
        {"", 250},     {1e300, 5000}, {-1e300, 1},    {json::array({1}), 250},
        {json::object(), 250},        {"99999999999999999999999", 5000}, {5000, 5000},
        {1, 1},
    };
    for (const auto& c : given) EXPECT_EQ(s->limite_audd(c.v), c.want) << c.v.dump();

    // Without a value: the stored setting under the same rules, 250 when absent or unusable.
    struct Stored {
        // Raw file text, so the cases can hold types that the panel would not save.
        const char* file;
        int want;
    } stored[] = {
        {"{}", 250},
        {R"({"audd_limite": 40})", 40},
        {R"({"audd_limite": "40"})", 40},
        {R"({"audd_limite": 0})", 1},
        {R"({"audd_limite": 8000.5})", 5000},
        {R"({"audd_limite": "mucho"})", 250},
        {R"({"audd_limite": null})", 250},
        {R"({"audd_limite": [1]})", 250},
    };
    // One store serves all the cases, so a value remembered from the previous file would fail the
    // next check.
    for (const auto& c : stored) {
        write(c.file);
        EXPECT_EQ(s->limite_audd(), c.want) << c.file;
    }
}

// A save merges the changes into the stored record and writes the result whole; it does not
// replace the record with the changes.
TEST_F(Settings, SaveWritesOneLineInRecordOrderAndSurvivesARestart) {
    write(R"({"idioma": "es", "carpeta_modo": "fija"})");
    auto s = start();
    // The answer is the full record after the merge, so carpeta_modo comes back although it was
    // not in the request.
    json r = s->ajustes({{"carpeta_musica", "/Música/boda"}, {"idioma", "en"}, {"crear_fcpxml", false}});
    json want = {{"idioma", "en"}, {"carpeta_modo", "fija"}, {"carpeta_musica", "/Música/boda"},
                 {"crear_fcpxml", false}};
    EXPECT_EQ(r, want);
    // Stored keys keep their place, new keys follow in the order given; non-ASCII as it is.
    EXPECT_EQ(text(), "{\"idioma\": \"en\", \"carpeta_modo\": \"fija\", "
                      "\"carpeta_musica\": \"/Música/boda\", \"crear_fcpxml\": false}");
    EXPECT_FALSE(fs::exists(dir / "ajustes.json.tmp"));
    // A second store has nothing in memory from the first, so what it returns must have come from
    // the disk.
    auto again = start();
    EXPECT_EQ(again->ajustes(), want);
    EXPECT_EQ(again->ajuste("crear_fcpxml"), false);
}

// An empty set of changes is a plain read: it neither creates the file nor rewrites it.
TEST_F(Settings, EmptyChangesSaveNothing) {
    auto s = start();
    EXPECT_EQ(s->ajustes(json::object()), json::object());
    EXPECT_FALSE(fs::exists(file()));
    // There is no space after the colon here, while a save writes one. Identical text afterwards
    // therefore shows that no save took place, even one with the same values.
    write(R"({"idioma":"es"})");  // a layout this store would not write
    s->ajustes(json::object());
    s->ajustes();
    EXPECT_EQ(text(), R"({"idioma":"es"})");
    // Changes that are not an object are refused as a misuse by the caller, not ignored.
    EXPECT_THROW(s->ajustes(json::array({1})), std::invalid_argument);
}

// The folder at the temporary name has something inside, so a plain remove cannot clear it the way
// it clears a FIFO or a link. The old file must stay whole, because it is replaced after the new
// one has been written.
TEST_F(Settings, FailedSaveIsAnErrorAndLeavesTheFile) {
    write(R"({"idioma": "es"})");
    // The temporary name taken by a folder: the new file cannot be written.
    fs::create_directories(dir / "ajustes.json.tmp" / "x");
    auto s = start();
    // Caught by hand instead of with EXPECT_THROW because the message, which the user gets to
    // read, is checked too.
    try {
        s->ajustes({{"idioma", "en"}});
        ADD_FAILURE() << "a failed save was reported as success";
    } catch (const app::ErrorAjustes& e) {
        EXPECT_NE(std::string(e.what()).find("No he podido guardar los ajustes"), std::string::npos);
    }
    EXPECT_EQ(text(), R"({"idioma": "es"})");
    // The store must not go on answering with a value that did not reach the disk.
    EXPECT_EQ(s->ajuste("idioma"), "es");
    // A reset is a save as well: it would drop the language, so it meets the same obstacle and
    // must report it.
    EXPECT_THROW(s->restablecer(), app::ErrorAjustes);
    EXPECT_EQ(text(), R"({"idioma": "es"})");
}

// A missing data folder is not treated like an unusable file: the error goes through unchanged
// instead of turning into defaults or ErrorAjustes.
TEST_F(Settings, DataFolderThatCannotBeMadeReachesTheCaller) {
    fs::create_directories(dir);
    base::write_file(dir / "archivo", "x");
    // The parent is a plain file, so no folder can be created below it, whatever the permissions
    // of the user running the test.
    fs::path bad = dir / "archivo" / "datos";
    // Built outside the EXPECT_THROW lines, so construction must not call the folder callback yet.
    app::AlmacenAjustes s([bad] { fs::create_directories(bad); return bad; }, secrets);
    EXPECT_THROW(s.ajustes(), fs::filesystem_error);
    EXPECT_THROW(s.ajuste("idioma"), fs::filesystem_error);
    EXPECT_THROW(s.limite_audd(), fs::filesystem_error);
    EXPECT_THROW(s.restablecer(), fs::filesystem_error);
}

// The caller works with the real key throughout; the marker exists in the file alone and tells the
// store to ask the secret store.
TEST_F(Settings, SecretGoesToTheSecretStoreAndTheFileHoldsOnlyTheMarker) {
    const std::string key = "abcdef0123456789secreta";
    auto s = start();
    // One secret and one plain setting in the same request, to show that they part ways on saving
    // and come back together in the answer.
    json r = s->ajustes({{"audd_clave", key}, {"idioma", "es"}});
    EXPECT_EQ(r["audd_clave"], key);
    EXPECT_EQ(secrets->kept["audd_clave"], key);
    EXPECT_EQ(text(), "{\"audd_clave\": \"@llavero\", \"idioma\": \"es\"}");
    EXPECT_EQ(text().find(key), std::string::npos);
    EXPECT_EQ(s->ajuste("audd_clave"), key);

    // The next start reads it back from the system's store...
    EXPECT_EQ(start()->ajuste("audd_clave"), key);
    // ...and where nothing kept it (no secret service), it reads as empty.
    EXPECT_EQ(start(platform::make_no_store())->ajuste("audd_clave"), "");
}

// An empty text is the request to delete. The file then holds the empty text and no marker, so
// later reads do not ask for a key that is gone.
TEST_F(Settings, ClearingASecretDeletesItEverywhere) {
    auto s = start();
    s->ajustes({{"youtube_clave", "AIzaclave"}});
    s->ajustes({{"youtube_clave", ""}});
    EXPECT_EQ(secrets->kept.count("youtube_clave"), 0u);
    EXPECT_EQ(text(), "{\"youtube_clave\": \"\"}");
    EXPECT_EQ(s->ajuste("youtube_clave"), "");
    EXPECT_EQ(start()->ajuste("youtube_clave"), "");
}

// When the secret store refuses a key, the save still succeeds: the key is kept in memory, and the
// file neither shows it nor claims that it was stored.
TEST_F(Settings, RefusedSecretLivesForTheRunAndTheFileGetsNoMarker) {
    struct Case {
        const char* what;
        std::optional<std::string> before;  // the key stored earlier in the system's store
    } cases[] = {{"no earlier key", std::nullopt}, {"an earlier key", std::string("clave-vieja")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        // A fake of its own for each case, so the key saved in one is not found by the other.
        auto sys = std::make_shared<FakeSecrets>();
        auto s = start(sys);
        if (c.before) s->ajustes({{"audd_clave", *c.before}});
        const std::string before_file = fs::exists(file()) ? text() : "";
        // Refusal starts after the earlier key went in; the order sets up a stored key and a newer
        // one that exists in memory alone.
        sys->refuse = true;

        // The language travels in the same request and must be saved although the key was not.
        json r = s->ajustes({{"audd_clave", "clave-nueva"}, {"idioma", "it"}});
        EXPECT_EQ(r["audd_clave"], "clave-nueva");
        EXPECT_EQ(s->ajuste("audd_clave"), "clave-nueva");
        s->ajustes({{"idioma", "pt"}});  // a later save keeps it for the run
        EXPECT_EQ(s->ajuste("audd_clave"), "clave-nueva");
        EXPECT_EQ(text().find("clave-nueva"), std::string::npos);
        if (c.before) {
            // The marker still stands for the key the store holds; that key is intact.
            EXPECT_EQ(text(), "{\"audd_clave\": \"@llavero\", \"idioma\": \"pt\"}");
            EXPECT_EQ(sys->kept["audd_clave"], *c.before);
        } else {
            // With no earlier key there is nothing for a marker to stand for, so the file does not
            // mention the key at all.
            EXPECT_EQ(text(), "{\"idioma\": \"pt\"}");
        }
        // After a restart the refused key is gone and the earlier one is back.
        sys->refuse = false;
        // A new store over the same folder and the same fake loses what lived in memory. value()
        // supplies the empty text when the record has no such key.
        EXPECT_EQ(start(sys)->ajustes().value("audd_clave", ""), c.before.value_or(""));

        // Once the store takes it, the run's copy gives way to the stored one.
        s->ajustes({{"audd_clave", "clave-aceptada"}});
        // Both places are checked: the fake holds the accepted key, and a store without the run's
        // copy reads that one.
        EXPECT_EQ(sys->kept["audd_clave"], "clave-aceptada");
        EXPECT_EQ(start(sys)->ajuste("audd_clave"), "clave-aceptada");
    }
}

// A secret store that does not answer for a while makes keys look empty, and an empty text is also
// how a key is deleted. This test keeps the two apart.
TEST_F(Settings, NoSaveDestroysAStoredSecretTheStoreCannotAnswerNow) {
    auto s = start();
    s->ajustes({{"spotify_refresh", "token-de-refresco"}, {"youtube_clave", "AIzaclave"}});
    // The keys went in before this point, so they exist and merely cannot be read.
    secrets->unreadable = true;
    json r = s->ajustes();
    EXPECT_EQ(r["spotify_refresh"], "");  // reads as empty while the store does not answer

    // A record read now and given back whole, and a plain save of another key.
    r["idioma"] = "de";
    // The record carries an empty text for the keys that could not be read. As that is what the
    // read returned, it counts as unchanged and not as a deletion.
    s->ajustes(r);
    s->ajustes({{"canciones_modo", "fondo"}});

    EXPECT_EQ(secrets->kept["spotify_refresh"], "token-de-refresco");
    EXPECT_EQ(secrets->kept["youtube_clave"], "AIzaclave");
    json f = base::loads(text());
    // With the marker gone, the keys would be out of reach after the outage even though the secret
    // store still had them.
    EXPECT_EQ(f["spotify_refresh"], "@llavero");
    EXPECT_EQ(f["youtube_clave"], "@llavero");
    secrets->unreadable = false;
    // The same store finds the key once reading works again, so it did not hold on to the empty
    // answer.
    EXPECT_EQ(s->ajuste("spotify_refresh"), "token-de-refresco");
}

// A page may send back what it was shown, so an unchanged secret must not cause another write to
// the secret store.
TEST_F(Settings, GivingBackTheMarkerOrTheSameValueChangesNothing) {
    auto s = start();
    s->ajustes({{"audd_clave", "clave-guardada-1"}});
    secrets->refuse = true;  // a new save of the same value would fail and must not be tried
    json r = s->ajustes({{"audd_clave", "clave-guardada-1"}});
    EXPECT_EQ(r["audd_clave"], "clave-guardada-1");
    // The marker sent as a value means "leave it as it is". Saved literally, it would replace the
    // key with the marker's own text.
    r = s->ajustes({{"audd_clave", std::string(app::LLAVERO)}});
    EXPECT_EQ(r["audd_clave"], "clave-guardada-1");
    EXPECT_EQ(base::loads(text())["audd_clave"], "@llavero");
    EXPECT_EQ(start()->ajuste("audd_clave"), "clave-guardada-1");
}

// Reading can write here: a key found in clear in the file is moved to the secret store, and the
// file is rewritten with the marker once it is kept there.
TEST_F(Settings, SecretInClearFromAnEarlierVersionMovesToTheStore) {
    const std::string legacy = R"({"youtube_clave": "AIzaenclaro", "idioma": "es"})";
    // The store can be used: the first read returns it and rewrites the file with the marker.
    write(legacy);
    auto s = start();
    // The caller gets the key from the same read that moves it.
    EXPECT_EQ(s->ajustes()["youtube_clave"], "AIzaenclaro");
    EXPECT_EQ(text(), "{\"youtube_clave\": \"@llavero\", \"idioma\": \"es\"}");
    EXPECT_EQ(secrets->kept["youtube_clave"], "AIzaenclaro");
    EXPECT_EQ(start()->ajuste("youtube_clave"), "AIzaenclaro");

    // No store here: a read leaves the file alone.
    write(legacy);
    auto none = start(platform::make_no_store());
    EXPECT_EQ(none->ajuste("youtube_clave"), "AIzaenclaro");
    // Unchanged down to the spacing. Putting the marker in with nowhere to keep the key would lose
    // it.
    EXPECT_EQ(text(), legacy);
    // A store that refuses it: the key is not lost.
    auto refusing = std::make_shared<FakeSecrets>();
    refusing->refuse = true;
    auto r = start(refusing);
    r->ajustes({{"idioma", "en"}});
    EXPECT_EQ(r->ajuste("youtube_clave"), "AIzaenclaro");
    // The second store shares no memory with the first and the fake refused the key, so the save
    // must have left it in the file.
    EXPECT_EQ(start(refusing)->ajuste("youtube_clave"), "AIzaenclaro");
}

// A reset removes the keys listed in the default table. Secrets, the music folder and the client
// id are not in it, so they stay in their place.
TEST_F(Settings, ResetKeepsSecretsAndOtherKeys) {
    auto s = start();
    s->ajustes({{"carpeta_modo", "fija"}, {"carpeta_fija", "/x"}, {"audd_clave", "clave-de-audd-1"},
                {"carpeta_musica", "/musica"}, {"audd_limite", 40}, {"spotify_client_id", "cid"}});
    // Four of the keys saved above have table entries or secrets behind them, but the choice is
    // made by the table: both folder settings and the limit go.
    s->restablecer();
    EXPECT_EQ(text(), "{\"audd_clave\": \"@llavero\", \"carpeta_musica\": \"/musica\", "
                      "\"spotify_client_id\": \"cid\"}");
    EXPECT_EQ(s->ajuste("carpeta_modo"), "junto");
    EXPECT_EQ(s->ajuste("carpeta_fija"), "");
    EXPECT_EQ(s->limite_audd(), 250);
    EXPECT_EQ(s->ajuste("audd_clave"), "clave-de-audd-1");

    // A legacy secret in clear leaves the file on reset.
    write(R"({"idioma": "es", "audd_clave": "clave-en-claro-1"})");
    // The open store picks up the replaced file. Its key in clear is moved to the secret store as
    // part of the reset, so it is neither kept readable nor lost.
    s->restablecer();
    EXPECT_EQ(text(), "{\"audd_clave\": \"@llavero\"}");
    EXPECT_EQ(s->ajuste("audd_clave"), "clave-en-claro-1");
}

// Saving reads the record, merges and writes the whole file back. If two threads could overlap
// there, both would start from the same record and the later write would drop the other's key.
TEST_F(Settings, ConcurrentSavesLoseNothing) {
    auto s = start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&s, t] {
            // Key names are built from thread and round, giving 160 distinct ones, so a missing
            // key means a lost save and not an overwritten one.
            for (int i = 0; i < 20; ++i)
                s->ajustes({{"k" + std::to_string(t) + "_" + std::to_string(i), i}});
        });
    for (auto& th : threads) th.join();
    // Read through a new store, so the count is of what reached the file.
    json r = start()->ajustes();
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(r.value("k" + std::to_string(t) + "_" + std::to_string(i), -1), i);
}

// Covers the free functions, which share one store for the process and find its folder through
// HOME.
TEST_F(Settings, ProcessStoreLivesInTheHomeDataFolder) {
    const char* old = std::getenv("HOME");
    // Copied because the text getenv points to may change once setenv is called. No value is told
    // apart from an empty one so that it can be put back as it was.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", td.path().c_str(), 1);
    const fs::path d = td.path() / ".config" / "dravenel";
    // HOME already points to the temporary folder, so the files written from here on stay out of
    // the user's own settings.
    EXPECT_EQ(platform::dir_datos(), d);
    EXPECT_TRUE(fs::is_directory(d));
    base::write_file(d / "ajustes.json", R"({"idioma": "pt"})");
    EXPECT_EQ(app::ajuste("idioma"), "pt");
    EXPECT_EQ(app::limite_audd(), 250);

    // Swapped in before a key is saved, so the key goes to the fake and not to the secret service
    // of the machine running the test.
    app::almacen_ajustes().usar_secretos(secrets);
    app::ajustes({{"youtube_clave", "AIza-proceso"}});
    EXPECT_EQ(base::read_file(d / "ajustes.json"),
              "{\"idioma\": \"pt\", \"youtube_clave\": \"@llavero\"}");
    EXPECT_EQ(secrets->kept["youtube_clave"], "AIza-proceso");
    app::restablecer_ajustes();
    EXPECT_EQ(base::read_file(d / "ajustes.json"), "{\"youtube_clave\": \"@llavero\"}");
    // The process store outlives this test, so the fake is taken out again. Passing null leaves it
    // with no secret store.
    app::almacen_ajustes().usar_secretos(nullptr);
    EXPECT_EQ(app::ajuste("youtube_clave"), "");  // no store: the marker reads as empty

    // Later tests run in the same process and would otherwise get a HOME that is deleted with this
    // fixture. The checks above are EXPECTs, which carry on after a failure, so a failed one does
    // not skip this.
    if (saved) ::setenv("HOME", saved->c_str(), 1);
    else ::unsetenv("HOME");
}

// ---- What the settings endpoints answer and save.

TEST_F(Settings, PanelWithoutAFile) {
    auto s = start();
    // The panel starts from the defaults and adds its own entries at the end; comparing dumps also
    // fixes their order.
    json p = app::panel_ajustes(*s);
    json want = app::AJUSTES_DEFECTO;
    want["carpeta_reserva"] = app::carpeta_por_defecto().string();
    want["audd"] = "";
    want["youtube_clave"] = "";
    want["spotify_client_id"] = "";
    want["spotify_conectado"] = false;
    EXPECT_EQ(p.dump(), want.dump());
}

// Secrets are reduced to an ellipsis and at most their last four characters, under the names the
// page uses. The Spotify token is not shown even in part.
TEST_F(Settings, PanelMasksKeysAndShowsStoredSettings) {
    auto s = start();
    s->ajustes({{"audd_limite", 99999},
                {"audd_clave", "0123456789abcdefWXYZ"},
                {"youtube_clave", "abc"},
                {"spotify_refresh", "tok"},
                {"spotify_refresh_cid", "cid-del-token"},
                {"carpeta_musica", "/m"},
                {"idioma", "en"}});
    json p = app::panel_ajustes(*s);
    EXPECT_EQ(p["audd_limite"], 99999);  // shown as stored, not clamped
    EXPECT_EQ(p["idioma"], "en");
    EXPECT_EQ(p["carpeta_musica"], "/m");
    EXPECT_EQ(p["audd"], "\u2026WXYZ");
    EXPECT_EQ(p["youtube_clave"], "\u2026abc");
    EXPECT_EQ(p["spotify_client_id"], "");
    // Follows from a stored refresh token, so it is true here although no client id is set.
    EXPECT_EQ(p["spotify_conectado"], true);
    for (const char* gone : {"audd_clave", "spotify_refresh", "spotify_refresh_cid"})
        EXPECT_FALSE(p.contains(gone)) << gone;
    // Searches the whole answer, so a key that slipped in under another name would be noticed too.
    EXPECT_EQ(p.dump().find("0123456789"), std::string::npos);
    EXPECT_EQ(p.dump().find("tok"), std::string::npos);
}

// A pure filter with no store behind it. Choices pass when they equal an allowed value, type and
// case included; switches are turned into true or false by whether the value counts as empty, so
// the text "no" is true and an empty list false. Anything else is dropped without an error, and
// the valid rest of the request goes on.
TEST(SettingsEndpoints, ChangesOfTheSavePanel) {
    struct Case {
        json body;
        json changes;
    } cases[] = {
        {json::object(), json::object()},
        {{{"fps_defecto", 25}}, json::object()},  // a number is not the text "25"
        {{{"fps_defecto", "25"}}, {{"fps_defecto", "25"}}},
        {{{"fps_defecto", "26"}}, json::object()},
        {{{"crear_fcpxml", "no"}}, {{"crear_fcpxml", true}}},
        {{{"abrir_al_terminar", 0}}, {{"abrir_al_terminar", false}}},
        {{{"evitar_tarjetas", json::array()}}, {{"evitar_tarjetas", false}}},
        {{{"reloj_defecto", json()}}, {{"reloj_defecto", false}}},
        {{{"carpeta_fija", "/x"}, {"audd_limite", 3}, {"audd_clave", "k"}, {"otra", 1}},
         json::object()},
        {{{"idioma", ""}, {"carpeta_modo", "fija"}, {"canciones_modo", "fondo"}},
         {{"idioma", ""}, {"carpeta_modo", "fija"}, {"canciones_modo", "fondo"}}},
        {{{"carpeta_modo", "FIJA"}, {"idioma", "es"}}, {{"idioma", "es"}}},
        {json::array({1}), json::object()},
    };
    for (const auto& c : cases) EXPECT_EQ(app::cambios_guardar(c.body), c.changes) << c.body.dump();
}

// The filter leaves nothing of the first request, and empty changes do not touch the disk. In the
// second, 0 is saved as false.
TEST_F(Settings, SavePanelWritesOnlyWhenSomethingIsLeft) {
    auto s = start();
    app::guardar_ajustes({{"fps_defecto", "99"}, {"carpeta_fija", "/x"}}, *s);
    EXPECT_FALSE(fs::exists(file()));
    app::guardar_ajustes({{"fps_defecto", "24"}, {"reloj_defecto", 0}}, *s);
    EXPECT_EQ(text(), "{\"fps_defecto\": \"24\", \"reloj_defecto\": false}");
}

// The answer tells whether a key is set afterwards: true on saving one, false on removing it.
TEST_F(Settings, AuddKeyEndpoint) {
    auto s = start();
    try {
        app::guardar_clave_audd({{"clave", "corta"}}, *s);
        ADD_FAILURE() << "a bad key was saved";
    } catch (const base::InvalidInput& e) {
        EXPECT_STREQ(e.what(), "Esa clave no parece de AudD (cópiala tal cual de dashboard.audd.io).");
    }
    // The key is checked before anything is written, so a refused one leaves no trace.
    EXPECT_FALSE(fs::exists(file()));
    // Blanks around a pasted key are cut off before it is checked and stored.
    EXPECT_TRUE(app::guardar_clave_audd({{"clave", "  0123456789abcdef  "}}, *s));
    EXPECT_EQ(secrets->kept["audd_clave"], "0123456789abcdef");
    EXPECT_EQ(app::panel_ajustes(*s)["audd"], "\u2026cdef");
    EXPECT_FALSE(app::guardar_clave_audd({{"clave", ""}}, *s));
    // A request without the field counts as an empty key. It comes when there is nothing left to
    // delete, which is not an error.
    EXPECT_FALSE(app::guardar_clave_audd(json::object(), *s));
    EXPECT_EQ(secrets->kept.count("audd_clave"), 0u);
    EXPECT_EQ(s->ajuste("audd_clave"), "");
}

// Both values are checked before either is saved. Unlike the save panel, which drops a bad value
// and keeps the rest, this endpoint refuses the request.
TEST_F(Settings, PlaylistSettingsEndpoint) {
    const std::string cid(32, 'a');
    const std::string yt = "AIza" + std::string(35, 'x');
    auto s = start();
    // One bad value refuses the whole request.
    try {
        // The key is good and the client id is not; the next attempt turns that around. That way
        // neither order of checking could save the good half first.
        app::guardar_listas({{"spotify_client_id", "123"}, {"youtube_clave", yt}}, *s);
        ADD_FAILURE() << "a bad client id was saved";
    } catch (const base::InvalidInput& e) {
        EXPECT_STREQ(e.what(), "El «Client ID» de Spotify son 32 letras y números (cópialo de "
                               "developer.spotify.com).");
    }
    try {
        app::guardar_listas({{"spotify_client_id", cid}, {"youtube_clave", "clave"}}, *s);
        ADD_FAILURE() << "a bad video-site key was saved";
    } catch (const base::InvalidInput& e) {
        EXPECT_STREQ(e.what(), "Esa clave no parece de Google (empieza por «AIza»).");
    }
    EXPECT_FALSE(fs::exists(file()));

    // The client id is stored trimmed and stays in the file, while the key goes to the secret
    // store.
    app::guardar_listas({{"spotify_client_id", " " + cid + " "}, {"youtube_clave", yt}}, *s);
    EXPECT_EQ(s->ajuste("spotify_client_id"), cid);
    EXPECT_EQ(s->ajuste("youtube_clave"), yt);
    EXPECT_EQ(secrets->kept["youtube_clave"], yt);
    EXPECT_EQ(text().find(yt), std::string::npos);

    s->ajustes({{"spotify_refresh", "tok"}, {"spotify_refresh_cid", cid}});
    // A field left out keeps its value; a field sent empty is cleared.
    app::guardar_listas({{"youtube_clave", ""}}, *s);  // the client id stays
    EXPECT_EQ(s->ajuste("spotify_client_id"), cid);
    EXPECT_EQ(s->ajuste("youtube_clave"), "");
    EXPECT_EQ(s->ajuste("spotify_refresh"), "tok");
    // Disconnecting and clearing the client id in one request: the token, the id it was issued for
    // and the client id itself must all be gone.
    app::guardar_listas({{"spotify_desconectar", true}, {"spotify_client_id", json()}}, *s);
    EXPECT_EQ(s->ajuste("spotify_client_id"), "");
    EXPECT_EQ(s->ajuste("spotify_refresh"), "");
    EXPECT_EQ(s->ajuste("spotify_refresh_cid"), "");
    EXPECT_EQ(secrets->kept.count("spotify_refresh"), 0u);
    EXPECT_EQ(app::panel_ajustes(*s)["spotify_conectado"], false);
}

// The dialog and the write check are passed in as functions, so the test needs no window and does
// not depend on real permissions, which would not hold back a root user.
TEST_F(Settings, FixedFolderEndpoint) {
    auto s = start();
    const fs::path ok = td.path() / "resultados";
    const fs::path ro = td.path() / "solo lectura";
    fs::create_directories(ok);
    fs::create_directories(ro);
    // True for a folder that does not exist as well, so the "no existe" case below has to be
    // refused by the endpoint itself.
    auto writable = [&](const fs::path& p) { return p != ro; };
    // A folder dialog with a fixed answer: no value, an empty text for a cancelled one, or a path.
    // It also checks the title it is opened with.
    auto pick = [](std::optional<std::string> answer) {
        return [answer](const std::string& title) {
            EXPECT_EQ(title, app::TITULO_CARPETA);
            return answer;
        };
    };
    s->ajustes({{"carpeta_modo", "fija"}});

    // Nothing has been chosen before, so with no answer from the dialog the current folder is
    // still the empty text.
    EXPECT_EQ(app::carpeta_ajustes(json::object(), pick(std::nullopt), writable, *s), "");
    EXPECT_EQ(app::carpeta_ajustes(json::object(), pick(ok.string()), writable, *s), ok.string());
    EXPECT_EQ(s->ajuste("carpeta_fija"), ok.string());
    EXPECT_EQ(s->ajuste("carpeta_modo"), "fija");  // the mode is the page's to save
    // Cancelled: the current folder.
    EXPECT_EQ(app::carpeta_ajustes(json::object(), pick(std::string()), writable, *s), ok.string());

    for (const fs::path& bad : {ro, td.path() / "no existe"}) {
        try {
            app::carpeta_ajustes(json::object(), pick(bad.string()), writable, *s);
            ADD_FAILURE() << bad;
        } catch (const base::InvalidInput& e) {
            EXPECT_STREQ(e.what(), "En esa carpeta no se puede escribir. Elige otra.");
        }
        // A refused choice leaves the earlier folder in force.
        EXPECT_EQ(s->ajuste("carpeta_fija"), ok.string());
    }

    bool asked = false;
    // Records a call instead of failing at once, so the check after the request can tell that
    // removing the folder opens no dialog.
    auto never = [&asked](const std::string&) -> std::optional<std::string> {
        asked = true;
        return std::nullopt;
    };
    // Any value that counts as true asks for removal. The mode goes back to "junto" with it, since
    // "fija" would be left with no folder to point to.
    EXPECT_EQ(app::carpeta_ajustes({{"quitar", 1}}, never, writable, *s), "");
    EXPECT_FALSE(asked);
    EXPECT_EQ(s->ajuste("carpeta_fija"), "");
    EXPECT_EQ(s->ajuste("carpeta_modo"), "junto");
}

}  // namespace
