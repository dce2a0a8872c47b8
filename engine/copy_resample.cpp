// Clock-corrected copies through FFmpeg's libraries, resampled in chunks on a pool of threads.
//
// libswresample places output n at input position n * r_int / rate in exact integer arithmetic,
// so its output grid repeats every p = r_int / gcd(r_int, rate) input samples. A resampler whose
// input lies at positions congruent (mod p) to those of the same samples in the stream computes,
// once past its own start, the very outputs of a single pass over the whole stream. That holds
// only away from the edges of each swr_convert call: the SIMD kernels read a few samples past
// the filter (with a weight that is not zero for some phases), and next to the edges of a call
// those samples are the resampler's leftovers rather than the stream. So every chunk goes to its
// resampler in one call with margins on both sides, and only the outputs between them are kept.
//
// Chunk m goes to lane m mod lanes; each lane keeps one resampler from chunk to chunk and feeds
// it a little past its chunk, so that its input position stays congruent to the stream position
// of the lane's next chunk. The first chunk starts a fresh resampler at the stream's start,
// exactly as one pass does; the last one starts a fresh resampler fed with the stream's first
// samples in front of its own, so that the leftovers read while flushing are the ones a single
// pass reads there.
//
// The resampler itself works in its internal sample format; the conversions into and out of it
// are done apart, with conversion-only contexts (the same conversion code, which keeps no state),
// in pieces small enough to stay in cache, and the pieces are encoded as they come. Packed PCM
// is read from its packets, and the PCM output written, by the lanes' own loops, which give the
// decoder's, the conversion's and the encoder's values; a plain WAV's samples are read from the
// file by each lane for its own chunk, with no reader thread in between. A chunk's bytes are
// kept whole and written at their place in the file by one positioned write, in stream order,
// by the lane that finishes it when it is next, else by the calling thread; the muxer writes
// only the header and the trailer.
#include "engine/copy_resample.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include "base/files.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/threads.h"
#include "engine/av.h"
#include "engine/corrected.h"
#include "engine/media.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

const char* const kPartialSuffix = ".parcial.wav";
// Input samples times channels of one chunk by default.
constexpr int64_t kChunkValues = int64_t{1} << 16;
constexpr size_t kMaxLanes = 8;
// What the chunks in flight and the lanes' buffers may hold together; many channels at a high
// rate lower the number of lanes rather than raise the memory.
constexpr int64_t kMemoryBudget = int64_t{48} << 20;
// PCM packets of this size keep the reader's per-packet work small.
constexpr int64_t kPcmPacketBytes = int64_t{1} << 16;
constexpr int64_t kPadSamples = 64;
// Samples converted and encoded at a time.
constexpr int64_t kPiece = 16384;

void check_cancel(const base::Event* cancel) {
    if (cancel && cancel->is_set()) throw std::runtime_error("cancelado");
}

void keep_buffer(void*, uint8_t*) {}

struct AvBytesFree { void operator()(uint8_t* p) const { av_free(p); } };
using AvBytes = std::unique_ptr<uint8_t, AvBytesFree>;

AvBytes alloc_bytes(size_t n) {
    AvBytes b(static_cast<uint8_t*>(av_malloc(n ? n : 1)));
    if (!b) throw AvError("av_malloc: out of memory");
    return b;
}

// A layout as the resampler takes it: the given one, else the usual one for its channel count.
void usable_layout(AVChannelLayout* dst, const AVChannelLayout& src) {
    if (src.order != AV_CHANNEL_ORDER_UNSPEC && src.nb_channels > 0)
        av_check(av_channel_layout_copy(dst, &src), "av_channel_layout_copy");
    else
        av_channel_layout_default(dst, src.nb_channels > 0 ? src.nb_channels : 2);
}

// Codecs whose packets are plain sample frames of a fixed size: they can be decoded anywhere, in
// any grouping, with the same samples.
bool plain_pcm(AVCodecID id) {
    switch (id) {
    case AV_CODEC_ID_PCM_S16LE: case AV_CODEC_ID_PCM_S16BE: case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE: case AV_CODEC_ID_PCM_S32LE: case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_F32LE: case AV_CODEC_ID_PCM_F32BE: case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_F64BE: case AV_CODEC_ID_PCM_U8: case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_U16LE: case AV_CODEC_ID_PCM_U16BE: case AV_CODEC_ID_PCM_U24LE:
    case AV_CODEC_ID_PCM_U24BE: case AV_CODEC_ID_PCM_U32LE: case AV_CODEC_ID_PCM_U32BE:
    case AV_CODEC_ID_PCM_S64LE: case AV_CODEC_ID_PCM_S64BE: case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
        return true;
    default:
        return false;
    }
}

// Packed PCM that the lanes turn into the resampler's floats themselves, instead of a decoder and
// a conversion: the same values, since the integers are scaled by powers of two (16 and 24-bit
// ones exactly; 32-bit ones rounded to float once, as the conversion does) and floats are copied.
enum class RawPcm { none, s16, s24, s32, f32 };

RawPcm raw_pcm(AVCodecID id) {
    switch (id) {
    case AV_CODEC_ID_PCM_S16LE: return RawPcm::s16;
    case AV_CODEC_ID_PCM_S24LE: return RawPcm::s24;
    case AV_CODEC_ID_PCM_S32LE: return RawPcm::s32;
    case AV_CODEC_ID_PCM_F32LE: return RawPcm::f32;
    default: return RawPcm::none;
    }
}

int32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);  // the machine is little-endian, as the samples are
    return static_cast<int32_t>(v);
}

// Sample i of a channel, every `step` bytes from p, as float.
template <RawPcm K>
float raw_sample(const uint8_t* p) {
    if constexpr (K == RawPcm::s16) {
        int16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<float>(v) * (1.0f / 32768.0f);
    } else if constexpr (K == RawPcm::s24) {
        // The three bytes as the upper ones of a 32-bit value (the decoder's shift by 8), read
        // from the byte before them.
        return static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(le32(p - 1)) & 0xFFFFFF00u)) *
               (1.0f / 2147483648.0f);
    } else if constexpr (K == RawPcm::s32) {
        return static_cast<float>(le32(p)) * (1.0f / 2147483648.0f);
    } else {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
}

template <RawPcm K>
void unpack_channel(const uint8_t* p, int64_t n, size_t step, float* __restrict out) {
    int64_t i = 0;
    if constexpr (K == RawPcm::s24) {
        // The first sample has no byte before it in the packet.
        if (n > 0) {
            out[0] = static_cast<float>(static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 |
                                                             static_cast<uint32_t>(p[1]) << 16 |
                                                             static_cast<uint32_t>(p[2]) << 24)) *
                     (1.0f / 2147483648.0f);
            i = 1;
        }
    }
    for (; i < n; ++i) out[i] = raw_sample<K>(p + static_cast<size_t>(i) * step);
}

// n sample frames of packed little-endian PCM to float planes, one per channel.
void unpack_pcm(RawPcm kind, const uint8_t* src, int64_t n, int channels, const std::vector<uint8_t*>& planes) {
    const auto ch = static_cast<size_t>(channels);
    for (size_t c = 0; c < ch; ++c) {
        auto* out = reinterpret_cast<float*>(planes[c]);
        switch (kind) {
        case RawPcm::s16: unpack_channel<RawPcm::s16>(src + 2 * c, n, 2 * ch, out); break;
        case RawPcm::s24:
            // A later channel's first sample has the byte before it.
            if (c == 0) unpack_channel<RawPcm::s24>(src, n, 3 * ch, out);
            else
                for (int64_t i = 0; i < n; ++i) out[i] = raw_sample<RawPcm::s24>(src + 3 * c + static_cast<size_t>(i) * 3 * ch);
            break;
        case RawPcm::s32: unpack_channel<RawPcm::s32>(src + 4 * c, n, 4 * ch, out); break;
        case RawPcm::f32: unpack_channel<RawPcm::f32>(src + 4 * c, n, 4 * ch, out); break;
        case RawPcm::none: throw std::logic_error("no raw PCM to unpack");
        }
    }
}

