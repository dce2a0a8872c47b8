// Notes beside corrected copies: the source's signature, the note's exact text, and which
// earlier copy a new sync may reuse.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "engine/sync_job.h"

using namespace engine;
namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of the statement, so the file has its full size on disk
// before the next call looks at it. An existing file is truncated first.
void write_bytes(const fs::path& p, size_t n) { std::ofstream(p, std::ios::binary) << std::string(n, 'x'); }

// The two parts are added, so a negative epoch with positive nanoseconds moves forward in time:
// -10 s and 500000000 ns give -9.5 s.
void set_mtime(const fs::path& p, int64_t epoch_s, int64_t extra_ns = 0) {
    const auto sys = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(epoch_s) +
                                                                    std::chrono::nanoseconds(extra_ns));
    // The file clock may count from another epoch than the system clock, so the time point is
    // converted, not passed on as a bare count.
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

class DriftNotes : public ::testing::Test {
protected:
    base::TempDir dir{"drift_notes_"};
    SyncJob job{SyncJobOptions{.folder = "/tmp"}};

    fs::path src() const { return dir.path() / "ZOOM0001.WAV"; }
    fs::path out() const { return dir.path() / "corregido"; }

    void SetUp() override {
        write_bytes(src(), 1000);
        // The 0.9 s fraction tells cutting from rounding: a rounded time would be 1717236001 and
        // match neither the signature test nor the default notes.
        set_mtime(src(), 1717236000, 900000000);
        fs::create_directories(out());
    }

    // A note as _marcar_copia writes it, with one key changed or dropped.
    void note(const std::string& copy_name, size_t copy_size, const base::json& changes = base::json::object(),
              const std::vector<std::string>& drop = {}) {
        // The file really has copy_size bytes, while `changes` touches only the note; that is how
        // a case makes the two disagree.
        write_bytes(out() / copy_name, copy_size);
        base::json n = {{"origen", src().string()}, {"tam", 1000},        {"fecha", 1717236000},
                        {"k", 1.0004},              {"k_eff", 1.000395833333333}, {"tam_copia", copy_size}};
        // Drops come after changes, so a key named in both ends up missing. A nullptr change keeps
        // the key with a JSON null, which is a different case from dropping it.
        for (auto it = changes.begin(); it != changes.end(); ++it) n[it.key()] = it.value();
        for (const auto& key : drop) n.erase(key);
        std::ofstream(out() / (copy_name + ".brisvane.json")) << base::dumps(n);
    }

    // Gives the path of the copy found and its applied factor, or nothing. The source is the
    // fixture's own whatever the stem, so a stem can be tried without a source of that name.
    std::optional<std::pair<std::string, double>> reuse(double k = 1.0004, const std::string& stem = "ZOOM0001") {
        return job._copia_reutilizable(out().string(), stem, src().string(), k);
    }
};

}  // namespace

TEST_F(DriftNotes, SignatureOfTheSource) {
    // Relative paths are made absolute; the time is cut to whole seconds, also before 1970.
    const fs::path cwd = fs::current_path();
    // The current folder belongs to the whole process, so it is put back before the checks. The
    // expected path has no "./" left in it, so simply joining folder and argument would not pass.
    fs::current_path(dir.path());
    const FirmaOrigen f = SyncJob::_firma_origen("./ZOOM0001.WAV");
    fs::current_path(cwd);
    EXPECT_EQ(f.origen, src().string());
    EXPECT_EQ(f.tam, 1000);
    EXPECT_EQ(f.fecha, 1717236000);
    set_mtime(src(), -10, 500000000);  // -9.5 s
    // Cutting goes toward zero: -9.5 becomes -9, where rounding down would give -10.
    EXPECT_EQ(SyncJob::_firma_origen(src().string()).fecha, -9);
    EXPECT_THROW(SyncJob::_firma_origen((dir.path() / "falta.wav").string()), fs::filesystem_error);
}

