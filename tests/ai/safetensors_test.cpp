// The safetensors reader: header order, element types, data placement, and hostile files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "ai/safetensors.h"
#include "ai_support.h"

namespace fs = std::filesystem;
using aitest::Entry;

namespace {

// Every test works in a folder of its own, named from the process id and the test's name, so test
// processes running side by side do not overwrite each other's files.
class Safetensors : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("bv_ai_st_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string file(const std::string& n) { return (dir_ / n).string(); }
    // A file with this exact header text and data area.
    std::string raw(const std::string& header, const std::string& data, uint64_t n_override = 0) {
        // The name is fixed, so a second call in the same test replaces the first file; read each
        // one before making the next.
        std::string p = file("raw.safetensors");
        std::ofstream f(p, std::ios::binary);
        // An override of 0 means the true header size, so this helper cannot declare a length of
        // zero for a header that has text.
        uint64_t n = n_override ? n_override : header.size();
        // The length goes out as eight bytes, lowest first: 300 (0x12c) becomes 0x2c, 0x01 and six
        // zeros.
        for (int b = 0; b < 8; ++b) f.put(static_cast<char>((n >> (8 * b)) & 0xff));
        f << header << data;
        return p;
    }
    fs::path dir_;
};

// Copies the integers in the machine's own byte order, so the result is little-endian only on a
// little-endian host.
std::string i64_bytes(std::vector<int64_t> v) { return std::string(reinterpret_cast<char*>(v.data()), v.size() * 8); }

}  // namespace

TEST_F(Safetensors, MetadataFirstOrBetweenGivesTheTensorsInHeaderOrder) {
    // The names run against the alphabet, so a reader that sorted its tensors by name would return
    // "alfa" first and fail.
    const std::vector<Entry> es{{"zeta", "F32", {2}, aitest::f32_bytes({1.5f, -2.0f})},
                                {"alfa", "F32", {1, 1}, aitest::f32_bytes({3.0f})}};
    for (bool between : {false, true}) {
        SCOPED_TRACE(between);
        aitest::write_safetensors(file("m.safetensors"), es, {{"format", "pt"}}, false, between);
        const ai::Pesos p = ai::_safetensors(file("m.safetensors"));
        // The metadata must not be counted as a tensor. The check is fatal because the lines below
        // index both elements.
        ASSERT_EQ(p.size(), 2u);
        EXPECT_EQ(p[0].first, "zeta");
        EXPECT_EQ(p[1].first, "alfa");
        EXPECT_EQ(p[0].second.f32, (std::vector<float>{1.5f, -2.0f}));
        EXPECT_EQ(p[1].second.shape, (std::vector<int64_t>{1, 1}));
    }
}

TEST_F(Safetensors, ScalarsReversedRegionsHalfAndLongIntegers) {
    // 0x3c00 = 1.0, 0xc000 = -2.0, 0x0001 = smallest subnormal, 0x7bff = 65504.
    std::string half;
    // The low byte comes first: 0x3c00 is stored as 0x00, 0x3c.
    for (uint16_t h : {0x3c00, 0xc000, 0x0001, 0x7bff}) {
        half.push_back(static_cast<char>(h & 0xff));
        half.push_back(static_cast<char>(h >> 8));
    }
    // Element sizes of 4, 2 and 8 bytes are mixed here. The empty shape stands for one value, not
    // for none.
    const std::vector<Entry> es{{"s", "F32", {}, aitest::f32_bytes({7.25f})},
                                {"h", "F16", {2, 2}, half},
                                {"i", "I64", {3}, i64_bytes({-1, 1LL << 40, 5})}};
    aitest::write_safetensors(file("t.safetensors"), es, nullptr, true);
    const ai::Pesos p = ai::_safetensors(file("t.safetensors"));
    ASSERT_EQ(p.size(), 3u);
    EXPECT_TRUE(p[0].second.shape.empty());
    EXPECT_EQ(p[0].second.f32, std::vector<float>{7.25f});
    EXPECT_EQ(p[1].second.tipo, ai::TipoDato::F16);
    EXPECT_EQ(p[1].second.f16, (std::vector<uint16_t>{0x3c00, 0xc000, 0x0001, 0x7bff}));
    // The half values stay as raw bits until a_tensor converts them. The third is 2^-24, which a
    // float holds exactly, so plain equality works, and a conversion that flushed subnormals to
    // zero would fail.
    EXPECT_EQ(ai::a_tensor(p[1].second).data, (ai::Datos{1.0f, -2.0f, 5.9604644775390625e-8f, 65504.0f}));
    EXPECT_EQ(p[2].second.tipo, ai::TipoDato::I64);
    // 2^40 does not fit in 32 bits and -1 needs its sign, so narrowing or unsigned handling would
    // show.
    EXPECT_EQ(p[2].second.i64, (std::vector<int64_t>{-1, 1LL << 40, 5}));
}

