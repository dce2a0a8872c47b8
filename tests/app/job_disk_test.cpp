// How a tool job ends on disk and in words: every library's cancel is a cancel, library and
// system texts become the program's sentences, the folders a job made and left empty go, and a
// cancelled, failed or killed job leaves none of its working or partial files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <new>
#include <thread>

#include "app/jobs.h"
#include "app/restos.h"
#include "audio/cancel.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/json.h"
#include "color/espacio.h"
#include "engine/media.h"
#include "engine/sync_job.h"
#include "songs/canciones.h"

namespace {

namespace fs = std::filesystem;
using app::json;
using namespace std::chrono_literals;

json wait_tool_idle() {
    json s = app::tool_status();
    for (int i = 0; i < 2000 && s["running"].get<bool>(); ++i) {
        std::this_thread::sleep_for(5ms);
        s = app::tool_status();
    }
    return s;
}

json run_tool(std::function<json(const base::Event&)> runner) {
    wait_tool_idle();
    app::start_tool("audio", std::move(runner));
    return wait_tool_idle();
}

// English words of the system's and the libraries' messages that a user must never read.
bool has_english(const std::string& s) {
    for (const char* w : {"Invalid", "invalid", "No space", "cannot", "filesystem", "error:", "stoll", "Is a directory",
                          "avcodec", "No such", "Permission", "json.exception", "bad_alloc", "vector", "failed"})
        if (s.find(w) != std::string::npos) return true;
    return false;
}

TEST(JobEnds, EveryLibrarysCancelEndsAsCancelled) {
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"job", [] { throw app::JobCancelled(); }},
        {"sync", [] { throw engine::Cancelled(); }},
        {"audio", [] { throw audio::Cancelado(); }},
        {"colour", [] { throw color::Cancelado(); }},
        {"songs and playlists", [] { throw songs::Cancelado(); }},
        {"http client", [] { throw base::http::Cancelled(); }},
    };
    for (const auto& [name, lanzar] : cases) {
        const json s = run_tool([&lanzar](const base::Event&) -> json {
            app::tool_progress(0.4, "a medias");
            lanzar();
            return nullptr;
        });
        EXPECT_EQ(s["message"], "Cancelado.") << name;
        EXPECT_EQ(s["error"], nullptr) << name;
        EXPECT_EQ(s["progress"].get<double>(), 0.0) << name;
    }
}

TEST(JobEnds, LibraryAndSystemTextsBecomeTheProgramsSentences) {
    const fs::path dir = "/bodas/Ana";
    const std::error_code full(ENOSPC, std::generic_category()), isdir(EISDIR, std::generic_category());
    struct Case {
        const char* name;
        std::function<void()> lanzar;
        std::string esperado;
    } cases[] = {
        {"folder on a full disk",
         [&] { throw fs::filesystem_error("cannot create directories", dir / "Brisvane", full); },
         "No he podido escribir «/bodas/Ana/Brisvane»: no queda espacio en el disco."},
        {"rename onto a folder",
         [&] { throw fs::filesystem_error("cannot rename", dir / "a.wav.parcial", dir / "a.wav", isdir); },
         "No he podido escribir «/bodas/Ana/a.wav»: ya hay una carpeta con ese nombre."},
        {"size of a vanished file",
         [&] { throw fs::filesystem_error("cannot get file size", dir / "a.wav", std::error_code(ENOENT, std::generic_category())); },
         "No he podido leer «/bodas/Ana/a.wav»: el archivo ya no existe."},
        {"the program's own write error", [&] { throw base::write_error(dir / "b.wav", ENOSPC); },
         "No he podido escribir «/bodas/Ana/b.wav»: no queda espacio en el disco."},
        {"system error", [] { throw std::system_error(ENOSPC, std::generic_category(), "write"); },
         "No he podido terminar el trabajo: no queda espacio en el disco."},
        {"FFmpeg", [] { throw engine::AvError("avcodec_send_packet: Invalid data found when processing input"); },
         "el archivo no se puede leer o escribir como audio o vídeo"},
        {"number text", [] { throw std::invalid_argument("stoll"); }, "los datos de este trabajo no son válidos"},
        {"index", [] { throw std::out_of_range("vector::_M_range_check: __n (which is 3) >= this->size() (which is 0)"); },
         "los datos de este trabajo no son válidos"},
        {"JSON", [] { throw base::json::parse_error::create(101, 1, "syntax error", nullptr); },
         "los datos de este trabajo no son válidos"},
        {"memory", [] { throw std::bad_alloc(); }, "No queda memoria libre para este trabajo."},
        // The program's own sentences stay as they are.
        {"program sentence", [] { throw base::InvalidInput("el archivo no tiene audio"); }, "el archivo no tiene audio"},
        {"program logic text", [] { throw std::invalid_argument("número de canales no válido"); },
         "número de canales no válido"},
    };
    for (const auto& c : cases) {
        const json s = run_tool([&c](const base::Event&) -> json {
            c.lanzar();
            return nullptr;
        });
        EXPECT_EQ(s["message"], "Algo ha fallado.") << c.name;
        EXPECT_EQ(s["error"], c.esperado) << c.name;
        EXPECT_FALSE(has_english(s["error"].get<std::string>())) << c.name << ": " << s["error"];
    }
}

