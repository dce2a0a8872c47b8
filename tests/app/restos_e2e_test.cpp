// Leftovers of the real program: a run killed in the middle of an enhancement, a sync or a colour
// job's thumbnail download leaves working files and folders that the next start-up removes (and
// nothing else), and the idle end during a job cancels it and leaves no working or partial file
// and no empty results folder.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "engine/fixtures.h"
#include "support/fake_http.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using base::json;
using namespace std::chrono_literals;
using testsupport::ProgramRun;

const std::string TOKEN = "token-de-restos";

// The program's own leftovers anywhere under root.
std::vector<std::string> leftovers(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == ".dravenel_tmp" || name == ".brisvane_tmp" ||
            (name.size() > 8 && name.compare(name.size() - 8, 8, ".parcial") == 0))
            out.push_back(it->path().string());
    }
    return out;
}

class LeftoversE2E : public testsupport::ProgramTest {
protected:
    LeftoversE2E() : ProgramTest(TOKEN) {}
    fs::path home = testsupport::make_temp_dir("bv_restos_");
    fs::path fuentes = home / "Boda";
    fs::path largo = fuentes / "largo.wav";

    void SetUp() override {
        fs::create_directories(fuentes);
        fixtures::AudioSpec room;
        room.lavfi = "anoisesrc=color=pink:seed=9:amplitude=0.05";
        room.codec = "pcm_s16le";
        fixtures::make_audio(largo, 240.0, room);
    }
    void TearDown() override {
        run_.reset();
        fs::remove_all(home);
    }
    void start(std::map<std::string, std::string> env = {}) {
        ProgramRun::Setup setup;
        setup.home = home;
        start_program(std::move(env), setup);
    }
    // Kills the running program at once (its whole process group) and starts it again with env,
    // its start line looked for in a fresh log.
    void kill_and_restart(std::map<std::string, std::string> env = {}) {
        ::kill(-run_->program().pid(), SIGKILL);
        run_->program().wait_exit(10s);
        run_.reset();
        fs::remove(home / ".config" / "dravenel" / "Dravenel.log");
        start(std::move(env));
        ASSERT_TRUE(testsupport::wait_until_serving(static_cast<uint16_t>(port_)));
    }
    // Starts the enhancement of the long recording and waits until it works on the audio.
    void enhance_until(double progress) {
        post_ok("/api/audio/start",
                {{"items", {{{"path", largo.string()}}}}, {"limpieza", "fuerte"}, {"realzar", true}, {"master", "web"}});
        const json s = poll("/api/tool_status", 6000, 10ms, nullptr,
                            [&](const json& st) { return !st.value("running", true) || st.value("progress", 0.0) >= progress; });
        ASSERT_TRUE(s.value("running", false)) << s.dump() << run_->log();
    }
};

TEST_F(LeftoversE2E, AKilledRunsWorkingFilesGoAtTheNextStartUp) {
    start();
    enhance_until(0.25);
    ASSERT_FALSE(leftovers(fuentes).empty()) << "the job works in its working folder";
    kill_and_restart();
    EXPECT_EQ(leftovers(fuentes), std::vector<std::string>{}) << run_->log();
    EXPECT_FALSE(fs::exists(fuentes / "Brisvane - audio mejorado")) << "the killed job's empty results folder";
    EXPECT_TRUE(fs::exists(largo));
}

