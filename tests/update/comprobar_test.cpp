// The update check against a loopback server: signed lists, the test manifest, and the record's
// shape in every edge case.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/version.h"
#include "update/comprobar.h"
#include "update/servidor_falso.h"

using base::json;
using testservidor::ServidorActualizaciones;
using testservidor::lista_para;

namespace {

// Joins the record's keys in the order they are stored, each followed by a comma: a record with
// hay and actual gives "hay,actual,". Comparing that string checks which keys exist and their
// order in one step.
std::string keys(const json& r) {
    std::string s;
    for (auto& [k, v] : r.items()) s += k + ",";
    return s;
}

// The shape when the server was asked and there is nothing to offer.
const std::string kBase = "hay,actual,plataforma,";
// The shape for a channel or platform that gets no updates; the cases below expect it without a
// request.
const std::string kSin = "hay,actual,plataforma,ofrecidas,";
// The full offer, the one shape in which hay is true.
const std::string kOferta = "hay,actual,plataforma,version,notas,bytes,archivo,url,sha256,puede_instalar,";
// The shape of a failed check: the failure is reported inside the record, and the three common
// keys stay in front.
const std::string kError = "hay,actual,plataforma,error,";

}  // namespace

TEST(ComprobarE2E, OfferedVersionRecordAndRequestHeaders) {
    ServidorActualizaciones s;
    json l = lista_para(s, "2.7.0");
    // Half the digits are upper case, to show that the record carries the hash in lower case: 32
    // "A" become 32 "a", and the 32 "b" stay.
    l["sha256"] = std::string(32, 'A') + std::string(32, 'b');
    s.lista(l);
    json r = update::comprobar(s.entorno(), 5);
    // The whole text is compared, which pins key order, spacing and value types for whoever reads
    // this record.
    EXPECT_EQ(base::dumps(r),
              "{\"hay\": true, \"actual\": \"" BV_VERSION "\", \"plataforma\": \"win_x64\", \"version\": \"2.7.0\", "
              "\"notas\": \"Mejoras\", \"bytes\": 1234, \"archivo\": \"Brisvane-2.7.0.zip\", \"url\": \"" +
                  s.url() + "/paquetes/Brisvane-2.7.0.zip\", \"sha256\": \"" + std::string(64, 'a').replace(32, 32, std::string(32, 'b')) +
                  "\", \"puede_instalar\": true}");
    EXPECT_EQ(s.peticiones(), 1);
    const auto req = s.ultima();
    // The query names the application together with its channel in app, and the platform in plat.
    EXPECT_EQ(req.target, "/v1/actualizacion?app=brisvane-estable&plat=win_x64");
    EXPECT_EQ(req.header("user-agent"), "Brisvane/" BV_VERSION);
    EXPECT_EQ(req.header("cache-control"), "no-cache");
}

