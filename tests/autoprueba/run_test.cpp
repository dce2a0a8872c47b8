// The whole self-test: through the program on a sound machine, and in-process with failing
// services, a damaged source and the packaged build without FFmpeg.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "autoprueba/autoprueba.h"
#include "autoprueba/modo.h"
#include "base/json.h"
#include "base/process.h"
#include "platform/secret_store.h"

namespace fs = std::filesystem;
using base::json;

namespace {

// The process id keeps simultaneous runs apart and the name keeps tests of one run apart. Anything
// left at that path is removed first, so files from an earlier run cannot satisfy a check.
fs::path tmpdir(const std::string& name) {
    fs::path p = fs::temp_directory_path() / ("bv_autoprueba_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// Binary mode leaves the bytes unaltered for exact comparison. A file that cannot be opened gives
// empty text, which then shows up as a failed comparison or parse.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Python's own reading and writing of the report, as the format's reference.
std::string python_dump(const fs::path& p) {
    const auto r = base::run({"/usr/bin/python3", "-c",
                              "import json,sys;sys.stdout.write(json.dumps(json.load(open(sys.argv[1],encoding='utf-8')),"
                              "indent=1,ensure_ascii=False))",
                              p.string()});
    // A fatal assertion cannot be used in a function that returns a value, so a failed Python run
    // is recorded and the comparison in the caller goes on with whatever was printed.
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
}

// Finds a step by its exact title and returns null when it is not in the report, which is how the
// tests assert that a step was left out.
json paso_de(const json& r, const std::string& titulo) {
    for (const auto& s : r["pasos"])
        if (s["paso"] == titulo) return s;
    return nullptr;
}

// Keeps whatever it is given: the delete does nothing.
class LlaveroTerco : public platform::SecretStore {
public:
    // Claiming to be available makes the keyring step take part, so the run using this store has
    // 15 steps instead of 14.
    bool disponible() override { return true; }
    bool guardar(const std::string& n, const std::string& v) override { m_[n] = v; return true; }
    std::optional<std::string> leer(const std::string& n) override {
        auto it = m_.find(n);
        return it == m_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void borrar(const std::string&) override {}
private:
    // Values outlive borrar, so reading one back after deleting it still succeeds and the keyring
    // step has to notice.
    std::map<std::string, std::string> m_;
};

}  // namespace

TEST(AutopruebaE2E, ProgramPassesOnASoundMachine) {
    const fs::path dir = tmpdir("ok");
    // Neither of the two levels exists yet; the program has to create both before it can write its
    // report.
    const fs::path out = dir / "nueva" / "carpeta";
    base::RunOptions o;
    o.timeout_s = 600;
    // HOME points into the temporary folder, away from the user's own settings, and PATH covers
    // the usual places for the external programs.
    o.env = std::vector<std::string>{"HOME=" + dir.string(), "PATH=/usr/local/bin:/usr/bin:/bin"};
    const auto r = base::run({BV_BRISVANE_EXE, "--autoprueba", out.string()}, o);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // Taking the last occurrence and then checking how the text ends proves that the verdict is
    // the final thing printed.
    const auto last = r.out.substr(r.out.rfind("RESULTADO:"));
    EXPECT_TRUE(last.starts_with("RESULTADO: TODO BIEN (")) << last;
    EXPECT_TRUE(last.ends_with(" s)\n")) << last;

    const std::string text = slurp(out / "autoprueba.json");
    // Byte for byte, so indentation, key order, number format, accents and the absence of a final
    // line break must all match what Python would write.
    EXPECT_EQ(text, python_dump(out / "autoprueba.json"));
    const json rep = json::parse(text);
    std::vector<std::string> keys;
    for (auto it = rep.begin(); it != rep.end(); ++it) keys.push_back(it.key());
    // Iteration follows the order in the file, so this fixes the sequence of the keys as well as
    // their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "pasos", "plataforma", "version_motor", "ffmpeg_interno",
                                              "congelado", "version_libavcodec", "segundos"}));
    EXPECT_EQ(rep["ok"], true);
    EXPECT_EQ(rep["pasos"].size(), 14u);  // no secret service here: step 11 is left out
    EXPECT_EQ(paso_de(rep, "Llavero del sistema (claves)"), nullptr);
    EXPECT_EQ(paso_de(rep, "Crear boda de prueba")["detalle"], "6 archivos");
    // The recorder holds 15846336 frames at 48 kHz, which is 330.132 s, shown with two decimals.
    EXPECT_EQ(paso_de(rep, "Leer archivos")["detalle"], "duración 330.13 s");
    EXPECT_EQ(paso_de(rep, "Sincronizar todos los clips por audio")["detalle"], "6 de 6");
    // An equal count before and after shows that the second pass made no further corrected copy.
    EXPECT_EQ(paso_de(rep, "Reutilizar la copia corregida al repetir")["detalle"], "2 archivos antes, 2 después");
    // Only the start is compared, because the rest of the text depends on what was measured in
    // this run.
    EXPECT_TRUE(paso_de(rep, "Masterizar película (imagen intacta)")["detalle"].get<std::string>().starts_with(
        "imagen idéntica · "));
    EXPECT_EQ(paso_de(rep, "Originales sin tocar")["detalle"], "6 archivos comprobados");
    for (const char* f : {"GRABADORA.WAV", "A001.MP4", "A002.MP4", "A003.MP4", "B001.MOV", "B002.MOV"})
        EXPECT_TRUE(fs::exists(out / "boda_prueba" / f)) << f;
    EXPECT_TRUE(fs::exists(out / "prueba.xml"));
    EXPECT_TRUE(fs::is_directory(out / "master"));
    // The cameras as an independent reader sees them.
    for (const auto& [f, fps, acodec] : {std::tuple<const char*, const char*, const char*>{"A002.MP4", "25/1", "aac"},
                                         {"B002.MOV", "50/1", "pcm_s16le"}}) {
        // The options drop section names and keys, leaving bare values joined by bars. Fields come
        // in ffprobe's own order: codec, width, height and rate for the picture, then codec,
        // channels and a rate of 0/0 for the sound.
        const auto p = base::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height,r_frame_rate,channels",
                                  "-of", "compact=p=0:nk=1", (out / "boda_prueba" / f).string()});
        EXPECT_EQ(p.out, std::string("mpeg4|96|64|") + fps + "\n" + acodec + "|2|0/0\n") << f;
    }
    // The recorder: 330.132 s of 16-bit stereo at 48 kHz.
    EXPECT_EQ(fs::file_size(out / "boda_prueba" / "GRABADORA.WAV"), 44u + 15846336u * 4);
    // Reached only if no fatal assertion returned earlier; after such a failure the folder stays
    // behind for inspection.
    fs::remove_all(dir);
}