// A sync is killed while it analyses the sound; its analysis folder in the system's temporary
// folder goes at the next start-up, and nothing of the user's with it.
TEST_F(LeftoversE2E, AKilledSyncsAnalysisFolderGoesAtTheNextStartUp) {
    const fs::path tmp = home / "tmp";
    fs::create_directories(tmp);
    const fs::path otro = fuentes / "otro.wav";
    fixtures::AudioSpec room;
    room.lavfi = "anoisesrc=color=pink:seed=4:amplitude=0.05";
    room.codec = "pcm_s16le";
    fixtures::make_audio(otro, 600.0, room);
    // A folder of the user's with the prefix the program gives its own, but no run's id: not ours.
    fs::create_directories(tmp / "dravenel_fotos");
    base::write_file(tmp / "dravenel_fotos" / "nota.txt", "mía");
    auto analisis = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp))
            if (e.path().filename() != "dravenel_fotos") out.push_back(e.path().filename().string());
        return out;
    };
    const std::map<std::string, std::string> env = {{"TMPDIR", tmp.string()}};

    start(env);
    post_ok("/api/start", {{"groups", {{{"name", "Boda"}, {"paths", {largo.string(), otro.string()}}}}},
                           {"fps", "auto"},
                           {"name", "Boda"},
                           {"drift", false},
                           {"destino", fuentes.string()}});
    // The sync takes a fraction of a second: the program is stopped the moment its analysis
    // folder is there, so that the kill lands in the middle of the sync.
    std::vector<std::string> suya;
    for (int i = 0; i < 20000 && suya.empty(); ++i) {
        suya = analisis();
        if (suya.empty()) std::this_thread::sleep_for(500us);
    }
    ASSERT_EQ(suya.size(), 1u) << get("/api/status").dump() << run_->log();
    ::kill(-run_->program().pid(), SIGSTOP);
    EXPECT_TRUE(suya[0].starts_with("dravenel_" + std::to_string(run_->program().pid()) + "_")) << suya[0];
    ASSERT_EQ(analisis(), suya) << "stopped before the sync ended";

    kill_and_restart(env);
    EXPECT_EQ(analisis(), std::vector<std::string>{}) << run_->log();
    EXPECT_EQ(base::read_file(tmp / "dravenel_fotos" / "nota.txt"), "mía");
    EXPECT_EQ(leftovers(fuentes), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(largo) && fs::exists(otro));
}

