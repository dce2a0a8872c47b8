// Clips of a hand-made event for the sync tests: each recording's samples at SR written as its
// analysis file (and, for a recorder, as a WAV the clock correction can copy), fingerprinted.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "engine/fixtures.h"
#include "engine/fingerprint.h"
#include "engine/types.h"

namespace synctest {

// Where a recording starts in the event and how it hears it.
struct Take {
    const char* name;
    double t0, dur;
    bool video;
    double gain, noise;
};

// Clip `id` named after the take, its files in dir: a camera (video) or a recorder.
inline engine::Clip memory_clip(const std::filesystem::path& dir, int id, const Take& t, const std::vector<float>& x) {
    engine::Clip c;
    c.id = id;
    c.name = t.name;
    c.path = (dir / t.name).string();
    c.info.duration = static_cast<double>(x.size()) / engine::SR;
    c.info.audio = engine::AudioInfo{1, engine::SR, "pcm_s16le"};
    if (t.video) c.info.video = engine::VideoInfo{160, 120, 25.0, "h264"};
    c.group = t.video ? "Cámara 160x120 25p" : "Audio WAV";
    if (!t.video) fixtures::write_wav(c.path, x, engine::SR);
    const std::filesystem::path f32 = dir / base::format("%d.f32", id);
    fixtures::write_f32(f32, x);
    c.raw = std::make_shared<engine::RawAudio>(f32.string());
    c.fp = engine::fingerprint(engine::source_of(*c.raw));
    return c;
}

}  // namespace synctest