// A WAV file's sample data, read by the lanes themselves, each its own chunk in pieces that stay
// in its cache (no reader thread copying the bytes for them, nothing mapped that would count as
// the process's memory).
class WavSamples {
public:
    WavSamples() = default;
    ~WavSamples() {
        if (fd_ >= 0) ::close(fd_);
    }
    WavSamples(const WavSamples&) = delete;
    WavSamples& operator=(const WavSamples&) = delete;

    // Opens the WAV (or RF64) file at path when its header states plainly where the data is and
    // the whole of it is in the file; false otherwise (the caller reads the file through the
    // demuxer then).
    bool open(const char* path, int block) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st;
        int64_t start = 0, bytes = 0;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !find_data(fd, st.st_size, start, bytes)) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        path_ = path;
        start_ = start;
        block_ = block;
        frames_ = bytes / block;
        return true;
    }
    int64_t frames() const { return frames_; }
    // Reads n sample frames from frame `at` into dst; any thread.
    void read(int64_t at, int64_t n, uint8_t* dst) const {
        size_t left = static_cast<size_t>(n * block_);
        int64_t off = start_ + at * block_;
        while (left > 0) {
            const ssize_t r = ::pread(fd_, dst, left, off);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw base::read_error(base::to_path(path_), errno);
            if (r == 0) throw AvError("el archivo se ha acortado durante la copia");
            dst += r;
            off += r;
            left -= static_cast<size_t>(r);
        }
    }

private:
    static uint64_t le(const uint8_t* p, int n) {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
        return v;
    }
    // The "data" chunk's start and length, the length of an RF64 file from its "ds64" chunk.
    static bool find_data(int fd, int64_t file_size, int64_t& start, int64_t& bytes) {
        uint8_t h[12];
        if (::pread(fd, h, 12, 0) != 12) return false;
        const bool rf64 = std::memcmp(h, "RF64", 4) == 0;
        if ((!rf64 && std::memcmp(h, "RIFF", 4) != 0) || std::memcmp(h + 8, "WAVE", 4) != 0) return false;
        int64_t ds64_data = -1;
        for (int64_t off = 12; off + 8 <= file_size;) {
            uint8_t c[36];
            const ssize_t got = ::pread(fd, c, sizeof c, off);
            if (got < 8) return false;
            const int64_t size = static_cast<int64_t>(le(c + 4, 4));
            if (std::memcmp(c, "ds64", 4) == 0 && got >= 24) ds64_data = static_cast<int64_t>(le(c + 16, 8));
            if (std::memcmp(c, "data", 4) == 0) {
                start = off + 8;
                bytes = rf64 && size == 0xFFFFFFFF ? ds64_data : size;
                return bytes > 0 && start + bytes <= file_size && !more_data(fd, file_size, start + bytes);
            }
            off += 8 + size + (size & 1);
        }
        return false;
    }
    // Whether another "data" chunk follows, which the demuxer would read on into.
    static bool more_data(int fd, int64_t file_size, int64_t off) {
        off += off & 1;
        while (off + 8 <= file_size) {
            uint8_t c[8];
            if (::pread(fd, c, 8, off) != 8) return true;
            if (std::memcmp(c, "data", 4) == 0) return true;
            const int64_t size = static_cast<int64_t>(le(c + 4, 4));
            off += 8 + size + (size & 1);
        }
        return false;
    }

    int fd_ = -1;
    std::string path_;
    int64_t start_ = 0;
    int block_ = 1;
    int64_t frames_ = 0;
};

// n packed samples (all channels) in the encoder's format to the copy's bytes: 32-bit integers
// keep their upper three bytes, as the 24-bit PCM encoder writes them; floats go as they are.
// dst has room for one byte more (a packet's padding): each value is stored as four bytes whose
// last one the next value overwrites.
void pack_pcm(AVSampleFormat fmt, const uint8_t* src, int64_t values, uint8_t* __restrict dst) {
    if (fmt == AV_SAMPLE_FMT_FLT) {
        std::memcpy(dst, src, static_cast<size_t>(values) * 4);
        return;
    }
    for (int64_t i = 0; i < values; ++i) {
        const auto u = static_cast<uint32_t>(le32(src + 4 * i) >> 8);
        std::memcpy(dst + 3 * i, &u, 4);
    }
}

// The copy's file, written through the muxer's I/O context for its header and trailer and by the
// lanes, each chunk's bytes at their own place, for the samples: while `lanes_write` is set the
// muxer's writes only move its position on (it is handed each chunk to account for its samples).
class OutputFile {
public:
    // Created at `partial`; errors name `shown`, the file the user asked for.
    OutputFile(const fs::path& partial, const fs::path& shown) : path_(shown) {
        fd_ = base::create_new_file(partial);
        if (fd_ < 0) fail(errno);
    }
    ~OutputFile() {
        if (pb_) {
            av_freep(&pb_->buffer);
            avio_context_free(&pb_);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    AVIOContext* context() {
        constexpr int kBuffer = 1 << 15;
        auto* buf = static_cast<unsigned char*>(av_malloc(kBuffer));
        if (!buf) throw AvError("av_malloc: out of memory");
        pb_ = avio_alloc_context(buf, kBuffer, 1, this, nullptr, &OutputFile::write_cb, &OutputFile::seek_cb);
        if (!pb_) {
            av_free(buf);
            throw AvError("avio_alloc_context: out of memory");
        }
        return pb_;
    }
    // From here on the samples are written by pwrite(); returns where they start.
    int64_t begin_samples() {
        avio_flush(pb_);
        check();
        lanes_write_ = true;
        pb_->direct = 1;  // the muxer's packets are not copied into its buffer
        return avio_tell(pb_);
    }
    void end_samples() {
        avio_flush(pb_);
        pb_->direct = 0;
        lanes_write_ = false;
    }
    // Any thread, at any time between begin_samples and end_samples.
    void write_at(const uint8_t* data, size_t n, int64_t at) const {
        while (n > 0) {
            const ssize_t w = ::pwrite(fd_, data, n, at);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) fail(w < 0 ? errno : ENOSPC);
            data += w;
            n -= static_cast<size_t>(w);
            at += w;
        }
    }
    void close() {
        avio_flush(pb_);
        check();
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail(errno);
    }

private:
    [[noreturn]] void fail(int e) const { throw base::write_error(path_, e); }
    void check() const {
        if (error_) fail(error_);
        if (pb_->error < 0) av_check(pb_->error, "avio_write");
    }
    static int write_cb(void* opaque, uint8_t* buf, int size) {  // const in newer FFmpeg
        auto* f = static_cast<OutputFile*>(opaque);
        if (!f->lanes_write_) {
            int64_t at = f->pos_;
            for (int done = 0; done < size;) {
                const ssize_t w = ::pwrite(f->fd_, buf + done, static_cast<size_t>(size - done), at);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    f->error_ = w < 0 ? errno : ENOSPC;
                    return AVERROR(f->error_);
                }
                done += static_cast<int>(w);
                at += w;
            }
        }
        f->pos_ += size;
        return size;
    }
    static int64_t seek_cb(void* opaque, int64_t offset, int whence) {
        auto* f = static_cast<OutputFile*>(opaque);
        if (whence == AVSEEK_SIZE) {
            struct stat st;
            return ::fstat(f->fd_, &st) == 0 ? std::max<int64_t>(st.st_size, f->pos_) : AVERROR(errno);
        }
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: f->pos_ = offset; break;
        case SEEK_CUR: f->pos_ += offset; break;
        default: return AVERROR(EINVAL);
        }
        return f->pos_;
    }

    fs::path path_;
    int fd_ = -1;
    AVIOContext* pb_ = nullptr;
    int64_t pos_ = 0;
    int error_ = 0;
    bool lanes_write_ = false;
};

