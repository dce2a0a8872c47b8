// The mastering, colour and looks runners called directly, as the tool slot calls them: what
// they write goes into the outputs set, the sources stay as they were, a cancel ends as a cancel
// the job layer knows, with nothing new in the outputs set, and a film that does not exist is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/color_runner.h"
#include "app/jobs.h"
#include "app/master_runner.h"
#include "base/json.h"
#include "base/threads.h"
#include "engine/fixtures.h"

namespace {

namespace fs = std::filesystem;
using base::json;

bool en_salidas(const std::string& p) { return app::is_output(p); }

// True when f ends by an exception the job layer counts as the user's cancel.
template <class F>
bool cancela(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return app::is_cancel(e);
    }
    return false;
}

// A short film with room tone under a voice-like tone, the size of a phone's thumbnail.
class ToolRunnersE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (fixtures::ffmpeg().empty()) GTEST_SKIP() << "ffmpeg missing";
        pelicula_ = dir_ / "boda.mp4";
        fixtures::AudioSpec a;
        a.exprs = {"0.2*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*3*t))+0.01*(random(1)-0.5)",
                   "0.2*sin(2*PI*330*t)*(0.6+0.4*sin(2*PI*2*t))+0.01*(random(2)-0.5)"};
        fixtures::make_video(pelicula_, 3.0, "25", 64, 48, a);
        antes_ = fs::file_size(pelicula_);
        hora_ = fs::last_write_time(pelicula_);
    }
    void expect_fuente_intacta() const {
        EXPECT_EQ(fs::file_size(pelicula_), antes_);
        EXPECT_EQ(fs::last_write_time(pelicula_), hora_);
    }
    fixtures::TempFolder dir_;
    fs::path pelicula_;
    std::uintmax_t antes_ = 0;
    fs::file_time_type hora_;
};

TEST_F(ToolRunnersE2E, MasterWritesVideoAndSoundIntoTheOutputs) {
    base::Event cancel;
    const json r = app::run_master(cancel, pelicula_.string(), "web", false, "");
    for (const char* k : {"video", "audio"}) {
        ASSERT_TRUE(r.contains(k) && r[k].is_string()) << base::dumps(r);
        const std::string p = r[k].get<std::string>();
        EXPECT_TRUE(fs::is_regular_file(p)) << p;
        EXPECT_GT(fs::file_size(p), 0u) << p;
        EXPECT_TRUE(en_salidas(p)) << p;
        EXPECT_NE(fs::path(p), pelicula_) << "the film itself is never the result";
    }
    expect_fuente_intacta();
}

TEST_F(ToolRunnersE2E, CancelledJobsEndAsJobCancelled) {
    base::Event cancel;
    cancel.set();
    const auto antes = app::outputs_snapshot();
    EXPECT_TRUE(cancela([&] { app::run_master(cancel, pelicula_.string(), "web", false, ""); }));
    app::ColorArgs c;
    c.pelicula = pelicula_.string();
    c.modo = "look";
    EXPECT_TRUE(cancela([&] { app::run_color(cancel, c); }));
    EXPECT_TRUE(cancela([&] { app::run_looks(cancel, pelicula_.string()); }));
    EXPECT_EQ(app::outputs_snapshot(), antes);
    expect_fuente_intacta();
}

TEST_F(ToolRunnersE2E, MissingFilmIsRefused) {
    base::Event cancel;
    const std::string falta = (dir_ / "no está.mp4").string();
    const auto antes = app::outputs_snapshot();
    EXPECT_THROW(app::run_master(cancel, falta, "web", false, ""), std::exception);
    app::ColorArgs c;
    c.pelicula = falta;
    c.modo = "look";
    EXPECT_THROW(app::run_color(cancel, c), std::exception);
    EXPECT_THROW(app::run_looks(cancel, falta), std::exception);
    EXPECT_EQ(app::outputs_snapshot(), antes);
}

TEST_F(ToolRunnersE2E, ColourLookAndLooksFolderListTheirFiles) {
    base::Event cancel;
    app::ColorArgs c;
    c.pelicula = pelicula_.string();
    c.modo = "look";
    c.look = "natural";
    c.salida = "lut";
    const json r = app::run_color(cancel, c);
    std::vector<std::string> escritos;
    for (const auto& [k, v] : r.items())
        if (v.is_string() && fs::is_regular_file(v.get<std::string>()) && v.get<std::string>() != pelicula_.string())
            escritos.push_back(v.get<std::string>());
    ASSERT_FALSE(escritos.empty()) << base::dumps(r);
    for (const auto& p : escritos) EXPECT_TRUE(en_salidas(p)) << p;

    const json l = app::run_looks(cancel, pelicula_.string());
    ASSERT_TRUE(l.contains("looks") && !l["looks"].empty()) << base::dumps(l);
    for (const auto& look : l["looks"])
        for (const char* k : {"cube", "vista"})
            if (look.contains(k) && look[k].is_string()) {
                EXPECT_TRUE(fs::is_regular_file(look[k].get<std::string>())) << look[k];
                EXPECT_TRUE(en_salidas(look[k].get<std::string>())) << look[k];
            }
    expect_fuente_intacta();
}

}  // namespace