class JobDisk : public ::testing::Test {
protected:
    base::TempDir td{"bv_jobdisk_"};
    fs::path root = fs::canonical(td.path());
    fs::path datos = root / "datos";
    void SetUp() override { app::usar_registro_restos(datos); }
    void TearDown() override { app::usar_registro_restos({}); }

    static void touch(const fs::path& p, std::string_view data = "x") {
        fs::create_directories(p.parent_path());
        base::write_file(p, data);
    }
    // Made the way the program makes its partial and working files: announced, then created.
    static void own(const fs::path& p) {
        fs::create_directories(p.parent_path());
        const int fd = base::create_new_file(p);
        ASSERT_GE(fd, 0) << p;
        ::close(fd);
    }
    // A finished result, through its partial file.
    static void result(const fs::path& p) {
        fs::create_directories(p.parent_path());
        base::write_result(p, "x");
    }
    // Makes a file look older than any job of this test.
    static void age(const fs::path& p) {
        fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
    }
    static std::string pid_prefix(int64_t pid) { return std::to_string(pid) + "_"; }
    std::vector<fs::path> records() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(datos, ec))
            if (e.path().filename().string().starts_with("trabajos_en_curso")) out.push_back(e.path());
        return out;
    }
};

TEST_F(JobDisk, FoldersTheJobMadeAndLeftEmptyGoWhateverTheEnd) {
    const fs::path existing = root / "existente";
    fs::create_directories(existing);
    struct Case {
        const char* name;
        bool write_result;
        std::function<void()> end;  // throws for a cancel or a failure
        bool folder_stays;
    } cases[] = {
        {"refusal before writing", false, [] { throw base::InvalidInput("no hay espacio en el disco (hacen falta 1.0 GB libres)"); }, false},
        {"cancel before writing", false, [] { throw audio::Cancelado(); }, false},
        {"success without results", false, [] {}, false},
        {"success with a result", true, [] {}, true},
    };
    for (const auto& c : cases) {
        const fs::path made = root / "nueva" / "Brisvane - audio mejorado";
        run_tool([&](const base::Event&) -> json {
            app::carpeta_del_trabajo(made);
            app::carpeta_del_trabajo(existing);
            fs::create_directories(made);
            if (c.write_result) result(made / "a - audio mejorado Brisvane.wav");
            c.end();
            return nullptr;
        });
        EXPECT_EQ(fs::exists(made), c.folder_stays) << c.name;
        EXPECT_EQ(fs::exists(root / "nueva"), c.folder_stays) << c.name;
        EXPECT_TRUE(fs::exists(existing)) << c.name << ": a folder the job did not make stays";
        EXPECT_TRUE(app::restos_anotados().empty()) << c.name;
        fs::remove_all(root / "nueva");
    }
}

