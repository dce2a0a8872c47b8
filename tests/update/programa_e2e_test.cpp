// The real program against a loopback update server: the command-line update test and the
// page's install, with a copy of the application, the Windows platform id and a fake `cmd`
// that records how it was started and keeps the script.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/test_support.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "base/version.h"
#include "update/ajustes.h"
#include "update/instalar.h"
#include "update/paquetes.h"
#include "update/servidor_falso.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::json;
using testpaquetes::Miembro;
using testservidor::ServidorActualizaciones;

namespace {

// Runs the program as a child process against a loopback server and judges it by its output, its
// exit code and the files it leaves. Each test starts a server and a scenario, publishes a package
// and only then launches the program, with an environment that points it at both. The page tests
// then drive it over HTTP, with TOKEN in a header, and poll the job's status until it stops
// running. The fake `cmd` copies the swap script without running it, so the installed folder keeps
// its old version and can be checked.
const std::string TOKEN = "token-fijo-de-prueba";

// A home for one run: the application copy, a temporary folder and a fake `cmd` on PATH.
struct Escenario {
    Escenario() {
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "tmp");
        fs::create_directories(app);
        // The executable is a text file holding its version, so a test can read whether it was
        // replaced.
        std::ofstream(app / "Brisvane.exe") << "2.6.3";
        const fs::path cmd = dir / "bin" / "cmd";
        // The script is copied before the arguments are recorded, and those are written under
        // another name and then moved. Once "args" exists, it is therefore complete and the copy
        // of the script has finished. printf puts each argument on its own line.
        std::ofstream(cmd) << "#!/bin/sh\ncp \"$2\" \"" << (dir / "script.cmd").string() << "\"\nprintf '%s\\n' \"$@\" > \""
                           << (dir / "args.part").string() << "\"\nmv \"" << (dir / "args.part").string() << "\" \""
                           << (dir / "args").string() << "\"\n";
        fs::permissions(cmd, fs::perms::owner_all);
    }
    // The tests declare their ProgramRun after the scenario, so it is destroyed before its folders
    // are removed.
    ~Escenario() { fs::remove_all(dir); }
    // Publishes version v as a zip of these members under the test manifest.
    void publicar(ServidorActualizaciones& s, const std::string& v, const std::vector<Miembro>& m) {
        // The zip stays in the scenario's folder after publishing, so that a test can list its
        // members by other means.
        const std::string zip = (dir / "p.zip").string();
        testpaquetes::zip(zip, m);
        const std::string bytes = base::read_file(zip);
        testsupport::FakeReply paquete;
        paquete.body = bytes;
        // Package and manifest are built from the same bytes, so digest and size agree until a
        // test replaces one of the two routes.
        s.ruta("/m/estable/win_x64/Brisvane-" + v + ".zip", paquete);
        testsupport::FakeReply man;
        man.body = base::dumps(json{{"version", v}, {"archivo", "Brisvane-" + v + ".zip"},
                                    {"sha256", base::sha256_hex(bytes)}, {"bytes", bytes.size()}, {"notas", "x"}});
        s.ruta("/m/estable/win_x64/manifiesto.json", man);
    }
    std::map<std::string, std::string> env(const ServidorActualizaciones& s) const {
        // The private temporary folder lets a test look for leftovers. The fake `cmd` comes first
        // on PATH, and the system folders follow because its script needs cp and mv.
        return {{"BRISVANE_ACTUALIZACIONES", s.url() + "/m"},
                {"BRISVANE_APP_PRUEBA", app.string()},
                {"BRISVANE_PRUEBA_PLATAFORMA", "win_x64"},
                {"TMPDIR", (dir / "tmp").string()},
                {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}};
    }
    std::string args() {
        // The fake `cmd` may still be at work when the program has ended, so this waits for its
        // record, up to 500 times 10 ms, about 5 seconds.
        for (int i = 0; i < 500 && !fs::exists(dir / "args"); ++i) std::this_thread::sleep_for(10ms);
        return testsupport::read_text(dir / "args");
    }
    // Must stay above app, which is built from it: members are initialised in the order they are
    // declared.
    fs::path dir = testsupport::make_temp_dir("bv_act_e2e_");
    // The space and the accent make the path fail if quoting or encoding is lost on the way to the
    // script.
    fs::path app = dir / "Programas" / "Brisvane Vídeo";
};