// Several faults are set up in one run to show that a failed step does not stop the following
// ones: every step is still recorded, and the report carries no "error" entry.
TEST(AutopruebaE2E, FailingServicesAndADroppedCameraFile) {
    const fs::path dir = tmpdir("fallos");
    // The store is shared by the whole process, so the earlier one is kept and put back right
    // after the run, before any check can end the test.
    auto previo = platform::secret_store();
    platform::use_secret_store(std::make_shared<LlaveroTerco>());
    autoprueba::Servicios sv;
    sv.certificados = [] { return std::pair<bool, std::string>{true, "certificados del sistema"}; };
    // The copy leaves the picture identical, so the step can fail only on the loudness of -15.0 it
    // claims. That separates the two conditions, and the detail text shows both.
    sv.masterizar = [](const std::string& film, const std::string& carpeta) {
        fs::create_directories(carpeta);
        const std::string v = carpeta + "/copia.MP4";
        fs::copy_file(film, v, fs::copy_options::overwrite_existing);
        return json{{"video", v}, {"despues_lufs", -15.0}};
    };
    // Unreadable after the fingerprints: the sync leaves it out.
    sv.tras_boda = [](const std::string& boda) { std::ofstream(boda + "/B002.MOV", std::ios::trunc) << "no es vídeo"; };
    testing::internal::CaptureStdout();
    const int rc = autoprueba::main(dir.string(), sv);
    const std::string consola = testing::internal::GetCapturedStdout();
    platform::use_secret_store(previo);
    EXPECT_EQ(rc, 1);
    const json rep = json::parse(slurp(dir / "autoprueba.json"));
    EXPECT_EQ(rep["ok"], false);
    EXPECT_FALSE(rep.contains("error")) << rep["error"];
    // One more than in the run through the program, because the keyring step is present here.
    EXPECT_EQ(rep["pasos"].size(), 15u);
    const auto s5 = paso_de(rep, "Sincronizar todos los clips por audio");
    EXPECT_EQ(s5["ok"], false);
    // B002.MOV was overwritten with text, leaving five usable files of the six.
    EXPECT_EQ(s5["detalle"], "5 de 6");
    const auto s10 = paso_de(rep, "Precisión de la sincronización");
    EXPECT_EQ(s10["ok"], false);
    const auto s11 = paso_de(rep, "Llavero del sistema (claves)");
    EXPECT_EQ(s11["ok"], false);
    // The detail names the operations tried, whatever the result; only the flag tells that the
    // delete had no effect.
    EXPECT_EQ(s11["detalle"], "guardar, leer y borrar");
    const auto s14 = paso_de(rep, "Masterizar película (imagen intacta)");
    EXPECT_EQ(s14["ok"], false);
    EXPECT_EQ(s14["detalle"], "imagen idéntica · -15.0 LUFS");
    // The fingerprints were taken before B002.MOV was overwritten, so its contents no longer match
    // them.
    EXPECT_EQ(paso_de(rep, "Originales sin tocar")["ok"], false);
    EXPECT_EQ(paso_de(rep, "Conexiones seguras (certificados)")["ok"], true);
    EXPECT_NE(consola.find("FALLO Llavero del sistema (claves)  guardar, leer y borrar\n"), std::string::npos);
    EXPECT_NE(consola.find("\nRESULTADO: HAY FALLOS ("), std::string::npos);
    fs::remove_all(dir);
}

