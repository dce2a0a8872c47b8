// The worker executable and the add-on package: program texts, the protocol's failure path, and
// the real package installed from the loopback add-on source.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ai/ia_modulo.h"
#include "ai/interprete.h"
#include "base/files.h"
#include "base/process.h"
#include "paquete.h"
#include "support/fake_http.h"

namespace fs = std::filesystem;

namespace {

class Trabajador : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("bv_ai_trab_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "codigo");
    }
    void TearDown() override { fs::remove_all(dir_); }
    base::RunResult correr(std::vector<std::string> args) {
        args.insert(args.begin(), BV_TRABAJADOR);
        base::RunOptions o;
        o.timeout_s = 60;
        return base::run(args, o);
    }
    fs::path dir_;
};

std::string ultima_linea(const std::string& t) {
    std::string s = t;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
}

}  // namespace

TEST_F(Trabajador, ProgramTextsProbeCheckAndWorkE2E) {
    const std::string codigo = (dir_ / "codigo").string();
    const std::string sonda(ai::PROGRAMA_SONDA), comprobar(ai::PROGRAMA_COMPROBAR), ayudante(ai::PROGRAMA_AYUDANTE);
    EXPECT_EQ(correr({"-c", sonda}).code, 0);
    EXPECT_EQ(correr({"--probar"}).code, 0);

    auto sin_plugin = correr({"-c", comprobar, codigo});
    EXPECT_NE(sin_plugin.code, 0);
    EXPECT_EQ(sin_plugin.out.find("ok"), std::string::npos);
    EXPECT_NE(sin_plugin.err.find("libmejoras_ia.so"), std::string::npos) << sin_plugin.err;

    fs::copy_file(BV_PLUGIN, dir_ / "codigo/libmejoras_ia.so");
    auto bien = correr({"-c", comprobar, codigo});
    EXPECT_EQ(bien.code, 0) << bien.err;
    EXPECT_EQ(bien.out, "ok\n");

    // A source that does not exist: no result line, the reason as the last error line.
    const std::string peticion =
        R"({"_fn": "separar", "src": "/no/existe.wav", "carpeta": "/tmp", "originales": [], "trozo_s": 60, "solape_s": 2})";
    for (auto args : {std::vector<std::string>{"-u", "-c", ayudante, codigo, peticion},
                      std::vector<std::string>{codigo, peticion}}) {
        auto r = correr(args);
        EXPECT_NE(r.code, 0);
        EXPECT_EQ(r.out.find("R "), std::string::npos);
        EXPECT_EQ(ultima_linea(r.err), "No se encuentra el archivo: /no/existe.wav");
    }
    // The beat tracker's operation is carried; a request without its work folder says so.
    base::write_file(dir_ / "fuente.wav", "RIFF");
    auto r = correr({"-u", "-c", ayudante, codigo, R"({"_fn": "tempo", "src": ")" + (dir_ / "fuente.wav").string() + "\"}"});
    EXPECT_EQ(ultima_linea(r.err), "la petición no dice qué carpeta usar");
    EXPECT_NE(correr({"-c", "otra cosa"}).code, 0);
}

TEST_F(Trabajador, TheRealPackageInstallsAndRunsFromItsNewPlaceE2E) {
    aitest::FuentePaquete fuente;
    const base::json& m = fuente.m;
    const char* home = std::getenv("HOME");
    const std::string viejo = home ? home : "";
    setenv("HOME", dir_.c_str(), 1);
    int64_t v = 0;
    EXPECT_NO_THROW(v = ai::instalar());
    EXPECT_EQ(v, m["version"].get<int64_t>());
    const auto r = ai::rutas();
    ASSERT_TRUE(r);
    setenv("HOME", viejo.c_str(), 1);

    // Relocated from "nuevo" to "actual", it still finds its own oneDNN.
    const auto elf = base::run({"readelf", "-d", r->interprete.string()});
    EXPECT_NE(elf.out.find("[$ORIGIN/../lib]"), std::string::npos) << elf.out;
    const auto ldd = base::run({"ldd", r->interprete.string()});
    const size_t at = ldd.out.find("libdnnl.so.2 => ");
    ASSERT_NE(at, std::string::npos) << ldd.out;
    const size_t from = at + 16, to = ldd.out.find(' ', from);
    EXPECT_EQ(fs::canonical(ldd.out.substr(from, to - from)), fs::canonical(r->interprete.parent_path() / "../lib/libdnnl.so.2"));
    base::RunOptions o;
    o.timeout_s = 60;
    o.env = std::vector<std::string>{};
    for (const auto& [k, val] : ai::entorno(r->modelos)) o.env->push_back(k + "=" + val);
    EXPECT_EQ(base::run({r->interprete.string(), "-c", std::string(ai::PROGRAMA_SONDA)}, o).code, 0);
    const auto ok = base::run({r->interprete.string(), "-c", std::string(ai::PROGRAMA_COMPROBAR), r->codigo.string()}, o);
    EXPECT_EQ(ok.out, "ok\n") << ok.err;
}