// A cancelled or failed job removes the files it announced, by their exact names, and nothing else:
// not a user's file that only looks like ours, nor another running copy's partial and working
// files written meanwhile in the same folders.
TEST_F(JobDisk, CancelOrFailureTakesOnlyTheFilesTheJobMade) {
    const fs::path dir = root / "Bodas";
    const int64_t yo = app::este_proceso();
    const std::vector<fs::path> ajenos = {
        dir / "viejo.wav.parcial",                                   // a user's
        dir / ".dravenel_tmp" / "notas.txt",                         // a user's, in our hidden folder
        dir / "Boda.wav",
        dir / "Otra - audio mejorado Brisvane.wav.parcial",          // another copy's, written during the job
        dir / ".dravenel_tmp" / (pid_prefix(::getppid()) + "7_0.f32"),  // another copy's working file
        dir / ".dravenel_tmp" / (pid_prefix(yo) + "999_1.f32"),      // ours by its name, not by this job
    };
    touch(ajenos[0]);
    age(ajenos[0]);
    touch(ajenos[1]);
    touch(ajenos[2]);
    for (bool cancel : {true, false}) {
        const json s = run_tool([&](const base::Event&) -> json {
            app::carpeta_del_trabajo(dir);
            own(dir / ".dravenel_tmp" / (pid_prefix(yo) + "123_0.f32"));
            own(dir / ".brisvane_tmp" / (pid_prefix(yo) + "123_x.f32"));
            own(dir / "Boda - audio mejorado Brisvane.wav.parcial");
            for (size_t i = 3; i < ajenos.size(); ++i) touch(ajenos[i]);
            EXPECT_EQ(app::restos_anotados().size(), 3u);
            if (cancel) throw audio::Cancelado();
            throw base::write_error(dir / "Boda - audio mejorado Brisvane.wav", ENOSPC);
        });
        EXPECT_EQ(s["message"], cancel ? "Cancelado." : "Algo ha fallado.");
        EXPECT_FALSE(fs::exists(dir / "Boda - audio mejorado Brisvane.wav.parcial"));
        EXPECT_FALSE(fs::exists(dir / ".brisvane_tmp")) << "our hidden folder, left empty";
        EXPECT_FALSE(fs::exists(dir / ".dravenel_tmp" / (pid_prefix(yo) + "123_0.f32")));
        for (const fs::path& a : ajenos) EXPECT_TRUE(fs::exists(a)) << a;
        EXPECT_TRUE(app::restos_anotados().empty());
    }
}

