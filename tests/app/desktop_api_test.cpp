// The desktop endpoints over real loopback connections inside the test process, with fake
// zenity, gdbus and xdg-open programs first on PATH that record their arguments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "app/api.h"
#include "app/desktop_api.h"
#include "app/http_server.h"
#include "app/jobs.h"
#include "app/settings.h"
#include "base/files.h"
#include "base/json.h"
#include "engine/fixtures.h"
#include "platform/desktop.h"
#include "support/wav_hostil.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using app::json;
using testsupport::Answer;
using namespace std::chrono_literals;

// The server is started with this token and post() sends the same one.
const std::string TOKEN = "escritorio-token";

// A program that writes its arguments, NUL-separated, to <dir>/<name>.args, prints
// <dir>/<name>.out when it exists and ends with the status in <dir>/<name>.code (0 without).
void fake_program(const fs::path& dir, const std::string& name) {
    const std::string base = (dir / name).string();
    std::ofstream f(dir / name);
    // The arguments go to a temporary name and are then moved into place, so a test polling for
    // the .args file never reads a half-written list. The ending NUL keeps arguments with spaces
    // or newlines apart. The paths stand in single quotes inside the script, so the folder's name
    // must not contain one.
    f << "#!/bin/sh\n"
      << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" << base << ".args.tmp'\n"
      << "mv '" << base << ".args.tmp' '" << base << ".args'\n"
      << "[ -f '" << base << ".out' ] && cat '" << base << ".out'\n"
      << "[ -f '" << base << ".code' ] && exit $(cat '" << base << ".code')\n"
      << "exit 0\n";
    // The script must be flushed and closed before it is run: Linux refuses to execute a file that
    // is still open for writing.
    f.close();
    fs::permissions(dir / name, fs::perms::owner_all);
}