// How the stream is cut. Chunk m owns the inputs [m * span, (m + 1) * span) and the outputs
// placed there; it receives the samples from first_of(m) to end_of(m).
struct Geometry {
    bool resampling = false;
    int rate = 0;
    int r_int = 0;
    int64_t lanes = 1;
    int64_t p = 1;        // input samples of one period of the output grid
    int64_t q = 1;        // output samples of one period
    int64_t margin = 0;   // samples beyond the resampler's reach on either side of a chunk
    int64_t extra = 0;    // samples given past a chunk to keep the lane's resampler aligned
    int64_t head = 0;     // the least of the stream's first samples given before the last chunk
    int64_t span = 1;

    int64_t first_of(int64_t m) const { return std::max<int64_t>(0, m * span - margin); }
    int64_t end_of(int64_t m) const { return (m + 1) * span + margin + extra; }
    // First output placed at or after the start of chunk m.
    int64_t out_first(int64_t m) const { return resampling ? (m * span * q + p - 1) / p : m * span; }
    // The stream's first samples kept for the last chunk.
    int64_t start_samples() const { return resampling ? head + p : 0; }
    // Most inputs of one call for a chunk, and for the last chunk with the stream's start in front.
    int64_t chunk_samples() const { return span + 2 * margin + extra; }
    int64_t last_samples() const { return start_samples() + chunk_samples(); }
    // Most outputs of one call with n inputs, flush included.
    int64_t out_samples(int64_t n) const {
        if (!resampling) return n;
        return (n + 2) * rate / r_int + 2 * margin + kPadSamples;
    }
};

// Sample planes in one block: plane i starts at i * stride.
struct Planes {
    AvBytes data;
    size_t stride = 0;
    int count = 0;
    int bytes = 0;  // bytes of one sample in one plane

    void allocate(int planes, int sample_bytes, int64_t samples) {
        count = planes;
        bytes = sample_bytes;
        stride = (static_cast<size_t>(samples) * sample_bytes + 63) & ~size_t{63};
        data = alloc_bytes(stride * planes);
    }
    std::vector<uint8_t*> at(int64_t sample) const {
        std::vector<uint8_t*> v(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) v[i] = data.get() + i * stride + sample * bytes;
        return v;
    }
    std::vector<const uint8_t*> cat(int64_t sample) const {
        std::vector<const uint8_t*> v(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) v[i] = data.get() + i * stride + sample * bytes;
        return v;
    }
};

// Plane pointers moved n samples on.
std::vector<const uint8_t*> advanced(const std::vector<const uint8_t*>& planes, int64_t n, int bytes) {
    std::vector<const uint8_t*> v(planes);
    for (auto& p : v) p += n * bytes;
    return v;
}

// Converts n samples with a conversion-only context, which keeps nothing from call to call.
void convert(SwrContext* conv, const std::vector<uint8_t*>& dst, const std::vector<const uint8_t*>& src, int64_t n) {
    if (n <= 0) return;
    std::vector<uint8_t*> d(dst);
    std::vector<const uint8_t*> s(src);
    const int got = av_check(swr_convert(conv, d.data(), static_cast<int>(n), s.data(), static_cast<int>(n)),
                             "swr_convert");
    if (got != n) throw AvError("swr_convert: incomplete conversion");
}

// A packet of the stream and the stream index of its first sample.
struct SourcePacket {
    int64_t at = 0;
    int64_t samples = 0;
    AvPacket pkt;
};

struct Slot {
    int64_t index = 0;
    bool last = false;
    int64_t first = 0;   // stream index of the first sample received
    int64_t count = 0;   // samples received
    std::vector<SourcePacket> packets;  // packet input
    Planes in;                          // decoded input, in the decoder's format
    AvBytes enc;                        // the chunk's bytes in the copy
    size_t enc_cap = 0;
    size_t enc_used = 0;
    int64_t out_first = -1;             // the chunk's first output in the stream
    int64_t out_count = 0;
    bool written = false;  // under the copy's write lock
    // Set by the lane when the chunk is encoded (or has failed).
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;

    void finish(std::exception_ptr e) {
        {
            std::lock_guard<std::mutex> lock(m);
            error = std::move(e);
            done = true;
        }
        cv.notify_all();
    }
    // Waits for the lane; rethrows its error.
    void wait() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return done; });
        if (error) std::rethrow_exception(error);
    }
};

struct Lane {
    base::BlockingQueue<Slot*> todo;
    AvSwr conv_in;    // decoder's format to the resampler's (to the encoder's when not resampling)
    AvSwr conv_out;   // resampler's format to the encoder's
    AvSwr swr;        // carried from chunk to chunk
    int64_t fed = 0;  // inputs given to it so far
    int64_t made = 0; // outputs taken from it so far
    AvCodecCtx dec;   // packet input only
    AvFrame frame;
    Planes in;        // the resampler's input
    Planes out;       // the resampler's output
    Planes silence;   // what aligns a new resampler
    Planes piece;     // the encoder's input
    AvBytes raw;      // a piece of the file's samples
};

// Thrown inside the reader when the copy has been abandoned; ends it without a report.
struct Abandoned {};

using SampleSink = std::function<void(const std::vector<const uint8_t*>&, int64_t at, int64_t n)>;

class ChunkedCopy {
public:
    ChunkedCopy(AVFormatContext* ic, int idx, AVCodecContext* dec, AVFormatContext* oc, AVStream* st,
                AVCodecContext* enc, OutputFile& out, int rate, int r_int, const base::Event* cancel,
                const CopyTuning& tuning)
        : ic_(ic), idx_(idx), dec_(dec), oc_(oc), st_(st), enc_(enc), out_(out), cancel_(cancel), tuning_(tuning) {
        geo_.rate = rate;
        geo_.r_int = r_int;
        geo_.resampling = r_int != rate;
    }

    ~ChunkedCopy() { stop(); }

    void run() {
        frame_bytes_ = int64_t{enc_->ch_layout.nb_channels} * (av_get_bits_per_sample(enc_->codec_id) / 8);
        samples_at_ = out_.begin_samples();
        primed_ = make_frame();
        AVFrame* primed = primed_.get();
        if (plain_pcm(dec_->codec_id) && dec_->sample_fmt != AV_SAMPLE_FMT_NONE &&
            !av_sample_fmt_is_planar(dec_->sample_fmt) && dec_->ch_layout.nb_channels > 0) {
            packet_input_ = true;
            setup_input(dec_->sample_fmt, dec_->ch_layout);
            block_ = in_channels_ * av_get_bits_per_sample(dec_->codec_id) / 8;
            if (block_ <= 0) throw AvError("PCM sin tamaño de muestra");
            // Bigger packets from the WAV reader; other formats keep theirs.
            if (ic_->iformat && std::string(ic_->iformat->name) == "wav")
                av_opt_set_int(ic_->priv_data, "max_size", kPcmPacketBytes, 0);
        } else {
            // The resampler takes its input settings from the first decoded frame.
            if (!prime(primed)) {
                finish_output();
                return;
            }
            ChannelLayout l;
            usable_layout(&l.l, primed->ch_layout.nb_channels > 0 ? primed->ch_layout : dec_->ch_layout);
            setup_input(static_cast<AVSampleFormat>(primed->format), l.l);
        }
        raw_ = direct_input();
        // A plain WAV's samples are read by the lanes straight from the file.
        if (raw_ != RawPcm::none && ic_->iformat && std::string(ic_->iformat->name) == "wav" &&
            ic_->streams[idx_]->codecpar->block_align == block_ && wav_.open(ic_->url, block_))
            file_input_ = true;
        plan();
        reader_ = base::start_thread("corrected copy reader", [this, primed] { read_all(primed); });
        write_all();
        stop();
        finish_output();
    }

private:
    // ---- set-up (calling thread)