// Folders are left out, to match the Python listing, which skips names ending in "/".
std::set<std::string> arbol(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& d : fs::recursive_directory_iterator(root))
        if (!d.is_directory()) out.insert(fs::relative(d.path(), root).string());
    return out;
}

// All members share one top folder, which must be gone after unpacking: "Brisvane 2.7.0/ui.html"
// is expected as "ui.html".
const std::vector<Miembro> kPaquete = {{"Brisvane 2.7.0/", "", Miembro::Carpeta},
                                       {"Brisvane 2.7.0/Brisvane.exe", "2.7.0"},
                                       {"Brisvane 2.7.0/ui.html", "<p>"},
                                       {"Brisvane 2.7.0/lib/módulo.dll", "m"}};

}  // namespace

// The extra argument "sobra" must not change the outcome.
TEST(ActualizarPruebaE2E, UpdatesTheCopyAndLeavesTheSwapToCmd) {
    ServidorActualizaciones s;
    Escenario es;
    es.publicar(s, "2.7.0", kPaquete);
    testsupport::ProgramRun run({"--actualizar-prueba", "sobra"}, es.env(s));
    ASSERT_EQ(run.program().wait_exit(60s), 0) << run.output();
    EXPECT_EQ(run.output(), "  0% Buscando la versión nueva…\n"
                            " 90% Descargando la versión 2.7.0… 100 %\n"
                            " 92% Instalando la versión 2.7.0…\n"
                            "100% Listo\n"
                            "ACTUALIZADO A 2.7.0 EN " + es.app.string() + "\n");
    // The new folder holds exactly the zip's members, as Python's zipfile lists them.
    auto list = base::run({"/usr/bin/python3", "-c",
                           "import sys,zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist():\n"
                           " if not n.endswith('/'): print(n.split('/',1)[1])",
                           (es.dir / "p.zip").string()});
    // A failed listing would leave the wanted set empty and blame the unpacking, so the test stops
    // here.
    ASSERT_TRUE(list.ok()) << list.err;
    std::set<std::string> want;
    std::istringstream in(list.out);
    for (std::string l; std::getline(in, l);) want.insert(l);
    const fs::path nueva = es.app.string() + " (nueva)";
    EXPECT_EQ(arbol(nueva), want);
    // The program only prepares the new folder beside the old one; the installed copy must still
    // be the old version.
    EXPECT_EQ(testsupport::read_text(es.app / "Brisvane.exe"), "2.6.3");
    // cmd got "/c" and the script, whose text is the swap script without relaunch.
    const fs::path script = es.dir / "tmp" / ("brisvane_actualizar_" + std::to_string(run.program().pid()) + ".cmd");
    EXPECT_EQ(es.args(), "/c\n" + script.string() + "\n");
    // The expected script is built with the same log path and folders that the child derives from
    // its environment, so the whole text can be compared.
    EXPECT_EQ(testsupport::read_text(es.dir / "script.cmd"),
              update::script_intercambio((es.dir / "tmp" / "brisvane_actualizar.log").string(),
                                         update::rutas(es.app.string()), false));
    // rfind with position 0 tests for a prefix. The working folders must be gone, while
    // "brisvane_actualizar_<pid>.cmd" may stay: it differs from the prefix at the character after
    // "act".
    for (const auto& d : fs::directory_iterator(es.dir / "tmp"))
        EXPECT_NE(d.path().filename().string().rfind("brisvane_act_", 0), 0u) << d.path();
}

TEST(ActualizarPruebaE2E, NothingNewer) {
    ServidorActualizaciones s;
    Escenario es;
    es.publicar(s, std::string(base::VERSION), kPaquete);
    testsupport::ProgramRun run({"--actualizar-prueba"}, es.env(s));
    ASSERT_EQ(run.program().wait_exit(60s), 1) << run.output();
    EXPECT_EQ(run.output(), "  0% Buscando la versión nueva…\nERROR ya tienes la última versión\n");
    // One request means that the manifest was read and the package was not fetched.
    EXPECT_EQ(s.peticiones(), 1);
    EXPECT_FALSE(fs::exists(es.dir / "args"));
    EXPECT_TRUE(fs::is_empty(es.dir / "tmp"));
}

