// How a tool job ends on disk and in words: every library's cancel is a cancel, library and
// system texts become the program's sentences, the folders a job made and left empty go, and a
// cancelled, failed or killed job leaves none of its working or partial files.
#include <gtest/gtest.h>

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
    fs::path root = td.path();
    void SetUp() override { app::usar_registro_restos(root / "datos" / "trabajos_en_curso.json"); }
    void TearDown() override { app::usar_registro_restos({}); }

    static void touch(const fs::path& p, std::string_view data = "x") {
        fs::create_directories(p.parent_path());
        base::write_file(p, data);
    }
    // Makes a file look older than any job of this test.
    static void age(const fs::path& p) {
        fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
    }
    static std::string pid_prefix(int64_t pid) { return std::to_string(pid) + "_"; }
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
            if (c.write_result) touch(made / "a - audio mejorado Brisvane.wav");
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

TEST_F(JobDisk, CancelOrFailureTakesOnlyTheJobsWorkingAndPartialFiles) {
    const fs::path dir = root / "Bodas";
    // A user's files that only look like ours: older than the job, or not named as ours.
    touch(dir / "viejo.wav.parcial");
    age(dir / "viejo.wav.parcial");
    touch(dir / ".dravenel_tmp" / "notas.txt");
    touch(dir / "Boda.wav");
    for (bool cancel : {true, false}) {
        const json s = run_tool([&](const base::Event&) -> json {
            app::carpeta_del_trabajo(dir);
            EXPECT_EQ(app::restos_anotados().size(), 1u);
            touch(dir / ".dravenel_tmp" / (pid_prefix(app::este_proceso()) + "123_0.f32"));
            touch(dir / ".brisvane_tmp" / (pid_prefix(app::este_proceso()) + "123_x.f32"));
            touch(dir / "Boda - audio mejorado Brisvane.wav.parcial");
            if (cancel) throw audio::Cancelado();
            throw base::write_error(dir / "Boda - audio mejorado Brisvane.wav", ENOSPC);
        });
        EXPECT_EQ(s["message"], cancel ? "Cancelado." : "Algo ha fallado.");
        EXPECT_FALSE(fs::exists(dir / "Boda - audio mejorado Brisvane.wav.parcial"));
        EXPECT_FALSE(fs::exists(dir / ".brisvane_tmp"));
        EXPECT_TRUE(fs::exists(dir / ".dravenel_tmp" / "notas.txt"));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / ".dravenel_tmp"), fs::directory_iterator()), 1);
        EXPECT_TRUE(fs::exists(dir / "viejo.wav.parcial"));
        EXPECT_TRUE(fs::exists(dir / "Boda.wav"));
        EXPECT_TRUE(app::restos_anotados().empty());
    }
}