    void setup_input(AVSampleFormat fmt, const AVChannelLayout& layout) {
        usable_layout(&in_layout_.l, layout);
        in_fmt_ = fmt;
        in_channels_ = in_layout_.l.nb_channels;
        const int bps = av_get_bytes_per_sample(fmt);
        if (bps <= 0) throw AvError("formato de muestra desconocido");
        const bool planar = av_sample_fmt_is_planar(fmt);
        in_planes_ = planar ? in_channels_ : 1;
        in_bytes_ = planar ? bps : bps * in_channels_;
        // The format libswresample resamples in for these formats (a 32-bit output).
        work_fmt_ = bps <= 4 ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_DBLP;
    }

    // Whether the lanes read the packets' samples themselves: packed PCM they know, resampled
    // in float on the channels it has.
    RawPcm direct_input() const {
        if (!packet_input_ || !geo_.resampling || work_fmt_ != AV_SAMPLE_FMT_FLTP) return RawPcm::none;
        if (av_channel_layout_compare(&in_layout_.l, &enc_->ch_layout) != 0) return RawPcm::none;
        const RawPcm kind = raw_pcm(dec_->codec_id);
        const AVSampleFormat decoded = kind == RawPcm::s16   ? AV_SAMPLE_FMT_S16
                                       : kind == RawPcm::f32 ? AV_SAMPLE_FMT_FLT
                                                             : AV_SAMPLE_FMT_S32;
        return kind != RawPcm::none && in_fmt_ == decoded ? kind : RawPcm::none;
    }

    AvSwr make_swr(const AVChannelLayout& in_layout, AVSampleFormat in_fmt, int in_rate, AVSampleFormat out_fmt,
                   int out_rate) const {
        SwrContext* s = nullptr;
        // The library takes the layouts through non-const pointers but only reads them.
        av_check(swr_alloc_set_opts2(&s, &enc_->ch_layout, out_fmt, out_rate, const_cast<AVChannelLayout*>(&in_layout),
                                     in_fmt, in_rate, 0, nullptr),
                 "swr_alloc_set_opts2");
        AvSwr swr(s);
        av_check(swr_init(swr.get()), "swr_init");
        return swr;
    }
    AvSwr make_resampler() const { return make_swr(enc_->ch_layout, work_fmt_, geo_.r_int, work_fmt_, geo_.rate); }

    // Sets the span of a chunk for the given number of lanes: with search, the first from the
    // target on whose extra samples (what keeps each lane's resampler aligned for its next chunk,
    // lanes chunks on) are few, an eighth of the chunk at most; false when none is found within
    // one period. Without, the target itself.
    bool shape(int64_t lanes, bool search = true) {
        Geometry& g = geo_;
        g.lanes = lanes;
        const int64_t target = tuning_.chunk_samples > 0 ? tuning_.chunk_samples
                                                         : std::max<int64_t>(1, kChunkValues / in_channels_);
        g.span = std::max(target, 2 * g.margin + 1);
        g.extra = 0;
        if (!g.resampling) return true;
        for (int64_t s = g.span; search && s < g.span + g.p; ++s) {
            const int64_t e = base::py_mod((lanes - 1) * s - 2 * g.margin, g.p);
            if (e <= std::max(2 * lanes, s / 8)) {
                g.span = s;
                g.extra = e;
                return true;
            }
        }
        // Chunks shorter than a period apart: each lane resamples about lanes times its chunk,
        // which the lanes make up for running side by side.
        g.extra = base::py_mod((lanes - 1) * g.span - 2 * g.margin, g.p);
        return false;
    }

    void plan() {
        // The resampler and the encoder work on the copy's channels.
        const int ch = enc_->ch_layout.nb_channels;
        Geometry& g = geo_;
        if (g.resampling) {
            const int64_t gcd = std::gcd<int64_t>(g.r_int, g.rate);
            g.p = g.r_int / gcd;
            g.q = g.rate / gcd;
            // The filter reaches filter_size / factor inputs around each output; the margins
            // leave it well clear of the edges of a call.
            SwrContext* raw = swr_alloc();
            if (!raw) throw AvError("swr_alloc: out of memory");
            AvSwr probe(raw);
            int64_t filter_size = 32;
            double cutoff = 0;
            av_opt_get_int(probe.get(), "filter_size", 0, &filter_size);
            av_opt_get_double(probe.get(), "cutoff", 0, &cutoff);
            if (cutoff <= 0) cutoff = 0.97;
            const double factor = std::min(1.0, g.rate * cutoff / g.r_int);
            const int64_t taps = static_cast<int64_t>(static_cast<double>(filter_size) / factor) + 2;
            g.margin = 4 * taps + 256;
            g.head = g.margin;
        }

        const int enc_bytes = av_get_bits_per_sample(enc_->codec_id) / 8;
        const int out_bytes = av_get_bytes_per_sample(enc_->sample_fmt);
        const int work_bytes = av_get_bytes_per_sample(work_fmt_);
        const size_t most = tuning_.workers ? tuning_.workers : std::min(kMaxLanes, base::cpu_count());
        int64_t slots = 0, enc_cap = 0;
        // Memory of the chunks in flight and of the lanes with the current shape.
        auto fits = [&](size_t lanes) {
            const int64_t chunk_in = g.chunk_samples();
            enc_cap = (g.out_first(1) + 2) * ch * enc_bytes + 64;
            // Each lane may run three chunks ahead of the one being written, so that a lane held
            // up by the machine's other work does not stop the others at once; the reader fills
            // the chunks that receive a same sample.
            const int64_t open_max = (chunk_in + g.span - 1) / g.span + 1;
            slots = 4 * static_cast<int64_t>(lanes) + open_max + 1;
            const int64_t slot_bytes = enc_cap + chunk_in * (packet_input_ ? block_ : in_planes_ * in_bytes_);
            // The resampler's input and output and its own buffers (each twice its largest call).
            const int64_t lane_bytes = g.resampling ? (chunk_in + g.out_samples(chunk_in) + 8 * chunk_in) * ch * work_bytes
                                                    : kPiece * ch * out_bytes;
            return slots * slot_bytes + static_cast<int64_t>(lanes) * lane_bytes <= kMemoryBudget;
        };
        // The most lanes whose chunks keep their resamplers aligned at little cost within the
        // memory allowed; else (many channels at a high rate) two lanes with short chunks, as fast
        // as one pass.
        size_t lanes = most;
        while (lanes > 1 && !(shape(static_cast<int64_t>(lanes)) && fits(lanes))) --lanes;
        if (lanes == 1 && !(shape(1) && fits(1))) {
            lanes = std::min<size_t>(most, 2);
            shape(static_cast<int64_t>(lanes), false);
            fits(lanes);
        }

        for (int64_t i = 0; i < slots; ++i) {
            auto s = std::make_unique<Slot>();
            if (!packet_input_) s->in.allocate(in_planes_, in_bytes_, g.span + 2 * g.margin + g.extra + kPadSamples);
            s->enc_cap = static_cast<size_t>(enc_cap);
            s->enc = alloc_bytes(s->enc_cap);
            free_.push(s.get());
            slots_.push_back(std::move(s));
        }
        for (size_t i = 0; i < lanes; ++i) {
            auto lane = std::make_unique<Lane>();
            if (packet_input_ && raw_ == RawPcm::none) {
                lane->dec = open_decoder(ic_->streams[idx_]);
                lane->frame = make_frame();
            }
            lane->piece.allocate(1, out_bytes * ch, kPiece);
            if (g.resampling) {
                lane->conv_in = make_swr(in_layout_.l, in_fmt_, g.rate, work_fmt_, g.rate);
                lane->conv_out = make_swr(enc_->ch_layout, work_fmt_, g.rate, enc_->sample_fmt, g.rate);
                lane->in.allocate(ch, work_bytes, g.chunk_samples() + kPadSamples);
                lane->out.allocate(ch, work_bytes, g.out_samples(g.chunk_samples()));
            } else {
                lane->conv_in = make_swr(in_layout_.l, in_fmt_, g.rate, enc_->sample_fmt, g.rate);
            }
            lanes_.push_back(std::move(lane));
        }
        pool_ = std::make_unique<base::ThreadPool>(lanes);
        for (auto& lane : lanes_) pool_->submit([this, l = lane.get()] { run_lane(*l); });
    }

