// Extraction of 8000 Hz mono float32 analysis audio (library route and ffmpeg program route)
// and RawAudio, which reads such a file by ranges without keeping it open.
#include "engine/extract.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/threads.h"
#include "engine/av.h"
#include "engine/media.h"

namespace engine {

// Turns the first audio stream of a media file into a headerless run of 8000 Hz mono floats, then
// serves slices of it. extract_audio picks a route once: the library route pulls packets through a
// decoder and MonoWriter's resampler, while the other hands the whole job to ffmpeg. Both finish
// the file before building a RawAudio on it, because that constructor measures the size. From then
// on RawAudio works from either the path or a sample-making function, and its read methods branch
// on whether that function is set.
static_assert(std::endian::native == std::endian::little,
              "analysis files are little-endian float32 written from memory as they are");

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// RawAudio

RawAudio::RawAudio(std::string path, int damaged) : path_(std::move(path)), damaged_(damaged) {
    // Four bytes make one sample and a trailing partial one is dropped: a 10-byte file has n = 2.
    n_ = static_cast<size_t>(fs::file_size(base::to_path(path_)) / 4);
}

// path_ stays empty here; a non-empty samples_ is what sends the read methods away from the file.
RawAudio::RawAudio(size_t n, Reader samples) : samples_(std::move(samples)), n_(n) {}

namespace {

// Reaching the end of the file is not an error: asking for 1000 samples where 600 remain returns
// 600, so callers that need an exact count must check the size.
std::vector<float> read_span(const std::string& path, size_t a, size_t count) {
    std::vector<float> out(count);
    std::ifstream f(base::to_path(path), std::ios::binary);
    if (!f) throw std::runtime_error("no se puede leer " + path + ": " + std::strerror(errno));
    f.seekg(static_cast<std::streamoff>(a) * 4);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * 4));
    out.resize(static_cast<size_t>(f.gcount()) / 4);
    return out;
}

// With n = 100, -10 becomes 90, -150 becomes -50 and then 0, and 250 becomes 100.
long clamp_bound(std::optional<long> v, long dflt, long n) {
    if (!v) return dflt;
    long x = *v;
    if (x < 0) x += n;
    return x < 0 ? 0 : (x > n ? n : x);
}

}  // namespace

std::vector<float> RawAudio::operator[](const Index& idx) const {
    const Range* r = std::get_if<Range>(&idx);
    if (!r) throw std::invalid_argument("sólo se admiten rangos");
    const long step = r->step.value_or(1);
    if (step <= 0) throw std::invalid_argument("paso de rango no admitido");
    const long n = static_cast<long>(n_);
    const long a = clamp_bound(r->start, 0, n);
    const long b = clamp_bound(r->stop, n, n);
    // Returning here keeps the Reader's promise of 0 <= a < b <= n and avoids opening the file for
    // nothing.
    if (b <= a) return {};
    std::vector<float> v =
        samples_ ? samples_(a, b) : read_span(path_, static_cast<size_t>(a), static_cast<size_t>(b - a));
    if (step == 1) return v;
    std::vector<float> out;
    out.reserve(v.size() / static_cast<size_t>(step) + 1);
    // The whole span is read first and thinned afterwards, so a large step saves no reading. Ten
    // samples with step 3 keep indices 0, 3, 6 and 9, which fits the 10 / 3 + 1 = 4 reserved.
    for (size_t i = 0; i < v.size(); i += static_cast<size_t>(step)) out.push_back(v[i]);
    return out;
}

// Bounds follow the slice rules, so a negative a counts from the end: read(-8000, n()) gives the
// last second of longer audio.
std::vector<float> RawAudio::read(long a, long b) const { return (*this)[Range{a, b, std::nullopt}]; }

std::vector<float> RawAudio::read_all() const {
    // The Reader must not be called with an empty span, hence the test of n_.
    if (samples_) return n_ ? samples_(0, static_cast<long>(n_)) : std::vector<float>{};
    // The size is measured again instead of using n_, so the result can differ in length from n()
    // if the file has changed.
    const auto size = fs::file_size(base::to_path(path_));
    return read_span(path_, 0, static_cast<size_t>(size / 4));
}

HeldSamples hold(std::vector<float> samples) {
    // The vector reaches its final place before its data pointer is taken; the shared owner then
    // keeps that pointer valid for every copy of the result.
    auto v = std::make_shared<const std::vector<float>>(std::move(samples));
    return {v, v->data(), v->size()};
}

HeldSamples RawAudio::hold_all() const {
    if (samples_) return hold(read_all());
    // The mapping itself is the owner, so the float pointer lives as long as some copy of the
    // result does.
    auto m = std::make_shared<const base::MappedFile>(base::to_path(path_));
    return {m, reinterpret_cast<const float*>(m->data()), m->size() / 4};
}

std::vector<double> RawAudio::read_all_double() const {
    const std::vector<float> f = read_all();
    return std::vector<double>(f.begin(), f.end());
}