// After a cancel the slot names the finished files the job leaves, whether the runner added them as
// outputs or a library finished them in the job's folder before the cancel reached it; partial,
// hidden and earlier files, another job's outputs and a file the user copied in meanwhile are not
// among them. Other ends name none.
TEST_F(JobDisk, ACancelNamesExactlyTheFinishedFilesKept) {
    const fs::path dir = root / "Boda";
    const fs::path made = root / "nueva" / "Brisvane - tempo";
    touch(dir / "Boda.mov");  // the user's, there before the job
    const std::string ajeno = (dir / "Boda - Brisvane.xml").string();
    app::add_outputs({ajeno});  // from another thread, as the sync publishes its files
    struct Case {
        const char* name;
        std::function<void()> end;
        std::vector<std::string> added;     // outputs the runner adds
        std::vector<std::string> finished;  // results the job finishes through their partial files
        std::vector<std::string> partial;   // its partial files still being written
        std::optional<std::vector<std::string>> kept;
    } cases[] = {
        {"one of two outputs finished", [] { throw audio::Cancelado(); },
         {(dir / "a - mejorado Brisvane.wav").string()},
         {"a - mejorado Brisvane.wav"}, {"b - mejorado Brisvane.wav.parcial"},
         std::vector<std::string>{(dir / "a - mejorado Brisvane.wav").string()}},
        {"a library's finished file not yet added", [] { throw app::JobCancelled(); },
         {},
         {"Boda - audio masterizado Brisvane.wav"}, {"Boda - masterizada Brisvane.mov.parcial"},
         std::vector<std::string>{(dir / "Boda - audio masterizado Brisvane.wav").string()}},
        {"an added output and one in a folder it made", [] { throw audio::Cancelado(); },
         {(dir / "a.xml").string()},
         {"a.xml", "a.fcpxml", "../nueva/Brisvane - tempo/b.xml"}, {},
         std::vector<std::string>{(dir / "a.xml").string(), (dir / "a.fcpxml").string(), (made / "b.xml").string()}},
        {"an added output removed again", [] { throw audio::Cancelado(); },
         {(dir / "ido.wav").string()}, {}, {}, std::vector<std::string>{}},
        {"nothing finished", [] { throw audio::Cancelado(); }, {}, {}, {"c.wav.parcial"}, std::vector<std::string>{}},
        {"success", [] {}, {(dir / "a.wav").string()}, {"a.wav"}, {}, std::nullopt},
        {"failure", [] { throw std::runtime_error("ese archivo no tiene sonido"); }, {}, {"a.wav"}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const json s = run_tool([&](const base::Event&) -> json {
            app::carpeta_del_trabajo(dir);
            app::carpeta_del_trabajo(made);
            touch(ajeno);  // a sync's timeline written meanwhile
            touch(dir / "foto del usuario.jpg");  // copied in by the user while the job runs
            touch(made / "copia.wav");
            for (const std::string& w : c.finished) result(dir / w);
            for (const std::string& w : c.partial) own(dir / w);
            app::add_outputs(c.added);
            c.end();
            return nullptr;
        });
        ASSERT_EQ(s.contains("kept"), c.kept.has_value()) << c.name << ": " << s.dump();
        if (c.kept) {
            EXPECT_EQ(s["kept"], json(*c.kept)) << c.name;
        }
        EXPECT_TRUE(fs::exists(dir / "foto del usuario.jpg")) << c.name;
        for (const std::string& w : c.finished) fs::remove(dir / w);
        fs::remove(ajeno);
        fs::remove(dir / "foto del usuario.jpg");
        fs::remove_all(root / "nueva");
    }
}

TEST_F(JobDisk, AJobsPrivateFolderGoesWhateverTheEnd) {
    for (bool ok : {true, false}) {
        const fs::path own_dir = root / ("dravenel_mus_" + std::to_string(app::este_proceso()) + "_x");
        run_tool([&](const base::Event&) -> json {
            touch(own_dir / "a.m22");
            app::temporal_del_trabajo(own_dir);
            own(own_dir / "1.f32");
            if (!ok) throw audio::Cancelado();
            return nullptr;
        });
        EXPECT_FALSE(fs::exists(own_dir)) << ok;
    }
}

// A process that has ended: its id is free (until the system reuses it).
int64_t dead_pid() {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int st = 0;
    ::waitpid(p, &st, 0);
    return p;
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string note(const char* tipo, const fs::path& p, json pid, double desde) {
    return json{{"tipo", tipo}, {"ruta", p.string()}, {"pid", pid}, {"desde", desde}}.dump() + "\n";
}

// Start-up cleans what a killed copy noted in its record, and leaves a running copy's record and
// everything it names alone.
TEST_F(JobDisk, StartUpCleansWhatAKilledCopyLeftAndKeepsARunningCopysWork) {
    const int64_t dead = dead_pid(), alive = ::getppid();
    const double desde = now_s() - 60;
    const fs::path killed = root / "muerta", running = root / "viva";
    const fs::path privada = root / ("dravenel_mus_" + std::to_string(dead) + "_k");
    const fs::path made = root / "hecha" / "Brisvane - audio mejorado";
    const std::vector<fs::path> gone = {killed / ".dravenel_tmp" / (pid_prefix(dead) + "5_0.f32"),
                                        killed / ".brisvane_tmp" / (pid_prefix(dead) + "5_claq.f32"),
                                        killed / "Boda - master Brisvane.mp4.parcial", privada / "x.m22"};
    for (const fs::path& p : gone) touch(p);
    fs::create_directories(made);
    touch(killed / "Boda.wav");
    const std::vector<fs::path> stay = {running / ".dravenel_tmp" / (pid_prefix(alive) + "5_0.f32"),
                                        running / "Otra.wav.parcial"};
    for (const fs::path& p : stay) touch(p);
    fs::create_directories(datos);
    std::string muerto;
    for (size_t i = 0; i < 3; ++i) muerto += note("archivo", gone[i], dead, desde);
    muerto += note("propia", privada, dead, desde);
    muerto += note("carpeta", made.parent_path(), dead, desde);
    muerto += note("carpeta", made, dead, desde);
    muerto += "{\"tipo\": \"archivo\", \"ru";  // cut short by the kill
    const fs::path rec_dead = datos / ("trabajos_en_curso." + std::to_string(dead) + ".1.json");
    base::write_file(rec_dead, muerto);
    // A running copy holds its record locked.
    const fs::path rec_alive = datos / ("trabajos_en_curso." + std::to_string(alive) + ".2.json");
    base::write_file(rec_alive, note("archivo", stay[0], alive, desde) + note("archivo", stay[1], alive, desde));
    const int held = ::open(rec_alive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    app::limpiar_restos_al_arrancar();
    ::close(held);

    for (const fs::path& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(privada));
    EXPECT_FALSE(fs::exists(killed / ".brisvane_tmp"));
    EXPECT_FALSE(fs::exists(root / "hecha")) << "the folders the killed job made, left empty";
    EXPECT_TRUE(fs::exists(killed / "Boda.wav"));
    for (const fs::path& p : stay) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(rec_dead));
    EXPECT_TRUE(fs::exists(rec_alive));
}

// A record is outside input: corrupted, hand-edited or copied from elsewhere, it never costs the
// user a file. Each row is one forged record, in the older shared form or a dead copy's own;
// start-up reads it, removes it, and every file of the user is still there.
TEST_F(JobDisk, ForgedRecordsCostTheUserNothing) {
    const int64_t dead = dead_pid();
    const double desde = now_s() - 60;
    const fs::path videos = root / "Videos", boda = videos / "boda";
    const std::string d = std::to_string(dead);
    const std::vector<fs::path> user_files = {
        boda / "clip.mov", boda / "sub" / "b.wav", boda / "viejo.wav.parcial", boda / (d + "_boda.mov"),
        boda / ".dravenel_tmp" / (d + "_5_0.f32"), videos / ("dravenel_mus_" + d + "_x") / "nota.txt",
        root / "otra" / "dentro.wav", root / "fuera" / "a.parcial",
    };
    for (const fs::path& f : user_files) touch(f);
    for (const fs::path& f : user_files) age(f);
    fs::create_directories(root / "vacia");
    fs::create_symlink(boda, root / "enlace");
    fs::create_symlink(root / "otra", boda / "enlace_dentro");
    auto legacy = [&](const std::string& carpeta, json pid, double desde_, bool propia, bool creada) {
        return json::array({json{{"carpeta", carpeta}, {"pid", pid}, {"desde", desde_}, {"propia", propia}, {"creada", creada}}}).dump();
    };
    const uint64_t cut = (uint64_t{1} << 32) + static_cast<uint64_t>(dead);
    struct Case {
        const char* name;
        std::string record;
        bool own_form = false;  // in a dead copy's own record rather than the older shared one
        int64_t owner = 0;      // the pid in that record's name (0: the dead one)
    } cases[] = {
        {"a user's folder as the job's own", legacy(boda.string(), dead, desde, true, false)},
        {"a user's folder as made by the job", legacy(boda.string(), dead, desde, false, true)},
        {"a user's folder the job wrote into, since 0", legacy(boda.string(), dead, 0, false, false)},
        {"a path with ..", legacy((root / "x" / ".." / "Videos" / "boda").string(), dead, desde, true, false)},
        {"a path through a link", legacy((root / "enlace").string(), dead, desde, true, false)},
        {"a link inside a private folder's path", note("propia", boda / "enlace_dentro", dead, desde), true},
        {"a relative path", legacy("Videos/boda", dead, desde, true, false)},
        {"a pid beyond 32 bits cut to a dead one", legacy(boda.string(), cut, desde, true, false)},
        {"a pid beyond 32 bits in a note", note("propia", videos / ("dravenel_mus_" + d + "_x"), cut, desde)},
        {"an empty user folder, made before the job, as made by it", legacy((root / "vacia").string(), dead, now_s() + 30, false, true)},
        {"an empty user folder, made before the job, in a note", note("carpeta", root / "vacia", dead, now_s() + 30), true},
        {"a user's partial file named, since 0", note("archivo", boda / "viejo.wav.parcial", dead, 0), true},
        {"a user's partial file named, changed before the job", note("archivo", boda / "viejo.wav.parcial", dead, now_s() + 30), true},
        {"a user's file named", note("archivo", boda / "clip.mov", dead, desde), true},
        {"a user's <pid>_ file outside a hidden folder", note("archivo", boda / (d + "_boda.mov"), dead, 0), true},
        {"a user's folder as a private one", note("propia", boda, dead, desde), true},
        {"a private folder's name with another pid", legacy((videos / ("dravenel_mus_" + d + "_x")).string(), dead + 1, desde, true, false)},
        {"a note of another process in a copy's record", note("propia", videos / ("dravenel_mus_" + d + "_x"), dead, desde), true,
         dead + 1},
        {"a full folder as made by the job", note("carpeta", boda, dead, desde), true},
        {"the root", note("propia", "/", dead, desde), true},
        {"not JSON", "\x01\x02 basura", true},
    };
    for (const Case& c : cases) {
        fs::create_directories(datos);
        const fs::path rec = c.own_form ? datos / ("trabajos_en_curso." + std::to_string(c.owner ? c.owner : dead) + ".7.json")
                                        : datos / "trabajos_en_curso.json";
        base::write_file(rec, c.record);
        app::limpiar_restos_al_arrancar();
        EXPECT_FALSE(fs::exists(rec)) << c.name;
        for (const fs::path& f : user_files) EXPECT_TRUE(fs::exists(f)) << c.name << ": " << f;
        EXPECT_TRUE(fs::is_symlink(root / "enlace")) << c.name;
        EXPECT_TRUE(fs::is_symlink(boda / "enlace_dentro")) << c.name;
        EXPECT_TRUE(fs::exists(root / "vacia")) << c.name;
    }
}

}  // namespace