    // Decodes until the first frame (kept in f); false when the stream has none.
    bool prime(AVFrame* f) {
        AvPacket pkt = make_packet();
        for (;;) {
            check_cancel(cancel_);
            const int r = avcodec_receive_frame(dec_, f);
            if (r >= 0) {
                if (f->nb_samples > 0) return true;
                av_frame_unref(f);
                continue;
            }
            if (r == AVERROR_EOF) return false;
            if (r != AVERROR(EAGAIN)) av_check(r, "avcodec_receive_frame");
            const int ret = av_read_frame(ic_, pkt.get());
            if (ret == AVERROR_EOF) {
                av_check(avcodec_send_packet(dec_, nullptr), "avcodec_send_packet");
                continue;
            }
            av_check(ret, "av_read_frame");
            const int s = pkt->stream_index == idx_ ? avcodec_send_packet(dec_, pkt.get()) : 0;
            av_packet_unref(pkt.get());
            av_check(s, "avcodec_send_packet");
        }
    }

    // ---- reading (reader thread)

    struct Entry {
        Slot* slot = nullptr;
        std::exception_ptr error;
        bool end = false;
    };

    void read_all(AVFrame* primed) {
        try {
            if (file_input_) read_file_chunks();
            else if (packet_input_) read_packets();
            else read_frames(primed);
            finish_reading();
        } catch (const Abandoned&) {
        } catch (...) {
            Entry e;
            e.error = std::current_exception();
            ordered_.push(std::move(e));
        }
    }

    // Reads the next packet of the input (any stream) unless the copy was abandoned or cancelled;
    // false at the end of the input.
    bool next_packet(AVPacket* pkt) {
        if (abandoned_.load()) throw Abandoned{};
        check_cancel(cancel_);
        const int ret = av_read_frame(ic_, pkt);
        if (ret == AVERROR_EOF) return false;
        av_check(ret, "av_read_frame");
        return true;
    }

    void read_packets() {
        AvPacket pkt = make_packet();
        AvFrame odd = make_frame();
        while (next_packet(pkt.get())) {
            if (pkt->stream_index == idx_) {
                int64_t n = pkt->size > 0 ? pkt->size / block_ : 0;
                if (pkt->size <= 0 || pkt->size % block_ != 0) {
                    // Not whole sample frames: the decoder says what the packet holds (or fails
                    // the copy), as it would in a single pass.
                    av_check(avcodec_send_packet(dec_, pkt.get()), "avcodec_send_packet");
                    int64_t got = 0;
                    for (;;) {
                        const int r = avcodec_receive_frame(dec_, odd.get());
                        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
                        av_check(r, "avcodec_receive_frame");
                        got += odd->nb_samples;
                        av_frame_unref(odd.get());
                    }
                    n = std::min(n, got);
                }
                if (n > 0) add_packet(pkt.get(), n);
            }
            av_packet_unref(pkt.get());
        }
    }

    // Hands over the chunks of the file's samples in order; the lanes read the bytes.
    void read_file_chunks() {
        const int64_t total = wav_.frames();
        while (pos_ < total) {
            if (abandoned_.load()) throw Abandoned{};
            check_cancel(cancel_);
            add_packet(nullptr, std::min(geo_.span, total - pos_));
        }
    }

    static SourcePacket source_packet(const AVPacket* pkt, int64_t at, int64_t n) {
        SourcePacket sp;
        sp.at = at;
        sp.samples = n;
        sp.pkt = make_packet();
        av_check(av_packet_ref(sp.pkt.get(), pkt), "av_packet_ref");
        return sp;
    }

    void add_packet(const AVPacket* pkt, int64_t n) {
        const int64_t g0 = pos_;
        const int64_t g1 = pos_ + n;
        if (pkt && g0 < geo_.start_samples()) start_packets_.push_back(source_packet(pkt, g0, n));
        while (geo_.first_of(next_open_) < g1) open_chunk();
        for (Slot* s : open_) {
            const int64_t hi = std::min(g1, geo_.end_of(s->index));
            if (std::max(g0, s->first) >= hi) continue;
            if (pkt) s->packets.push_back(source_packet(pkt, g0, n));
            s->count = hi - s->first;
        }
        advance(g1);
    }

    void read_frames(AVFrame* primed) {
        put_frame(primed);
        av_frame_unref(primed);
        AvPacket pkt = make_packet();
        AvFrame frame = make_frame();
        auto decode = [&](const AVPacket* p) {
            av_check(avcodec_send_packet(dec_, p), "avcodec_send_packet");
            for (;;) {
                const int r = avcodec_receive_frame(dec_, frame.get());
                if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
                av_check(r, "avcodec_receive_frame");
                put_frame(frame.get());
                av_frame_unref(frame.get());
            }
        };
        while (next_packet(pkt.get())) {
            if (pkt->stream_index == idx_) decode(pkt.get());
            av_packet_unref(pkt.get());
        }
        decode(nullptr);
    }

    // Copies a decoded frame into every chunk that receives its samples.
    void put_frame(const AVFrame* f) {
        if (f->nb_samples <= 0) return;
        if (f->format != in_fmt_ || f->ch_layout.nb_channels != in_channels_)
            throw AvError("the frame does not match the resampler set-up");
        const int64_t g0 = pos_;
        const int64_t g1 = pos_ + f->nb_samples;
        const size_t pb = static_cast<size_t>(in_bytes_);
        if (g0 < geo_.start_samples()) {
            if (start_.empty()) start_.resize(static_cast<size_t>(in_planes_));
            const int64_t hi = std::min(g1, geo_.start_samples());
            for (int pl = 0; pl < in_planes_; ++pl)
                start_[pl].insert(start_[pl].end(), f->extended_data[pl], f->extended_data[pl] + (hi - g0) * pb);
        }
        while (geo_.first_of(next_open_) < g1) open_chunk();
        for (Slot* s : open_) {
            const int64_t lo = std::max(g0, s->first);
            const int64_t hi = std::min(g1, geo_.end_of(s->index));
            if (lo >= hi) continue;
            for (int pl = 0; pl < in_planes_; ++pl)
                std::memcpy(s->in.data.get() + pl * s->in.stride + (lo - s->first) * pb,
                            f->extended_data[pl] + (lo - g0) * pb, static_cast<size_t>(hi - lo) * pb);
            s->count = hi - s->first;
        }
        advance(g1);
    }

