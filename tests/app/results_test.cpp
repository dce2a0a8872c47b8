/*
 * Checks where results are written and what the outputs are called. A project name is made fit for
 * a folder, the settings and the state of the folders pick the destination, and a source path plus
 * a label gives an output name that is still free. The destination tests share one fixture whose
 * env() hands its members to the code under test through callbacks, so a test sets the members,
 * makes the folders it needs and then asks. The naming tests need no settings and use real entries
 * in a scratch folder of their own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "app/results.h"
#include "app/settings.h"
#include "base/files.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using base::json;

using testsupport::HomeAt;

// A run of forbidden characters becomes one "-": in C:\bodas\ana the ":\" gives a single dash,
// hence "C-bodas-ana". A name with nothing left after trimming becomes "Boda". The limit is 80
// characters, not bytes: 81 "ñ" are cut to 80, which still take 160 bytes in UTF-8.
TEST(SafeName, Table) {
    // 79 letters plus " b" make 81 characters, so the cut at 80 drops the "b" and leaves the space
    // as the last character of the expected name.
    const std::string l79(79, 'a');
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", "Boda"},
        {"   ", "Boda"},
        {"...", "Boda"},
        {" . . ", "Boda"},
        {"Boda: Ana/Luis", "Boda- Ana-Luis"},
        {"a<>b", "a-b"},
        {" .x. ", "x"},
        {"Ana & Luis?", "Ana & Luis-"},  // a trailing "-" stays
        {"C:\\bodas\\ana", "C-bodas-ana"},
        {"a*?\"|b", "a-b"},
        {"\t Boda \n", "Boda"},
        {"\u00a0Boda\u3000", "Boda"},     // white space in the Unicode sense first...
        {".\tBoda", "\tBoda"},            // ...then only spaces and dots
        {"//", "-"},
        {l79 + " b", l79 + " "},          // the cut comes after the trimming
        {std::string(100, 'x'), std::string(80, 'x')},
        {[] { std::string s; for (int i = 0; i < 81; ++i) s += "ñ"; return s; }(),
         [] { std::string s; for (int i = 0; i < 80; ++i) s += "ñ"; return s; }()},
        {"Boda de Ana y Luis", "Boda de Ana y Luis"},
    };
    // The brackets make leading and trailing white space visible when a row fails.
    for (const auto& c : cases) EXPECT_EQ(app::safe_name(c.in), c.out) << "[" << c.in << "]";
}

TEST(FallbackFolder, VideosElseDesktopElseHome) {
    struct Case {
        bool videos, desktop;
        const char* want;
    } cases[] = {
        {true, true, "Videos/Brisvane"},
        {true, false, "Videos/Brisvane"},
        {false, true, "Desktop/Brisvane"},
        {false, false, "Brisvane"},
    };
    for (const auto& c : cases) {
        // A new home for each row, so a Videos folder made for one row cannot decide the next.
        base::TempDir home("bv_home_");
        if (c.videos) fs::create_directories(home.path() / "Videos");
        if (c.desktop) fs::create_directories(home.path() / "Desktop");
        HomeAt h(home.path());
        EXPECT_EQ(app::carpeta_por_defecto(), home.path() / c.want);
        EXPECT_FALSE(fs::exists(home.path() / c.want));  // nothing is created
    }
}

// The results-folder rule over a scratch folder: settings in a real store, and the access test
// and memory-card test answered from sets, so read-only folders can be tried as any user.
class ResultsFolder : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: root needs td, and datos and
    // fallback need root, so this one has to stay first.
    base::TempDir td{"bv_results_"};
    fs::path root = td.path();
    fs::path datos = root / "datos";
    // The callback makes datos each time it is called, so it can bring the folder back after
    // ChoiceTable has deleted everything under root.
    app::AlmacenAjustes store{[this] {
                                  fs::create_directories(datos);
                                  return datos;
                              },
                              platform::make_no_store()};
    // Folder chosen for the task; empty means none.
    std::string destino;
    // Matched by exact path: marking a folder says nothing about its subfolders, and a path
    // spelled differently is not found.
    std::set<fs::path> read_only, cards;
    // Not created here, so a test that finds it on disk knows the code under test made it.
    fs::path fallback = root / "home" / "Videos" / "Brisvane";

    // The callbacks capture the fixture and read its members when called, not when the environment
    // is built. A test can therefore change destino or read_only afterwards, but the environment
    // must not be used once the fixture is gone.
    app::EntornoResultados env() {
        app::EntornoResultados e;
        e.destino = [this] { return destino; };
        // Answers true for a folder that does not exist too, so the rows with a missing folder
        // pass only if existence is checked separately.
        e.escribible = [this](const fs::path& p) { return read_only.count(p) == 0; };
        e.es_tarjeta = [this](const fs::path& p) { return cards.count(p) > 0; };
        e.carpeta_por_defecto = [this] { return fallback; };
        e.ajuste = [this](std::string_view k) { return store.ajuste(k); };
        return e;
    }
    fs::path mk(const std::string& rel) {
        fs::create_directories(root / rel);
        return root / rel;
    }
};

// The order the rows pin down: the task folder if it exists and is writable; the fixed folder in
// "fija" mode if it exists; the sources' folder if it is usable; the fixed folder as a reserve;
// then the fallback. The name adds a subfolder only under the fixed and fallback folders, since
// the other two are used as they are.
TEST_F(ResultsFolder, ChoiceTable) {
    struct Case {
        const char* what;
        std::string destino;         // relative to root ("" for none)
        json settings;               // saved before the call
        std::string junto_a;         // relative to root, or "" / "/" as they are
        std::string nombre;
        std::set<std::string> ro;    // read-only folders, relative to root
        std::set<std::string> card;  // folders on a memory card, relative to root
        std::string want;            // relative to root; "@" = the fallback folder
    } cases[] = {
        {"task folder as it is, no subfolder", "elegida", json::object(), "fuentes", "Ana y Luis",
         {}, {}, "elegida"},
        {"task folder missing", "no-esta", json::object(), "fuentes", "", {}, {}, "fuentes"},
        {"task folder read-only", "elegida", json::object(), "fuentes", "", {"elegida"}, {},
         "fuentes"},
        {"task folder wins over the fixed folder", "elegida",
         {{"carpeta_modo", "fija"}, {"carpeta_fija", "@fija"}}, "fuentes", "Boda", {}, {},
         "elegida"},
        {"fixed folder with the name", "", {{"carpeta_modo", "fija"}, {"carpeta_fija", "@fija"}},
         "fuentes", "Ana: Luis", {}, {}, "fija/Ana- Luis"},
        {"fixed folder without a name", "", {{"carpeta_modo", "fija"}, {"carpeta_fija", "@fija"}},
         "fuentes", "", {}, {}, "fija"},
        {"fixed folder is used even when read-only", "",
         {{"carpeta_modo", "fija"}, {"carpeta_fija", "@fija"}}, "fuentes", "", {"fija"}, {},
         "fija"},
        {"fixed folder gone: beside the sources", "",
         {{"carpeta_modo", "fija"}, {"carpeta_fija", "@no-esta"}}, "fuentes", "Boda", {}, {},
         "fuentes"},
        {"fixed folder gone, sources read-only: fallback with name", "",
         {{"carpeta_modo", "fija"}, {"carpeta_fija", "@no-esta"}}, "fuentes", "Boda",
         {"fuentes"}, {}, "@/Boda"},
        {"beside the sources, no subfolder", "", json::object(), "fuentes", "Boda", {}, {},
         "fuentes"},
        {"junto mode: the fixed folder is only the fallback", "",
         {{"carpeta_modo", "junto"}, {"carpeta_fija", "@fija"}}, "fuentes", "Boda", {}, {},
         "fuentes"},
        {"junto mode, sources read-only: fixed folder with name", "",
         {{"carpeta_modo", "junto"}, {"carpeta_fija", "@fija"}}, "fuentes", "Boda", {"fuentes"},
         {}, "fija/Boda"},
        {"unknown mode counts as junto", "", {{"carpeta_modo", "x"}, {"carpeta_fija", "@fija"}},
         "fuentes", "", {}, {}, "fuentes"},
        {"sources read-only: fallback", "", json::object(), "fuentes", "", {"fuentes"}, {}, "@"},
        {"sources missing: fallback with name", "", json::object(), "no-esta", "Boda", {}, {},
         "@/Boda"},
        {"empty folder never", "", json::object(), "", "Boda", {}, {}, "@/Boda"},
        {"root folder never", "", json::object(), "/", "", {}, {}, "@"},
        {"memory card avoided", "", json::object(), "fuentes", "", {}, {"fuentes"}, "@"},
        {"memory card allowed by the settings", "", {{"evitar_tarjetas", false}}, "fuentes", "",
         {}, {"fuentes"}, "fuentes"},
        {"stored null avoids cards (default)", "", {{"evitar_tarjetas", json()}}, "fuentes", "",
         {}, {"fuentes"}, "@"},
        {"memory card, fixed folder as fallback", "", {{"carpeta_fija", "@fija"}}, "fuentes",
         "Boda", {}, {"fuentes"}, "fija/Boda"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fallback lies under root as well. Without this wipe, a subfolder made for an earlier
        // row could satisfy the is_directory check of a later one.
        fs::remove_all(root);
        fs::create_directories(root);
        mk("fuentes");
        mk("elegida");
        mk("fija");
        // A copy, because the row is const and the loop below rewrites values in place.
        json settings = c.settings;
        // A string setting starting with "@" is a path under root: "@fija" becomes root/fija. The
        // is_string test comes first because get<std::string>() throws on the rows that hold false
        // or null. In the want column "@" means the fallback folder instead.
        for (auto it = settings.begin(); it != settings.end(); ++it)
            if (it->is_string() && it->get<std::string>().rfind("@", 0) == 0)
                *it = (root / it->get<std::string>().substr(1)).string();
        store.ajustes(settings);
        // Empty must stay empty: joining it to root would give root itself, an existing folder,
        // and turn "no task folder" into a valid choice.
        destino = c.destino.empty() ? "" : (root / c.destino).string();
        read_only.clear();
        cards.clear();
        for (const auto& r : c.ro) read_only.insert(root / r);
        for (const auto& r : c.card) cards.insert(root / r);
        // The same care for the sources: an empty string joined to root would name a real folder
        // and the "empty folder never" row would test nothing.
        std::string junto = c.junto_a.empty() || c.junto_a == "/" ? c.junto_a
                                                                  : (root / c.junto_a).string();

        fs::path got = app::dir_resultados(env(), junto, c.nombre);
        fs::path want = root / c.want;
        if (c.want == "@") want = fallback;
        // "@/Boda" gives fallback / "Boda". Both characters are cut because appending "/Boda", an
        // absolute path, would replace the fallback instead of extending it.
        if (c.want.rfind("@/", 0) == 0) want = fallback / c.want.substr(2);
        EXPECT_EQ(got, want);
        // The folder must be there on return, including a named subfolder that did not exist
        // before the call.
        EXPECT_TRUE(fs::is_directory(got));
    }
}

TEST_F(ResultsFolder, TaskFolderIsNeverCreatedAndTildeIsExpanded) {
    base::TempDir home("bv_home_");
    HomeAt h(home.path());
    fs::create_directories(home.path() / "bodas");
    mk("fuentes");
    destino = "~/bodas";
    EXPECT_EQ(app::dir_resultados(env(), (root / "fuentes").string(), "Boda"), home.path() / "bodas");
    EXPECT_FALSE(fs::exists(home.path() / "bodas" / "Boda"));
    // "rel" is never made, so the path is only found if ".." is resolved in the text before the
    // disk is asked. Path comparison is textual too, so the result must come back already
    // shortened.
    destino = (root / "rel" / ".." / "fuentes").string();
    EXPECT_EQ(app::dir_resultados(env(), "", ""), root / "fuentes");
}

TEST_F(ResultsFolder, FolderThatCannotBeCreatedIsAnError) {
    base::write_file(root / "archivo", "x");
    // A folder cannot be made beneath a regular file, whatever rights the user has, so this fails
    // for an administrator as well.
    fallback = root / "archivo" / "Brisvane";
    try {
        // No task folder and no sources leave only the fallback, and the path in the message
        // includes the "Boda" subfolder.
        app::dir_resultados(env(), "", "Boda");
        FAIL() << "no error";
    } catch (const base::FileError& e) {
        // The program's sentence, not the library's "filesystem error: cannot create directories".
        EXPECT_EQ(std::string(e.what()),
                  "No he podido escribir «" + (root / "archivo" / "Brisvane" / "Boda").string() + "»: la carpeta ya no existe.");
    }
}

TEST_F(ResultsFolder, SyncOutputNames) {
    // No name and no folder: straight into the fallback folder, no subfolder.
    auto [xml, csv] = app::output_paths(env(), "", "");
    // An empty name still gives the files the stem "Boda", although it adds no subfolder.
    EXPECT_EQ(xml, fallback / "Boda - Brisvane.xml");
    EXPECT_EQ(csv, fallback / "Boda - Brisvane - informe.csv");

    mk("fuentes");
    std::tie(xml, csv) = app::output_paths(env(), (root / "fuentes").string(), "Ana / Luis");
    EXPECT_EQ(xml, root / "fuentes" / "Ana - Luis - Brisvane.xml");
    EXPECT_EQ(csv, root / "fuentes" / "Ana - Luis - Brisvane - informe.csv");

    // In fixed mode the cleaned name appears twice, as the subfolder and as the start of the file
    // name.
    store.ajustes({{"carpeta_modo", "fija"}, {"carpeta_fija", mk("fija").string()}});
    std::tie(xml, csv) = app::output_paths(env(), (root / "fuentes").string(), "Ana / Luis");
    EXPECT_EQ(xml, root / "fija" / "Ana - Luis" / "Ana - Luis - Brisvane.xml");
    EXPECT_TRUE(fs::is_directory(root / "fija" / "Ana - Luis"));
}

TEST_F(ResultsFolder, PerFileFolder) {
    mk("fuentes");
    // toma.wav is never written: only its parent folder has to exist, and the "." is gone from the
    // result.
    fs::path got = app::carpeta_salida(env(), (root / "fuentes" / "." / "toma.wav").string(),
                                       "audio mejorado");
    EXPECT_EQ(got, root / "fuentes" / "Brisvane - audio mejorado");
    EXPECT_FALSE(fs::exists(got));  // the caller makes it
    read_only.insert(root / "fuentes");
    EXPECT_EQ(app::carpeta_salida(env(), (root / "fuentes" / "toma.wav").string(), "voces y música"),
              fallback / "Brisvane - voces y música");
}

TEST_F(ResultsFolder, ProcessEnvironmentIsUsed) {
    mk("elegida");
    mk("fuentes");
    destino = (root / "elegida").string();
    app::configurar_resultados(env());
    EXPECT_EQ(app::dir_resultados((root / "fuentes").string()), root / "elegida");
    // The configured environment is not set again: its callback sees the emptied destino, and the
    // choice moves to the sources' folder.
    destino.clear();
    EXPECT_EQ(app::output_paths((root / "fuentes").string(), "x").first,
              root / "fuentes" / "x - Brisvane.xml");
    // The stored callbacks point into this fixture, which is destroyed after the test, so they
    // must be dropped before anything else in the process uses them.
    app::configurar_resultados({});
}

// Only the last extension of the last path component goes, and dots at the start do not begin one.
// That is why "..x" stays whole, where std::filesystem's stem() would give ".".
TEST(FreeNames, Stems) {
    struct Case {
        const char* src;
        const char* stem;
    } cases[] = {
        {"/v/Boda.MOV", "Boda"}, {"a.b.wav", "a.b"},   {"Boda", "Boda"},
        {".oculto", ".oculto"},  {"..x", "..x"},       {".a.b", ".a"},
        {"/v/dir.d/toma", "toma"}, {"fin.", "fin"},    {"ñu.wav", "ñu"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::stem_salida(c.src), c.stem) << c.src;
}

// The first candidate has no number and the next is 2. With the plain name and 3 taken, the answer
// is 2.
TEST(FreeNames, NumberedUntilFree) {
    base::TempDir td("bv_names_");
    const fs::path d = td.path();
    const std::string src = "/fuentes/Boda.MOV";
    struct Case {
        const char* what;
        std::vector<std::string> taken;   // entries made in the folder first
        std::vector<std::string> sources; // originales, relative to the folder
        const char* want;
    } cases[] = {
        {"free", {}, {}, "Boda - voces Brisvane.wav"},
        {"first taken", {"Boda - voces Brisvane.wav"}, {}, "Boda - voces Brisvane 2.wav"},
        {"two taken",
         {"Boda - voces Brisvane.wav", "Boda - voces Brisvane 2.wav"}, {},
         "Boda - voces Brisvane 3.wav"},
        {"gap is not filled past the first free",
         {"Boda - voces Brisvane.wav", "Boda - voces Brisvane 3.wav"}, {},
         "Boda - voces Brisvane 2.wav"},
        {"a folder takes the name", {"Boda - voces Brisvane.wav/"}, {},
         "Boda - voces Brisvane 2.wav"},
        {"a source file is never replaced", {}, {"Boda - voces Brisvane.wav"},
         "Boda - voces Brisvane 2.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(d);
        fs::create_directories(d);
        for (const auto& t : c.taken) {
            // A trailing slash in the table asks for a folder of that name instead of a file.
            if (t.back() == '/') fs::create_directories(d / t.substr(0, t.size() - 1));
            else base::write_file(d / t, "x");
        }
        std::vector<std::string> orig;
        // The sources are listed but not created, so the list alone must rule the name out.
        for (const auto& s : c.sources) orig.push_back((d / s).string());
        EXPECT_EQ(app::nombre_nuevo(d, src, "voces Brisvane", orig), d / c.want);
    }
}

TEST(FreeNames, LinksSourcesAndKinds) {
    base::TempDir td("bv_names_");
    const fs::path d = td.path();
    // A dangling link is an entry all the same.
    fs::create_symlink(d / "no-esta", d / "Peli - tempo Brisvane.xml");
    // fs::exists() follows links and would report this name as free, so the check has to look at
    // the link itself.
    EXPECT_EQ(app::nombre_salida(d, "Peli.mp4", "tempo Brisvane", ".xml"),
              d / "Peli - tempo Brisvane 2.xml");
    // Each extension is numbered by itself.
    EXPECT_EQ(app::nombre_salida(d, "Peli.mp4", "tempo Brisvane", ".fcpxml"),
              d / "Peli - tempo Brisvane.fcpxml");
    // A source written in another form of the same absolute path is still protected.
    const fs::path cwd = fs::current_path();
    // The relative folder and source below only meet at the same absolute path when resolved from
    // d.
    fs::current_path(d);
    // "sub/.." and "./" both lead to d, so the source is recognised, yet the returned path keeps
    // the folder as the caller wrote it.
    EXPECT_EQ(app::nombre_salida("sub/..", "/x/Peli.mov", "masterizada Brisvane", ".mov",
                                 {"./Peli - masterizada Brisvane.mov"}),
              fs::path("sub/..") / "Peli - masterizada Brisvane 2.mov");
    // The working folder belongs to the whole process, so it is put back for the tests that
    // follow.
    fs::current_path(cwd);
    // Colour outputs keep their name and put the number before the extension.
    base::write_file(d / "Boda - como Atardecer Brisvane.cube", "x");
    EXPECT_EQ(app::nombre_libre(d, "Boda - como Atardecer Brisvane", ".cube"),
              d / "Boda - como Atardecer Brisvane 2.cube");
    // An empty extension is accepted, and a free name comes back without a number.
    EXPECT_EQ(app::nombre_libre(d, "Looks", ""), d / "Looks");
    // Nothing was created.
    EXPECT_FALSE(fs::exists(d / "Peli - tempo Brisvane 2.xml"));
}

}  // namespace