TEST(ActualizarPaginaE2E, InstallEndsTheProgramTwoSecondsLater) {
    ServidorActualizaciones s;
    Escenario es;
    es.publicar(s, "2.7.0", kPaquete);
    const int port = testsupport::free_port_run(2);
    ASSERT_GT(port, 0);
    auto env = es.env(s);
    env["DRAVENEL_PORT"] = std::to_string(port);
    env["DRAVENEL_SPOTIFY_PORT"] = "1";
    testsupport::ProgramRun run({"--no-browser"}, env);
    ASSERT_EQ(run.port_from_log(), port) << run.output();
    ASSERT_TRUE(testsupport::wait_until_serving(port));
    const testsupport::Headers h = {{"Host", "127.0.0.1:" + std::to_string(port)},
                                    {"X-DV-Token", TOKEN},
                                    {"Content-Type", "application/json"}};
    auto info = testsupport::request(port, "GET", "/api/actualizacion", h);
    EXPECT_NE(info.body.find("\"puede_instalar\": true"), std::string::npos) << info.body;
    auto r = testsupport::request(port, "POST", "/api/actualizacion/instalar", h, "{}");
    // This answer only says that the job was accepted; how it went comes from the status polled
    // below.
    ASSERT_EQ(r.body, "{\"ok\": true}");
    json st;
    // If the job never stops, the loop ends with the last state in st and the checks on it fail.
    for (int i = 0; i < 500; ++i) {
        st = json::parse(testsupport::request(port, "GET", "/api/tool_status", h).body);
        if (!st["running"].get<bool>()) break;
        std::this_thread::sleep_for(10ms);
    }
    // The clock starts at the first poll that sees the job ended, slightly after the real end. The
    // limits of 1.5 and 4 seconds leave room for that and for a slow shutdown around the expected
    // two.
    const auto done = std::chrono::steady_clock::now();
    EXPECT_EQ(st["message"], "Hecho.") << st.dump();
    EXPECT_EQ(st["result"], (json{{"version", "2.7.0"}, {"app", es.app.string()}}));
    auto code = run.program().wait_exit(10s);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - done).count();
    EXPECT_EQ(code, 0);
    EXPECT_GE(waited, 1.5);
    EXPECT_LE(waited, 4.0);
    // An install from the page starts the application again, so its script has the start line that
    // the command-line test asks to leave out.
    EXPECT_NE(testsupport::read_text(es.dir / "script.cmd").find("start \"\" "), std::string::npos);
    EXPECT_EQ(s.peticiones(), 4);  // record, forced check, manifest again, package
}

TEST(ActualizarPaginaE2E, FailedInstallKeepsTheProgram) {
    ServidorActualizaciones s;
    Escenario es;
    es.publicar(s, "2.7.0", kPaquete);
    // The published digest no longer matches the package.
    testsupport::FakeReply otro;
    // Only the package route is replaced; the manifest keeps the digest and size of the real zip.
    otro.body = "otro paquete";
    s.ruta("/m/estable/win_x64/Brisvane-2.7.0.zip", otro);
    const int port = testsupport::free_port_run(2);
    ASSERT_GT(port, 0);
    auto env = es.env(s);
    env["DRAVENEL_PORT"] = std::to_string(port);
    env["DRAVENEL_SPOTIFY_PORT"] = "1";
    testsupport::ProgramRun run({"--no-browser"}, env);
    ASSERT_EQ(run.port_from_log(), port) << run.output();
    ASSERT_TRUE(testsupport::wait_until_serving(port));
    const testsupport::Headers h = {{"Host", "127.0.0.1:" + std::to_string(port)},
                                    {"X-DV-Token", TOKEN},
                                    {"Content-Type", "application/json"}};
    ASSERT_EQ(testsupport::request(port, "POST", "/api/actualizacion/instalar", h, "{}").body, "{\"ok\": true}");
    json st;
    for (int i = 0; i < 500; ++i) {
        st = json::parse(testsupport::request(port, "GET", "/api/tool_status", h).body);
        if (!st["running"].get<bool>()) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(st["message"], "Algo ha fallado.");
    EXPECT_EQ(st["error"], "la descarga no coincide con la huella publicada (no se instala nada)");
    // Three seconds is longer than the two after which a successful install ends the program, so
    // no value here means that no exit was scheduled.
    EXPECT_FALSE(run.program().wait_exit(3s).has_value());
    EXPECT_FALSE(fs::exists(es.app.string() + " (nueva)"));
    EXPECT_TRUE(fs::is_empty(es.dir / "tmp"));
}