    // Moves the reading position on and hands over the chunks that have all their samples.
    void advance(int64_t to) {
        pos_ = to;
        while (!open_.empty() && geo_.end_of(open_.front()->index) <= pos_) {
            submit(open_.front());
            open_.pop_front();
        }
    }

    void open_chunk() {
        std::optional<Slot*> s = free_.pop();
        if (!s) throw Abandoned{};
        Slot* slot = *s;
        slot->index = next_open_++;
        slot->last = false;
        slot->first = geo_.first_of(slot->index);
        slot->count = 0;
        slot->enc_used = 0;
        slot->out_first = -1;
        slot->out_count = 0;
        slot->packets.clear();
        slot->done = false;
        slot->error = nullptr;
        slot->written = false;
        open_.push_back(slot);
    }

    void submit(Slot* s) {
        {
            std::lock_guard<std::mutex> lock(write_m_);
            to_write_.push_back(s);
        }
        Entry e;
        e.slot = s;
        if (!ordered_.push(std::move(e))) throw Abandoned{};
        if (!lanes_[static_cast<size_t>(s->index % geo_.lanes)]->todo.push(s)) throw Abandoned{};
    }

    // At the end of the stream the first open chunk takes the rest; the others hold nothing of
    // their own.
    void finish_reading() {
        total_ = pos_;
        if (!open_.empty()) {
            Slot* last = open_.front();
            open_.pop_front();
            last->last = true;
            submit(last);
            for (Slot* s : open_) {
                s->packets.clear();
                free_.push(s);
            }
            open_.clear();
        }
        Entry e;
        e.end = true;
        ordered_.push(std::move(e));
    }

    // ---- chunks (lane threads)

    void run_lane(Lane& lane) {
        for (;;) {
            std::optional<Slot*> s = lane.todo.pop();
            if (!s) return;
            try {
                if (abandoned_.load()) throw Abandoned{};
                check_cancel(cancel_);
                if (geo_.resampling) resample_chunk(lane, **s);
                else convert_chunk(lane, **s);
                (*s)->finish(nullptr);
            } catch (...) {
                (*s)->finish(std::current_exception());
                continue;
            }
            write_ready();
        }
    }

    // The chunks encoded and next in the stream, written by the lane that has just finished one
    // while its bytes are still in its cache (written from another core's memory, the copy into
    // the file costs the writer more than twice as much). A lane finding another one writing
    // leaves it to that one or to the calling thread.
    void write_ready() {
        std::unique_lock<std::mutex> lock(write_m_, std::try_to_lock);
        if (!lock.owns_lock()) return;
        while (!write_error_ && !abandoned_.load() && !to_write_.empty()) {
            Slot* s = to_write_.front();
            {
                std::lock_guard<std::mutex> g(s->m);
                if (!s->done || s->error) return;
            }
            try {
                write_slot(*s);
            } catch (...) {
                write_error_ = std::current_exception();
                return;
            }
            to_write_.pop_front();
        }
    }

    // Under the write lock: the muxer is handed the chunk (already in the file), in stream order,
    // so that it accounts for its samples and moves on past its bytes.
    void write_slot(Slot& s) {
        if (s.out_count > 0) {
            out_.write_at(s.enc.get(), s.enc_used, samples_at_ + s.out_first * frame_bytes_);
            AvPacket pkt = make_packet();
            pkt->buf = av_buffer_create(s.enc.get(), s.enc_used, keep_buffer, nullptr, 0);
            if (!pkt->buf) throw AvError("av_buffer_create: out of memory");
            pkt->data = s.enc.get();
            pkt->size = static_cast<int>(s.enc_used);
            pkt->pts = pkt->dts = s.out_first;
            pkt->duration = s.out_count;
            pkt->flags |= AV_PKT_FLAG_KEY;
            av_packet_rescale_ts(pkt.get(), enc_->time_base, st_->time_base);
            pkt->stream_index = st_->index;
            av_check(av_write_frame(oc_, pkt.get()), "av_write_frame");
        }
        s.packets.clear();
        s.written = true;
    }

    // Gives sink the samples [lo, hi) of the chunk, in order, in the decoder's format.
    void read_range(Lane& lane, const Slot& s, int64_t lo, int64_t hi, const SampleSink& sink) {
        if (file_input_) {
            read_file(lane, lo, hi, sink);
            return;
        }
        if (!packet_input_) {
            std::vector<const uint8_t*> planes(static_cast<size_t>(in_planes_));
            for (int pl = 0; pl < in_planes_; ++pl)
                planes[pl] = s.in.data.get() + pl * s.in.stride + (lo - s.first) * in_bytes_;
            sink(planes, lo, hi - lo);
            return;
        }
        decode_packets(lane, s.packets, lo, hi, sink);
    }

    // The stream's first samples [0, n), kept for the last chunk.
    void read_start(Lane& lane, int64_t n, const SampleSink& sink) {
        if (file_input_) {
            read_file(lane, 0, n, sink);
            return;
        }
        if (packet_input_) {
            decode_packets(lane, start_packets_, 0, n, sink);
            return;
        }
        std::vector<const uint8_t*> planes(static_cast<size_t>(in_planes_));
        for (int pl = 0; pl < in_planes_; ++pl) planes[pl] = start_[pl].data();
        sink(planes, 0, n);
    }

    void read_file(Lane& lane, int64_t lo, int64_t hi, const SampleSink& sink) {
        if (!lane.raw) lane.raw = alloc_bytes(static_cast<size_t>(kPiece * block_));
        for (int64_t at = lo; at < hi; at += kPiece) {
            const int64_t n = std::min(kPiece, hi - at);
            wav_.read(at, n, lane.raw.get());
            sink({lane.raw.get()}, at, n);
        }
    }

    void decode_packets(Lane& lane, const std::vector<SourcePacket>& packets, int64_t lo, int64_t hi,
                        const SampleSink& sink) {
        for (const SourcePacket& sp : packets) {
            if (sp.at + sp.samples <= lo || sp.at >= hi) continue;
            if (raw_ != RawPcm::none) {
                // The packet's own bytes, left for the sink to unpack.
                const int64_t a = std::max(lo, sp.at);
                const int64_t b = std::min(hi, sp.at + sp.samples);
                sink({sp.pkt->data + (a - sp.at) * block_}, a, b - a);
                continue;
            }
            av_check(avcodec_send_packet(lane.dec.get(), sp.pkt.get()), "avcodec_send_packet");
            int64_t at = sp.at;
            for (;;) {
                const int r = avcodec_receive_frame(lane.dec.get(), lane.frame.get());
                if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
                av_check(r, "avcodec_receive_frame");
                if (lane.frame->format != in_fmt_ || lane.frame->ch_layout.nb_channels != in_channels_)
                    throw AvError("the frame does not match the resampler set-up");
                const int64_t a = std::max(lo, at);
                const int64_t b = std::min(hi, at + lane.frame->nb_samples);
                if (a < b) sink({lane.frame->data[0] + (a - at) * in_bytes_}, a, b - a);
                at += lane.frame->nb_samples;
                av_frame_unref(lane.frame.get());
            }
            if (at != sp.at + sp.samples) throw AvError("the decoder gave an unexpected number of samples");
        }
    }

    // Feeds the lane's resampler n samples of silence, whose outputs are dropped: it then stands
    // where a resampler that had read the stream up to a given position would.
    void feed_silence(Lane& lane, int64_t n) {
        if (lane.silence.count == 0) {
            lane.silence.allocate(enc_->ch_layout.nb_channels, av_get_bytes_per_sample(work_fmt_), kPiece);
            for (uint8_t* p : lane.silence.at(0)) std::memset(p, 0, lane.silence.stride);
        }
        for (int64_t done = 0; done < n;) {
            const int64_t m = std::min({kPiece, geo_.chunk_samples(), n - done});
            std::vector<uint8_t*> out = lane.out.at(0);
            std::vector<const uint8_t*> in = lane.silence.cat(0);
            const int room = av_check(swr_get_out_samples(lane.swr.get(), static_cast<int>(m)), "swr_get_out_samples");
            lane.made += av_check(swr_convert(lane.swr.get(), out.data(), room, in.data(), static_cast<int>(m)),
                                  "swr_convert");
            lane.fed += m;
            done += m;
        }
    }