// Cuts at each NUL and keeps empty arguments: "a", NUL, NUL gives "a" and "". Text after the last
// NUL is dropped, which loses nothing here because the script ends each argument with one.
std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// Server and tests share one process, so the environment set here is what the request handlers
// see. The server is started once for the suite, while each test gets its own home folder, fake
// programs and recorded arguments.
class DesktopApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() { port_ = testsupport::serve_api(TOKEN); }

    void SetUp() override {
        // Saved before anything is changed. An unset variable is kept as nullopt, apart from an
        // empty one, so that TearDown can unset it again.
        for (const char* name : {"HOME", "PATH", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        // The folder must exist before the scripts are written into it; an ofstream creates no
        // folders.
        fs::create_directories(bin());
        for (const char* p : {"zenity", "gdbus", "xdg-open"}) fake_program(bin(), p);
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("DISPLAY", ":97", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        for (auto& [name, v] : saved_) {
            if (v) ::setenv(name.c_str(), v->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

    // Sends the body as JSON with the page's headers for this port and token. Called without a
    // body, it sends an empty object.
    static Answer post(const std::string& path, const json& body = json::object()) {
        return testsupport::request(port_, "POST", path,
                                    testsupport::page_headers(testsupport::loopback_host(port_), TOKEN, true),
                                    base::dumps(body));
    }
    // Without an answer this gives a null JSON, so the comparison fails with a readable message
    // instead of the parser throwing on an empty text.
    static json body_of(const Answer& a) { return a.got ? base::loads(a.body) : json(); }

    fs::path home() const { return td_.path(); }
    fs::path bin() const { return td_.path() / "bin"; }
    // The fake dialog's next answer: printed paths and exit status (1: cancelled).
    void answer(const std::string& out, int code = 0) {
        // The answer stays in place until the next call, so a dialog opened twice gets it twice.
        // Before the first call the fake prints nothing and ends with 0.
        base::write_file(bin() / "zenity.out", out);
        base::write_file(bin() / "zenity.code", std::to_string(code));
    }
    // Arguments of the last run of a fake program, waiting a while for a detached one; none when
    // it has not run.
    std::optional<std::vector<std::string>> args_of(const std::string& name, bool wait = false) {
        const fs::path f = bin() / (name + ".args");
        // Up to 500 waits of 10 ms, about five seconds. Without wait the file is looked for once,
        // which is enough for a program that the request itself waits for.
        for (int i = 0; wait && i < 500 && !fs::exists(f); ++i) std::this_thread::sleep_for(10ms);
        if (!fs::exists(f)) return std::nullopt;
        auto r = split_nul(base::read_file(f));
        // Each record is read once and removed, so a later call can only find a newer run. The
        // checks that no dialog was opened depend on this.
        fs::remove(f);
        return r;
    }

    base::TempDir td_{"bv_escritorio_"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    // Static because SetUpTestSuite is static and runs before any fixture object exists.
    static inline uint16_t port_ = 0;
};

// The answer to a cancelled dialog. It has no label key, unlike the answer to a real choice of
// files, where label is present and null.
const json EMPTY_LIST = {{"files", json::array()}, {"skipped", json::array()}};

TEST_F(DesktopApi, FileDialogs) {
    const fs::path notes = home() / "notas.txt";
    base::write_file(notes, "x");

    // Two chosen files that are no media: both skipped, in order.
    answer(notes.string() + "\n" + (home() / "falta.mov").string() + "\n");
    Answer a = post("/api/choose_files");
    EXPECT_EQ(a.status, 200);
    // notas.txt exists but is no media and falta.mov does not exist; both are reported by file
    // name alone, without the folder.
    EXPECT_EQ(body_of(a), json({{"files", json::array()}, {"skipped", {"notas.txt", "falta.mov"}}, {"label", nullptr}}));
    auto args = args_of("zenity");
    ASSERT_TRUE(args);
    // Three fixed arguments, the title and two filters make six; the checks below index into them.
    ASSERT_GE(args->size(), 6u);
    // The newline separator is what lets several chosen paths be told apart, one per line, as
    // answer() printed them above.
    EXPECT_EQ((std::vector<std::string>(args->begin(), args->begin() + 3)),
              (std::vector<std::string>{"--file-selection", "--multiple", "--separator=\n"}));
    EXPECT_EQ((*args)[3], "--title=Elige los clips de una cámara o grabadora (Ctrl o Mayús para elegir varios)");
    // Only the filter's name is pinned, so the list of file patterns may grow without touching
    // this test.
    EXPECT_EQ((*args)[4].rfind("--file-filter=Vídeo y audio |", 0), 0u) << (*args)[4];

    struct Case {
        const char* path;
        std::string out;
        // Status 1 is a cancel and gives a normal answer with empty lists; another status such as
        // 5 is a failure of the dialog and gives a 500.
        int code;
        int status;
        // A null body means that only the status is checked, not the text of the error.
        json body;
        std::string title;  // the dialog's title argument
    } cases[] = {
        {"/api/choose_files", "", 1, 200, EMPTY_LIST, ""},
        {"/api/choose_folder", "", 1, 200, EMPTY_LIST, "--title=Elige una carpeta con los clips de una cámara"},
        {"/api/choose_folder", home().string() + "\n", 0, 400,
         {{"error", "En esa carpeta no hay vídeos ni audios que pueda leer."}}, ""},
        {"/api/choose_folder", "", 5, 500, nullptr, ""},  // a dialog that failed
    };
    for (const auto& c : cases) {
        answer(c.out, c.code);
        a = post(c.path);
        EXPECT_EQ(a.status, c.status) << c.path << " " << c.code << " " << a.body;
        if (!c.body.is_null()) {
            EXPECT_EQ(body_of(a), c.body) << c.path;
        }
        // Reading the arguments also removes them, so each row sees the dialog it opened itself.
        args = args_of("zenity");
        ASSERT_TRUE(args) << c.path;
        if (!c.title.empty()) {
            // A folder dialog has no filters after its title, so the title is the last argument.
            EXPECT_EQ(args->back(), c.title);
        }
    }

    // Without a display no dialog is tried and the request fails with the reason.
    ::unsetenv("DISPLAY");
    // SetUp already removed WAYLAND_DISPLAY, so without DISPLAY there is no screen of either kind.
    a = post("/api/choose_files");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(body_of(a), json({{"error", "No hay pantalla donde abrir el diálogo."}}));
    EXPECT_FALSE(args_of("zenity"));
}

// Every dialog takes its title and its filters' names from the page, in the page's language; the
// patterns stay the program's, and a missing or unusable text keeps the program's Spanish. What the
// page sends reaches zenity as one argument each, never as shell text.
TEST_F(DesktopApi, DialogTextsComeFromThePage) {
    const std::string ingles = "Choose the clips of one camera or recorder";
    // Shell syntax, quotes, a filter separator and a final newline in one text. It must arrive
    // with the pipe and the newline removed, so "a|b" becomes "ab", and the rest literal. The pipe
    // matters because zenity uses it to divide a filter's name from its patterns.
    const std::string raro = "$(touch /tmp/bv_x); `id` \"a|b\"\n";
    struct Case {
        const char* path;
        json body;
        std::vector<std::string> want;  // the first arguments after "--file-selection"
    } cases[] = {
        {"/api/choose_files", {{"titulo", ingles}, {"filtros", {"Video and audio", "All files"}}},
         {"--multiple", "--separator=\n", "--title=" + ingles, "--file-filter=Video and audio |",
          "--file-filter=All files | *"}},
        // Names that are not texts, empty or only control characters keep the program's.
        {"/api/choose_files", {{"filtros", {12, "  \t "}}},
         {"--multiple", "--separator=\n", "--title=Elige los clips de una cámara o grabadora (Ctrl o Mayús para elegir varios)",
          "--file-filter=Vídeo y audio |", "--file-filter=Todos los archivos | *"}},
        {"/api/choose_files", {{"titulo", raro}, {"filtros", {raro}}},
         {"--multiple", "--separator=\n", "--title=$(touch /tmp/bv_x); `id` \"ab\"", "--file-filter=$(touch /tmp/bv_x); `id` \"ab\" |",
          "--file-filter=Todos los archivos | *"}},
        {"/api/color/elegir_ref", {{"titulo", "Choisissez les images de référence"}, {"filtros", {"Vidéo, images et son", "Tous les fichiers"}}},
         {"--multiple", "--separator=\n", "--title=Choisissez les images de référence", "--file-filter=Vidéo, images et son |",
          "--file-filter=Tous les fichiers | *"}},
        {"/api/color/elegir_ref", json::object(),
         {"--multiple", "--separator=\n", "--title=Elige las imágenes o vídeos de referencia", "--file-filter=Vídeo, imágenes y audio |",
          "--file-filter=Todos los archivos | *"}},
        {"/api/choose_folder", {{"titulo", "Choose a folder with one camera’s clips"}},
         {"--directory", "--title=Choose a folder with one camera’s clips"}},
        {"/api/choose_folder", {{"titulo", 5}}, {"--directory", "--title=Elige una carpeta con los clips de una cámara"}},
        {"/api/elegir_destino", {{"titulo", "Wählen Sie, wo Brisvanes Ergebnisse gespeichert werden"}},
         {"--directory", "--title=Wählen Sie, wo Brisvanes Ergebnisse gespeichert werden"}},
        {"/api/ajustes/carpeta", {{"titulo", "Scegli la cartella"}}, {"--directory", "--title=Scegli la cartella"}},
        {"/api/musica/carpeta", {{"titulo", "Escolha a pasta"}}, {"--directory", "--title=Escolha a pasta"}},
        {"/api/musica/carpeta", json::object(),
         {"--directory", "--title=Elige la carpeta donde guardas tu música (Artlist, etc.)"}},
    };
    for (const auto& c : cases) {
        // A cancelled dialog is enough, since only its arguments matter here, and each of these
        // endpoints answers a cancel with 200.
        answer("", 1);
        const Answer a = post(c.path, c.body);
        EXPECT_EQ(a.status, 200) << c.path << " " << a.body;
        auto args = args_of("zenity");
        ASSERT_TRUE(args) << c.path;
        // One more than the list wanted, because the first argument is always --file-selection and
        // is checked apart. Stops the test before the loop reads past the end.
        ASSERT_GE(args->size(), c.want.size() + 1) << c.path;
        EXPECT_EQ((*args)[0], "--file-selection");
        for (size_t i = 0; i < c.want.size(); ++i) {
            const std::string& got = (*args)[i + 1];
            // A filter's patterns follow its name; only the name is the page's.
            if (c.want[i].rfind("--file-filter=", 0) == 0 && c.want[i].back() == '|') {
                // A wanted text ending in "|" pins just the start of the argument. A filter such
                // as "All files | *" ends in "*" instead and is compared whole.
                EXPECT_EQ(got.substr(0, c.want[i].size()), c.want[i]) << c.path;
                // The first pipe must be the one right after the name, which proves that the
                // page's text brought none of its own.
                EXPECT_EQ(got.find('|'), c.want[i].size() - 1) << c.path << ": " << got;
            } else {
                EXPECT_EQ(got, c.want[i]) << c.path;
            }
        }
    }
    // This file would exist if a shell had run the command inside the title or the filter name.
    EXPECT_FALSE(fs::exists("/tmp/bv_x"));
}

TEST_F(DesktopApi, FolderChoices) {
    // The space in the name shows that a path travels whole, both from the dialog and from the
    // request.
    const fs::path ok = home() / "Resultados boda";
    fs::create_directories(ok);
    const std::string destino_title = "--title=Elige dónde guardar lo que cree Brisvane";
    const std::string carpeta_title = "--title=Elige la carpeta donde Brisvane guardará lo que crea";
    struct Case {
        const char* path;
        json body;
        // What the dialog would print. Rows that open none may still set it: with quitar the
        // dialog's folder is offered, and the empty carpeta in the answer shows that it was not
        // used.
        std::string out;
        int code;
        int status;
        json answer;
        std::string title;  // "" when no dialog opens
    } cases[] = {
        {"/api/elegir_destino", json::object(), ok.string() + "/\n", 0, 200, {{"carpeta", ok.string()}}, destino_title},
        {"/api/elegir_destino", json::object(), "", 1, 200, {{"carpeta", ""}}, destino_title},
        {"/api/elegir_destino", json::object(), (home() / "no existe").string(), 0, 400,
         {{"error", "En esa carpeta no se puede escribir. Elige otra."}}, destino_title},
        {"/api/ajustes/carpeta", json::object(), ok.string() + "\n", 0, 200, {{"carpeta", ok.string()}}, carpeta_title},
        {"/api/ajustes/carpeta", json::object(), "", 1, 200, {{"carpeta", ok.string()}}, carpeta_title},
        {"/api/ajustes/carpeta", json::object(), (home() / "no existe").string(), 0, 400,
         {{"error", "En esa carpeta no se puede escribir. Elige otra."}}, carpeta_title},
        {"/api/ajustes/carpeta", {{"quitar", true}}, ok.string(), 0, 200, {{"carpeta", ""}}, ""},
        // A typed folder takes the dialog's place: no dialog opens, the same tests hold.
        {"/api/elegir_destino", {{"ruta", " \"" + ok.string() + "/\" "}}, "", 0, 200, {{"carpeta", ok.string()}}, ""},
        {"/api/elegir_destino", {{"ruta", (home() / "no existe").string()}}, "", 0, 400,
         {{"error", "No encuentro esa carpeta: " + (home() / "no existe").string() + "."}}, ""},
        {"/api/musica/carpeta", {{"ruta", ok.string()}}, "", 0, 200, {{"carpeta", ok.string()}}, ""},
        {"/api/musica/carpeta", {{"ruta", (ok / "x.wav").string()}}, "", 0, 400,
         {{"error", "No encuentro esa carpeta: " + (ok / "x.wav").string() + "."}}, ""},
        {"/api/ajustes/carpeta", {{"ruta", ok.string()}}, "", 0, 200, {{"carpeta", ok.string()}}, ""},
        {"/api/ajustes/carpeta", {{"quitar", true}}, ok.string(), 0, 200, {{"carpeta", ""}}, ""},
    };
    // The rows must run in this order, because the fixed folder is saved between requests. The
    // cancelled /api/ajustes/carpeta dialog answers with the folder saved by the row before the
    // cancel, and quitar then empties it. A cancelled /api/elegir_destino has nothing to fall back
    // on and answers "".
    for (const auto& c : cases) {
        answer(c.out, c.code);
        Answer a = post(c.path, c.body);
        EXPECT_EQ(a.status, c.status) << c.path << " " << c.out;
        // Paths come back tidied: the dialog's final slash and newline are removed, and a typed
        // path loses its outer blanks, its quotes and its final slash. A typed path that does not
        // exist is named in the error, while one from the dialog gets the general refusal.
        EXPECT_EQ(body_of(a), c.answer) << c.path << " " << c.out;
        auto args = args_of("zenity");
        if (c.title.empty()) {
            EXPECT_FALSE(args) << c.path;
        } else {
            ASSERT_TRUE(args) << c.path;
            // The whole list is compared, so a folder dialog carries neither filters nor a
            // multiple choice.
            EXPECT_EQ(*args, (std::vector<std::string>{"--file-selection", "--directory", c.title}));
        }
    }
    // The fixed folder was saved once and dropped by the last request; the mode is the page's.
    EXPECT_EQ(app::ajuste("carpeta_fija"), "");
    EXPECT_EQ(app::ajuste("carpeta_modo"), "junto");
}

TEST_F(DesktopApi, RevealOnlyOutputsOfThisRun) {
    const fs::path out = home() / "Boda - Brisvane - informe.csv";
    const fs::path xml = home() / "Boda - Brisvane.xml";
    const fs::path other = home() / "otro.csv";
    for (const fs::path& p : {out, xml, other}) base::write_file(p, "x");
    // Only this file is registered. The XML and the other CSV exist on disk just the same, so
    // existence alone cannot explain a successful answer.
    app::add_outputs({out.string()});
    // Compared with the raw body, so the space after the colon counts.
    const std::string not_found = "{\"error\": \"No encuentro el XML.\"}";

    // No finished sync yet: only an output of this run, as written, is shown.
    for (const std::string& ruta : {other.string(), (home() / "." / out.filename()).string(),
                                    std::string(), (home() / "falta.csv").string()}) {
        // The four paths are an existing file that is no output, the output itself spelled with an
        // extra "./", an empty text and a missing file. The second shows that the path must match
        // as it was registered, not merely lead to the same file.
        Answer a = post("/api/reveal", {{"ruta", ruta}});
        EXPECT_EQ(a.status, 404) << ruta;
        EXPECT_EQ(a.body, not_found) << ruta;
    }
    EXPECT_FALSE(args_of("gdbus"));

    // The argument is a list of texts in the notation gdbus reads, here with a single file URI.
    auto uri = [](const fs::path& p) { return "['" + platform::file_uri(p.string()) + "']"; };
    Answer a = post("/api/reveal", {{"ruta", out.string()}});
    EXPECT_EQ(a.status, 200);
    auto args = args_of("gdbus");
    ASSERT_TRUE(args);
    // Searched anywhere among the arguments, so the order of the gdbus options is not pinned.
    EXPECT_NE(std::find(args->begin(), args->end(), "org.freedesktop.FileManager1.ShowItems"), args->end());
    EXPECT_NE(std::find(args->begin(), args->end(), uri(out)), args->end());

    // After a finished sync whose XML is an output, anything else shows that XML.
    app::set_sync_runner([&](const app::SyncRequest&) {
        // Publishes an empty sync whose result names the XML and lists it among the outputs; the
        // requests below need both the name and the file.
        app::publish_sync({}, json{{"xml", xml.string()}}, {xml.string()}, "Hecho.");
    });
    app::SyncRequest req;
    ASSERT_TRUE(app::start_sync(req));
    // The sync runs apart from this thread, so the test waits up to 1000 times 5 ms before asking
    // for its XML.
    for (int i = 0; i < 1000 && app::sync_running(); ++i) std::this_thread::sleep_for(5ms);
    // The same path got a 404 before the sync; now it falls back to the XML and succeeds.
    a = post("/api/reveal", {{"ruta", other.string()}});
    EXPECT_EQ(a.status, 200);
    args = args_of("gdbus");
    ASSERT_TRUE(args);
    EXPECT_NE(std::find(args->begin(), args->end(), uri(xml)), args->end());

    // Without a file manager on the bus, the folder opens.
    base::write_file(bin() / "gdbus.code", "1");
    // The fake gdbus now ends with 1, as when no file manager answers, and the request must still
    // succeed through xdg-open.
    a = post("/api/reveal", json::object());
    EXPECT_EQ(a.status, 200);
    // The opener is detached from the request, so its arguments may appear after the answer has
    // arrived.
    args = args_of("xdg-open", true);
    ASSERT_TRUE(args);
    // The folder that holds the XML is opened, not the XML itself, which would start whatever
    // program handles that type.
    EXPECT_EQ(*args, std::vector<std::string>{home().string()});

    // A vanished XML is not found.
    fs::remove(xml);
    EXPECT_EQ(post("/api/reveal", json::object()).status, 404);
    // The runner holds references to this test's locals, so it must be removed before they go out
    // of scope.
    app::set_sync_runner(nullptr);
}

TEST_F(DesktopApi, PagesAndLinksOpenInTheBrowser) {
    const std::string manual(app::MANUAL_URL);
    struct Case {
        const char* path;
        // An unknown or non-text manual section opens the manual without an anchor. A link needs
        // lowercase https, an allowed host and no user part, blank or control character. A host
        // that merely ends in the letters of an allowed one, or begins with its name and goes on
        // to another domain, is refused.
        json body;
        std::string opened;  // "" when the request is refused
        std::string error;
    } cases[] = {
        {"/api/abrir", {{"que", "descarga"}}, std::string(app::DESCARGA_URL), ""},
        {"/api/abrir", {{"que", "manual"}, {"seccion", "color"}}, manual + "#color", ""},
        {"/api/abrir", {{"que", "manual"}, {"seccion", "trucos"}}, manual, ""},
        {"/api/abrir", {{"que", "manual"}, {"seccion", false}}, manual, ""},
        {"/api/abrir", {{"que", "otra"}}, "", "petición no válida"},
        {"/api/abrir_enlace", {{"url", "https://open.spotify.com/track/4uLU6hMC"}},
         "https://open.spotify.com/track/4uLU6hMC", ""},
        {"/api/abrir_enlace", {{"url", "https://lis.tn/FiKJI?x=1"}}, "https://lis.tn/FiKJI?x=1", ""},
        {"/api/abrir_enlace", {{"url", "https://www.youtube.com/watch?v=a"}}, "https://www.youtube.com/watch?v=a", ""},
        {"/api/abrir_enlace", {{"url", "https://evil.example\\@open.spotify.com/"}}, "", "Enlace no permitido."},
        {"/api/abrir_enlace", {{"url", "https://evil.example@open.spotify.com/"}}, "", "Enlace no permitido."},
        {"/api/abrir_enlace", {{"url", "https://open.spotify.com@evil.example/"}}, "", "Enlace no permitido."},
        {"/api/abrir_enlace", {{"url", "http://open.spotify.com/"}}, "", "Enlace no permitido."},
        {"/api/abrir_enlace", {{"url", "HTTPS://open.spotify.com/"}}, "", "Enlace no permitido."},
        {"/api/abrir_enlace", {{"url", "https://evilspotify.com/"}}, "", "Enlace no permitido."},
        {"/api/abrir_enlace", {{"url", "https://spotify.com.evil.example/"}}, "", "Enlace no permitido."},
        {"/api/abrir_enlace", {{"url", "https://open.spotify.com/a b"}}, "", "Enlace no permitido."},
        {"/api/abrir_enlace", {{"url", "https://open.spotify.com/\n"}}, "", "Enlace no permitido."},
        {"/api/abrir_enlace", {{"url", 5}}, "", "Enlace no permitido."},
        {"/api/abrir_enlace", json::object(), "", "Enlace no permitido."},
    };
    for (const auto& c : cases) {
        Answer a = post(c.path, c.body);
        if (c.opened.empty()) {
            EXPECT_EQ(a.status, 400) << c.body.dump();
            EXPECT_EQ(body_of(a), json({{"error", c.error}})) << c.body.dump();
            // Refused rows skip the look at the opener here; one check after the loop serves them
            // together and saves a wait for each.
            continue;
        }
        EXPECT_EQ(a.status, 200) << c.body.dump();
        EXPECT_EQ(a.body, "{\"ok\": true}");
        auto args = args_of("xdg-open", true);
        ASSERT_TRUE(args) << c.body.dump();
        // Exactly one argument, equal to the link sent, so the query survives unchanged.
        EXPECT_EQ(*args, std::vector<std::string>{c.opened});
    }
    // Refused links start no opener at all.
    std::this_thread::sleep_for(100ms);
    // An opener is detached and could start late, hence the pause before looking. The accepted
    // rows have already removed their own records.
    EXPECT_FALSE(args_of("xdg-open"));
}

// A suite of its own, so the inherited SetUpTestSuite runs again for it and sets port_ anew; SetUp
// and TearDown work as above.
class DescribeE2E : public DesktopApi {};

// An RF64 whose ds64 chunk claims 2^62 samples over one second of sound: the length the API
// reports and plans from is what the file holds, at once.
TEST_F(DescribeE2E, AHeaderLengthIsHeldToTheFile) {
    const fs::path rf64 = home() / "grabadora.wav";
    testsupport::write_rf64_claiming(rf64.string(), 1ull << 62);
    Answer a = post("/api/describe", {{"paths", {rf64.string()}}});
    ASSERT_EQ(a.status, 200) << a.body;
    json r = body_of(a);
    ASSERT_EQ(r["files"].size(), 1u) << a.body;
    // Taken from the sound data actually present, not from the sample count in the header, which
    // would give an absurd length.
    EXPECT_NEAR(r["files"][0]["seconds"].get<double>(), 1.0, 0.01) << a.body;
    // The estimate is asked separately, since a plan built on the claimed length would be wrong
    // even if the description were right.
    Answer e = post("/api/canciones/estimar", {{"items", {{{"path", rf64.string()}}}}});
    ASSERT_EQ(e.status, 200) << e.body;
    EXPECT_EQ(body_of(e)["sin_limite"], 0) << "one second is too short to look for songs in";
    // The file still counts as one of the job's, although it gives no work.
    EXPECT_EQ(body_of(e)["archivos"], 1);
}

TEST_F(DescribeE2E, MediaFilesAreDescribedAndTheRestSkipped) {
    // The clips are made with ffmpeg and read with ffprobe, so without either of them there is
    // nothing to check.
    if (fixtures::ffmpeg().empty() || fixtures::ffprobe().empty()) GTEST_SKIP() << "ffmpeg missing";
    const fs::path dir = home() / "Boda Ana";
    fs::create_directories(dir / "sub");
    fixtures::make_video(dir / "cam.mp4", 2.0, "25", 1920, 1080, std::nullopt);
    // 30000/1001 is about 29.97, the rate the description is expected to show with two decimals;
    // the whole rate of cam.mp4 shows as plain 25.
    fixtures::make_video(dir / "sub" / "movil.mov", 1.0, "30000/1001", 1280, 720, fixtures::AudioSpec{});
    fixtures::AudioSpec mono;
    mono.channels = 1;
    mono.codec = "pcm_s16le";
    fixtures::make_audio(dir / "voz.wav", 1.5, mono);
    // A copy of a perfectly readable video, so only the "._" at the start of its name can be the
    // reason to skip it.
    fs::copy_file(dir / "cam.mp4", dir / "._cam.mp4");
    // The opposite case: a video's extension over plain text, which must be found out by reading
    // the file.
    base::write_file(dir / "roto.mov", "no es un vídeo");
    base::write_file(dir / "notas.txt", "x");

    // Checks one described file in full. The keys are compared as a list, so a new, missing or
    // moved key fails too, and the length is given a tenth of a second of slack.
    auto check_file = [](const json& f, const fs::path& path, const std::string& kind, bool video, bool audio,
                         double seconds) {
        std::vector<std::string> keys;
        for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "seconds", "kind", "video", "audio"}));
        EXPECT_EQ(f["path"], path.string());
        EXPECT_EQ(f["name"], path.filename().string());
        EXPECT_EQ(f["kind"], kind) << path;
        EXPECT_EQ(f["video"], video) << path;
        EXPECT_EQ(f["audio"], audio) << path;
        EXPECT_NEAR(f["seconds"].get<double>(), seconds, 0.1) << path;
    };

    // Paths as a person may type or paste them: in double or single quotes, with outer blanks,
    // starting with ~ (HOME is the test's folder) or passing through "..". The answers must carry
    // the plain absolute path, so sub/../sub/movil.mov comes back as sub/movil.mov.
    Answer a = post("/api/describe", {{"paths",
                                       {"  \"" + (dir / "cam.mp4").string() + "\" ",
                                        (dir / "._cam.mp4").string(), "'" + (dir / "roto.mov").string() + "'",
                                        "~/Boda Ana/voz.wav", (dir / "notas.txt").string(),
                                        (dir / "falta.mp4").string(), (dir / "sub" / ".." / "sub" / "movil.mov").string()}}});
    ASSERT_EQ(a.status, 200) << a.body;
    json r = body_of(a);
    // Seven paths go in: three are described here and the other four are listed as skipped, both
    // in the order of the request.
    ASSERT_EQ(r["files"].size(), 3u) << a.body;
    check_file(r["files"][0], dir / "cam.mp4", "Vídeo 1080p 25 fps · sin sonido", true, false, 2.0);
    check_file(r["files"][1], dir / "voz.wav", "Audio", false, true, 1.5);
    check_file(r["files"][2], dir / "sub" / "movil.mov", "Vídeo 720p 29.97 fps", true, true, 1.0);
    // Four different reasons end in the same list: the name, unreadable content, an extension that
    // is no media, and a file that does not exist.
    EXPECT_EQ(r["skipped"], json({"._cam.mp4", "roto.mov", "notas.txt", "falta.mp4"}));
    EXPECT_EQ(r["label"], nullptr);
    // Of the skipped ones, the path that is not there at all is named apart.
    EXPECT_EQ(r["missing"], json({"falta.mp4"}));

    // Without paths the answer is empty and not an error, and it has no missing key.
    EXPECT_EQ(body_of(post("/api/describe")), json({{"files", json::array()}, {"skipped", json::array()}, {"label", nullptr}}));

    // Typed folders, when the page takes folders: each one's media as a record of its own, like "add folder";
    // a folder with none is named among the skipped; files typed beside them as before.
    const fs::path vacia = home() / "Vacía";
    fs::create_directories(vacia);
    a = post("/api/describe", {{"paths", {(dir / "sub").string(), (dir / "voz.wav").string(), vacia.string()}}, {"carpetas", true}});
    ASSERT_EQ(a.status, 200) << a.body;
    r = body_of(a);
    // Only voz.wav, typed as a file, stays in files; the video inside sub appears under its folder
    // and not here as well.
    ASSERT_EQ(r["files"].size(), 1u) << a.body;
    EXPECT_EQ(r["skipped"], json({"Vacía"}));
    // The empty folder gets no record of its own, just its name among the skipped.
    ASSERT_EQ(r["carpetas"].size(), 1u) << a.body;
    EXPECT_EQ(r["carpetas"][0]["label"], "sub");
    ASSERT_EQ(r["carpetas"][0]["files"].size(), 1u) << a.body;
    check_file(r["carpetas"][0]["files"][0], dir / "sub" / "movil.mov", "Vídeo 720p 29.97 fps", true, true, 1.0);
    // Without it a folder stays a path that is not a media file.
    EXPECT_EQ(body_of(post("/api/describe", {{"paths", {(dir / "sub").string()}}}))["skipped"], json({"sub"}));

    // A chosen folder lists every media file below it, labelled with the folder's name.
    answer(dir.string() + "\n");
    a = post("/api/choose_folder");
    ASSERT_EQ(a.status, 200) << a.body;
    r = body_of(a);
    EXPECT_EQ(r["label"], "Boda Ana");
    std::vector<std::string> names;
    for (const json& f : r["files"]) names.push_back(f["name"]);
    // The folder's own files come first and those of its subfolder after them, so movil.mov is
    // last.
    EXPECT_EQ(names, (std::vector<std::string>{"cam.mp4", "voz.wav", "movil.mov"}));
    // Only the file that looks like a video and cannot be read is worth naming here. notas.txt and
    // the "._" copy are passed over in silence, although they were named when typed one by one.
    EXPECT_EQ(r["skipped"], json({"roto.mov"}));
}

}  // namespace