TEST(ComprobarE2E, EdgeCases) {
    ServidorActualizaciones s;
    const std::string firma = std::string(update::FIRMA_NO_VALIDA);
    const std::string ajena = std::string(update::LISTA_AJENA);
    const std::string entero = "el tamaño publicado no es un número entero";
    struct Case {
        const char* what;
        std::function<void()> preparar;
        // Applied to a fresh copy of the environment, after preparar has set up the server.
        std::function<void(update::Entorno&)> entorno;
        std::string keys;
        std::string error;  // "" none; "*" any
        // Requests that reach s: 0 when the check answers by itself or is pointed at another
        // address, 2 when a redirect is followed.
        int requests;
    };
    // Returns a step that builds a valid 2.7.0 list, lets f alter it, and only then has it signed.
    // A refusal in these cases therefore comes from the content, not from the signature. The two
    // flags say whether the Base64 "=" is kept in the body and in the signature. f is captured by
    // value because the step runs long after this call has returned.
    auto lista = [&](std::function<void(json&)> f, bool body_pad = true, bool sig_pad = true) {
        return [&s, f, body_pad, sig_pad] {
            json l = lista_para(s, "2.7.0");
            f(l);
            s.lista(l, body_pad, sig_pad);
        };
    };
    auto nada = [](json&) {};
    auto sin = [](update::Entorno&) {};
    // A body whose Base64 ends in "=": one extra character makes the JSON's length 3k+1.
    auto con_pad = [](json& l) {
        while (base::b64url_encode(base::dumps(l)).back() != '=') l["notas"] = l["notas"].get<std::string>() + "x";
    };
    // Most rows change one thing in an otherwise good answer. Some outcomes are easy to break: a
    // version with an extra ".0" counts as the same one, a version given as the number 2.7 is
    // still offered, and a URL ending in "/" yields no offer but no error either, while a foreign
    // URL or a short hash is an error. Sizes such as 1e30 or UINT64_MAX must be refused and not
    // wrapped or cut to fit.
    const std::vector<Case> cases = {
        {"personal channel", lista(nada), [](update::Entorno& e) { e.canal = "personal"; }, kSin, "", 0},
        {"platform otra", lista(nada), [](update::Entorno& e) { e.plataforma = "otra"; }, kSin, "", 0},
        {"ninguna", [&] { s.respuesta_lista("{\"ninguna\": true, \"firmado\": \"x\"}"); }, sin, kBase, "", 1},
        {"same version", lista([](json& l) { l["version"] = std::string(base::VERSION); }), sin, kBase, "", 1},
        {"same version, four pieces", lista([](json& l) { l["version"] = std::string(base::VERSION) + ".0"; }), sin, kBase, "", 1},
        {"newer version as a number", lista([](json& l) { l["version"] = 2.7; }), sin, kOferta, "", 1},
        {"signature without its =", lista(con_pad, true, false), sin, kOferta, "", 1},
        {"body = removed",
         [&] {
             json l = lista_para(s, "2.7.0");
             con_pad(l);
             // Signed with "=", sent without it.
             std::string f = testservidor::firmado(s.clave, base::dumps(l));
             // The character before the dot is the last one of the encoded body, which con_pad
             // made a "=". The decoded list is unchanged without it, so the expected refusal shows
             // that the signature covers the encoded text and not the decoded bytes.
             f.erase(f.find('.') - 1, 1);
             s.respuesta_lista(base::dumps(json{{"firmado", f}}));
         },
         sin, kError, firma, 1},
        {"body = added",
         [&] {
             json l = lista_para(s, "2.7.0");
             con_pad(l);
             std::string f = testservidor::firmado(s.clave, base::dumps(l), false);
             // Signed without "=", sent with it.
             const size_t dot = f.find('.');
             // Inserting at the dot's position puts the "=" at the end of the body, in front of
             // the dot, so the text sent is no longer the text signed.
             f.insert(dot, "=");
             s.respuesta_lista(base::dumps(json{{"firmado", f}}));
         },
         sin, kError, firma, 1},
        {"another key", lista(nada), [](update::Entorno& e) { e.clave = testfirmas::Clave().publica(); }, kError,
         firma, 1},
        {"wrong platform", lista([](json& l) { l["plat"] = "mac_arm64"; }), sin, kError, ajena, 1},
        {"other channel", lista([](json& l) { l["app"] = "brisvane-beta"; }), sin, kError, ajena, 1},
        {"other kind", lista([](json& l) { l["t"] = "ia"; }), sin, kError, ajena, 1},
        {"url outside the prefix", lista([](json& l) { l["url"] = "https://otro.example/p.zip"; }), sin, kError, ajena, 1},
        {"sha of 63", lista([](json& l) { l["sha256"] = std::string(63, 'a'); }), sin, kError, ajena, 1},
        {"url ending in /", lista([&](json& l) { l["url"] = s.url() + "/paquetes/"; }), sin, kBase, "", 1},
        {"no sha", lista([](json& l) { l.erase("sha256"); }), sin, kError, ajena, 1},
        {"bytes not a number", lista([](json& l) { l["bytes"] = "mucho"; }), sin, kError, "*", 1},
        {"bytes NaN as text", lista([](json& l) { l["bytes"] = "NaN"; }), sin, kError, entero, 1},
        {"bytes 1e30", lista([](json& l) { l["bytes"] = 1e30; }), sin, kError, entero, 1},
        {"bytes past int64", lista([](json& l) { l["bytes"] = UINT64_MAX; }), sin, kError, entero, 1},
        {"sha not text", lista([](json& l) { l["sha256"] = json::array({std::string(60, 'a')}); }), sin, kError,
         "la huella publicada no es un texto", 1},
        {"two dots", [&] { s.respuesta_lista("{\"firmado\": \"a.b.c\"}"); }, sin, kError, "*", 1},
        {"no firmado", [&] { s.respuesta_lista("{}"); }, sin, kError, "*", 1},
        {"non-ASCII body", [&] { s.respuesta_lista("{\"firmado\": \"\\u00e1bc.YQ\"}"); }, sin, kError, "*", 1},
        {"bad signature text", [&] { s.respuesta_lista("{\"firmado\": \"YWJj.Y\"}"); }, sin, kError, "*", 1},
        {"answer not JSON", [&] { s.respuesta_lista("<html>"); }, sin, kError, "*", 1},
        {"answer a list", [&] { s.respuesta_lista("[1]"); }, sin, kError, "*", 1},
        {"server error 500",
         [&] {
             testsupport::FakeReply f;
             f.status = 500;
             f.body = "{\"firmado\": \"x\"}";
             s.ruta("/v1/actualizacion", f);
         },
         sin, kError, "*", 1},
        {"connection dropped",
         [&] {
             testsupport::FakeReply f;
             f.drop = true;
             s.ruta("/v1/actualizacion", f);
         },
         sin, kError, "*", 1},
        {"redirected to the list",
         [&] {
             // The list is set first so that it is there to answer the second request, once the
             // redirecting route has been removed after its single use.
             s.lista(lista_para(s, "2.7.0"));
             testsupport::FakeReply f;
             f.status = 302;
             f.headers = {{"Location", s.url() + "/v1/actualizacion?otra=1"}};
             // The first answer redirects, the second is the list itself.
             s.ruta("/v1/actualizacion", f);
             s.quitar_ruta_tras_una("/v1/actualizacion");
         },
         sin, kOferta, "", 2},
        {"no server", lista(nada), [](update::Entorno& e) { e.servidor = "http://127.0.0.1:1"; }, kError, "*", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.preparar();
        // A new environment for each case, so one case's change of key, channel or server does not
        // reach the next.
        update::Entorno e = s.entorno();
        c.entorno(e);
        // The server is shared and its count keeps growing, so each case is judged by the
        // difference.
        const int before = s.peticiones();
        json r = update::comprobar(e, 5);
        EXPECT_EQ(keys(r), c.keys) << base::dumps(r);
        EXPECT_EQ(r["hay"], c.keys == kOferta);
        // A system that is never offered updates says so; the others leave the key out.
        if (c.keys == kSin) EXPECT_EQ(r["ofrecidas"], false);
        // With "*" the wording is left open and the message just has to be non-empty. With ""
        // nothing more is needed, since the key comparison has already shown whether an error key
        // is there.
        if (c.error == "*") {
            EXPECT_FALSE(r.value("error", "").empty());
        } else if (!c.error.empty()) {
            EXPECT_EQ(r["error"], c.error);
        }
        EXPECT_EQ(s.peticiones() - before, c.requests);
    }
}

TEST(ComprobarE2E, PublishedSizeForms) {
    ServidorActualizaciones s;
    struct Case {
        json bytes;
        json want;
    };
    // Text is read as a number with surrounding blanks ignored, so " 7 " gives 7. Fractions are
    // cut towards zero: 12.9 gives 12 and -3.5 gives -3, where rounding down would give -4. Null,
    // false and empty text count as 0 and do not spoil the offer.
    const std::vector<Case> cases = {
        {json("12345"), 12345}, {json(12.9), 12}, {json(nullptr), 0}, {json(false), 0},
        {json(""), 0},          {json(0), 0},     {json(" 7 "), 7},  {json(-3.5), -3},
    };
    for (const auto& c : cases) {
        json l = lista_para(s, "3.0");
        l["bytes"] = c.bytes;
        s.lista(l);
        json r = update::comprobar(s.entorno(), 5);
        EXPECT_EQ(r["bytes"], c.want) << base::dumps(c.bytes) << " " << base::dumps(r);
    }
    json l = lista_para(s, "3.0");
    // A missing size or missing notes fall back to 0 and empty text, unlike a missing sha256,
    // which EdgeCases expects to be refused.
    l.erase("bytes");
    l.erase("notas");
    s.lista(l);
    json r = update::comprobar(s.entorno(), 5);
    EXPECT_EQ(r["bytes"], 0);
    EXPECT_EQ(r["notas"], "");
}

TEST(ComprobarE2E, WhoCanInstall) {
    ServidorActualizaciones s;
    s.lista(lista_para(s, "2.7.0"));
    struct Case {
        const char* plataforma;
        const char* programa;
        const char* app_prueba;
        bool want;
    };
    // On Windows the program's file name must be Brisvane.exe in any letter case, and on the Mac
    // it must sit inside an .app bundle. A test path in app_prueba allows the install even where
    // the program's name would not, as the fourth row shows.
    const Case cases[] = {
        {"win_x64", "/opt/Brisvane/Brisvane.exe", "", true},
        {"win_x64", "/opt/Brisvane/BRISVANE.EXE", "", true},
        {"win_x64", "/opt/Brisvane/brisvane", "", false},
        {"win_x64", "/opt/Brisvane/brisvane", "/tmp/copia", true},
        {"mac_arm64", "/Applications/Brisvane.app/Contents/MacOS/Brisvane", "", true},
        {"mac_arm64", "/usr/local/bin/brisvane", "", false},
    };
    for (const auto& c : cases) {
        update::Entorno e = s.entorno();
        e.plataforma = c.plataforma;
        e.programa = c.programa;
        e.app_prueba = c.app_prueba;
        json l = lista_para(s, "2.7.0");
        // The list has to name the same platform as the environment; otherwise it would be refused
        // as foreign and the record would have no puede_instalar to check.
        l["plat"] = c.plataforma;
        s.lista(l);
        json r = update::comprobar(e, 5);
        EXPECT_EQ(r["puede_instalar"], c.want) << c.programa << " " << base::dumps(r);
    }
    update::Entorno mac = s.entorno();
    mac.plataforma = "mac_arm64";
    mac.programa = "/Applications/Brisvane.app/Contents/MacOS/Brisvane";
    // The bundle itself is what gets replaced, so Contents/MacOS/Brisvane is cut from the end of
    // the path.
    EXPECT_EQ(update::ruta_app(mac), "/Applications/Brisvane.app");
}

TEST(ComprobarE2E, TestManifestMode) {
    ServidorActualizaciones s;
    testsupport::FakeReply m;
    // The url given here is deliberately different from the address the file should be fetched
    // from, and the hash is in upper case.
    m.body = "{\"version\": \"2.8\", \"archivo\": \"B.zip\", \"sha256\": \"ABC\", \"url\": \"https://x/y\"}";
    s.ruta("/pruebas/estable/win_x64/manifiesto.json", m);
    update::Entorno e = s.entorno();
    // The trailing slash must not end up doubled in the addresses built from this base; base_url
    // is expected to drop it.
    e.actualizaciones = s.url() + "/pruebas/";
    // Not a usable key, so an offer in this mode shows that the manifest is read without a
    // signature check.
    e.clave = "no key";
    json r = update::comprobar(e, 5);
    EXPECT_EQ(r["hay"], true) << base::dumps(r);
    // The address is put together from the base, channel, platform and archivo; the manifest's own
    // url is not used.
    EXPECT_EQ(r["url"], s.url() + "/pruebas/estable/win_x64/B.zip");
    EXPECT_EQ(r["archivo"], "B.zip");
    EXPECT_EQ(r["sha256"], "abc");
    EXPECT_EQ(update::base_url(e), s.url() + "/pruebas");

    // Version 9.0 is newer, but without archivo there is no file name to build the address from.
    // The result is a plain record with no offer, even though url ends in a file name.
    m.body = "{\"version\": \"9.0\", \"sha256\": \"abc\", \"url\": \"https://x/y.zip\"}";
    s.ruta("/pruebas/estable/win_x64/manifiesto.json", m);
    EXPECT_EQ(keys(update::comprobar(e, 5)), kBase);
}

TEST(Entorno, PackagedBuildIgnoresTheTestSwitchesOutsideTheTestMode) {
    setenv(update::ENV_ACTUALIZACIONES, "http://127.0.0.1:9/m", 1);
    // A relative path on purpose: the environment must hold it as an absolute one, resolved
    // against the current folder.
    setenv(update::ENV_APP_PRUEBA, "copia relativa", 1);
    setenv(update::ENV_SERVIDOR, "http://127.0.0.1:9", 1);
    setenv(update::ENV_PLATAFORMA, "win_x64", 1);
    // The first argument stands for a packaged build and the second for the test mode. An
    // unpackaged build takes all four variables.
    const auto dev = update::entorno_de(false, false);
    EXPECT_EQ(dev.actualizaciones, "http://127.0.0.1:9/m");
    EXPECT_EQ(dev.app_prueba, (std::filesystem::current_path() / "copia relativa").string());
    EXPECT_EQ(dev.servidor, "http://127.0.0.1:9");
    EXPECT_EQ(dev.plataforma, "win_x64");
    // Packaged and outside the test mode, each variable is ignored: the paths are empty, the
    // server is the built-in one, and the platform is that of the machine running the test.
    const auto page = update::entorno_de(true, false);
    EXPECT_EQ(page.actualizaciones, "");
    EXPECT_EQ(page.app_prueba, "");
    EXPECT_EQ(page.servidor, std::string(update::SERVIDOR));
    EXPECT_EQ(page.plataforma, "otra");
    EXPECT_EQ(page.clave.size(), 32u);
    // The test mode lets the manifest address through in a packaged build, but the server stays
    // the built-in one.
    const auto cli = update::entorno_de(true, true);
    EXPECT_EQ(cli.actualizaciones, "http://127.0.0.1:9/m");
    EXPECT_EQ(cli.servidor, std::string(update::SERVIDOR));
    // The variables belong to the whole process, so they are removed before other tests build an
    // environment.
    for (const char* v : {update::ENV_ACTUALIZACIONES, update::ENV_APP_PRUEBA, update::ENV_SERVIDOR,
                          update::ENV_PLATAFORMA})
        unsetenv(v);
    EXPECT_FALSE(update::entorno().programa.empty());
}

// The application to replace is judged on the program's real path. argv[0] is chosen by whoever
// starts the process, so it must not decide which folder an install overwrites.
TEST(RutaApp, PathRuleTable) {
    struct Case {
        const char* plataforma;
        const char* programa;
        std::optional<std::string> want;
    };
    // Windows gives the folder that holds the program, the Mac gives the bundle. No value means
    // that there is nothing to replace: a wrong file name, a program outside a bundle, an empty
    // path, or the platform "otra", even with a path that Windows would accept.
    const Case cases[] = {
        {"win_x64", "/opt/Brisvane/Brisvane.exe", "/opt/Brisvane"},
        {"win_x64", "/opt/Brisvane/BRISVANE.EXE", "/opt/Brisvane"},
        {"win_x64", "/opt/Brisvane/Brisvane", std::nullopt},
        {"win_x64", "", std::nullopt},
        {"mac_arm64", "/Applications/Brisvane.app/Contents/MacOS/Brisvane", "/Applications/Brisvane.app"},
        {"mac_arm64", "/usr/local/bin/brisvane", std::nullopt},
        {"mac_arm64", "", std::nullopt},
        {"otra", "/opt/Brisvane/Brisvane.exe", std::nullopt},
    };
    for (const auto& c : cases) {
        update::Entorno e = update::entorno_de(false, false);
        e.plataforma = c.plataforma;
        e.programa = c.programa;
        // A test path left in the environment would take the place of the rule under test.
        e.app_prueba.clear();
        EXPECT_EQ(update::ruta_app(e), c.want) << c.plataforma << " " << c.programa;
    }
    // What the rule is given is the running file itself, whatever name started it.
    std::error_code ec;
    // /proc/self/exe is a link to the running file, and canonical resolves it to the real path
    // that programa is expected to hold.
    const auto propio = std::filesystem::canonical("/proc/self/exe", ec);
    // Stops here on failure, because propio would be empty and the comparison below would mean
    // nothing.
    ASSERT_FALSE(ec);
    EXPECT_EQ(update::entorno_de(false, false).programa, propio.string());
}