// ---------------------------------------------------------------------------------------------
// Library route

namespace {

// Closes the file when an exception or early return skips MonoWriter::close; the result of fclose
// is lost on this path.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Appends resampled mono float samples to the analysis file as they come.
class MonoWriter {
public:
    explicit MonoWriter(const std::string& dst) {
        const int fd = base::create_new_file(base::to_path(dst));
        if (fd >= 0) file_.reset(::fdopen(fd, "wb"));
        if (!file_) {
            // errno is saved first because ::close may overwrite it.
            const int e = errno;
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("no se puede escribir " + dst + ": " + std::strerror(e));
        }
        // setvbuf has to come before any other operation on the stream. One MiB holds 262144
        // samples, about 33 seconds of audio.
        std::setvbuf(file_.get(), nullptr, _IOFBF, 1 << 20);
    }

    // Resamples one decoded frame (nullptr flushes the resampler) and writes what comes out.
    void add(const AVFrame* frame) {
        if (frame) {
            // The resampler is set up from the first decoded frame; later frames must keep its
            // format, rate and channel count.
            if (!swr_) open_resampler(frame);
            else if (frame->format != in_format_ || frame->sample_rate != in_rate_ ||
                     frame->ch_layout.nb_channels != in_layout_.nb_channels)
                throw AvError("the frame does not match the resampler set-up");
        }
        // A flush with no frame ever decoded has nothing to give.
        if (!swr_) return;
        const int in_n = frame ? frame->nb_samples : 0;
        for (;;) {
            // Room for the resampler's upper estimate plus a margin, so that one call can take the
            // whole frame. A 1024-sample frame at 48000 Hz yields about 171 samples.
            const int cap = swr_get_out_samples(swr_.get(), in_n) + 32;
            buf_.resize(static_cast<size_t>(cap));
            uint8_t* out = reinterpret_cast<uint8_t*>(buf_.data());
            const int got = swr_convert(swr_.get(), &out, cap,
                                        frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                                        in_n);
            av_check(got, "swr_convert");
            write(static_cast<size_t>(got));
            // Input is taken whole by the first call; a flush may need several.
            if (frame || got == 0) break;
        }
    }

    void close() {
        // Ownership is released before fclose so that the destructor does not close the stream a
        // second time. Buffered data may reach the disk only here, so a full disk can show up as
        // an fclose error.
        std::FILE* f = file_.release();
        if (std::fclose(f) != 0) throw std::runtime_error(std::string("error al cerrar el audio: ") + std::strerror(errno));
    }

    int64_t written() const { return written_; }

private:
    void open_resampler(const AVFrame* frame) {
        in_format_ = frame->format;
        in_rate_ = frame->sample_rate;
        av_channel_layout_uninit(&in_layout_);
        // A layout of unspecified order carries just a channel count, so the default layout for
        // that count is used, or mono when the count is missing.
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0)
            av_channel_layout_default(&in_layout_, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1);
        else
            av_check(av_channel_layout_copy(&in_layout_, &frame->ch_layout), "av_channel_layout_copy");
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* s = nullptr;
        av_check(swr_alloc_set_opts2(&s, &mono, AV_SAMPLE_FMT_FLT, SR, &in_layout_,
                                     static_cast<AVSampleFormat>(in_format_), in_rate_, 0, nullptr),
                 "swr_alloc_set_opts2");
        swr_.reset(s);
        av_check(swr_init(swr_.get()), "swr_init");
    }

    void write(size_t count) {
        if (count == 0) return;
        if (std::fwrite(buf_.data(), sizeof(float), count, file_.get()) != count)
            throw std::runtime_error(std::string("error al escribir el audio: ") + std::strerror(errno));
        written_ += static_cast<int64_t>(count);
    }

    File file_;
    AvSwr swr_;
    int in_format_ = -1;
    int in_rate_ = 0;
    // Owned by the writer: a copied layout may hold allocated memory, which the destructor frees.
    AVChannelLayout in_layout_{};
    std::vector<float> buf_;
    int64_t written_ = 0;

public:
    ~MonoWriter() { av_channel_layout_uninit(&in_layout_); }
};

// Decodes one packet (nullptr drains the decoder) and hands every frame to the writer with its
// timestamp cleared, so the samples are plainly concatenated. Throws on any failure.
void decode_into(AVCodecContext* dec, const AVPacket* pkt, AVFrame* frame, MonoWriter& w) {
    av_check(avcodec_send_packet(dec, pkt), "avcodec_send_packet");
    for (;;) {
        const int ret = avcodec_receive_frame(dec, frame);
        // EAGAIN means the decoder wants another packet, EOF that draining is complete; both are
        // normal ends.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
        av_check(ret, "avcodec_receive_frame");
        frame->pts = AV_NOPTS_VALUE;
        w.add(frame);
        av_frame_unref(frame);
    }
}