TEST_F(DriftNotes, NoteTextIsOneAsciiLine) {
    const fs::path src2 = dir.path() / "Grabación ñ 😀.wav";
    write_bytes(src2, 12);
    set_mtime(src2, 1600000000);
    const fs::path copy = out() / "Grabación ñ 😀 - corregido Brisvane.wav";
    write_bytes(copy, 34);
    job._marcar_copia(copy.string(), src2.string(), 1.0004, 1.0);
    const std::string text = base::read_file(copy.string() + ".brisvane.json");
    const std::string want = "{\"origen\": \"" + dir.path().string() +
                             "/Grabaci\\u00f3n \\u00f1 \\ud83d\\ude00.wav\", \"tam\": 12, \"fecha\": 1600000000, "
                             "\"k\": 1.0004, \"k_eff\": 1.0, \"tam_copia\": 34}";
    EXPECT_EQ(text, want);
    // Read back, the non-ASCII path matches the source again.
    EXPECT_TRUE(job._copia_reutilizable(out().string(), "Grabación ñ 😀", src2.string(), 1.0004));
}

TEST_F(DriftNotes, MarkingNeverThrows) {
    // No copy, no source, no folder: nothing is written and nothing escapes.
    EXPECT_NO_THROW(job._marcar_copia((out() / "falta.wav").string(), src().string(), 1.0, 1.0));
    EXPECT_FALSE(fs::exists(out() / "falta.wav.brisvane.json"));
    write_bytes(out() / "c.wav", 5);
    // Here the copy exists and only the source is missing, which makes _firma_origen throw when
    // called directly.
    EXPECT_NO_THROW(job._marcar_copia((out() / "c.wav").string(), (dir.path() / "nada.wav").string(), 1.0, 1.0));
    EXPECT_FALSE(fs::exists(out() / "c.wav.brisvane.json"));
    EXPECT_NO_THROW(job._marcar_copia((dir.path() / "no" / "c.wav").string(), src().string(), 1.0, 1.0));
}

TEST_F(DriftNotes, WhichNoteAllowsReuse) {
    const std::string name = "ZOOM0001 - corregido Brisvane.wav";
    // Each case bends one thing in a pair that would otherwise match. The factor's limit lies
    // between 2.9e-6 and 3.05e-6; a dropped "k" read as 0 is 1.0004 away, far outside it. Text is
    // accepted for the factor but not for the size, and 77 noted against 500 bytes on disk rejects
    // the copy.
    struct Case {
        const char* what;
        base::json changes;
        std::vector<std::string> drop;
        double k;
        bool reused;
    } cases[] = {
        {"same everything", base::json::object(), {}, 1.0004, true},
        {"factor 2.9e-06 away", base::json::object(), {}, 1.0004 + 2.9e-6, true},
        {"factor 3e-06 away", base::json::object(), {}, 1.0004 + 3.05e-6, false},
        {"numbers as reals", {{"tam", 1000.0}, {"fecha", 1717236000.0}}, {}, 1.0004, true},
        {"factor as text", {{"k", "1.0004"}}, {}, 1.0004, true},
        {"source one byte bigger", {{"tam", 999}}, {}, 1.0004, false},
        {"source one second newer", {{"fecha", 1717235999}}, {}, 1.0004, false},
        {"size as text never equals", {{"tam", "1000"}}, {}, 1.0004, false},
        {"other source", {{"origen", (fs::path("/otra") / "ZOOM0001.WAV").string()}}, {}, 1.0004, false},
        {"copy size changed", {{"tam_copia", 77}}, {}, 1.0004, false},
        {"no factor: counts as 0", base::json::object(), {"k"}, 1.0004, false},
        {"no copy size", base::json::object(), {"tam_copia"}, 1.0004, false},
        {"no applied factor", base::json::object(), {"k_eff"}, 1.0004, false},
        {"applied factor not a number", {{"k_eff", "rápido"}}, {}, 1.0004, false},
        {"applied factor zero", {{"k_eff", 0.0}}, {}, 1.0004, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out());
        fs::create_directories(out());
        note(name, 500, c.changes, c.drop);
        const auto r = reuse(c.k);
        ASSERT_EQ(r.has_value(), c.reused);
        if (r) {
            EXPECT_EQ(r->first, (out() / name).string());
            // The factor handed back is the noted "k_eff", not the "k" asked for, and it must
            // survive the trip through JSON text bit for bit.
            EXPECT_EQ(r->second, 1.000395833333333);
        }
    }
}