    // One call over count inputs (and the flush when at the end); returns the outputs.
    int64_t resample_call(SwrContext* swr, const std::vector<const uint8_t*>& in_planes,
                          const std::vector<uint8_t*>& out_planes, int64_t count, int64_t cap, bool flush) {
        // The resampler keeps buffers as large as the room it is given: no more than it can fill.
        const int64_t room = av_check(swr_get_out_samples(swr, static_cast<int>(count)), "swr_get_out_samples");
        if (room > cap) throw std::logic_error("resampler output larger than planned");
        std::vector<uint8_t*> out(out_planes);
        std::vector<const uint8_t*> in(in_planes);
        int64_t produced = av_check(
            swr_convert(swr, out.data(), static_cast<int>(room), in.data(), static_cast<int>(count)), "swr_convert");
        while (flush) {
            for (size_t i = 0; i < out.size(); ++i)
                out[i] = out_planes[i] + produced * av_get_bytes_per_sample(work_fmt_);
            const int n = av_check(swr_convert(swr, out.data(), static_cast<int>(cap - produced), nullptr, 0),
                                   "swr_convert");
            if (n == 0) break;
            produced += n;
            if (produced >= cap) throw std::logic_error("resampler output larger than planned");
        }
        return produced;
    }

    // The last chunk, on a new resampler per channel: the channels are resampled apart from one
    // another anyway, and the resampler's buffers for this longest call stay one channel wide.
    int64_t resample_last(const Planes& in, const Planes& out, int64_t count, int64_t cap) {
        ChannelLayout mono;
        av_channel_layout_default(&mono.l, 1);
        int64_t produced = -1;
        for (int c = 0; c < in.count; ++c) {
            SwrContext* raw = nullptr;
            av_check(swr_alloc_set_opts2(&raw, &mono.l, work_fmt_, geo_.rate, &mono.l, work_fmt_, geo_.r_int, 0, nullptr),
                     "swr_alloc_set_opts2");
            AvSwr swr(raw);
            av_check(swr_init(swr.get()), "swr_init");
            const int64_t n = resample_call(swr.get(), {in.cat(0)[c]}, {out.at(0)[c]}, count, cap, true);
            if (produced >= 0 && n != produced) throw std::logic_error("channels of different lengths");
            produced = n;
        }
        return produced;
    }

    void resample_chunk(Lane& lane, Slot& s) {
        const Geometry& g = geo_;
        const int64_t m = s.index;
        const int64_t end = s.first + s.count;
        int64_t start = s.first;
        int64_t lead = 0;  // the stream's first samples given in front (last chunk)
        int64_t fed = 0, made = 0;
        SwrContext* swr = nullptr;
        if (m == 0) {
            lane.swr = make_resampler();
            lane.fed = lane.made = 0;
            swr = lane.swr.get();
        } else if (s.last) {
            lead = g.head + base::py_mod(start - g.head, g.p);
            if (lead > total_) {
                // A short stream: the whole of it, from its start.
                lead = total_;
                start = end;
            }
            fed = lead;
        } else {
            if (!lane.swr) {
                lane.swr = make_resampler();
                lane.fed = lane.made = 0;
            }
            feed_silence(lane, base::py_mod(start - lane.fed, g.p));
            swr = lane.swr.get();
            fed = lane.fed;
            made = lane.made;
        }

        // The last chunk, which may take the stream's start too, has buffers of its own.
        Planes* in_buf = &lane.in;
        Planes* out_buf = &lane.out;
        Planes last_in, last_out;
        int64_t cap = g.out_samples(g.chunk_samples());
        if (s.last) {
            const int ch = enc_->ch_layout.nb_channels;
            last_in.allocate(ch, lane.in.bytes, g.last_samples() + kPadSamples);
            cap = g.out_samples(g.last_samples());
            last_out.allocate(ch, lane.out.bytes, cap);
            in_buf = &last_in;
            out_buf = &last_out;
        }

        // The resampler's input: the stream's first samples when the last chunk needs them, then
        // the chunk's own, in the resampler's format.
        int64_t count = 0;
        const SampleSink to_input = [&](const std::vector<const uint8_t*>& src, int64_t, int64_t n) {
            if (raw_ != RawPcm::none) unpack_pcm(raw_, src[0], n, in_channels_, in_buf->at(count));
            else convert(lane.conv_in.get(), in_buf->at(count), src, n);
            count += n;
        };
        if (lead > 0) read_start(lane, lead, to_input);
        if (end > start) read_range(lane, s, start, end, to_input);
        if (count != lead + end - start) throw std::logic_error("chunk without its samples");
        // What follows the last sample is read by the resampler's kernels as the silence a
        // single pass finds after the stream.
        if (s.last)
            for (uint8_t* p : in_buf->at(count)) std::memset(p, 0, static_cast<size_t>(kPadSamples * in_buf->bytes));

        int64_t produced = 0;
        if (s.last && m > 0) {
            produced = resample_last(*in_buf, *out_buf, count, cap);
        } else {
            produced = resample_call(swr, in_buf->cat(0), out_buf->at(0), count, cap, s.last);
            if (!s.last) {
                lane.fed = fed + count;
                lane.made = made + produced;
            }
        }

        // Output n of the stream is output n - shift of this resampler.
        const int64_t shift = (start - fed) / g.p * g.q + made;
        const int64_t a = g.out_first(m) - shift;
        const int64_t b = s.last ? produced : g.out_first(m + 1) - shift;
        if (base::py_mod(start - fed, g.p) != 0 || a < 0 || b < a || b > produced)
            throw std::logic_error("chunk outside the resampler's output");
        for (int64_t at = a; at < b; at += kPiece) {
            const int64_t n = std::min(kPiece, b - at);
            convert(lane.conv_out.get(), lane.piece.at(0), out_buf->cat(at), n);
            encode(lane, s, n, g.out_first(m) + at - a);
        }
    }

    // Without resampling every sample is only converted, so a chunk is its own samples.
    void convert_chunk(Lane& lane, Slot& s) {
        const int64_t core = s.index * geo_.span;
        const int64_t end = s.first + s.count;
        read_range(lane, s, core, end, [&](const std::vector<const uint8_t*>& src, int64_t at, int64_t n) {
            for (int64_t done = 0; done < n; done += kPiece) {
                const int64_t m = std::min(kPiece, n - done);
                convert(lane.conv_in.get(), lane.piece.at(0), advanced(src, done, in_bytes_), m);
                encode(lane, s, m, at + done);
            }
        });
    }

    // The encoder's input in the lane's piece as the copy's bytes, appended to the chunk's (the
    // outputs of a chunk follow one another from its first).
    void encode(Lane& lane, Slot& s, int64_t n, int64_t pts) {
        const int channels = enc_->ch_layout.nb_channels;
        const size_t size = static_cast<size_t>(n) * channels * (av_get_bits_per_sample(enc_->codec_id) / 8);
        if (s.out_first < 0) s.out_first = pts;
        if (pts != s.out_first + s.out_count) throw std::logic_error("chunk outputs out of order");
        // pack_pcm stores one byte past the values.
        if (s.enc_used + size + 1 > s.enc_cap) {
            const size_t cap = std::max(2 * s.enc_cap, s.enc_used + size + 1);
            AvBytes bigger = alloc_bytes(cap);
            std::memcpy(bigger.get(), s.enc.get(), s.enc_used);
            s.enc = std::move(bigger);
            s.enc_cap = cap;
        }
        pack_pcm(enc_->sample_fmt, lane.piece.data.get(), n * channels, s.enc.get() + s.enc_used);
        s.enc_used += size;
        s.out_count += n;
    }