std::shared_ptr<RawAudio> extract_av(const std::string& src, const std::string& dst,
                                     const base::Event* cancel) {
    AvInput in;
    try {
        in = av_open(src);
    } catch (const std::exception& e) {
        base::log_exception("extract_audio " + src, e);
        return nullptr;
    }
    int64_t written = 0;
    int bad = 0;
    try {
        AVFormatContext* ic = in.get();
        const int idx = first_stream(ic, AVMEDIA_TYPE_AUDIO);
        if (idx < 0) return nullptr;
        // Lets the demuxer drop packets of other streams early; the loop below still checks the
        // stream index.
        for (unsigned i = 0; i < ic->nb_streams; ++i)
            ic->streams[i]->discard = static_cast<int>(i) == idx ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        AvCodecCtx dec = open_decoder(ic->streams[idx]);
        MonoWriter writer(dst);
        AvPacket pkt = make_packet();
        AvFrame frame = make_frame();
        int seguidos = 0;
        bool cancelled = false;
        // Failures stay inside this lambda: a bad packet is counted and reading goes on, while a
        // good one resets the run of consecutive failures in seguidos.
        auto one_packet = [&](const AVPacket* p) {
            try {
                decode_into(dec.get(), p, frame.get(), writer);
                seguidos = 0;
            } catch (const std::exception&) {
                av_frame_unref(frame.get());
                ++bad;
                ++seguidos;
            }
        };
        bool at_end = false;
        for (;;) {
            if (cancel && cancel->is_set()) {
                cancelled = true;
                break;
            }
            const int ret = av_read_frame(ic, pkt.get());
            if (ret == AVERROR_EOF) {
                at_end = true;
                break;
            }
            if (ret < 0) {
                // A read error counts as one loss and ends the loop without draining the decoder;
                // what was already written is kept.
                ++bad;
                break;
            }
            if (pkt->stream_index == idx) one_packet(pkt.get());
            av_packet_unref(pkt.get());
            // The 201st failed packet in a row ends the reading.
            if (seguidos > 200) break;
        }
        // The demuxer's end hands the decoder an empty packet that drains it.
        if (at_end) one_packet(nullptr);
        try {
            // The resampler holds back some samples for its filter, and this flush writes them. A
            // failure here is neither counted nor fatal.
            writer.add(nullptr);
        } catch (const std::exception&) {
        }
        // Must precede the RawAudio below, which takes its length from the size on disk.
        writer.close();
        written = writer.written();
        // Cancelling is answered after the file is closed; the partial file stays at dst.
        if (cancelled) return nullptr;
    } catch (const std::exception& e) {
        base::log_exception("extract_audio " + src, e);
        return nullptr;
    }
    in.reset();
    // SR samples are one second.
    if (written < SR) return nullptr;
    return std::make_shared<RawAudio>(dst, bad);
}

// ---------------------------------------------------------------------------------------------
// Program route

std::shared_ptr<RawAudio> extract_cli(const std::optional<std::string>& ffmpeg, const std::string& src,
                                      const std::string& dst, const base::Event* cancel) {
    if (!ffmpeg || ffmpeg->empty()) throw std::runtime_error("no se encuentra el programa ffmpeg");
    // Absolute paths do not depend on the working directory, and ffmpeg cannot take them for
    // options as it would a name starting with a dash.
    const std::string in = base::path_str(base::absolute_path(base::to_path(src)));
    const std::string out = base::path_str(base::absolute_path(base::to_path(dst)));
    base::RunOptions opt;
    opt.timeout_s = 7200.0;
    opt.cancel = cancel;
    // 0:a:0 selects the first audio stream, and f32le writes bare little-endian floats, the layout
    // RawAudio reads.
    const base::RunResult r = base::run_raw({*ffmpeg, "-nostdin", "-v", "error", "-y", "-i", in, "-map",
                                             "0:a:0", "-vn", "-ac", "1", "-ar", std::to_string(SR), "-f",
                                             "f32le", out},
                                            opt);
    // Tested first so that a cancelled run returns none instead of being reported as a failure.
    if (r.cancelled) return nullptr;
    if (!r.started) throw std::runtime_error("no se pudo ejecutar " + *ffmpeg);
    if (r.timed_out) throw std::runtime_error("ffmpeg no terminó en 7200 s: " + src);
    if (r.code != 0) return nullptr;
    std::error_code ec;
    const auto size = fs::file_size(base::to_path(out), ec);
    // One second is 8000 * 4 = 32000 bytes.
    if (ec || size < static_cast<uintmax_t>(SR) * 4) return nullptr;
    // This route has no count of lost packets, so damaged is 0.
    return std::make_shared<RawAudio>(dst, 0);
}

}  // namespace

std::shared_ptr<RawAudio> extract_audio(const std::optional<std::string>& ffmpeg, const std::string& src,
                                        const std::string& dst, const base::Event* cancel) {
    // The choice is final: when the library route returns none, the program is not tried.
    if (have_av()) return extract_av(src, dst, cancel);
    return extract_cli(ffmpeg, src, dst, cancel);
}

}  // namespace engine