// After a cancel the slot names the finished files the job leaves, whether the runner added them as
// outputs or a library wrote them in the job's folder before the cancel reached it; partial,
// hidden and earlier files and another job's outputs are not among them. Other ends name none.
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
        std::vector<std::string> written;   // files that are there when it ends
        std::optional<std::vector<std::string>> kept;
    } cases[] = {
        {"one of two outputs finished", [] { throw audio::Cancelado(); },
         {(dir / "a - mejorado Brisvane.wav").string()},
         {"a - mejorado Brisvane.wav", "b - mejorado Brisvane.wav.parcial"},
         std::vector<std::string>{(dir / "a - mejorado Brisvane.wav").string()}},
        {"a library's finished file not yet added", [] { throw app::JobCancelled(); },
         {},
         {"Boda - audio masterizado Brisvane.wav", "Boda - masterizada Brisvane.mov.parcial", ".brisvane_tmp/1_x.f32"},
         std::vector<std::string>{(dir / "Boda - audio masterizado Brisvane.wav").string()}},
        {"an added output and one in a folder it made", [] { throw audio::Cancelado(); },
         {(dir / "a.xml").string()},
         {"a.xml", "a.fcpxml", "../nueva/Brisvane - tempo/b.xml"},
         std::vector<std::string>{(dir / "a.xml").string(), (dir / "a.fcpxml").string(), (made / "b.xml").string()}},
        {"an added output removed again", [] { throw audio::Cancelado(); },
         {(dir / "ido.wav").string()}, {}, std::vector<std::string>{}},
        {"nothing finished", [] { throw audio::Cancelado(); }, {}, {"c.wav.parcial"}, std::vector<std::string>{}},
        {"success", [] {}, {(dir / "a.wav").string()}, {"a.wav"}, std::nullopt},
        {"failure", [] { throw std::runtime_error("ese archivo no tiene sonido"); }, {}, {"a.wav"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const json s = run_tool([&](const base::Event&) -> json {
            app::carpeta_del_trabajo(dir);
            app::carpeta_del_trabajo(made);
            touch(ajeno);  // a sync's timeline written meanwhile
            for (const std::string& w : c.written) touch(dir / w);
            app::add_outputs(c.added);
            c.end();
            return nullptr;
        });
        ASSERT_EQ(s.contains("kept"), c.kept.has_value()) << c.name << ": " << s.dump();
        if (c.kept) {
            EXPECT_EQ(s["kept"], json(*c.kept)) << c.name;
        }
        for (const std::string& w : c.written) fs::remove(dir / w);
        fs::remove(ajeno);
        fs::remove_all(root / "nueva");
    }
}

TEST_F(JobDisk, AJobsPrivateFolderGoesWhateverTheEnd) {
    const fs::path own = root / "dravenel_mus_x";
    run_tool([&](const base::Event&) -> json {
        touch(own / "a.m22");
        app::temporal_del_trabajo(own);
        return nullptr;
    });
    EXPECT_FALSE(fs::exists(own));
}

// A process that has ended: its id is free (until the system reuses it).
int64_t dead_pid() {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int st = 0;
    ::waitpid(p, &st, 0);
    return p;
}

TEST_F(JobDisk, StartUpCleansWhatAKilledRunLeftAndKeepsARunningCopysWork) {
    const int64_t dead = dead_pid();
    const double desde = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 60;
    const fs::path killed = root / "muerta", alive = root / "viva", own = root / "dravenel_mus_k";
    touch(killed / ".dravenel_tmp" / (pid_prefix(dead) + "5_0.f32"));
    touch(killed / ".brisvane_tmp" / (pid_prefix(dead) + "5_claq.f32"));
    touch(killed / "Boda - master Brisvane.mp4.parcial");
    touch(killed / "antiguo.parcial");
    age(killed / "antiguo.parcial");
    fs::create_directories(killed / ".dravenel_tmp" / (pid_prefix(dead) + "sep"));  // a folder: not ours to take
    touch(alive / ".dravenel_tmp" / (pid_prefix(::getppid()) + "5_0.f32"));
    touch(alive / "Otra.wav.parcial");
    touch(own / "x.m22");
    const fs::path made = root / "hecha" / "Brisvane - audio mejorado";
    touch(made / ".dravenel_tmp" / (pid_prefix(dead) + "5_1.f32"));
    app::anotar_resto({killed.string(), dead, desde, false, false});
    app::anotar_resto({own.string(), dead, desde, true, false});
    app::anotar_resto({alive.string(), ::getppid(), desde, false, false});
    app::anotar_resto({made.string(), dead, desde, false, true});

    // The record is read back from its file, as a new run does.
    app::usar_registro_restos(root / "datos" / "trabajos_en_curso.json");
    ASSERT_EQ(app::restos_anotados().size(), 4u);
    app::limpiar_restos_al_arrancar();

    EXPECT_FALSE(fs::exists(killed / ".brisvane_tmp"));
    EXPECT_FALSE(fs::exists(killed / "Boda - master Brisvane.mp4.parcial"));
    EXPECT_TRUE(fs::exists(killed / "antiguo.parcial"));
    EXPECT_TRUE(fs::is_directory(killed / ".dravenel_tmp" / (pid_prefix(dead) + "sep")));
    EXPECT_FALSE(fs::exists(killed / ".dravenel_tmp" / (pid_prefix(dead) + "5_0.f32")));
    EXPECT_FALSE(fs::exists(own));
    EXPECT_FALSE(fs::exists(made)) << "the folder the killed job made, left empty";
    EXPECT_TRUE(fs::exists(root / "hecha")) << "a folder made before the job";
    EXPECT_TRUE(fs::exists(alive / ".dravenel_tmp" / (pid_prefix(::getppid()) + "5_0.f32")));
    EXPECT_TRUE(fs::exists(alive / "Otra.wav.parcial"));
    const auto left = app::restos_anotados();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].carpeta, alive.string());
}

}  // namespace
