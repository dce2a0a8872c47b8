// A published sync over tiny stand-in files, as the per-file tools find it after a wedding's sync:
// the runners' tests start from it.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/jobs.h"
#include "base/json.h"
#include "exporter/helpers.h"
#include "test_support.h"

namespace testsupport {

// The sync "Boda Ana" of a camera cam.mp4 (clip 0 at 0 s) and a recorder zoom.wav (clip 1 at 1 s),
// plus a second camera cam2.mov (clip 2 at 11 s) when asked, published as the last sync; its files
// and the loose ones named lie in a scratch folder that is HOME for the object's life.
struct PublishedWedding {
    bvtest::Scratch dir;
    HomeAt home{dir.dir()};
    std::shared_ptr<const app::LastSync> last;

    PublishedWedding(bool second_camera, const std::vector<std::string>& loose) {
        using bvtest::audio;
        using bvtest::clip;
        using bvtest::video;
        std::vector<std::string> files = {"cam.mp4", "zoom.wav"};
        if (second_camera) files.push_back("cam2.mov");
        files.insert(files.end(), loose.begin(), loose.end());
        for (const std::string& n : files) touch(dir.path(n));
        auto job = std::make_shared<engine::SyncResult>();
        job->folder = dir.dir().string();
        bvtest::place(*job, clip(0, "cam.mp4", "Cámara", 10, video(1920, 1080, 25), audio(2), dir.path("cam.mp4")), 0);
        bvtest::place(*job, clip(1, "zoom.wav", "Grabadora", 12, std::nullopt, audio(2), dir.path("zoom.wav")), 1.0);
        if (second_camera)
            bvtest::place(*job, clip(2, "cam2.mov", "Cámara", 5, video(1920, 1080, 25), audio(2), dir.path("cam2.mov")),
                          11.0);
        app::LastSync l;
        l.job = job;
        l.fps = "auto";
        l.name = "Boda Ana";
        l.xml = dir.path("Boda Ana - Brisvane.xml");
        l.dir = dir.dir().string();
        app::publish_sync(l, base::json::object(), {}, "Hecho.");
        last = app::last_sync();
    }
    std::string p(const char* n) const { return dir.path(n); }
};

}  // namespace testsupport
