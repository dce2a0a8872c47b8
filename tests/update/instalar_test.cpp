// The install: package shapes, member names that try to leave the extraction folder, the swap
// script's text, the write test, the script start with its fallback, and the bundle swap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/paths.h"
#include "platform/dialogs.h"
#include "platform/script_start.h"
#include "update/comprobar.h"
#include "update/instalar.h"
#include "update/paquetes.h"
#include "update/zip.h"

namespace fs = std::filesystem;
using testpaquetes::Miembro;

namespace {

// Reads in binary so that the \r\n of the script survive. A file that cannot be opened reads as an
// empty string, so comparisons with real content still fail.
std::string leer(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every path below root, relative, sorted.
std::set<std::string> arbol(const fs::path& root) {
    std::set<std::string> out;
    // A missing folder and an empty one both give the empty set; tests that care about the
    // difference check exists as well.
    if (!fs::exists(root)) return out;
    // Folders get a trailing slash, so a file and a folder of the same name do not compare equal.
    // Contents are not read.
    for (const auto& d : fs::recursive_directory_iterator(root))
        out.insert(fs::relative(d.path(), root).string() + (d.is_directory() ? "/" : ""));
    return out;
}

// An installed copy "Brisvane App" in a private folder, the Windows install path, the system
// temporary folder pointed at the test's own, and a starter that records its launches.
class Instalacion : public ::testing::Test {
protected:
    void SetUp() override {
        raiz = base::path_str(dir.path()) + "/programas";
        fs::create_directories(raiz + "/Brisvane App");
        std::ofstream(raiz + "/Brisvane App/Brisvane.exe") << "viejo";
        temp = dir.path() / "temp";
        fs::create_directories(temp);
        // Copied into a string because setenv may invalidate the pointer from getenv. Unset and
        // empty are both kept as "", and TearDown then unsets the variable.
        old_tmpdir = getenv("TMPDIR") ? getenv("TMPDIR") : "";
        setenv("TMPDIR", temp.c_str(), 1);
        // Selects the Windows install path whatever system the tests run on; the script is
        // generated and inspected but not executed.
        e.plataforma = "win_x64";
        e.app_prueba = raiz + "/Brisvane App";
        // Replaces the real process start: a launch is just recorded, so the swap does not happen
        // and the old copy must still be in place after instalar.
        starter = [this](const platform::ScriptLaunch& l) { lanzados.push_back(l); };
    }
    // Runs before the members are destroyed, so TMPDIR stops pointing at the folder before dir
    // removes it.
    void TearDown() override {
        if (old_tmpdir.empty()) unsetenv("TMPDIR");
        else setenv("TMPDIR", old_tmpdir.c_str(), 1);
    }
    // Overwrites the same paquete.zip on each call. It lies outside raiz, so listings of raiz show
    // the application and what the install put there.
    std::string paquete(const std::vector<Miembro>& m) {
        std::string p = base::path_str(dir.path() / "paquete.zip");
        testpaquetes::zip(p, m);
        return p;
    }
    base::TempDir dir{"bv_instalar_"};
    std::string raiz;
    fs::path temp;
    std::string old_tmpdir;
    update::Entorno e;
    std::vector<platform::ScriptLaunch> lanzados;
    platform::ScriptStarter starter;
};

}  // namespace

TEST(NombresDePaquete, StayInsideTheTarget) {
    struct Case {
        const char* in;
        const char* want;
    };
    // Parent steps are dropped, not resolved: "a/../../b" gives "a/b". A single letter before a
    // colon counts as a drive and goes, so "a:b" gives "b", while the colon in "ab:c" turns into
    // an underscore. A name with nothing left, such as "..", comes back empty.
    const Case cases[] = {
        {"Brisvane.exe", "Brisvane.exe"},
        {"../x", "x"},
        {"/abs", "abs"},
        {"C:\\x", "x"},
        {"c:x", "x"},
        {"a/../../b", "a/b"},
        {"./a/./b/", "a/b"},
        {"a\\b\\c.txt", "a/b/c.txt"},
        {"a:b", "b"},
        {"ab:c?d*e|f\"g<h>i", "ab_c_d_e_f_g_h_i"},
        {"..", ""},
        {"\\\\server\\share\\f", "server/share/f"},
        {"ctl\x01.txt", "ctl_.txt"},
        {"ñandú/año.txt", "ñandú/año.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(update::nombre_limpio(c.in), c.want) << c.in;
}

TEST_F(Instalacion, PackageShapes) {
    struct Case {
        const char* what;
        std::vector<Miembro> miembros;
        std::set<std::string> nueva;  // empty: refused
    };
    // A single folder around the package is removed, but just one level: in the last case
    // sub/Brisvane.exe would remain, which is not at the top, so the package is refused. Names
    // that try to leave are cleaned and stay inside the new folder.
    const std::vector<Case> cases = {
        {"wrapped in one folder",
         {{"Brisvane 2.7/", "", Miembro::Carpeta},
          {"Brisvane 2.7/Brisvane.exe", "nuevo"},
          {"Brisvane 2.7/lib/a.dll", "a"}},
         {"Brisvane.exe", "lib/", "lib/a.dll"}},
        {"flat", {{"Brisvane.exe", "nuevo"}, {"ui.html", "<p>"}}, {"Brisvane.exe", "ui.html"}},
        {"single file", {{"Brisvane.exe", "nuevo"}}, {"Brisvane.exe"}},
        {"names that try to leave",
         {{"Brisvane.exe", "nuevo"}, {"../x", "1"}, {"/abs", "2"}, {"C:\\y", "3"}},
         {"Brisvane.exe", "abs", "x", "y"}},
        {"no exe at the top", {{"top/sub/Brisvane.exe", "nuevo"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The launch count is checked per case, and the fixture keeps its records across the loop.
        lanzados.clear();
        const std::string pk = paquete(c.miembros);
        if (c.nueva.empty()) {
            try {
                update::instalar(pk, true, e, starter);
                ADD_FAILURE() << "installed";
            } catch (const update::ErrorActualizar& ex) {
                EXPECT_STREQ(ex.what(), "el paquete no contiene Brisvane.exe");
            }
            EXPECT_TRUE(lanzados.empty());
            // The case before this one left a new copy here, so a refusal must also clear what an
            // earlier install prepared.
            EXPECT_FALSE(fs::exists(raiz + "/Brisvane App (nueva)"));
        } else {
            // The result is the installed folder, although the new version still waits beside it
            // until the script swaps them.
            EXPECT_EQ(update::instalar(pk, true, e, starter), raiz + "/Brisvane App");
            // The exact listing also proves that files from the previous case's new copy were
            // cleared and not mixed in.
            EXPECT_EQ(arbol(raiz + "/Brisvane App (nueva)"), c.nueva);
            EXPECT_EQ(leer(raiz + "/Brisvane App (nueva)/Brisvane.exe"), "nuevo");
            ASSERT_EQ(lanzados.size(), 1u);
            EXPECT_EQ(lanzados[0].flags, platform::SWAP_FLAGS);
        }
        // Nothing beside the application but what the install may leave there.
        std::set<std::string> top;
        // A temporary extraction folder, or a member that climbed one level, would show up in this
        // listing.
        for (const auto& d : fs::directory_iterator(raiz)) top.insert(d.path().filename().string());
        for (const auto& t : top)
            EXPECT_TRUE(t == "Brisvane App" || (t == "Brisvane App (nueva)" && !c.nueva.empty())) << t;
        // The running copy has to stay untouched until the script takes over.
        EXPECT_EQ(leer(raiz + "/Brisvane App/Brisvane.exe"), "viejo");
        EXPECT_EQ(arbol(dir.path() / "x"), std::set<std::string>{});
    }
}

TEST_F(Instalacion, LinkInPackageIsRefusedAndNothingLeavesTmp) {
    // The link comes first, so a plain extraction would write the next member through it to a
    // place outside the target.
    const std::string pk = paquete({{"Brisvane.exe", "nuevo"}, {"fuera", "../../..", Miembro::Enlace},
                                    {"fuera/escape.txt", "x"}});
    EXPECT_THROW(update::instalar(pk, true, e, starter), update::ErrorActualizar);
    EXPECT_TRUE(lanzados.empty());
    EXPECT_FALSE(fs::exists(raiz + "/Brisvane App (nueva)"));
    EXPECT_FALSE(fs::exists(raiz + "/Brisvane App (nueva).tmp")) << "a failed extraction leaves its folder";
    // symlink_status looks at the entry itself; following the link would hide it.
    for (const auto& d : fs::recursive_directory_iterator(dir.path()))
        EXPECT_FALSE(fs::is_symlink(d.symlink_status())) << d.path();
    EXPECT_FALSE(fs::exists(dir.path() / "escape.txt"));
}

TEST_F(Instalacion, ZipBombIsRefusedWithASentenceAndLeavesNothing) {
    // A program and 257 MiB of zeros, a few hundred kilobytes packed: over the 256 MiB floor.
    const std::string pk = base::path_str(dir.path() / "bomba.zip");
    {
        // Written directly with libarchive so that the zeros can be streamed instead of being held
        // in memory as one member.
        archive* a = archive_write_new();
        archive_write_set_format_zip(a);
        ASSERT_EQ(archive_write_open_filename(a, pk.c_str()), ARCHIVE_OK);
        const std::string exe = "nuevo";
        const uint64_t total = 257ull << 20;
        // One MiB written 257 times, which makes 269484160 bytes against the limit of 268435456.
        const std::string bloque(1 << 20, '\0');
        const std::pair<std::string, uint64_t> miembros[] = {{"Brisvane.exe", exe.size()}, {"datos.bin", total}};
        for (const auto& [nombre, tam] : miembros) {
            archive_entry* en = archive_entry_new();
            archive_entry_set_pathname(en, nombre.c_str());
            archive_entry_set_filetype(en, AE_IFREG);
            archive_entry_set_perm(en, 0644);
            // The header states the unpacked size, so the writes below must add up to exactly this
            // number.
            archive_entry_set_size(en, static_cast<la_int64_t>(tam));
            archive_write_header(a, en);
            // The two members are told apart by their size, which works because the program has
            // five bytes and the other far more.
            if (tam == exe.size()) archive_write_data(a, exe.data(), exe.size());
            else
                for (uint64_t w = 0; w < tam; w += bloque.size()) archive_write_data(a, bloque.data(), bloque.size());
            archive_entry_free(en);
        }
        // Closing writes the ZIP's central directory; without it the package would be refused as
        // broken and not for its size.
        archive_write_close(a);
        archive_write_free(a);
    }
    // Makes sure the package really is small on disk, so the refusal can come just from what it
    // unpacks to.
    ASSERT_LT(fs::file_size(pk), 4u << 20);
    try {
        update::instalar(pk, true, e, starter);
        ADD_FAILURE() << "installed";
    } catch (const update::ErrorActualizar& ex) {
        EXPECT_STREQ(ex.what(),
                     "el paquete se descomprime en más de 256 MB: está dañado o no es una versión del programa "
                     "(no se instala nada)");
    }
    EXPECT_TRUE(lanzados.empty());
    std::set<std::string> top;
    for (const auto& d : fs::directory_iterator(raiz)) top.insert(d.path().filename().string());
    // Neither the new copy nor its temporary folder may remain.
    EXPECT_EQ(top, std::set<std::string>{"Brisvane App"});
    EXPECT_EQ(leer(raiz + "/Brisvane App/Brisvane.exe"), "viejo");
}

TEST_F(Instalacion, WritesTheScriptAndStartsCmdInTheTemporaryFolder) {
    const std::string pk = paquete({{"Brisvane.exe", "nuevo"}});
    // The process number is part of the name, so two running programs do not share a script. The
    // log name has none.
    const fs::path script = temp / ("brisvane_actualizar_" + std::to_string(getpid()) + ".cmd");
    // A FIFO left at the script's name in the shared temporary folder is replaced, not waited on.
    ASSERT_EQ(::mkfifo(script.c_str(), 0600), 0);
    update::instalar(pk, false, e, starter);
    ASSERT_EQ(lanzados.size(), 1u);
    // symlink_status makes a link to a regular file fail as well.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(script)));
    EXPECT_EQ(lanzados[0].argv, (std::vector<std::string>{"cmd", "/c", script.string()}));
    EXPECT_EQ(lanzados[0].cwd, temp.string());
    // The file must match the generator byte for byte; the text itself is pinned by the Golden
    // test.
    EXPECT_EQ(leer(script), update::script_intercambio((temp / "brisvane_actualizar.log").string(),
                                                       update::rutas(raiz + "/Brisvane App"), false));
}

TEST_F(Instalacion, FallbackStartWithoutBreakawayAndBothRefused) {
    const std::string pk = paquete({{"Brisvane.exe", "nuevo"}});
    std::vector<uint32_t> flags;
    auto first_refused = [&](const platform::ScriptLaunch& l) {
        flags.push_back(l.flags);
        if (l.flags == platform::SWAP_FLAGS)
            throw std::system_error(5, std::generic_category(), "acceso denegado");
    };
    update::instalar(pk, true, e, first_refused);
    // The two values differ in 0x01000000, the Win32 flag for breaking away from a job. A job may
    // forbid that, so the second start leaves it out and keeps the rest.
    EXPECT_EQ(flags, (std::vector<uint32_t>{0x09000200, 0x08000200}));

    flags.clear();
    auto both_refused = [&](const platform::ScriptLaunch& l) {
        flags.push_back(l.flags);
        // The flags go into the message so that the test can tell which attempt's error comes out.
        throw std::system_error(5, std::generic_category(), "acceso denegado " + std::to_string(l.flags));
    };
    try {
        update::instalar(pk, true, e, both_refused);
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& ex) {
        // 134218240 is 0x08000200 in decimal: the error of the second attempt is the one passed
        // on.
        EXPECT_NE(std::string(ex.what()).find("acceso denegado 134218240"), std::string::npos) << ex.what();
    }
    EXPECT_EQ(flags.size(), 2u);
    // Unpacking comes before the start, so the prepared copy stays when no start succeeds, and the
    // installed one is unchanged.
    EXPECT_TRUE(fs::exists(raiz + "/Brisvane App (nueva)/Brisvane.exe"));
    EXPECT_EQ(leer(raiz + "/Brisvane App/Brisvane.exe"), "viejo");
}

TEST_F(Instalacion, RefusalsBeforeAnythingIsTouched) {
    const std::string pk = paquete({{"Brisvane.exe", "nuevo"}});
    struct Case {
        const char* what;
        update::Entorno e;
        std::string want;
    };
    update::Entorno no_app = e;
    // Without the test's own application path, the install has to judge by programa, which lies in
    // no folder that can be swapped.
    no_app.app_prueba.clear();
    no_app.programa = "/opt/brisvane/brisvane";
    update::Entorno sin_permiso = e;
    // The parent folder does not exist, so writing fails even for root, whom permission bits would
    // not stop.
    sin_permiso.app_prueba = base::path_str(dir.path() / "no existe" / "Brisvane App");
    update::Entorno otra = e;
    otra.plataforma = "otra";
    const Case cases[] = {
        {"not installed", no_app, "esta copia no se puede actualizar sola: descarga la versión nueva desde la web"},
        {"parent not writable", sin_permiso,
         "no tengo permiso para escribir en " + base::path_str(dir.path() / "no existe")},
        {"other system", otra, "sistema no compatible"},
    };
    // Taken after the package is made, so it belongs to the expected state. Even a leftover file
    // from the write test would show as a difference.
    const auto before = arbol(dir.path());
    for (const auto& c : cases) {
        try {
            update::instalar(pk, true, c.e, starter);
            ADD_FAILURE() << c.what;
        } catch (const update::ErrorActualizar& ex) {
            EXPECT_EQ(ex.what(), c.want) << c.what;
        }
        EXPECT_EQ(arbol(dir.path()), before) << c.what;
    }
    EXPECT_TRUE(lanzados.empty());
}

TEST(ScriptIntercambio, Golden) {
    // The percent sign and the trailing separator are deliberate: the derived names drop the
    // separator, and the script must double each percent sign of a path or cmd would read it as a
    // variable.
    const auto r = update::rutas("C:\\Program Files\\Brisvane Vídeo 100%\\");
    EXPECT_EQ(r.nueva, "C:\\Program Files\\Brisvane Vídeo 100% (nueva)");
    EXPECT_EQ(r.tmp, "C:\\Program Files\\Brisvane Vídeo 100% (nueva).tmp");
    EXPECT_EQ(r.anterior, "C:\\Program Files\\Brisvane Vídeo 100% (anterior)");
    const std::string log = "C:\\Users\\Ana María\\AppData\\Local\\Temp\\brisvane_actualizar.log";
    // The old copy cannot be moved while it is in use, so the script tries 180 times, with about a
    // second of ping between tries. One last try writes its error to the log. If the new copy then
    // fails to move in, the old one is moved back. The code page is set before any path appears,
    // and the script deletes itself at the end.
    const std::string want =
        "@echo off\r\n"
        "chcp 65001 >nul\r\n"
        "set LOG=\"C:\\Users\\Ana María\\AppData\\Local\\Temp\\brisvane_actualizar.log\"\r\n"
        "echo inicio %date% %time% > %LOG%\r\n"
        "if exist \"C:\\Program Files\\Brisvane Vídeo 100%% (anterior)\" rmdir /s /q \"C:\\Program Files\\Brisvane Vídeo 100%% (anterior)\"\r\n"
        "set /a n=0\r\n"
        ":mover\r\n"
        "move \"C:\\Program Files\\Brisvane Vídeo 100%%\\\" \"C:\\Program Files\\Brisvane Vídeo 100%% (anterior)\" >nul 2>&1 && goto movida\r\n"
        "set /a n+=1\r\n"
        "if %n% lss 180 (ping -n 2 127.0.0.1 >nul & goto mover)\r\n"
        "move \"C:\\Program Files\\Brisvane Vídeo 100%%\\\" \"C:\\Program Files\\Brisvane Vídeo 100%% (anterior)\" >> %LOG% 2>&1 && goto movida\r\n"
        "echo no se ha podido apartar la version actual >> %LOG%\r\n"
        "goto fin\r\n"
        ":movida\r\n"
        "echo apartada tras %n% intentos >> %LOG%\r\n"
        "move \"C:\\Program Files\\Brisvane Vídeo 100%% (nueva)\" \"C:\\Program Files\\Brisvane Vídeo 100%%\\\" >> %LOG% 2>&1 || (move \"C:\\Program Files\\Brisvane Vídeo 100%% (anterior)\" \"C:\\Program Files\\Brisvane Vídeo 100%%\\\" >> %LOG% 2>&1 & echo vuelta atras >> %LOG% & goto fin)\r\n"
        "echo instalada >> %LOG%\r\n"
        "start \"\" \"C:\\Program Files\\Brisvane Vídeo 100%%\\Brisvane.exe\"\r\n"
        ":fin\r\n"
        "del \"%~f0\"\r\n";
    EXPECT_EQ(update::script_intercambio(log, r, true), want);
    // Without relaunch the start line is the only difference.
    std::string sin = want;
    const std::string start = "start \"\" \"C:\\Program Files\\Brisvane Vídeo 100%%\\Brisvane.exe\"\r\n";
    // If the start line were missing, find would return npos and erase would throw, so this also
    // checks that the line is there.
    sin.erase(sin.find(start), start.size());
    EXPECT_EQ(update::script_intercambio(log, r, false), sin);
    // A trailing separator changes none of the derived folders.
    const auto plain = update::rutas("C:\\Program Files\\Brisvane Vídeo 100%");
    EXPECT_EQ(plain.nueva, r.nueva);
    EXPECT_EQ(plain.anterior, r.anterior);
    EXPECT_EQ(plain.raiz, "C:\\Program Files");
}

TEST(ScriptStart, CommandLinesAsWindowsReadsThem) {
    EXPECT_EQ(platform::windows_command_line({"cmd", "/c", "C:\\Temp\\brisvane_actualizar_12.cmd"}),
              "cmd /c C:\\Temp\\brisvane_actualizar_12.cmd");
    EXPECT_EQ(platform::windows_command_line({"cmd", "/c", "C:\\Users\\Ana María\\x.cmd"}),
              "cmd /c \"C:\\Users\\Ana María\\x.cmd\"");
    // Backslashes double just before a quote: the two in the last argument become four, plus one
    // for the quote itself, five in all. The final backslash of the first doubles because a
    // closing quote follows it. An empty argument needs its own pair of quotes or it would vanish.
    EXPECT_EQ(platform::windows_command_line({"a b\\", "", "q\"x", "c\\\\\"d"}),
              "\"a b\\\\\" \"\" q\\\"x c\\\\\\\\\\\"d");
    const auto l = platform::swap_script_launch("C:\\T\\s.cmd", "C:\\T", platform::SWAP_FLAGS);
    EXPECT_EQ(l.command_line, "cmd /c C:\\T\\s.cmd");
    EXPECT_EQ(l.cwd, "C:\\T");
    EXPECT_EQ(l.flags, 0x09000200u);
    // The process number and the path travel as $1 and $2, with "sh" filling $0, so the shell does
    // not run the $(x) in the name. kill -0 sends no signal; it merely tells whether the process
    // still exists, so the application opens after the old one has ended.
    EXPECT_EQ(platform::mac_reopen_argv(42, "/Applications/Brisvane $(x).app"),
              (std::vector<std::string>{"/bin/sh", "-c",
                                        "while kill -0 \"$1\" 2>/dev/null; do sleep 0.5; done; open \"$2\"",
                                        "sh", "42", "/Applications/Brisvane $(x).app"}));
    EXPECT_EQ(platform::mac_attach_argv("/tmp/m", "/d/p.dmg"),
              (std::vector<std::string>{"hdiutil", "attach", "-nobrowse", "-readonly", "-mountpoint",
                                        "/tmp/m", "/d/p.dmg"}));
}

TEST(Intercambiar, SwapsKeepsAndRollsBack) {
    base::TempDir d("bv_swap_");
    const fs::path app = d.path() / "Brisvane.app", nueva = d.path() / "Brisvane (nueva).app";
    fs::create_directories(app);
    fs::create_directories(nueva);
    // A backup from an earlier update with something inside: a rename cannot replace a folder that
    // is not empty, so it has to be removed first.
    fs::create_directories(d.path() / "Brisvane (anterior).app" / "muy viejo");
    std::ofstream(app / "v") << "1";
    std::ofstream(nueva / "v") << "2";
    // The returned path is where the replaced copy now lives.
    EXPECT_EQ(update::_intercambiar(app.string(), nueva.string()), (d.path() / "Brisvane (anterior).app").string());
    EXPECT_EQ(leer(app / "v"), "2");
    EXPECT_EQ(leer(d.path() / "Brisvane (anterior).app" / "v"), "1");
    EXPECT_FALSE(fs::exists(d.path() / "Brisvane (anterior).app" / "muy viejo"));
    // The new copy is missing: the installed one is put back and the error passed on.
    EXPECT_THROW(update::_intercambiar(app.string(), (d.path() / "falta.app").string()), fs::filesystem_error);
    EXPECT_EQ(leer(app / "v"), "2");
    // Version 2 must not be left in the backup folder as well. Whether the older backup survives
    // is left open: a missing file passes too.
    EXPECT_FALSE(fs::exists(d.path() / "Brisvane (anterior).app" / "v") &&
                 leer(d.path() / "Brisvane (anterior).app" / "v") == "2");
}
