// The package download from a loopback server: progress per block, sizes from the record or the
// answer, digest checks, cancel and bodies that never end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "base/crypto.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "base/threads.h"
#include "update/comprobar.h"
#include "update/descargar.h"
#include "update/servidor_falso.h"

namespace fs = std::filesystem;
using base::json;
using testservidor::ServidorActualizaciones;
using testsupport::FakeReply;

namespace {

// Fills n bytes from a fixed-seed generator, so a body and its digest are the same on each run.
// uint32_t wraps at 2^32 by definition; the first step gives 3554416254, whose top byte is 211.
std::string datos(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after very short
        // cycles.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

struct Llamada {
    double f;
    std::string m;
};

class Descarga : public ::testing::Test {
protected:
    // Builds the update record that descargar reads. A null bytes leaves the key out altogether,
    // which is how a test asks for the size to come from the answer instead.
    json info(const std::string& path, const std::string& sha, json bytes) {
        json i = json::object();
        i["version"] = "2.7.0";
        i["url"] = s.url() + path;
        // The folder part must not reach the disk: the tests expect the package at paquete.zip
        // directly inside carpeta.
        i["archivo"] = "win/paquete.zip";
        i["sha256"] = sha;
        if (!bytes.is_null()) i["bytes"] = bytes;
        return i;
    }
    // The callback holds this and appends to the fixture's llamadas, so it must not outlive the
    // test. A test that downloads more than once has to clear the vector itself.
    update::Progreso registro() {
        return [this](double f, const std::string& m) { llamadas.push_back({f, m}); };
    }
    ServidorActualizaciones s;
    // One folder serves the whole test, so repeated downloads in a loop all land on the same
    // paquete.zip.
    base::TempDir carpeta{"bv_descarga_"};
    std::vector<Llamada> llamadas;
};

}  // namespace

TEST_F(Descarga, KnownSizeGivesOneCallPerBlockAndTheDigestOfSha256sum) {
    const std::string body = datos(20000000);
    FakeReply r;
    r.body = body;
    s.ruta("/p.zip", r);
    const std::string sha = base::sha256_hex(body);
    const std::string path = update::descargar(info("/p.zip", sha, 20000000), base::path_str(carpeta.path()),
                                               s.entorno(), registro());
    EXPECT_EQ(path, base::path_str(carpeta.path() / "paquete.zip"));
    // 20000000 bytes are 19 full blocks of 1048576 and a shorter one, hence 20 calls.
    ASSERT_EQ(llamadas.size(), 20u);
    // The tenth call has seen 10485760 bytes. The fraction is scaled by 0.9 but the text is not:
    // 0.524288 becomes 0.4718592 beside "52 %". The exact comparison also pins the order of the
    // arithmetic.
    EXPECT_EQ(llamadas[9].f, 0.9 * 10485760.0 / 20000000.0);
    EXPECT_DOUBLE_EQ(llamadas[9].f, 0.4718592);
    EXPECT_EQ(llamadas[9].m, "Descargando la versión 2.7.0… 52 %");
    // A complete transfer ends at 0.9, not 1, although its text says 100 %.
    EXPECT_EQ(llamadas.back().f, 0.9);
    EXPECT_EQ(llamadas.back().m, "Descargando la versión 2.7.0… 100 %");
    auto sum = base::run({"sha256sum", path});
    ASSERT_TRUE(sum.ok()) << sum.err;
    // sha256sum prints 64 hexadecimal digits and then the file name, so the name is cut off before
    // comparing.
    EXPECT_EQ(sum.out.substr(0, 64), sha);
}

TEST_F(Descarga, SizesFromRecordOrAnswer) {
    // 3145738 bytes: three full blocks and one of ten bytes, so a known size gives four calls.
    const std::string body = datos(3 * 1048576 + 10);
    const std::string sha = base::sha256_hex(body);
    struct Case {
        const char* what;
        bool chunked;
        json bytes;
        size_t calls;
        std::string last;
    };
    // The third record says 2621448, and 3145738 / 2621448 shows as 120 %; that is under twice the
    // published size, so the download still goes through. The fourth says 6291476, which shows as
    // 50 %. With no size at all there is nothing to divide by and no call is made.
    const Case cases[] = {
        {"chunked, no size: no progress", true, nullptr, 0, ""},
        {"Content-Length when the record has none", false, nullptr, 4, "… 100 %"},
        {"record smaller than the package: 120 %", false, json((3 * 1048576 + 10) * 10 / 12), 4, "… 120 %"},
        {"record wins over Content-Length", true, json(2 * (3 * 1048576 + 10)), 4, "… 50 %"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        llamadas.clear();
        FakeReply r;
        r.body = body;
        r.chunked = c.chunked;
        s.ruta("/p.zip", r);
        const std::string path =
            update::descargar(info("/p.zip", sha, c.bytes), base::path_str(carpeta.path()), s.entorno(), registro());
        EXPECT_EQ(base::sha256_hex(base::read_file(path)), sha);
        // An assertion that stops the test, because back() on an unexpectedly empty vector would
        // be undefined.
        ASSERT_EQ(llamadas.size(), c.calls);
        if (c.calls) {
            // At 120 % the scaled fraction would be 1.08, so it has to be capped while the text
            // keeps the real percentage.
            EXPECT_LE(llamadas.back().f, 0.9);
            EXPECT_NE(llamadas.back().m.find(c.last), std::string::npos) << llamadas.back().m;
        }
    }
}

TEST_F(Descarga, PublishedSizesNoFileCanHaveAreRefused) {
    FakeReply r;
    r.body = "paquete";
    s.ruta("/p.zip", r);
    const std::string sha = base::sha256_hex(r.body);
    for (const json& bytes : {json(1e30), json(std::numeric_limits<double>::quiet_NaN()),
                              json(std::numeric_limits<double>::infinity()), json(9.3e18)}) {
        try {
            update::descargar(info("/p.zip", sha, bytes), base::path_str(carpeta.path()), s.entorno());
            ADD_FAILURE() << base::dumps(bytes) << ": downloaded";
        } catch (const update::ErrorActualizar& e) {
            EXPECT_STREQ(e.what(), "el tamaño publicado no es un número entero") << base::dumps(bytes);
        }
    }
    // A negative or fractional size is no size, or its whole part.
    for (const json& bytes : {json(-5), json(-2.5), json(7.9)})
        EXPECT_NO_THROW(update::descargar(info("/p.zip", sha, bytes), base::path_str(carpeta.path()), s.entorno()))
            << base::dumps(bytes);
}

TEST_F(Descarga, MismatchDeletesTheFile) {
    const std::string body = datos(5000);
    FakeReply r;
    r.body = body;
    s.ruta("/p.zip", r);
    // The first digest is the right one in capitals: the comparison is case-sensitive and expects
    // lower case. The second is well formed but belongs to other content.
    for (const std::string& sha : {base::upper(base::sha256_hex(body)), std::string(64, '0')}) {
        try {
            update::descargar(info("/p.zip", sha, 5000), base::path_str(carpeta.path()), s.entorno());
            ADD_FAILURE() << "accepted " << sha;
        } catch (const update::ErrorActualizar& e) {
            EXPECT_EQ(e.what(), std::string(update::HUELLA_DISTINTA));
        }
        // The file is written before its digest can be known, so the refusal has to remove it
        // again.
        EXPECT_FALSE(fs::exists(carpeta.path() / "paquete.zip"));
    }
}

TEST_F(Descarga, EndlessBodyStopsAtTwiceThePublishedSize) {
    FakeReply r;
    r.endless = true;
    s.ruta("/p.zip", r);
    try {
        update::descargar(info("/p.zip", std::string(64, 'a'), 3000000), base::path_str(carpeta.path()),
                          s.entorno(), registro());
        ADD_FAILURE() << "no error";
    } catch (const update::ErrorActualizar& e) {
        EXPECT_EQ(e.what(), std::string(update::HUELLA_DISTINTA));
    }
    EXPECT_FALSE(fs::exists(carpeta.path() / "paquete.zip"));
    ASSERT_FALSE(llamadas.empty());
    // The limit is 6000000 bytes. Five blocks are 5242880 bytes, 174.76 % cut to 174; the sixth
    // would make 6291456 and pass the limit, so it is never reported.
    EXPECT_EQ(llamadas.back().m, "Descargando la versión 2.7.0… 174 %");
}

TEST_F(Descarga, Cancel) {
    const std::string body = datos(4 * 1048576);
    FakeReply r;
    r.body = body;
    // The pauses keep the transfer under way long enough for a cancel to meet it halfway.
    r.trickle_ms = 1;
    s.ruta("/p.zip", r);
    base::Event ya;
    ya.set();
    base::Event luego;
    // The first event is set before the download starts, the second by the first progress call, so
    // both an early and a midway cancel are covered.
    for (const base::Event* ev : {&ya, &luego}) {
        llamadas.clear();
        auto cancelar = [&](double f, const std::string& m) {
            llamadas.push_back({f, m});
            luego.set();
        };
        try {
            update::descargar(info("/p.zip", base::sha256_hex(body), json(body.size())),
                              base::path_str(carpeta.path()), s.entorno(), cancelar, ev);
            ADD_FAILURE() << "not cancelled";
        } catch (const update::ErrorActualizar& e) {
            EXPECT_STREQ(e.what(), "cancelado");
        }
        // Four blocks would give four calls; one at most shows that the cancel is noticed before
        // the next block is reported.
        EXPECT_LE(llamadas.size(), 1u);
    }
}

TEST_F(Descarga, AddressFallbackRedirectAndErrors) {
    const std::string body = datos(1000);
    FakeReply r;
    r.body = body;
    s.ruta("/base/estable/win_x64/paquete.zip", r);
    FakeReply redir;
    redir.status = 302;
    redir.headers = {{"Location", s.url() + "/base/estable/win_x64/paquete.zip"}};
    s.ruta("/antes.zip", redir);
    update::Entorno e = s.entorno();
    // Here the base address ends in a slash, and the target checked below shows that joining it
    // adds no second one.
    e.actualizaciones = s.url() + "/base/";
    json i = info("/x", base::sha256_hex(body), nullptr);
    // With an empty url the address is put together from the base, "estable", the platform and
    // archivo.
    i["url"] = "";
    i["archivo"] = "paquete.zip";
    EXPECT_EQ(update::descargar(i, base::path_str(carpeta.path()), e), base::path_str(carpeta.path() / "paquete.zip"));
    EXPECT_EQ(s.ultima().target, "/base/estable/win_x64/paquete.zip");
    i["url"] = s.url() + "/antes.zip";
    // The 302 leads to the same package, so success means that the redirect was followed and the
    // digest taken from the final body.
    EXPECT_NO_THROW(update::descargar(i, base::path_str(carpeta.path()), e));
    i["url"] = s.url() + "/falta.zip";
    // A failed request surfaces as HttpError and not as ErrorActualizar, so callers have to handle
    // both types.
    EXPECT_THROW(update::descargar(i, base::path_str(carpeta.path()), e), base::http::HttpError);
}

TEST_F(Descarga, StalledTransferFailsAfterTheWaitForData) {
    FakeReply r;
    r.body = datos(3000);
    // Three seconds between pieces against the limit of one second given as the last argument
    // below.
    r.trickle_ms = 3000;
    s.ruta("/p.zip", r);
    // Without the stall limit the body would end after the pauses and fail its digest instead.
    EXPECT_THROW(update::descargar(info("/p.zip", std::string(64, 'a'), 3000), base::path_str(carpeta.path()),
                                   s.entorno(), {}, nullptr, 1.0),
                 base::http::NetworkError);
}

// A server that sends its headers and ten bytes and then holds: the wait for data ends the
// download with the stall error, a cancel ends it within a second as "cancelado"; neither leaves
// a partial file.
TEST_F(Descarga, AStalledServerEndsByTheWaitOrACancelAndLeavesNothing) {
    s.ruta("/p.zip", testsupport::stalled_reply());
    const json i = info("/p.zip", std::string(64, 'a'), 1048576);
    try {
        update::descargar(i, base::path_str(carpeta.path()), s.entorno(), {}, nullptr, 1.0);
        ADD_FAILURE() << "a stalled download ended";
    } catch (const base::http::Stalled& e) {
        EXPECT_STREQ(e.what(), "la conexión se ha quedado parada: nada recibido en 1 s");
    }
    // The whole folder is checked, so a partial file under another name would fail too.
    EXPECT_TRUE(fs::is_empty(carpeta.path()));
    base::Event cancel;
    const double seg = testsupport::seconds_after_cancel(cancel, [&] {
        try {
            // With a data limit of 600 seconds, the wait cannot be what ends this download within
            // the second allowed below.
            update::descargar(i, base::path_str(carpeta.path()), s.entorno(), {}, &cancel, 600.0);
            ADD_FAILURE() << "a stalled download ended";
        } catch (const update::ErrorActualizar& e) {
            EXPECT_STREQ(e.what(), "cancelado");
        }
    });
    EXPECT_LT(seg, 1.0);
    EXPECT_TRUE(fs::is_empty(carpeta.path()));
}