    // ---- writing (calling thread)

    void write_all() {
        for (;;) {
            check_cancel(cancel_);
            std::optional<Entry> e = ordered_.pop();
            if (!e) throw std::logic_error("chunk queue closed early");
            if (e->error) std::rethrow_exception(e->error);
            if (e->end) break;
            e->slot->wait();
            {
                // In stream order: a chunk not written by a lane yet is the next one to write.
                std::lock_guard<std::mutex> lock(write_m_);
                if (write_error_) std::rethrow_exception(write_error_);
                if (!e->slot->written) {
                    if (to_write_.empty() || to_write_.front() != e->slot)
                        throw std::logic_error("chunk written out of order");
                    write_slot(*e->slot);
                    to_write_.pop_front();
                }
            }
            free_.push(e->slot);
        }
    }

    void finish_output() {
        out_.end_samples();
        av_check(av_write_trailer(oc_), "av_write_trailer");
        out_.close();
    }

    // Ends the reader and the lanes (whatever they were doing) before anything they use goes.
    void stop() {
        abandoned_.store(true);
        ordered_.close();
        free_.close();
        for (auto& lane : lanes_) lane->todo.close();
        if (reader_.joinable()) reader_.join();
        pool_.reset();
    }

    AVFormatContext* ic_;
    int idx_;
    AVCodecContext* dec_;
    AVFormatContext* oc_;
    AVStream* st_;
    AVCodecContext* enc_;
    OutputFile& out_;
    int64_t samples_at_ = 0;   // where the samples start in the copy
    int64_t frame_bytes_ = 0;  // bytes of one output sample frame
    const base::Event* cancel_;
    CopyTuning tuning_;

    Geometry geo_;
    bool packet_input_ = false;
    RawPcm raw_ = RawPcm::none;
    WavSamples wav_;
    bool file_input_ = false;
    int block_ = 0;  // bytes of one sample frame in a packet
    ChannelLayout in_layout_;
    AVSampleFormat in_fmt_ = AV_SAMPLE_FMT_NONE;
    AVSampleFormat work_fmt_ = AV_SAMPLE_FMT_NONE;
    int in_channels_ = 0;
    int in_planes_ = 1;
    int in_bytes_ = 0;  // bytes of one decoded sample in one plane

    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    base::BlockingQueue<Slot*> free_;
    base::BlockingQueue<Entry> ordered_;
    // Chunks handed to the lanes and not yet written, in stream order; the output is written by
    // one thread at a time, under this lock.
    std::mutex write_m_;
    std::deque<Slot*> to_write_;
    std::exception_ptr write_error_;
    std::unique_ptr<base::ThreadPool> pool_;
    std::thread reader_;
    std::atomic<bool> abandoned_{false};
    AvFrame primed_;

    // Reader state; the last chunk reads the stream's first samples and its length, both final
    // once it is handed over.
    int64_t pos_ = 0;
    int64_t total_ = 0;
    int64_t next_open_ = 0;
    std::deque<Slot*> open_;
    std::vector<SourcePacket> start_packets_;
    std::vector<std::vector<uint8_t>> start_;
};

}  // namespace

double write_corrected_lib(const fs::path& src, const fs::path& dst, double k, const base::Event* cancel,
                           const CopyTuning& tuning) {
    AvInput in = av_open(base::path_str(src));
    AVFormatContext* ic = in.get();
    const int idx = first_stream(ic, AVMEDIA_TYPE_AUDIO);
    if (idx < 0) throw AvError("el archivo no tiene audio");
    for (unsigned i = 0; i < ic->nb_streams; ++i)
        ic->streams[i]->discard = static_cast<int>(i) == idx ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    AvCodecCtx dec = open_decoder(ic->streams[idx]);

    const int rate = dec->sample_rate > 0 ? dec->sample_rate : 48000;
    const int r_int = corrected_rate(rate, k);
    if (r_int <= 0) throw AvError("factor de reloj no válido");

    // The decoder's own layout; without one, the usual layout for its channel count, so a
    // recorder's tracks are never folded or spread to stereo.
    ChannelLayout layout;
    if (dec->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && dec->ch_layout.nb_channels > 0)
        av_check(av_channel_layout_copy(&layout.l, &dec->ch_layout), "av_channel_layout_copy");
    else
        av_channel_layout_default(&layout.l, dec->ch_layout.nb_channels > 0 ? dec->ch_layout.nb_channels : 2);

    const char* fmt_name = dec->sample_fmt != AV_SAMPLE_FMT_NONE ? av_get_sample_fmt_name(dec->sample_fmt) : "";
    const std::string dec_fmt = fmt_name ? fmt_name : "";
    const char* cname = avcodec_get_name(dec->codec_id);
    const bool is_float = dec_fmt.find("flt") != std::string::npos ||
                          std::string(cname ? cname : "").find("f32") != std::string::npos;
    const char* codec_name = is_float ? "pcm_f32le" : "pcm_s24le";
    const AVSampleFormat enc_fmt = is_float ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S32;

    base::PartialFile part(dst, kPartialSuffix);
    const std::string partial = base::path_str(part.partial());
    {
        OutputFile file(part.partial(), dst);
        AVFormatContext* raw_oc = nullptr;
        av_check(avformat_alloc_output_context2(&raw_oc, nullptr, "wav", partial.c_str()),
                 "avformat_alloc_output_context2");
        // Its I/O context is the file's, freed by the file after the muxer.
        struct OwnIo { void operator()(AVFormatContext* p) const { p->pb = nullptr; avformat_free_context(p); } };
        std::unique_ptr<AVFormatContext, OwnIo> oc(raw_oc);
        oc->pb = file.context();
        oc->flags |= AVFMT_FLAG_CUSTOM_IO;
        const AVCodec* codec = avcodec_find_encoder_by_name(codec_name);
        if (!codec) throw AvError(std::string("no encoder ") + codec_name);
        AVStream* st = avformat_new_stream(oc.get(), nullptr);
        if (!st) throw AvError("avformat_new_stream: out of memory");
        AvCodecCtx enc(avcodec_alloc_context3(codec));
        if (!enc) throw AvError("avcodec_alloc_context3: out of memory");
        enc->sample_rate = rate;
        enc->sample_fmt = enc_fmt;
        enc->time_base = AVRational{1, rate};
        if (av_channel_layout_copy(&enc->ch_layout, &layout.l) < 0)
            av_channel_layout_default(&enc->ch_layout, layout.l.nb_channels);
        av_check(avcodec_open2(enc.get(), codec, nullptr), "avcodec_open2");
        av_check(avcodec_parameters_from_context(st->codecpar, enc.get()), "avcodec_parameters_from_context");
        st->time_base = enc->time_base;
        AVDictionary* mux_opts = nullptr;
        av_dict_set(&mux_opts, "rf64", "auto", 0);
        const int hret = avformat_write_header(oc.get(), &mux_opts);
        av_dict_free(&mux_opts);
        av_check(hret, "avformat_write_header");

        ChunkedCopy copy(ic, idx, dec.get(), oc.get(), st, enc.get(), file, rate, r_int, cancel, tuning);
        copy.run();
    }
    in.reset();
    part.commit();
    return static_cast<double>(r_int) / static_cast<double>(rate);
}

}  // namespace engine
