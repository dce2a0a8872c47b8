// The regression battery end to end on the generated cases: the program's run and report, its
// error stops, a misplaced file, and the long test at a small size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "autoprueba/caso.h"
#include "base/json.h"
#include "base/process.h"
#include "bateria/generar.h"

namespace fs = std::filesystem;
using base::json;

namespace {

// Reads the bytes as they are, with no newline translation. A file that can't be opened gives an
// empty string, which the JSON parser then rejects.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs the built program with the given arguments and waits for it, with a limit of 600 s so that
// a hang can't block the suite.
base::RunResult brisvane(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{BV_BRISVANE_EXE};
    argv.insert(argv.end(), extra.begin(), extra.end());
    base::RunOptions o;
    o.timeout_s = 600;
    return base::run(argv, o);
}

// Holds two folders with different lifetimes: dir is private to this process and goes at the end,
// while casos stays in the build tree for later runs. They are static because they are set up once
// for the whole suite.
class BateriaE2E : public testing::Test {
protected:
    static fs::path dir;
    static fs::path casos;
    static void SetUpTestSuite() {
        // The process id keeps test processes running side by side apart; clearing first removes
        // what an earlier process with the same id may have left.
        dir = fs::temp_directory_path() / ("bv_bateria_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The cases are only ever read: made once per build tree and shared by the test
        // processes (made aside and renamed into place, so a concurrent maker loses cleanly).
        casos = fs::path(BV_BATERIA_DIR);
        // Looks for the manifest and not just the folder, because generar writes it after all the
        // cases.
        if (!fs::exists(casos / "manifiesto.json")) {
            // A sibling of the final folder, so the rename stays within one file system.
            const fs::path aparte = casos.string() + ".parcial" + std::to_string(::getpid());
            fs::remove_all(aparte);
            bateria::generar(aparte.string());
            // With an error code the rename doesn't throw when another process got there first;
            // this copy is dropped and the other one is used.
            std::error_code ec;
            fs::rename(aparte, casos, ec);
            if (ec) fs::remove_all(aparte);
        }
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    // Parses afresh on each call, so a test can alter its copy without touching the shared cases.
    static json manifiesto() { return json::parse(slurp(casos / "manifiesto.json")); }
};
fs::path BateriaE2E::dir;
fs::path BateriaE2E::casos;

}  // namespace

TEST_F(BateriaE2E, GeneratedBatteryPasses) {
    const fs::path out = dir / "res";
    const auto r = brisvane({"--pruebas", casos.string(), out.string()});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // The +1 skips the newline. If the line is missing, npos + 1 wraps to 0, so the whole output
    // is compared and the check below fails with it printed, where substr would otherwise throw.
    const std::string ultima = r.out.substr(r.out.rfind("\nRESUMEN:") + 1);
    EXPECT_TRUE(ultima.starts_with("RESUMEN: 0 graves, 0 fallos, extras con problemas: ninguno · ")) << ultima;
    EXPECT_NE(ultima.find(" s · memoria pico "), std::string::npos);
    EXPECT_TRUE(ultima.ends_with(" MB\n"));
    const std::string texto = slurp(out / "informe_pruebas.json");
    const json rep = json::parse(texto);
    std::vector<std::string> keys;
    for (auto it = rep.begin(); it != rep.end(); ++it) keys.push_back(it.key());
    // Compares the keys as a list, so their order in the report is fixed too, not just their
    // presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"plataforma", "version_motor", "ffmpeg_interno", "compilado", "casos", "extra", "resumen"}));
    EXPECT_EQ(rep["casos"].size(), 5u);
    // run_case does return positions, as MisplacedFileIsGrave checks; the report must leave them
    // out.
    for (const auto& c : rep["casos"]) EXPECT_FALSE(c.contains("positions"));
    EXPECT_EQ(rep["casos"][2]["caso"], "deriva");
    // The case was generated with a 400 ppm drift, so a measured value from 370 to 430 passes.
    EXPECT_NEAR(rep["casos"][2]["deriva_medida_ppm"].get<double>(), 400, 30);
    EXPECT_EQ(rep["extra"]["repetible"], "bien");
    EXPECT_EQ(rep["extra"]["cancelar"], "bien (cancelado)");
    EXPECT_EQ(rep["extra"]["limite_archivos"], "bien");
    EXPECT_FALSE(rep["extra"].contains("larga"));
    EXPECT_EQ(rep["resumen"]["graves"], 0);
    EXPECT_TRUE(rep["resumen"]["memoria_pico_mb"].is_number_float());
    EXPECT_EQ(texto.back(), '}');
    EXPECT_TRUE(fs::exists(out / "corto.xml"));
    EXPECT_TRUE(fs::exists(out / "corto.fcpxml"));
    EXPECT_TRUE(fs::exists(out / "corto.csv"));
}

TEST_F(BateriaE2E, MisplacedFileIsGrave) {
    json caso = manifiesto()["casos"][0];
    // Moves the expected answer, not the media: CAM1.MP4 still belongs at 10 s but the manifest
    // copy now says 10.6, so the reported error is -0.6 s.
    caso["archivos"][1]["start"] = caso["archivos"][1]["start"].get<double>() + 0.6;
    const fs::path out = dir / "mal";
    fs::create_directories(out);
    const json r = autoprueba::run_case(casos.string(), caso, out.string());
    ASSERT_EQ(r["graves"].size(), 1u) << r.dump();
    EXPECT_TRUE(r["graves"][0].get<std::string>().starts_with("CAM1.MP4 COLOCADO MAL: se va -0.6")) << r["graves"][0];
    // A grave error must not be listed a second time as an ordinary failure.
    EXPECT_TRUE(r["fallos"].empty());
    EXPECT_TRUE(r["peor_error_ms"].is_number());  // the reference itself joins the accuracy list
    EXPECT_TRUE(r.contains("positions"));
}

TEST_F(BateriaE2E, ErrorStops) {
    // One folder only: nothing is created.
    const fs::path solo = dir / "solo";
    auto r = brisvane({"--pruebas", solo.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(fs::exists(solo));
    EXPECT_FALSE(r.err.empty());
    // A manifest with a byte-order mark: the results folder exists, no report.
    const fs::path bom = dir / "bom";
    fs::create_directories(bom);
    std::ofstream(bom / "manifiesto.json", std::ios::binary) << "\xEF\xBB\xBF{\"casos\": []}";
    r = brisvane({"--pruebas", bom.string(), (dir / "bom_res").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(fs::is_directory(dir / "bom_res"));
    EXPECT_FALSE(fs::exists(dir / "bom_res" / "informe_pruebas.json"));
    // One case: it runs, the repeatability test runs, the cancel test's header is the last line.
    const fs::path uno = dir / "uno";
    fs::create_directories(uno);
    json m = manifiesto();
    m["casos"] = json::array({m["casos"][0]});
    // A link avoids copying the media. remove_all deletes the link itself without following it, so
    // the shared case survives the clean-up.
    fs::create_symlink(casos / "corto", uno / "corto");
    std::ofstream(uno / "manifiesto.json", std::ios::binary) << m.dump();
    r = brisvane({"--pruebas", uno.string(), (dir / "uno_res").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("== corto (2 archivos)"), std::string::npos);
    EXPECT_NE(r.out.find("== Repetibilidad\n   BIEN\n"), std::string::npos);
    // The output must stop right after this heading, and the run ends with code 1 and no report
    // even though the earlier parts passed.
    EXPECT_TRUE(r.out.ends_with("\n== Cancelar a mitad\n")) << r.out;
    EXPECT_FALSE(fs::exists(dir / "uno_res" / "informe_pruebas.json"));
}

TEST_F(BateriaE2E, LongTestAtSixMinutes) {
    const fs::path out = dir / "larga";
    fs::create_directories(out);
    // Called directly, not through the program, so the length can be set to 6 minutes. The values
    // that depend on the machine are checked by type only.
    const json r = autoprueba::prueba_larga(out.string(), 6);
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"minutos", "segundos", "memoria_pico_mb", "memoria_antes_mb", "peor_error_ms",
                                              "sincronizados", "de"}));
    EXPECT_EQ(r["minutos"], 6);
    EXPECT_TRUE(r["segundos"].is_number_float());
    EXPECT_TRUE(r["memoria_pico_mb"].is_number_float());
    EXPECT_TRUE(r["memoria_antes_mb"].is_number_float());
    EXPECT_TRUE(r["peor_error_ms"].is_number_float());
    EXPECT_TRUE(r["sincronizados"].is_number_integer());
    EXPECT_EQ(r["de"], 8);
    EXPECT_TRUE(fs::is_empty(out));  // the working folder is gone
}
