// Raw sample files and the lazy array contract: row ranges, channel selectors, writes; failures of
// working files told as the result.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "audio/io_util.h"
#include "audio/raw.h"
#include "base/files.h"
#include "helpers.h"

using namespace audio;
using audio_test::Tmp;

TEST(Slice, FollowsPythonRangeRules) {
    struct Case {
        std::optional<long> a, b;
        size_t n, lo, hi;
    } cases[] = {
        {0, 4, 3, 0, 3},     {-1, {}, 3, 2, 3},  {2, 1, 3, 2, 2},    {{}, {}, 5, 0, 5},
        {-10, 2, 5, 0, 2},   {1, -1, 5, 1, 4},   {7, 9, 5, 5, 5},    {0, 0, 0, 0, 0},
        {-2, -3, 5, 3, 3},
    };
    for (const auto& c : cases) {
        auto [lo, hi] = clip_slice(Slice{c.a, c.b}, c.n);
        EXPECT_EQ(lo, c.lo) << c.a.value_or(-99) << ":" << c.b.value_or(-99);
        EXPECT_EQ(hi, c.hi) << c.a.value_or(-99) << ":" << c.b.value_or(-99);
    }
}

TEST(Raw, ZeroFilledFileHasShapeAndReadsAsSilence) {
    Tmp t;
    Raw x(t / "a.f32", 2, 3);
    EXPECT_EQ(std::filesystem::file_size(t / "a.f32"), 24u);
    EXPECT_EQ(x.size(), 3u);
    EXPECT_EQ(x.shape(), (std::pair<size_t, int>{3, 2}));
    Samples all = x[all_rows()];
    EXPECT_EQ(all.frames, 3u);
    EXPECT_EQ(all.channels, 2);
    EXPECT_EQ(all.data, std::vector<float>(6, 0.0f));

    Raw empty(t / "b.f32", 3, 0);
    EXPECT_EQ(std::filesystem::file_size(t / "b.f32"), 0u);
    EXPECT_EQ(empty.shape(), (std::pair<size_t, int>{0, 3}));
    EXPECT_EQ(empty[rows(0, 10)].frames, 0u);
    EXPECT_EQ(empty[rows(0, 10)].channels, 3);
}

TEST(Raw, WritesRowsAndReadsRangesAndChannels) {
    Tmp t;
    Raw x(t / "a.f32", 2, 3);
    x.write(rows(1, 3), std::vector<float>{1, 2, 3, 4});
    EXPECT_EQ(x[all_rows()].data, (std::vector<float>{0, 0, 1, 2, 3, 4}));
    // The file holds the values in frame order, little-endian float32.
    std::string bytes = audio_test::leer_bytes(t / "a.f32");
    ASSERT_EQ(bytes.size(), 24u);
    float v[6];
    std::memcpy(v, bytes.data(), 24);
    EXPECT_EQ(std::vector<float>(v, v + 6), (std::vector<float>{0, 0, 1, 2, 3, 4}));

    EXPECT_EQ(x[rows(0, 4)].frames, 3u);
    EXPECT_EQ((x[Slice{-1, {}}].data), (std::vector<float>{3, 4}));
    EXPECT_EQ(x[rows(2, 1)].frames, 0u);
    EXPECT_EQ(x(rows(0, 2), 1), (std::vector<float>{0, 2}));
    EXPECT_EQ(x(rows(0, 3), -1), (std::vector<float>{0, 2, 4}));
    Samples c1 = x(rows(1, 3), Slice{1, 2});
    EXPECT_EQ(c1.channels, 1);
    EXPECT_EQ(c1.data, (std::vector<float>{2, 4}));
    EXPECT_THROW(x(rows(0, 2), 2), std::out_of_range);

    // A read is a copy: changing it leaves the file alone.
    Samples r = x[rows(0, 3)];
    r.data[0] = 9;
    EXPECT_EQ(x[rows(0, 1)].data[0], 0.0f);
}

TEST(Raw, WrongSizedBlockFailsAndLeavesTheFile) {
    Tmp t;
    Raw x(t / "a.f32", 2, 3);
    x.write(rows(0, 3), std::vector<float>{1, 2, 3, 4, 5, 6});
    // [2:4] clips to one row; two rows do not fit and the file never grows.
    EXPECT_THROW(x.write(rows(2, 4), std::vector<float>{7, 8, 9, 10}), std::invalid_argument);
    EXPECT_EQ(x[all_rows()].data, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(std::filesystem::file_size(t / "a.f32"), 24u);
    // A mono file accepts one value per row.
    Raw m(t / "m.f32", 1, 4);
    m.write(rows(1, 3), std::vector<float>{0.5f, -0.5f});
    EXPECT_EQ(m(all_rows(), 0), (std::vector<float>{0, 0.5f, -0.5f, 0}));
}

TEST(Raw, ExistingFileCountsWholeFramesOnly) {
    Tmp t;
    // 7 floats and 2 extra bytes: 3 whole stereo frames.
    std::string bytes(7 * 4 + 2, '\0');
    float vals[7] = {1, 2, 3, 4, 5, 6, 7};
    std::memcpy(bytes.data(), vals, sizeof vals);
    audio_test::escribir_bytes(t / "a.f32", bytes);
    Raw x(t / "a.f32", 2);
    EXPECT_EQ(x.size(), 3u);
    EXPECT_EQ((x[Slice{-1, {}}].data), (std::vector<float>{5, 6}));
    // A new Raw over an existing name with n empties it first.
    Raw y(t / "a.f32", 2, 1);
    EXPECT_EQ(y[all_rows()].data, (std::vector<float>{0, 0}));
    EXPECT_THROW(Raw(t / "missing.f32", 1), std::exception);
    EXPECT_THROW(Raw(t / "no/such/dir.f32", 1, 4), std::exception);
}

// A failed write inside a job's working folder is told as the failure to write the result the user
// asked for; any other failure passes through untouched, whatever its sentence says.
TEST(WorkingFiles, FailedWriteInsideTheWorkingFolderNamesTheResult) {
    const std::filesystem::path tmp = "/datos/boda/.dravenel_tmp";
    const std::string res = "/datos/boda/boda_mejorado.wav";
    struct Case {
        base::FileError e;
        bool renamed;
    } cases[] = {
        {base::write_error(tmp / "123_456_0.f32", ENOSPC), true},
        {base::write_error(tmp / "sub" / "x.f32", EIO), true},
        {base::write_error(tmp, ENOSPC), true},
        {base::write_error("/datos/boda/.dravenel_tmp2/x.f32", ENOSPC), false},
        {base::write_error("/datos/boda/.dravenel_tmp/../boda.wav", ENOSPC), false},
        {base::write_error("/datos/otra/x.f32", ENOSPC), false},
        {base::read_error(tmp / "123_456_0.f32", EIO), false},
        // A sentence that only looks like a write into the folder.
        {base::FileError(ENOSPC, "No he podido escribir «/datos/boda/.dravenel_tmp/x»: no queda espacio."), false},
    };
    for (const auto& c : cases) {
        try {
            detail::nombrar_resultado(c.e, tmp, res);
            EXPECT_FALSE(c.renamed) << c.e.what();
        } catch (const base::FileError& r) {
            EXPECT_TRUE(c.renamed) << c.e.what();
            EXPECT_EQ(r.code().value(), c.e.code().value());
            EXPECT_EQ(std::string(r.what()).rfind("No he podido escribir «" + res + "»: ", 0), 0u) << r.what();
        }
    }
}
