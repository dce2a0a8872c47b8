// The worker executable and the add-on package: program texts, the protocol's failure path, and
// the real package installed from the loopback add-on source.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

// A worker whose program ends without stopping it ends as well. Its module here is a FIFO nobody
// writes, so loading it blocks; the starting shell puts it in a session of its own (a kill of the
// shell's group does not reach it), prints its pid and is killed once the worker waits on the FIFO.
TEST_F(Trabajador, EndsWithTheProgramThatStartedItE2E) {
    const fs::path modulo = dir_ / "codigo" / std::string(ai::PLUGIN_MEJORAS);
    ASSERT_EQ(::mkfifo(modulo.c_str(), 0600), 0);
    base::Event cancel;
    std::atomic<long> pid{0};
    auto leer = [&](const char* que) {
        std::ifstream f("/proc/" + std::to_string(pid.load()) + "/" + que);
        std::string t;
        std::getline(f, t);
        return t;
    };
    // /proc/<pid>/stat: "pid (name) state ppid pgrp session ..."; empty name when gone.
    auto estado = [&](std::string& nombre, char& st, long& sesion) {
        const std::string linea = leer("stat");
        const auto a = linea.find('('), c = linea.rfind(')');
        if (a == std::string::npos || c == std::string::npos) return false;
        nombre = linea.substr(a + 1, c - a - 1);
        std::istringstream resto(linea.substr(c + 2));
        long ppid = 0, pgrp = 0;
        resto >> st >> ppid >> pgrp >> sesion;
        return true;
    };
    auto vivo = [&] {
        std::string n;
        char st = 'X';
        long ses = 0;
        return estado(n, st, ses) && st != 'Z' && st != 'X';
    };
    // The shell is killed only once the worker, in its own session, waits for the module.
    std::thread vigia([&] {
        for (int i = 0; i < 1200 && !cancel.is_set(); ++i) {
            std::string n;
            char st = 'X';
            long ses = 0;
            if (pid.load() > 0 && estado(n, st, ses) && n == "brisvane-ia" && ses == pid.load() &&
                leer("wchan") == "wait_for_partner")
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        cancel.set();
    });
    base::RunOptions o;
    o.timeout_s = 120;
    o.cancel = &cancel;
    o.on_line = [&](const std::string& l) { pid = std::stol(l); };
    const std::string cmd = "setsid \"$0\" \"$1\" \"$2\" & echo $!; sleep 100";
    base::run({"/bin/sh", "-c", cmd, BV_TRABAJADOR, (dir_ / "codigo").string(), "{}"}, o);
    vigia.join();
    ASSERT_GT(pid.load(), 0);
    bool sigue = true;
    for (int i = 0; i < 600 && (sigue = vivo()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (sigue) ::kill(static_cast<pid_t>(pid.load()), SIGKILL);
    EXPECT_FALSE(sigue) << "the worker outlived its program";
}
