// Hand-made clip records for the solver and placement tests.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/types.h"

namespace synctest {

// Fields of one clip, set by chained calls: S().duration(40).device("Cam").
struct S {
    double duration_ = 10.0;
    std::optional<std::string> device_;  // given device name
    std::string group_;                  // lane; the device name when empty and one is given
    std::optional<double> ts_;
    std::string created_;
    std::string rel_;
    bool audio_ = true;
    // Takes effect only together with audio_: a clip without sound gets no fingerprint, whatever
    // this says.
    bool fp_ = true;
    bool danado_ = false;
    std::string name_;  // "c<id>.mp4" when empty

    S& duration(double v) { duration_ = v; return *this; }
    // An empty string still counts as a given device: explicit_device becomes true and, with no
    // group set, the lane is the empty string too.
    S& device(std::optional<std::string> v) { device_ = std::move(v); return *this; }
    S& group(std::string v) { group_ = std::move(v); return *this; }
    S& ts(std::optional<double> v) { ts_ = v; return *this; }
    S& created(std::string v) { created_ = std::move(v); return *this; }
    S& rel(std::string v) { rel_ = std::move(v); return *this; }
    S& audio(bool v) { audio_ = v; return *this; }
    S& fp(bool v) { fp_ = v; return *this; }
    S& danado(bool v) { danado_ = v; return *this; }
    S& name(std::string v) { name_ = std::move(v); return *this; }
};

// Ids are positions in the list, counted from 0, so tests can find a clip by the order of its
// spec; the second spec, left unnamed, becomes id 1 and "c1.mp4". Repeated names are not told
// apart and share one path.
inline std::vector<engine::Clip> make_clips(const std::vector<S>& specs) {
    std::vector<engine::Clip> out;
    for (size_t i = 0; i < specs.size(); ++i) {
        const S& s = specs[i];
        engine::Clip c;
        c.id = static_cast<int>(i);
        c.name = s.name_.empty() ? "c" + std::to_string(i) + ".mp4" : s.name_;
        c.path = "/boda/" + c.name;
        c.rel = s.rel_.empty() ? c.name : s.rel_;
        c.device = s.device_;
        c.explicit_device = s.device_.has_value();
        // S().device("Cam") lands in lane "Cam", adding group("B") moves it to "B" while the
        // device stays "Cam", and a plain S() falls back to "Audio WAV".
        c.group = !s.group_.empty() ? s.group_ : (s.device_ ? *s.device_ : "Audio WAV");
        c.info.duration = s.duration_;
        c.info.created = s.created_;
        if (s.audio_) c.info.audio = engine::AudioInfo{};
        // No frames are filled in here, so this serves code that asks whether a fingerprint
        // exists, not code that compares its contents.
        if (s.audio_ && s.fp_) c.fp = std::make_shared<engine::Fingerprint>();
        c.danado = s.danado_;
        c.ts = s.ts_;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace synctest
