// Clock-corrected copies made in chunks on several threads: sample for sample what one pass of
// libswresample gives over the whole recording, whatever the number of threads and the chunk
// size; and a cancel in the middle of a long copy leaves nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "base/crypto.h"
#include "base/files.h"
#include "base/threads.h"
#include "engine/copy_resample.h"
#include "engine/corrected.h"
#include "engine/fixtures.h"

namespace fs = std::filesystem;

namespace {

// A whole audio stream as its decoder gives it: one buffer per plane, followed by zeros.
struct Decoded {
    AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
    AVChannelLayout layout{};
    int rate = 0;
    int64_t samples = 0;
    std::vector<std::vector<uint8_t>> planes;

    Decoded() = default;
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;
    ~Decoded() { av_channel_layout_uninit(&layout); }
};

constexpr int64_t kZeros = 256;

void decode_all(const fs::path& path, Decoded& d) {
    AVFormatContext* ic = nullptr;
    ASSERT_GE(avformat_open_input(&ic, path.string().c_str(), nullptr, nullptr), 0);
    struct CloseIn { AVFormatContext** p; ~CloseIn() { avformat_close_input(p); } } close_in{&ic};
    ASSERT_GE(avformat_find_stream_info(ic, nullptr), 0);
    const int idx = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    ASSERT_GE(idx, 0);
    const AVCodec* codec = avcodec_find_decoder(ic->streams[idx]->codecpar->codec_id);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    struct FreeDec { AVCodecContext** p; ~FreeDec() { avcodec_free_context(p); } } free_dec{&dec};
    ASSERT_GE(avcodec_parameters_to_context(dec, ic->streams[idx]->codecpar), 0);
    ASSERT_GE(avcodec_open2(dec, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    struct FreeAll {
        AVPacket** p;
        AVFrame** f;
        ~FreeAll() { av_packet_free(p); av_frame_free(f); }
    } free_all{&pkt, &frame};
    auto take = [&] {
        while (avcodec_receive_frame(dec, frame) >= 0) {
            if (d.planes.empty()) {
                d.fmt = static_cast<AVSampleFormat>(frame->format);
                d.rate = frame->sample_rate;
                if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
                    av_channel_layout_copy(&d.layout, &frame->ch_layout);
                else
                    av_channel_layout_default(&d.layout, frame->ch_layout.nb_channels);
                d.planes.resize(av_sample_fmt_is_planar(d.fmt) ? d.layout.nb_channels : 1);
            }
            const int planar = av_sample_fmt_is_planar(d.fmt);
            const size_t bytes = static_cast<size_t>(frame->nb_samples) * av_get_bytes_per_sample(d.fmt) *
                                 (planar ? 1 : d.layout.nb_channels);
            for (size_t pl = 0; pl < d.planes.size(); ++pl)
                d.planes[pl].insert(d.planes[pl].end(), frame->extended_data[pl], frame->extended_data[pl] + bytes);
            d.samples += frame->nb_samples;
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == idx) {
            ASSERT_GE(avcodec_send_packet(dec, pkt), 0);
            take();
        }
        av_packet_unref(pkt);
    }
    avcodec_send_packet(dec, nullptr);
    take();
    const int planar = av_sample_fmt_is_planar(d.fmt);
    for (auto& p : d.planes)
        p.resize(p.size() + kZeros * av_get_bytes_per_sample(d.fmt) * (planar ? 1 : d.layout.nb_channels), 0);
}

// One libswresample pass over the whole stream, with the copy's settings: the samples read at
// r_int Hz and resampled to their own rate, nothing else set.
std::vector<uint8_t> one_pass(const Decoded& d, int r_int, AVSampleFormat out_fmt) {
    SwrContext* s = nullptr;
    AVChannelLayout* layout = const_cast<AVChannelLayout*>(&d.layout);  // only read by the library
    EXPECT_GE(swr_alloc_set_opts2(&s, layout, out_fmt, d.rate, layout, d.fmt, r_int, 0, nullptr), 0);
    EXPECT_GE(swr_init(s), 0);
    const int frame_bytes = av_get_bytes_per_sample(out_fmt) * d.layout.nb_channels;
    const int cap = swr_get_out_samples(s, static_cast<int>(d.samples)) + 4096;
    std::vector<uint8_t> out(static_cast<size_t>(cap) * frame_bytes);
    std::vector<const uint8_t*> in;
    for (const auto& p : d.planes) in.push_back(p.data());
    uint8_t* o = out.data();
    int got = swr_convert(s, &o, cap, in.data(), static_cast<int>(d.samples));
    EXPECT_GE(got, 0);
    for (;;) {
        o = out.data() + static_cast<size_t>(got) * frame_bytes;
        const int n = swr_convert(s, &o, cap - got, nullptr, 0);
        EXPECT_GE(n, 0);
        if (n <= 0) break;
        got += n;
    }
    swr_free(&s);
    out.resize(static_cast<size_t>(got) * frame_bytes);
    return out;
}

// The copy's samples as written: 24-bit ones as the 32-bit values whose upper bytes they are.
std::vector<uint8_t> copy_samples(const fs::path& wav, AVSampleFormat& fmt) {
    Decoded d;
    decode_all(wav, d);
    fmt = d.fmt;
    std::vector<uint8_t> v(d.planes.empty() ? std::vector<uint8_t>() : d.planes[0]);
    const size_t bytes = static_cast<size_t>(d.samples) * av_get_bytes_per_sample(d.fmt) * d.layout.nb_channels;
    v.resize(bytes);
    return v;
}

// Index of the first sample frame where the copy differs from the pass, or -1.
int64_t first_difference(const std::vector<uint8_t>& pass, const std::vector<uint8_t>& copy, AVSampleFormat fmt,
                         int channels) {
    const size_t values = std::min(pass.size(), copy.size()) / 4;
    for (size_t i = 0; i < values; ++i) {
        uint32_t a, b;
        std::memcpy(&a, pass.data() + 4 * i, 4);
        std::memcpy(&b, copy.data() + 4 * i, 4);
        // The 24-bit copy keeps the upper three bytes of each 32-bit sample.
        if (fmt == AV_SAMPLE_FMT_S32) a &= 0xFFFFFF00u;
        if (a != b) return static_cast<int64_t>(i) / channels;
    }
    return pass.size() == copy.size() ? -1 : static_cast<int64_t>(values) / channels;
}

class ChunkedCopyE2E : public ::testing::Test {
protected:
    fixtures::TempFolder dir;

    void SetUp() override {
        if (fixtures::ffmpeg().empty()) GTEST_SKIP() << "ffmpeg not installed";
    }

    // Noise (different in each channel) or a full-scale square wave, which the resampler's
    // overshoot drives past full scale.
    // With `samples`, exactly that many.
    fs::path source(const std::string& name, int rate, int channels, double seconds, const std::string& codec,
                    bool square = false, int64_t samples = 0) {
        char text[32];
        const std::string d(text, std::to_chars(text, text + sizeof text, seconds).ptr);
        std::vector<std::string> args;
        for (int c = 0; c < channels; ++c) {
            const std::string src = square ? "aevalsrc=0.999*sgn(sin(2*PI*" + std::to_string(441 + 100 * c) +
                                                 "*t)):s=" + std::to_string(rate) + ":d=" + d
                                           : "anoisesrc=r=" + std::to_string(rate) + ":a=0.3:seed=" +
                                                 std::to_string(11 + c) + ":d=" + d;
            args.insert(args.end(), {"-f", "lavfi", "-i", src});
        }
        std::string graph;
        for (int c = 0; c < channels; ++c) {
            graph += '[';
            graph += std::to_string(c);
            graph += ":a]";
        }
        graph += channels > 1 ? "amerge=inputs=" + std::to_string(channels) : std::string("anull");
        if (samples > 0) graph += ",atrim=end_sample=" + std::to_string(samples);
        args.insert(args.end(), {"-filter_complex", graph});
        args.insert(args.end(), {"-c:a", codec});
        if (codec == "flac") args.insert(args.end(), {"-sample_fmt", "s32"});
        const fs::path out = dir / name;
        args.push_back(out.string());
        fixtures::run_ffmpeg(args);
        return out;
    }
};

}  // namespace

TEST_F(ChunkedCopyE2E, SameSamplesAsOnePassWhateverTheThreads) {
    struct Case {
        const char* name;
        int rate;
        int r_int;
        int channels;
        double seconds;
        const char* codec;
        bool square;
        int64_t samples;
    };
    const Case cases[] = {
        {"a.wav", 48000, 48019, 1, 7.3, "pcm_s24le", false, 0},
        {"b.wav", 48000, 47981, 2, 6.1, "pcm_s24le", false, 0},
        {"c.wav", 48000, 48002, 1, 5.27, "pcm_s16le", false, 0},
        {"d.wav", 44100, 44098, 2, 4.9, "pcm_s24le", false, 0},
        {"e.wav", 48000, 48000, 2, 3.3, "pcm_s24le", false, 0},
        // Shorter than one chunk.
        {"f.wav", 48000, 48019, 2, 0.3, "pcm_s24le", false, 0},
        // Past full scale after resampling: the clipping of the conversion back to integers.
        {"g.wav", 48000, 48019, 1, 3.0, "pcm_s24le", true, 0},
        // 32-bit integers, rounded to float once on the way in.
        {"n.wav", 48000, 47981, 2, 2.3, "pcm_s32le", false, 0},
        // Float kept as float; doubles resampled as doubles.
        {"h.wav", 48000, 47998, 2, 3.1, "pcm_f32le", false, 0},
        {"i.wav", 44100, 44102, 1, 2.2, "pcm_f64le", false, 0},
        // Compressed sources are decoded on one thread, their chunks resampled on several.
        {"j.flac", 48000, 48019, 2, 4.4, "flac", false, 0},
        {"k.m4a", 48000, 48019, 2, 2.5, "aac", false, 0},
        // Many channels at a high rate: fewer lanes or shorter chunks, the same samples.
        {"m.wav", 96000, 96019, 6, 1.7, "pcm_s24le", false, 0},
        // A length whose last output reads past the stream, where a single pass finds what is
        // left in the resampler from the stream's start.
        {"l.wav", 48000, 47981, 2, 2.5, "pcm_s24le", false, 101030},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path src = source(c.name, c.rate, c.channels, c.seconds, c.codec, c.square, c.samples);
        const double k = static_cast<double>(c.r_int) / c.rate;
        ASSERT_EQ(engine::corrected_rate(c.rate, k), c.r_int);
        Decoded d;
        decode_all(src, d);
        ASSERT_GT(d.samples, 0);
        const bool is_float = std::string(av_get_sample_fmt_name(d.fmt)).find("flt") != std::string::npos ||
                              std::string(c.codec).find("f32") != std::string::npos;
        const AVSampleFormat out_fmt = is_float ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S32;
        const std::vector<uint8_t> pass = one_pass(d, c.r_int, out_fmt);

        const engine::CopyTuning tunings[] = {{1, 20000}, {3, 20000}, {8, 20000}, {5, 3000}, {0, 0}};
        for (const engine::CopyTuning& t : tunings) {
            SCOPED_TRACE("threads " + std::to_string(t.workers) + ", chunk " + std::to_string(t.chunk_samples));
            const fs::path dst = dir / "copy.wav";
            EXPECT_EQ(engine::write_corrected_lib(src, dst, k, nullptr, t),
                      static_cast<double>(c.r_int) / c.rate);
            AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
            const std::vector<uint8_t> copy = copy_samples(dst, fmt);
            EXPECT_EQ(fmt, out_fmt);
            EXPECT_EQ(copy.size(), pass.size());
            EXPECT_EQ(first_difference(pass, copy, out_fmt, c.channels), -1);
            EXPECT_FALSE(fs::exists(dst.string() + ".parcial.wav"));
        }
    }
}

// WAV files whose header does not tell the whole story of their samples, as recorders cut off
// mid-take and streaming writers leave them: the copy holds what the demuxer reads, no more, no
// less.
TEST_F(ChunkedCopyE2E, WavHeaderNotBorneOutByTheFile) {
    auto put32 = [](std::string& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
    };
    // The offset of the "data" chunk's size field.
    auto data_size_at = [](const std::string& b) {
        const size_t at = b.find("data", 12);
        if (at == std::string::npos) throw std::runtime_error("no data chunk");
        return at + 4;
    };
    auto tail_chunk = [](const char* id, const std::string& body) {
        std::string c(id, 4);
        for (int i = 0; i < 4; ++i) c += static_cast<char>(body.size() >> (8 * i) & 0xFF);
        return c + body;
    };
    struct Case {
        const char* name;
        std::function<void(std::string&)> edit;
    };
    const Case cases[] = {
        // A chunk after the samples, which is not read as samples.
        {"list_after.wav", [&](std::string& b) { b += tail_chunk("LIST", std::string("INFOISFT\4\0\0\0take", 16)); }},
        // Cut off: the header promises more than the file holds.
        {"cut.wav", [&](std::string& b) { b.resize(b.size() - 3000); }},
        // Written by a streaming writer that never went back to fill in the sizes.
        {"unknown.wav", [&](std::string& b) { put32(b, data_size_at(b), 0xFFFFFFFFu); }},
        {"zero.wav", [&](std::string& b) { put32(b, data_size_at(b), 0); }},
        // A second run of samples after the first, which the demuxer reads on into.
        {"two_data.wav", [&](std::string& b) {
             const size_t at = data_size_at(b);
             const std::string more = b.substr(at + 4, 6 * 48000);
             b += tail_chunk("data", more);
         }},
    };
    const int r_int = 48019;
    const double k = r_int / 48000.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path src = source(c.name, 48000, 2, 2.2, "pcm_s24le");
        std::string bytes = base::read_file(src);
        c.edit(bytes);
        base::write_file(src, bytes);
        Decoded d;
        decode_all(src, d);
        ASSERT_GT(d.samples, 0);
        const std::vector<uint8_t> pass = one_pass(d, r_int, AV_SAMPLE_FMT_S32);
        for (const engine::CopyTuning& t : {engine::CopyTuning{3, 20000}, engine::CopyTuning{}}) {
            const fs::path dst = dir / "copy.wav";
            engine::write_corrected_lib(src, dst, k, nullptr, t);
            AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
            const std::vector<uint8_t> copy = copy_samples(dst, fmt);
            EXPECT_EQ(copy.size(), pass.size());
            EXPECT_EQ(first_difference(pass, copy, AV_SAMPLE_FMT_S32, 2), -1);
        }
    }
}

TEST_F(ChunkedCopyE2E, PublicEntryGivesTheSameCopy) {
    const fs::path src = source("rec.wav", 48000, 2, 9.0, "pcm_s24le");
    const double k = 48019.0 / 48000.0;
    engine::write_corrected(std::nullopt, std::nullopt, src.string(), (dir / "a.wav").string(), k);
    engine::write_corrected_lib(src, dir / "b.wav", k, nullptr, {2, 7000});
    EXPECT_EQ(base::sha256_hex(base::read_file(dir / "a.wav")), base::sha256_hex(base::read_file(dir / "b.wav")));
}

TEST_F(ChunkedCopyE2E, CancelFromAnotherThreadLeavesNothing) {
    const fs::path src = source("long.wav", 48000, 2, 120.0, "pcm_s24le");
    const std::string before = base::sha256_hex(base::read_file(src));
    const fs::path dst = dir / "copy.wav";
    const fs::path partial = dst.string() + ".parcial.wav";
    for (size_t threads : {size_t{1}, size_t{8}}) {
        SCOPED_TRACE(threads);
        base::Event cancel;
        std::atomic<bool> finished{false};
        // Cancels as soon as the copy has started writing.
        std::thread canceller([&] {
            while (!finished.load() && !fs::exists(partial)) std::this_thread::sleep_for(std::chrono::microseconds(200));
            cancel.set();
        });
        try {
            engine::write_corrected_lib(src, dst, 1.0004, &cancel, {threads, 20000});
            ADD_FAILURE() << "the copy ended before the cancel";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "cancelado");
        }
        finished.store(true);
        canceller.join();
        EXPECT_FALSE(fs::exists(dst));
        EXPECT_FALSE(fs::exists(partial));
    }
    EXPECT_EQ(base::sha256_hex(base::read_file(src)), before);
}