TEST(AutopruebaE2E, PackagedWithoutFfmpegStopsAtStepOne) {
    // The packaged build without FFmpeg stops at step 1, with the report written into a
    // folder that did not exist.
    const fs::path dir = tmpdir("compilada");
    const fs::path out = dir / "a" / "b";
    autoprueba::Servicios sv;
    sv.have_av = [] { return false; };
    sv.compilado = [] { return true; };
    // The text is trimmed and its last three lines are joined with bars. Of the five lines here,
    // "Traceback" and "uno" are dropped, which keeps the final line, the one naming the library.
    sv.av_error = [] { return std::string("  Traceback\nuno\ndos\ntres\nImportError: libavcodec.so.59\n  "); };
    testing::internal::CaptureStdout();
    EXPECT_EQ(autoprueba::main(out.string(), sv), 1);
    const std::string consola = testing::internal::GetCapturedStdout();
    const std::string text = slurp(out / "autoprueba.json");
    EXPECT_EQ(text, python_dump(out / "autoprueba.json"));
    const json rep = json::parse(text);
    // Fatal, because the next check indexes the first step; it also proves that nothing ran after
    // step 1.
    ASSERT_EQ(rep["pasos"].size(), 1u);
    EXPECT_EQ(rep["pasos"][0]["detalle"], "NO CARGA: dos | tres | ImportError: libavcodec.so.59");
    EXPECT_EQ(rep["ffmpeg_interno"], false);
    EXPECT_EQ(rep["congelado"], true);
    EXPECT_FALSE(rep.contains("version_libavcodec"));
    EXPECT_NE(rep["error"].get<std::string>().find("La app compilada debe usar su propio lector de FFmpeg"),
              std::string::npos);
    EXPECT_EQ(rep["ok"], false);
    EXPECT_NE(consola.find("RESULTADO: HAY FALLOS ("), std::string::npos);
    // A folder that cannot be made: no report, the error on the error output, status 1.
    std::ofstream(dir / "archivo") << "x";
    testing::internal::CaptureStderr();
    // The parent is an ordinary file, so no folder can be created beneath it. The exception must
    // be turned into a status and a message instead of leaving the function.
    EXPECT_EQ(autoprueba::modo_autoprueba((dir / "archivo" / "sub").string(), nullptr), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("filesystem_error"), std::string::npos);
    fs::remove_all(dir);
}

TEST(AutopruebaE2E, WithoutFfmpegLibrariesOutsideThePackagedBuild) {
    // Step 1 fails, step 2 is left out, the cameras come from the ffmpeg program and the rest
    // of the run still passes; the verdict fails because of step 1.
    const fs::path dir = tmpdir("sin_av");
    autoprueba::Servicios sv;
    sv.have_av = [] { return false; };
    // This answer is what lets the run continue: the same missing libraries with a packaged build
    // end the run at step 1.
    sv.compilado = [] { return false; };
    sv.av_error = [] { return std::string("ImportError: libavcodec.so.59"); };
    sv.certificados = [] { return std::pair<bool, std::string>{true, "certificados del sistema"}; };
    testing::internal::CaptureStdout();
    EXPECT_EQ(autoprueba::main(dir.string(), sv), 1);
    // The text is not needed, but the capture has to be closed, since Google Test allows only one
    // on standard output at a time.
    testing::internal::GetCapturedStdout();
    const json rep = json::parse(slurp(dir / "autoprueba.json"));
    EXPECT_FALSE(rep.contains("error")) << rep["error"];
    EXPECT_FALSE(rep.contains("version_libavcodec"));
    EXPECT_EQ(rep["pasos"][0]["ok"], false);
    EXPECT_EQ(rep["pasos"][0]["detalle"], "NO CARGA: ImportError: libavcodec.so.59");
    EXPECT_EQ(paso_de(rep, "Lector de vídeo completo"), nullptr);
    // Starts at 1 to pass over the expected failure; each step is printed if it is the one that
    // breaks.
    for (size_t i = 1; i < rep["pasos"].size(); ++i) EXPECT_EQ(rep["pasos"][i]["ok"], true) << rep["pasos"][i];
    // The sound is handed to the ffmpeg program through a WAV beside the clip, and that helper
    // file must be gone afterwards.
    EXPECT_FALSE(fs::exists(dir / "boda_prueba" / "A001.MP4.wav"));
    fs::remove_all(dir);
}