// A colour job is killed while it downloads a video's thumbnails; its thumbnail folder goes at the
// next start-up. A folder the program cannot prove its own beside it stays.
TEST_F(LeftoversE2E, AKilledColourJobsThumbnailsGoAtTheNextStartUp) {
    // The video site: a title and two thumbnails, then a third that never comes.
    std::atomic<int> imagenes{0};
    testsupport::FakeHttpServer sitio([&](const testsupport::FakeRequest& r) {
        testsupport::FakeReply a;
        if (r.target.starts_with("/oembed?")) {
            a.body = R"({"title": "Boda en la playa"})";
            return a;
        }
        if (++imagenes > 2) return testsupport::stalled_reply();
        a.body = std::string(5000, 'x');
        return a;
    });
    const fs::path trabajo = fuentes / ".brisvane_tmp";
    const fs::path ajena = trabajo / "yt_1700000000";  // no run's id in its name
    fs::create_directories(ajena);
    base::write_file(ajena / "foto.jpg", "mía");

    start({{"BRISVANE_YT_WEB", sitio.url()}, {"BRISVANE_YT_IMG", sitio.url()}, {"BRISVANE_YT_LIMITE_S", "120"}});
    post_ok("/api/color/crear", {{"modo", "ref"},
                                 {"referencias", {"https://www.youtube.com/watch?v=dQw4w9WgXcQ"}},
                                 {"salida", "lut"},
                                 {"destino", fuentes.string()}});
    for (int i = 0; i < 3000 && imagenes.load() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(imagenes.load(), 3) << get("/api/tool_status").dump() << run_->log();
    std::vector<fs::path> miniaturas;
    for (const auto& e : fs::directory_iterator(trabajo))
        if (e.path() != ajena) miniaturas.push_back(e.path());
    ASSERT_EQ(miniaturas.size(), 1u);
    EXPECT_TRUE(miniaturas[0].filename().string().starts_with(std::to_string(run_->program().pid()) + "_yt_"))
        << miniaturas[0];
    EXPECT_EQ(std::distance(fs::directory_iterator(miniaturas[0]), fs::directory_iterator()), 2)
        << "the two thumbnails are there";

    kill_and_restart();
    EXPECT_FALSE(fs::exists(miniaturas[0])) << run_->log();
    EXPECT_EQ(base::read_file(ajena / "foto.jpg"), "mía");
    EXPECT_TRUE(fs::exists(largo));
}

// Two copies of the program under one home enhance two recordings of one folder, so their partial
// and working files lie side by side. One is killed in the middle; the next start-up removes that
// copy's files and nothing of the other, which is still at work and finishes its result.
TEST_F(LeftoversE2E, TwoCopiesUnderOneHomeNeitherLosesNorWipesTheOthersWork) {
    const fs::path otro = fuentes / "otro.wav";
    fixtures::AudioSpec room;
    room.lavfi = "anoisesrc=color=pink:seed=4:amplitude=0.05";
    room.codec = "pcm_s16le";
    fixtures::make_audio(otro, 480.0, room);
    // The copy that goes on, with the longer recording.
    start();
    post_ok("/api/audio/start",
            {{"items", {{{"path", otro.string()}}}}, {"limpieza", "fuerte"}, {"realzar", true}, {"master", "web"}});
    // A copy's working files, named from its process id, and the results it has under way.
    auto files_of = [&](int64_t pid, const std::string& stem) {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(fuentes, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(std::to_string(pid) + "_") ||
                (it->path().parent_path().filename() == "Brisvane - audio mejorado" && name.starts_with(stem)))
                out.push_back(it->path().string());
        }
        return out;
    };
    std::unique_ptr<ProgramRun> sigue = std::move(run_);
    int puerto_sigue = port_;
    const int64_t pid_sigue = sigue->program().pid();
    // The copy that is killed; both write to one log, so its start line is looked for in a fresh one.
    fs::remove(home / ".config" / "dravenel" / "Dravenel.log");
    start();
    enhance_until(0.25);
    const int64_t pid_muerto = run_->program().pid();
    ASSERT_FALSE(files_of(pid_muerto, "largo").empty()) << "the killed copy has working files";
    ::kill(-run_->program().pid(), SIGKILL);
    run_->program().wait_exit(10s);
    run_.reset();
    fs::remove(home / ".config" / "dravenel" / "Dravenel.log");

    start();  // the killed copy's restart
    ASSERT_TRUE(testsupport::wait_until_serving(static_cast<uint16_t>(port_)));
    EXPECT_EQ(files_of(pid_muerto, "largo"), std::vector<std::string>{}) << run_->log();
    const std::vector<std::string> suyos = files_of(pid_sigue, "otro");
    std::swap(run_, sigue);
    std::swap(port_, puerto_sigue);
    const json during = get("/api/tool_status");
    ASSERT_TRUE(during.value("running", false)) << "the other copy still works: " << during.dump();
    EXPECT_FALSE(suyos.empty()) << "its working files are all still there";

    const json s = poll("/api/tool_status", 12000, 20ms);
    EXPECT_EQ(s["message"], "Hecho.") << s.dump() << run_->log();
    std::vector<std::string> resultados;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fuentes / "Brisvane - audio mejorado", ec))
        resultados.push_back(e.path().filename().string());
    ASSERT_EQ(resultados.size(), 1u) << s.dump();
    EXPECT_TRUE(resultados[0].starts_with("otro") && resultados[0].ends_with(".wav")) << resultados[0];
    EXPECT_EQ(leftovers(fuentes), std::vector<std::string>{});
}

TEST_F(LeftoversE2E, TheIdleEndCancelsARunningJobAndLeavesNothingHalfDone) {
    // Idle 3 s after start-up without a ping; the job starts 2 s after start-up, so that it is
    // well under way, and far from its end, when the idle end comes.
    const auto t0 = std::chrono::steady_clock::now();
    start({{"BRISVANE_PRUEBA_INACTIVIDAD", "3,0.1"}});
    std::this_thread::sleep_until(t0 + 2s);
    enhance_until(0.0);
    ASSERT_TRUE(run_->program().wait_exit(90s).has_value()) << "the idle end came";
    EXPECT_EQ(leftovers(fuentes), std::vector<std::string>{}) << run_->log();
    std::string left;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(fuentes / "Brisvane - audio mejorado", ec)) left += e.path().string() + "\n";
    EXPECT_FALSE(fs::exists(fuentes / "Brisvane - audio mejorado")) << left << run_->log();
}

}  // namespace
