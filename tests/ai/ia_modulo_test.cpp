// The AI add-on on disk and its installer, against a loopback add-on source serving packages made here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ai/ia_modulo.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/version.h"
#include "paquete.h"
#include "support/fake_http.h"

namespace fs = std::filesystem;
using aitest::Miembro;
using aitest::Tipo;
using base::json;

namespace {

// A temporary HOME, so the data folder and the add-on folder are the test's own.
class ConCasa : public ::testing::Test {
protected:
    // The folder name joins the process id and the test name, so tests in separate processes never
    // share a home. Anything left there under the same name is removed first.
    void SetUp() override {
        casa_ = fs::temp_directory_path() / ("bv_ai_casa_" + std::to_string(getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(casa_);
        fs::create_directories(casa_);
        if (const char* h = std::getenv("HOME")) viejo_ = h;
        setenv("HOME", casa_.c_str(), 1);
    }
    void TearDown() override {
        setenv("HOME", viejo_.c_str(), 1);
        fs::remove_all(casa_);
    }
    fs::path modulo() const { return casa_ / ".config/dravenel/modulo_ia"; }
    // An installed add-on "actual" of the given version, made by hand.
    void instalado_a_mano(int version) {
        // Writes the marker, the interpreter and the code folder, the three things ai::estado()
        // needs to report an installed add-on. There is no "modelos" folder, which is not needed
        // for that.
        const fs::path a = modulo() / "actual";
        fs::create_directories(a / "motor/bin");
        fs::create_directories(a / "codigo");
        base::write_file(a / "modulo.json", "{\"version\": " + std::to_string(version) + ", \"plataforma\": \"otra\"}");
        base::write_file(a / "motor/bin/brisvane-ia", "#!/bin/sh\n");
    }
    // Names found in the add-on folder, sorted because directory order is unspecified. Comparing
    // the list with just "actual" shows that an install left no working folder or partial download
    // behind.
    std::vector<std::string> entradas() const {
        std::vector<std::string> v;
        std::error_code ec;
        // With the error code given, a missing folder yields an empty list instead of an
        // exception.
        for (const auto& e : fs::directory_iterator(modulo(), ec)) v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }
    fs::path casa_;
    std::string viejo_;
};

}  // namespace

TEST_F(ConCasa, RutasNeedMarkerInterpreterAndCodeFolder) {
    EXPECT_EQ(ai::estado(), json::parse(R"({"instalado": false, "version": 0})"));
    EXPECT_FALSE(fs::exists(modulo())) << "estado() must not create the add-on folder";
    instalado_a_mano(4);
    const auto r = ai::rutas();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->interprete, modulo() / "actual/motor/bin/brisvane-ia");
    EXPECT_EQ(r->codigo, modulo() / "actual/codigo");
    EXPECT_EQ(r->modelos, modulo() / "actual/modelos");  // not required to exist
    EXPECT_TRUE(ai::rutas(""));
    EXPECT_EQ(ai::estado(), json::parse(R"({"instalado": true, "version": 4})"));
    // An empty file takes the place of the code folder, so the path still exists but is no
    // directory. The version stays 4 in the state below because it is read from the marker,
    // whether or not the rest is usable.
    fs::remove_all(modulo() / "actual/codigo");
    base::write_file(modulo() / "actual/codigo", "");
    EXPECT_FALSE(ai::rutas());
    EXPECT_EQ(ai::estado(), json::parse(R"({"instalado": false, "version": 4})"));
}

TEST_F(ConCasa, MarkerVersionsReadAsTheyConvert) {
    // Numbers are cut toward zero (2.9 gives 2, -2.5 gives -2), text holding a number is parsed,
    // and anything else gives 0. 9223372036854775808 is 2^63, one past the largest int64_t. The
    // double 9.2233720368547748e18 is the closest one below it, 2^63 - 1024, so it still converts
    // exactly.
    const std::vector<std::pair<std::string, int64_t>> casos{
        {R"({"version": "3"})", 3}, {R"({"version": 2.9})", 2}, {R"({"version": "abc"})", 0},
        {R"({"version": null})", 0}, {R"({"plataforma": "otra"})", 0}, {R"([1, 2])", 0},
        {R"(not json)", 0},         {R"({"version": 7})", 7},    {R"({"version": -2.5})", -2},
        // Out of the integer range: refused (0), never converted.
        {R"({"version": 1e30})", 0}, {R"({"version": -1e30})", 0}, {R"({"version": 9223372036854775808})", 0},
        {R"({"version": 9.2233720368547748e18})", 9223372036854774784LL}, {R"({"version": "99999999999999999999"})", 0}};
    fs::create_directories(modulo() / "actual");
    // The folder exists but holds no marker yet, which also reads as version 0.
    EXPECT_EQ(ai::version_instalada(), 0);
    for (const auto& [texto, v] : casos) {
        SCOPED_TRACE(texto);
        base::write_file(modulo() / "actual/modulo.json", texto);
        EXPECT_EQ(ai::version_instalada(), v);
    }
}

TEST(IaModulo, InterpreterFormsAndEnvironment) {
    EXPECT_EQ(ai::_interprete("/x/raiz", false), fs::path("/x/raiz/motor/bin/brisvane-ia"));
    // The second argument selects the Windows form, with backslashes and ".exe". It is compared as
    // text because a backslash is not a separator for paths on POSIX systems.
    EXPECT_EQ(ai::_interprete("C:\\r", true).string(), "C:\\r\\motor\\bin\\brisvane-ia.exe");
    const ai::MapaEntorno base{{"PATH", "/bin"}, {"BRISVANE_IA_RUTA", "/otro"}};
    // The result is a changed copy: the caller's variables stay, the model folder and the three
    // switches are added, and BRISVANE_IA_RUTA is taken out.
    const ai::MapaEntorno e = ai::entorno("/m", base);
    EXPECT_EQ(base.size(), 2u);  // the given map is left as it was
    EXPECT_EQ(e.at("PATH"), "/bin");
    EXPECT_EQ(e.at("BRISVANE_IA_MODELOS"), "/m");
    EXPECT_EQ(e.at("BRISVANE_IA_SIN_RED"), "1");
    EXPECT_EQ(e.at("BRISVANE_IA_SIN_USUARIO"), "1");
    EXPECT_EQ(e.at("BRISVANE_IA_SIN_CACHE"), "1");
    EXPECT_EQ(e.count("BRISVANE_IA_RUTA"), 0u);
    // Taking out BRISVANE_IA_RUTA must also work when the map never had it.
    EXPECT_NO_THROW(ai::entorno("/m", ai::MapaEntorno{{"A", "b"}}));
    // Without a map the process's own environment is the starting point. Comparing counts holds
    // whether or not HOME is set.
    EXPECT_EQ(ai::entorno("/m").count("HOME"), ai::mapa_entorno_proceso().count("HOME"));
}

namespace {

// The add-on source: a manifest and one package, both replaceable by each test.
class Instalador : public ConCasa {
protected:
    // The base class runs first so that HOME already points to the temporary folder. The handler
    // runs while the test is inside ai::instalar, so it reads the served fields under m_.
    void SetUp() override {
        ConCasa::SetUp();
        srv_ = std::make_unique<testsupport::FakeHttpServer>([this](const testsupport::FakeRequest& r) {
            // Only the copy used for matching is decoded; the log keeps the raw target, so a test
            // can check the percent-encoding itself.
            std::string t = r.target;
            for (size_t p; (p = t.find("%20")) != std::string::npos;) t.replace(p, 3, " ");
            std::lock_guard<std::mutex> g(m_);
            pedidos_.push_back(r.target + " " + r.header("user-agent"));
            testsupport::FakeReply a;
            // Tested before the normal answers, so either the manifest or the package can be made
            // to stall.
            if (!parado_en_.empty() && t == parado_en_) return testsupport::stalled_reply();
            if (t == "/ia/ia-otra.json") {
                a.body = manifiesto_;
            } else if (t == "/ia/" + archivo_) {
                a.body = paquete_;
                // Only the package is slowed; the manifest always arrives at full speed.
                a.trickle_ms = trickle_ms_;
            } else {
                a.status = 404;
                a.body = "no";
            }
            return a;
        });
        // Set after the server exists, since its address is not known before.
        setenv("BRISVANE_MODULO_URL", (srv_->url() + "/ia/").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("BRISVANE_MODULO_URL");
        // srv_ is declared before the fields its handler uses, so plain member destruction would
        // drop those fields first. Resetting it here ends the server while they are still alive.
        srv_.reset();
        ConCasa::TearDown();
    }
    // Serves this package with a manifest of the given version and extra keys.
    void publicar(const std::vector<Miembro>& ms, json extra = json::object(), bool sha_mal = false) {
        // m_ is not recursive, so a caller must not hold it when calling this.
        std::lock_guard<std::mutex> g(m_);
        paquete_ = aitest::tgz(ms);
        // The manifest normally describes the package truthfully. With sha_mal the hash keeps its
        // proper length but does not match, so the install gets as far as comparing it.
        json m = {{"version", 3}, {"archivo", archivo_}, {"sha256", sha_mal ? std::string(64, '0') : base::sha256_hex(paquete_)},
                  {"bytes", static_cast<int64_t>(paquete_.size())}};
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            // A null in `extra` removes the key, so {"archivo", nullptr} publishes a manifest
            // without "archivo". For "version" the null itself is published. Other values replace
            // or add keys.
            if (it.value().is_null() && it.key() != "version") m.erase(it.key());
            else m[it.key()] = it.value();
        }
        manifiesto_ = m.dump();
    }
    // For manifests that publicar cannot build, such as a JSON array.
    void manifiesto_texto(std::string t) {
        std::lock_guard<std::mutex> g(m_);
        manifiesto_ = std::move(t);
    }
    std::unique_ptr<testsupport::FakeHttpServer> srv_;
    // One entry per request: the raw target, a space and the User-Agent.
    std::vector<std::string> pedidos_;
    std::mutex m_;
    // The default name has spaces on purpose, so each download with it needs percent-encoding.
    std::string manifiesto_, paquete_, archivo_ = "modulo ia 3.tar.gz";
    int trickle_ms_ = 0;
    std::string parado_en_;  // this address answers its headers and ten bytes, then holds
};

// The extra members go after the base ones, and their order is kept. That matters for packages
// where a link must be unpacked before the member that passes through it.
std::vector<Miembro> con(std::vector<Miembro> base, const std::vector<Miembro>& mas) {
    base.insert(base.end(), mas.begin(), mas.end());
    return base;
}

}  // namespace


TEST_F(Instalador, InstallsReportsEachStepAndWritesTheMarkerE2E) {
    // Each extra member needs its own handling: a setuid mode, a symbolic link that stays inside,
    // a hard link named from the package root, a FIFO to be skipped, and a marker claiming version
    // 99 that must lose to the manifest's 3.
    publicar(con(aitest::raiz_falsa(), {{"motor/bin/suid", Tipo::Archivo, "s", 04775},
                                        {"codigo/dentro", Tipo::Simbolico, "libmejoras_ia.so", 0777},
                                        {"codigo/duro", Tipo::Duro, "codigo/libmejoras_ia.so"},
                                        {"codigo/tubo", Tipo::Fifo, "", 0644},
                                        {"modulo.json", Tipo::Archivo, "{\"version\": 99}"}}));
    std::vector<std::pair<double, std::string>> pasos;
    const int64_t v = ai::instalar([&](double f, const std::string& t) { pasos.emplace_back(f, t); });
    EXPECT_EQ(v, 3);
    const fs::path a = modulo() / "actual";
    EXPECT_EQ(base::read_file(a / "modulo.json"), "{\"version\": 3, \"plataforma\": \"otra\"}");
    // Mode 04775 comes out as 0755: the setuid bit and the group's write permission are both
    // dropped.
    EXPECT_EQ(fs::status(a / "motor/bin/suid").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(a / "motor/bin/brisvane-ia").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::read_symlink(a / "codigo/dentro"), "libmejoras_ia.so");
    EXPECT_EQ(base::read_file(a / "codigo/duro"), "x");
    // symlink_status does not follow links, so even a dangling link under this name would count as
    // present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(a / "codigo/tubo")));
    EXPECT_EQ(entradas(), std::vector<std::string>{"actual"});
    // The first four steps and the last two have fixed places. Unpacking may report more steps in
    // between, so the final ones are counted from the back.
    ASSERT_GE(pasos.size(), 6u);
    EXPECT_EQ(pasos.front(), (std::pair<double, std::string>{0.0, "Buscando el módulo de IA…"}));
    // Whole megabytes of 1,000,000 bytes, rounded down: a package of 999,999 bytes shows as 0.
    const std::string mb = std::to_string(paquete_.size() / 1000000);
    EXPECT_EQ(pasos[1].second, "Descargando el módulo de IA… " + mb + " de " + mb + " MB");
    EXPECT_DOUBLE_EQ(pasos[1].first, 0.7);
    EXPECT_EQ(pasos[2], (std::pair<double, std::string>{0.7, "Comprobando la descarga…"}));
    EXPECT_EQ(pasos[3].second, "Instalando el módulo de IA…");
    EXPECT_EQ(pasos[pasos.size() - 2], (std::pair<double, std::string>{0.93, "Probando el módulo de IA…"}));
    EXPECT_EQ(pasos.back(), (std::pair<double, std::string>{1.0, "Módulo de IA instalado"}));
    // Progress must never go back; the tiny margin only absorbs floating-point rounding.
    for (size_t i = 1; i < pasos.size(); ++i) EXPECT_LE(pasos[i - 1].first, pasos[i].first + 1e-12);
    // The request carries our User-Agent and the percent-encoded file name.
    {
        std::lock_guard<std::mutex> g(m_);
        EXPECT_NE(std::find(pedidos_.begin(), pedidos_.end(), "/ia/modulo%20ia%203.tar.gz Brisvane/" BV_VERSION),
                  pedidos_.end());
    }

    // Over an existing add-on, with a manifest that has no version, BOM and an upper-case hash.
    const std::string pk = aitest::tgz(aitest::raiz_falsa());
    {
        std::lock_guard<std::mutex> g(m_);
        paquete_ = pk;
        std::string sha = base::sha256_hex(pk);
        // toupper is undefined for negative values, hence the cast to unsigned char first.
        for (char& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Written by hand because the byte order mark must come before the JSON text. Neither
        // "version" nor "bytes" is given, so both must be optional.
        manifiesto_ = "\xEF\xBB\xBF{\"archivo\": \"" + archivo_ + "\", \"sha256\": \"" + sha + "\"}";
    }
    pasos.clear();
    // A manifest without a version installs as 1, unlike an installed marker without one, which
    // reads as 0.
    EXPECT_EQ(ai::instalar([&](double f, const std::string& t) { pasos.emplace_back(f, t); }), 1);
    EXPECT_EQ(ai::version_instalada(), 1);
    EXPECT_EQ(pasos[1].second, "Descargando el módulo de IA… 0 de 0 MB");
    EXPECT_EQ(entradas(), std::vector<std::string>{"actual"});
}

TEST_F(Instalador, FailedInstallsLeaveTheWorkingAddOnAndNothingNewE2E) {
    // `extra` and `sha_mal` go to publicar unchanged, and `texto` is the complete expected
    // message, not a fragment.
    struct Caso {
        std::string nombre;
        std::vector<Miembro> miembros;
        json extra;
        bool sha_mal;
        std::string texto;
    };
    const auto raiz = aitest::raiz_falsa();
    // The cases follow the install: manifest, disk space, hash, unpacking, trial run. For "no
    // room", 10^15 bytes are 1,000,000 GB, and the message asks for four times that plus 0.2 GB.
    // The trial run needs both "ok" in the output and exit code 0. Of the 500 characters of error
    // output the last 300 are kept: 50 "a" and 250 "b".
    const std::vector<Caso> casos{
        {"manifest without archivo", raiz, {{"archivo", nullptr}}, false, "el servidor no ha dado los datos del módulo"},
        {"archivo with a folder", raiz, {{"archivo", "../x.tar.gz"}}, false, "el servidor no ha dado los datos del módulo"},
        {"empty sha256", raiz, {{"sha256", ""}}, false, "el servidor no ha dado los datos del módulo"},
        {"no room", raiz, {{"bytes", 1000000000000000LL}}, false,
         "no hay sitio en el disco: hacen falta unos 4000000.2 GB libres"},
        {"hash mismatch", raiz, json::object(), true, "la descarga no coincide con la huella publicada (no se instala nada)"},
        {"member climbing out", con(raiz, {{"../fuera", Tipo::Archivo, "x"}}), json::object(), false,
         "el módulo descargado no es válido"},
        {"absolute member", con(raiz, {{"/tmp/bv_ai_fuera", Tipo::Archivo, "x"}}), json::object(), false,
         "el módulo descargado no es válido"},
        {"symbolic link escaping", con(raiz, {{"codigo/esc", Tipo::Simbolico, "../../../fuera"}}), json::object(), false,
         "el módulo descargado no es válido"},
        {"symbolic link to the root itself", con(raiz, {{"codigo/r", Tipo::Simbolico, ".."}}), json::object(), false,
         "el módulo descargado no es válido"},
        {"member through an escaping link", con(raiz, {{"codigo/ok", Tipo::Simbolico, "/"}, {"codigo/ok/x", Tipo::Archivo, "x"}}),
         json::object(), false, "el módulo descargado no es válido"},
        {"hard link out", con(raiz, {{"codigo/h", Tipo::Duro, "../fuera"}}), json::object(), false,
         "el módulo descargado no es válido"},
        // Checked alone, "a" stays inside ("b" does not exist yet); followed through "b" it ends in the
        // add-on folder itself, beside "actual".
        {"two-step link chain leading out",
         con(raiz, {{"codigo/a", Tipo::Simbolico, "b/../../fuera"}, {"codigo/b", Tipo::Simbolico, "../motor"}}),
         json::object(), false, "el módulo descargado no es válido"},
        {"link loop", con(raiz, {{"codigo/p", Tipo::Simbolico, "q"}, {"codigo/q", Tipo::Simbolico, "p"}}), json::object(),
         false, "el módulo descargado no es válido"},
        {"version out of range", raiz, {{"version", 1e30}}, false, "el servidor no ha dado los datos del módulo"},
        {"size out of range", raiz, {{"bytes", -1e300}}, false, "el servidor no ha dado los datos del módulo"},
        {"no interpreter", {{"codigo", Tipo::Carpeta, "", 0755}}, json::object(), false,
         "el módulo no funciona en este ordenador (faltan archivos)"},
        {"test prints ok but exits 1", aitest::raiz_falsa(aitest::interprete_falso("ok", "falta libdnnl", 1)), json::object(),
         false, "el módulo no funciona en este ordenador (falta libdnnl)"},
        {"test exits 0 without ok", aitest::raiz_falsa(aitest::interprete_falso("", "", 0)), json::object(), false,
         "el módulo no funciona en este ordenador (sin detalle)"},
        {"long error output", aitest::raiz_falsa(aitest::interprete_falso("", std::string(250, 'a') + std::string(250, 'b'), 2)),
         json::object(), false, "el módulo no funciona en este ordenador (" + std::string(50, 'a') + std::string(250, 'b') + ")"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        // Each case starts again from a hand-made version 1. The manifests here give version 3 or
        // an unusable one, so reading 1 afterwards proves the old add-on is still in place.
        fs::remove_all(modulo());
        instalado_a_mano(1);
        publicar(c.miembros, c.extra, c.sha_mal);
        // Only ErrorModulo is caught, so the exception's type is checked along with its text.
        // ADD_FAILURE, unlike FAIL, lets the checks below run as well.
        try {
            ai::instalar();
            ADD_FAILURE() << "installed";
        } catch (const ai::ErrorModulo& e) {
            EXPECT_EQ(std::string(e.what()), c.texto);
        }
        EXPECT_EQ(entradas(), std::vector<std::string>{"actual"});
        EXPECT_EQ(ai::estado(), json::parse(R"({"instalado": true, "version": 1})"));
        // A member one level above the unpacking folder would land in the add-on folder, where
        // entradas() shows it. The link target "../../../fuera" climbs further, to this path.
        EXPECT_FALSE(fs::exists(casa_ / ".config/dravenel/fuera"));
        EXPECT_FALSE(fs::exists("/tmp/bv_ai_fuera"));
    }
}

TEST_F(Instalador, OtherFailuresPassOnWithTheirOwnTextE2E) {
    instalado_a_mano(1);
    // Valid JSON but not an object, so it fails differently from an object that lacks its keys.
    manifiesto_texto("[1, 2]");
    EXPECT_THROW(ai::instalar(), std::runtime_error);
    EXPECT_EQ(entradas(), std::vector<std::string>{"actual"});
    {
        std::lock_guard<std::mutex> g(m_);
        archivo_ = "otro.tar.gz";
    }
    // publicar takes m_ itself, so the block above has to release it first.
    publicar(aitest::raiz_falsa());
    {
        std::lock_guard<std::mutex> g(m_);
        archivo_ = "cambiado.tar.gz";  // the manifest names a file the source does not have
    }
    // Handlers are tried in order, so ErrorModulo stands first to be told apart from the more
    // general runtime_error.
    try {
        ai::instalar();
        ADD_FAILURE();
    } catch (const ai::ErrorModulo&) {
        ADD_FAILURE() << "a download failure is not an add-on error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
    }
    EXPECT_EQ(entradas(), std::vector<std::string>{"actual"});
    {
        std::lock_guard<std::mutex> g(m_);
        archivo_ = "roto.tar.gz";
        paquete_ = "esto no es un tar";
        // The hash is computed from the broken bytes, so the install passes that check and fails
        // only when it opens the package.
        manifiesto_ = json{{"archivo", archivo_}, {"sha256", base::sha256_hex(paquete_)}}.dump();
    }
    EXPECT_THROW(ai::instalar(), std::runtime_error);
    EXPECT_EQ(entradas(), std::vector<std::string>{"actual"});
}

// A package the archive reader cannot follow and a source that cannot be reached are told in the
// program's words; the reader's and the transfer library's English stays in the log.
TEST_F(Instalador, BrokenPackagesAndTransfersAreTheProgramsSentencesE2E) {
    // Weights that do not compress, so that a cut falls inside a member.
    std::string pesos(300000, '\0');
    uint32_t x = 12345;
    for (char& c : pesos) {
        // A linear congruential generator with a fixed seed: the bytes are the same on each run,
        // and unsigned overflow simply wraps. The next line takes bits 16 to 23, because the
        // lowest bits repeat after a short period.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    const std::string bueno = aitest::tgz(con(aitest::raiz_falsa(), {{"modelos/pesos.bin", Tipo::Archivo, pesos}}));
    // The last package is built with an explicit length of 10 because its bytes include zeros,
    // where a plain C string would end.
    const struct {
        const char* nombre;
        std::string bytes;
    } paquetes[] = {
        {"not an archive", "esto no es un tar"},
        {"cut in half", bueno.substr(0, bueno.size() / 2)},
        {"cut near its end", bueno.substr(0, bueno.size() - 20000)},
        {"gzip of no tar", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + std::string(64, '\x33')},
    };
    for (const auto& p : paquetes) {
        SCOPED_TRACE(p.nombre);
        fs::remove_all(modulo());
        instalado_a_mano(1);
        {
            std::lock_guard<std::mutex> g(m_);
            paquete_ = p.bytes;
            // The hash matches the damaged bytes, so it is the archive reader that meets the
            // damage.
            manifiesto_ = json{{"archivo", archivo_}, {"sha256", base::sha256_hex(paquete_)}}.dump();
        }
        try {
            ai::instalar();
            ADD_FAILURE() << "installed";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), "el paquete descargado está dañado (no se instala nada)");
        }
        EXPECT_EQ(entradas(), std::vector<std::string>{"actual"});
    }
    // Nothing listens at the source's address.
    const int puerto = testsupport::FakeHttpServer([](const testsupport::FakeRequest&) { return testsupport::FakeReply{}; }).port();
    setenv("BRISVANE_MODULO_URL", ("http://127.0.0.1:" + std::to_string(puerto) + "/ia/").c_str(), 1);
    try {
        ai::instalar();
        ADD_FAILURE() << "installed";
    } catch (const std::exception& e) {
        const std::string t = e.what();
        // rfind with position 0 matches only at the very start. The address comes between this
        // beginning and the reason checked next, so the two parts are looked for separately.
        EXPECT_EQ(t.rfind("no se ha podido descargar ", 0), 0u) << t;
        EXPECT_NE(t.find(": no se ha podido conectar con el servicio: comprueba que el ordenador tiene conexión a internet"), std::string::npos) << t;
    }
}

TEST_F(Instalador, CancelInEachPhaseLeavesNothingNewE2E) {
    // The phase is recognised from the progress text; the test's interpreter takes 20 s.
    const std::vector<std::string> fases{"Descargando", "Comprobando", "Instalando", "Probando"};
    // The trial run would last 20 s, while each phase must end within 10 s. Passing "Probando"
    // therefore means the running interpreter was stopped, not waited for.
    std::vector<Miembro> ms = aitest::raiz_falsa(aitest::interprete_falso("ok", "", 0, 20));
    // Incompressible, so the package downloads in several pieces and the cancel lands between them.
    std::string grande(3 << 20, '\0');
    std::mt19937 g(7);
    for (char& c : grande) c = static_cast<char>(g());
    ms.push_back({"modelos/grande.bin", Tipo::Archivo, grande});
    for (const std::string& fase : fases) {
        SCOPED_TRACE(fase);
        fs::remove_all(modulo());
        instalado_a_mano(1);
        publicar(ms);
        // Slowing is needed only where the cancel must land during the transfer; the other phases
        // get the package at once.
        trickle_ms_ = fase == "Descargando" ? 1 : 0;
        // A new event for each phase, since one already set would cancel the next install from its
        // start.
        base::Event cancel;
        const auto t0 = std::chrono::steady_clock::now();
        try {
            // The cancel is set from inside the progress callback, at the first text that names
            // the phase, so its timing does not depend on the machine's speed.
            ai::instalar([&](double, const std::string& t) { if (t.find(fase) != std::string::npos) cancel.set(); }, &cancel);
            ADD_FAILURE() << "installed";
        } catch (const ai::ErrorModulo& e) {
            EXPECT_EQ(std::string(e.what()), "cancelado");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_EQ(entradas(), std::vector<std::string>{"actual"});
        EXPECT_EQ(ai::version_instalada(), 1);
    }
}

TEST_F(Instalador, StalledOrCancelledTransfersEndAndLeaveNothingE2E) {
    // The stall limit shortened for the test; the cancel comes at about one second.
    setenv("BRISVANE_HTTP_ESPERA_S", "1.5", 1);
    for (const std::string& donde : {std::string("/ia/ia-otra.json"), "/ia/" + archivo_}) {
        for (bool cancelar : {false, true}) {
            SCOPED_TRACE(donde + (cancelar ? " cancel" : " stall"));
            fs::remove_all(modulo());
            instalado_a_mano(1);
            publicar(aitest::raiz_falsa());
            // The handler compares this with the decoded address, so the file name can be used
            // with its plain spaces.
            parado_en_ = donde;
            // With a limit of 600 s the stall cannot end the transfer within the test, so only the
            // cancel can.
            if (cancelar) setenv("BRISVANE_HTTP_ESPERA_S", "600", 1);
            base::Event cancel;
            std::string texto;
            // Keeps the error text for the checks below; it stays empty if the install succeeds,
            // and then both branches fail.
            auto instalar = [&] {
                try {
                    ai::instalar({}, &cancel);
                } catch (const std::exception& e) {
                    texto = e.what();
                }
            };
            if (cancelar) {
                // The time counted runs from the cancel to the return of the install, so a blocked
                // read must notice the cancel in under a second.
                EXPECT_LT(testsupport::seconds_after_cancel(cancel, instalar), 1.0);
                EXPECT_EQ(texto, "cancelado");
            } else {
                instalar();
                EXPECT_NE(texto.find("la conexión se ha quedado parada: nada recibido en 1.5 s"), std::string::npos) << texto;
            }
            // Puts the short limit back for the next stall case.
            setenv("BRISVANE_HTTP_ESPERA_S", "1.5", 1);
            EXPECT_EQ(entradas(), std::vector<std::string>{"actual"});
            EXPECT_EQ(ai::version_instalada(), 1);
        }
    }
    unsetenv("BRISVANE_HTTP_ESPERA_S");
}

// When the new add-on cannot take the place of the old one, the old one is put back. The rename is
// made to fail with the immutable attribute, which needs the right to set it.
TEST_F(Instalador, FailedSwapPutsThePreviousAddOnBackE2E) {
    // The right to set the attribute is tried on a throwaway folder, so the test can be skipped
    // before it installs anything.
    const fs::path prueba = casa_ / "inmutable";
    fs::create_directories(prueba);
    const bool puede = std::system(("chattr +i '" + prueba.string() + "' 2>/dev/null").c_str()) == 0;
    // Cleared even when the test is about to be skipped, because an immutable folder could not be
    // deleted in TearDown.
    std::system(("chattr -i '" + prueba.string() + "' 2>/dev/null").c_str());
    if (!puede) GTEST_SKIP() << "chattr +i is not permitted here";
    instalado_a_mano(1);
    publicar(aitest::raiz_falsa());
    const fs::path nuevo = modulo() / "nuevo";
    std::string texto;
    try {
        ai::instalar([&](double, const std::string& t) {
            // At this step the package is already unpacked in "nuevo" but has not yet replaced
            // "actual". Making the folder immutable now lets the unpacking succeed and the rename
            // fail.
            if (t == "Probando el módulo de IA…") std::system(("chattr +i '" + nuevo.string() + "'").c_str());
        });
    } catch (const std::exception& e) {
        texto = e.what();
    }
    // The attribute must go before the test ends, or TearDown could not remove the temporary home.
    std::system(("chattr -i '" + nuevo.string() + "' 2>/dev/null").c_str());
    EXPECT_FALSE(texto.empty());
    EXPECT_EQ(ai::estado(), json::parse(R"({"instalado": true, "version": 1})"));
    // "anterior" is where the old add-on waits during the swap. Its absence, together with version
    // 1 in "actual", shows that it was moved back and not merely kept aside.
    EXPECT_FALSE(fs::exists(modulo() / "anterior"));
}