TEST_F(DriftNotes, CopyGoneOrReplacedByAFolder) {
    note("ZOOM0001 - corregido Brisvane.wav", 500);
    fs::remove(out() / "ZOOM0001 - corregido Brisvane.wav");
    EXPECT_FALSE(reuse());
    // A folder now bears the copy's name beside the intact note, so the name merely existing must
    // not be enough.
    fs::create_directory(out() / "ZOOM0001 - corregido Brisvane.wav");
    EXPECT_FALSE(reuse());
}

TEST_F(DriftNotes, DamagedNotesArePassedOver) {
    // Whatever order the folder lists them in, the good copy is found.
    note("ZOOM0001 - corregido Brisvane 3.wav", 500);
    // In turn: JSON cut short, valid JSON that is not an object, bytes that are not UTF-8, and a
    // folder named like a note. None may end the search.
    std::ofstream(out() / "ZOOM0001 - corregido Brisvane.wav.brisvane.json") << "{\"origen\": ";
    std::ofstream(out() / "ZOOM0001 - corregido Brisvane 2.wav.brisvane.json") << "[1, 2]";
    std::ofstream(out() / "ZOOM0001 - corregido Brisvane 4.wav.brisvane.json") << "\xff\xfe";
    fs::create_directory(out() / "ZOOM0001 - corregido Brisvane 5.wav.brisvane.json");
    // Everything but the null factor is valid here; if it were accepted, the result would depend
    // on the listing order.
    note("ZOOM0001 - corregido Brisvane 6.wav", 500, {{"k", nullptr}});
    const auto r = reuse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, (out() / "ZOOM0001 - corregido Brisvane 3.wav").string());
}

TEST_F(DriftNotes, CandidateNames) {
    // Notes of other stems, other endings or another folder are not candidates; case is ignored.
    note("ZOOM00012 - corregido Brisvane.wav", 500);
    note("ZOOM0001 - corregido Brisvane.flac", 500);
    note("ZOOM0001.wav", 500);
    EXPECT_FALSE(reuse());
    // Stem, wording and extension all differ in case, and a number follows the wording; it must
    // still be found.
    note("zoom0001 - CORREGIDO brisvane 7.WAV", 500);
    EXPECT_TRUE(reuse());
    EXPECT_FALSE(job._copia_reutilizable((dir.path() / "falta").string(), "ZOOM0001", src().string(), 1.0004));
    // The missing source yields no result instead of the exception _firma_origen raises for one.
    EXPECT_FALSE(job._copia_reutilizable(out().string(), "ZOOM0001", (dir.path() / "nada.wav").string(), 1.0004));
}

// Read as a file pattern, "[1]" would match the single character 1 and pick the other copy, and
// "Toma *" would match both.
TEST_F(DriftNotes, StemTakenLiterally) {
    note("Toma [1] - corregido Brisvane.wav", 500);
    note("Toma 1 - corregido Brisvane.wav", 500);
    const auto a = reuse(1.0004, "Toma [1]");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->first, (out() / "Toma [1] - corregido Brisvane.wav").string());
    const auto b = reuse(1.0004, "Toma *");
    EXPECT_FALSE(b);
    const auto c = reuse(1.0004, "Toma 1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->first, (out() / "Toma 1 - corregido Brisvane.wav").string());
}