TEST_F(Safetensors, ReturnedArraysAreCopiesOfTheirOwn) {
    aitest::write_safetensors(file("c.safetensors"), {{"w", "F32", {2}, aitest::f32_bytes({1.0f, 2.0f})}});
    ai::Pesos a = ai::_safetensors(file("c.safetensors"));
    // Writes into the first result and loads the file again: 99 would come back if both loads
    // shared one buffer.
    a[0].second.f32[0] = 99.0f;
    EXPECT_EQ(ai::_safetensors(file("c.safetensors"))[0].second.f32[0], 1.0f);
}

TEST_F(Safetensors, AnUnknownTypeFailsNamingItsText) {
    // The two bytes match one 16-bit element, which leaves the type name as the only reason to
    // refuse. The good tensor before it must not make the load succeed in part.
    const std::vector<Entry> es{{"ok", "F32", {1}, aitest::f32_bytes({1.0f})}, {"b", "BF16", {1}, std::string(2, '\0')}};
    aitest::write_safetensors(file("b.safetensors"), es);
    try {
        ai::_safetensors(file("b.safetensors"));
        FAIL() << "no error";
    } catch (const std::out_of_range& e) {
        EXPECT_NE(std::string(e.what()).find("BF16"), std::string::npos);
    }
}

TEST_F(Safetensors, MissingKeysAreNamed) {
    for (const char* missing : {"dtype", "shape", "data_offsets"}) {
        SCOPED_TRACE(missing);
        // The entry is complete and consistent, one F32 in four bytes, before a single key is
        // removed, so that the missing key is the only thing wrong.
        nlohmann::ordered_json e = {{"dtype", "F32"}, {"shape", {1}}, {"data_offsets", {0, 4}}};
        e.erase(missing);
        try {
            ai::_safetensors(raw(nlohmann::ordered_json{{"x", e}}.dump(), std::string(4, '\0')));
            FAIL() << "no error";
        } catch (const std::out_of_range& ex) {
            // The whole message must be the key's name, not just contain it.
            EXPECT_EQ(std::string(ex.what()), missing);
        }
    }
}

TEST_F(Safetensors, HostileOrBrokenFilesFailCleanly) {
    const std::string four(4, '\0');
    struct Bad {
        const char* what;
        std::string header, data;
        uint64_t n = 0;
    };
    // The sizes are picked to upset unchecked arithmetic. 2^64 - 4 plus the 8 length bytes wraps
    // round to 4, 2^32 times 2^32 wraps to 0, and an end of 4 less a begin of 8 becomes huge when
    // unsigned. The smaller rows disagree by a little: three bytes cannot hold an F32, and shape
    // [2] needs eight bytes, not four.
    const std::vector<Bad> bad{
        {"header length beyond the file", R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", four, 1ull << 40},
        {"header length near 2^64", R"({})", "", ~0ull - 3},
        {"begin after end", R"({"x":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})", std::string(8, '\0')},
        {"offsets past the data", R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", four},
        {"offsets far past the data", R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[4000000000,4000000004]}})", four},
        {"shape overflow", R"({"x":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,4]}})", four},
        {"negative size", R"({"x":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", four},
        {"three offsets", R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})", four},
        {"bytes not whole elements", R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,3]}})", four},
        {"count other than the shape", R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", four},
        {"header not JSON", R"({"x":)", four},
        {"header not an object", R"([1,2])", four},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        // The kind of exception is left open; returning normally is what fails.
        EXPECT_ANY_THROW(ai::_safetensors(raw(b.header, b.data, b.n)));
    }
    // The temporary stream closes at the end of this statement, so the three bytes are on disk
    // before the load. They are fewer than the eight that the length needs.
    std::ofstream(file("short"), std::ios::binary) << "abc";
    EXPECT_ANY_THROW(ai::_safetensors(file("short")));
    EXPECT_THROW(ai::_safetensors(file("absent")), std::system_error);
}

TEST_F(Safetensors, StrictLoadingWantsEveryNameWithItsShape) {
    aitest::write_safetensors(file("s.safetensors"), {{"a", "F32", {2}, aitest::f32_bytes({1, 2})},
                                                      {"b", "F32", {1}, aitest::f32_bytes({3})}});
    {
        ai::CargaEstricta c(ai::_safetensors(file("s.safetensors")));
        EXPECT_EQ(c.tomar("a", {2}).data, (ai::Datos{1, 2}));
        // A wrong shape and an unknown name raise unrelated exception types, since out_of_range
        // does not derive from runtime_error.
        EXPECT_THROW(c.tomar("b", {2}), std::runtime_error);
        EXPECT_THROW(c.tomar("nada"), std::out_of_range);
        // "b" is still pending here: the refused request above did not count as taking it.
        EXPECT_THROW(c.terminar(), std::runtime_error);
        // Asked for without a shape, "b" is handed over as it is, and then nothing is left to
        // complain about.
        c.tomar("b");
        EXPECT_NO_THROW(c.terminar());
    }
}
