/*
 * Checks the choices made at start-up through calls that take plain values and return plain
 * results: arguments become a mode and browser flags, text becomes a port, and a preferred port
 * becomes an ordered list to try. The token, the idle limit and the entry notice are covered the
 * same way. Most cases need no set-up and no order between tests. The certificate test differs: it
 * calls activar before it asks for the state, and depends on a CA bundle on the machine.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/certificados.h"
#include "app/version.h"

namespace {

using app::Mode;

// The mode does not depend on the order of the flags: --actualizar-prueba beats --pruebas, which
// beats --autoprueba. The folder is filled only in self-test mode, from the argument after the
// first --autoprueba. That argument still counts as a flag, so "--autoprueba --navegador" gives
// the folder "--navegador" and browser true.
TEST(StartUp, CommandLineModes) {
    struct Case {
        std::vector<std::string> args;
        Mode mode;
        std::string folder;
        // --no-browser sets browser to true and open_browser to false, and wins over --navegador
        // when both are given.
        bool browser, open_browser, probe;
    } cases[] = {
        {{"brisvane"}, Mode::Interactive, "", false, true, false},
        {{"brisvane", "--navegador"}, Mode::Interactive, "", true, true, false},
        {{"brisvane", "--no-browser"}, Mode::Interactive, "", true, false, false},
        {{"brisvane", "--navegador", "--no-browser"}, Mode::Interactive, "", true, false, false},
        {{"brisvane", "--pruebas", "--autoprueba"}, Mode::Battery, "", false, true, false},
        {{"brisvane", "--autoprueba", "--actualizar-prueba", "--pruebas"}, Mode::UpdateTest, "", false, true, false},
        {{"brisvane", "--autoprueba"}, Mode::SelfTest, "", false, true, false},
        {{"brisvane", "--autoprueba", "--navegador"}, Mode::SelfTest, "--navegador", true, true, false},
        {{"brisvane", "x", "--autoprueba", "/tmp/a", "--autoprueba", "b"}, Mode::SelfTest, "/tmp/a", false, true, false},
        {{"brisvane", "--autoprueba-ventana", "--no-browser"}, Mode::Interactive, "", true, false, true},
        {{"brisvane", "--navegadorx", "navegador", "-no-browser"}, Mode::Interactive, "", false, true, false},
        // The program path itself is not a flag.
        {{"--pruebas"}, Mode::Interactive, "", false, true, false},
    };
    for (const auto& c : cases) {
        auto cl = app::parse_command_line(c.args);
        std::string label = c.args.size() > 1 ? c.args[1] : c.args[0];
        EXPECT_EQ(cl.mode, c.mode) << label;
        EXPECT_EQ(cl.selftest_folder, c.folder) << label;
        EXPECT_EQ(cl.browser, c.browser) << label;
        EXPECT_EQ(cl.open_browser, c.open_browser) << label;
        EXPECT_EQ(cl.window_probe, c.probe) << label;
    }
}

TEST(StartUp, PortValues) {
    struct Case {
        const char* value;
        // nullopt means the text is no usable port, which differs from 0, a valid answer. Spaces
        // around the digits are accepted; a sign, a hex prefix, trailing letters or a value above
        // 65535 are not.
        std::optional<int> port;
    } cases[] = {
        {nullptr, std::nullopt}, {"", std::nullopt},   {"47811", 47811}, {" 50000 ", 50000},
        {"0", 0},                {"65535", 65535},     {"65536", std::nullopt}, {"-1", std::nullopt},
        {"12ab", std::nullopt},  {"0x50", std::nullopt}, {"+80", std::nullopt},
    };
    // Streaming a null char pointer is undefined, so the unset case gets a label of its own.
    for (const auto& c : cases) EXPECT_EQ(app::parse_port(c.value), c.port) << (c.value ? c.value : "(unset)");
}

TEST(StartUp, CandidatePorts) {
    // The range 47811 to 47830 loses 47812, the third argument, and gains a final 0: 19 + 1 = 20
    // entries, with 47830 at index 18.
    auto defaults = app::candidate_ports(true, 47811, 47812);
    ASSERT_EQ(defaults.size(), 20u);
    EXPECT_EQ(defaults.front(), 47811);
    EXPECT_EQ(defaults[1], 47813);
    EXPECT_EQ(defaults[18], 47830);
    EXPECT_EQ(defaults.back(), 0);

    EXPECT_EQ(app::candidate_ports(false, 47811, 47812), std::vector<uint16_t>{0});
    EXPECT_TRUE(app::candidate_ports(false, 47811, 0).empty());
    // With 0 as third argument nothing is taken out and no 0 is appended, so the list is 5000 to
    // 5019.
    auto no_system = app::candidate_ports(true, 5000, 0);
    EXPECT_EQ(no_system.size(), 20u);
    EXPECT_EQ(no_system.back(), 5019);
    // The range stops at 65535 instead of wrapping round in 16 bits: six ports, then the 0.
    auto outside = app::candidate_ports(true, 65530, 47812);
    EXPECT_EQ(outside, (std::vector<uint16_t>{65530, 65531, 65532, 65533, 65534, 65535, 0}));
}

TEST(StartUp, Token) {
    EXPECT_EQ(app::make_token("fixed"), "fixed");
    std::string a = app::make_token(""), b = app::make_token(nullptr);
    EXPECT_EQ(a.size(), 24u);
    EXPECT_EQ(b.size(), 24u);
    EXPECT_NE(a, b);
    // isalnum is undefined for negative values, hence the cast.
    for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << a;
}

// Idle time is the second argument minus the third and must exceed the fourth: 1300.5 - 1000 =
// 300.5 expires, 300 does not.
TEST(StartUp, IdleTest) {
    EXPECT_FALSE(app::idle_expired(false, 1300.0, 1000.0, 300.0));  // exactly the limit
    EXPECT_TRUE(app::idle_expired(false, 1300.5, 1000.0, 300.0));
    EXPECT_FALSE(app::idle_expired(true, 99999.0, 1000.0, 300.0));  // a running sync keeps it alive
    EXPECT_FALSE(app::idle_expired(false, 1100.0, 1000.0, 300.0));
}

// What the user who started the program reads when no browser took the entry link: why, when one was to open,
// then the link alone on its last line, whole, so it can be copied.
TEST(StartUp, EntryNoticeSaysWhyAndEndsWithTheLink) {
    const std::string link = "http://127.0.0.1:41000/entrar?c=abcdefghijklmnopqrstuvwx";
    const std::string como = "Para entrar, abre este enlace en un navegador de este ordenador (sirve una sola vez):\n  " + link + "\n";
    // The flag only picks the wording: true names window and browser, false the browser alone.
    EXPECT_EQ(app::entry_notice(link, true, std::string("no hay pantalla")),
              "No he podido abrir la ventana ni el navegador (no hay pantalla).\n" + como);
    EXPECT_EQ(app::entry_notice(link, false, std::string("no se encuentra xdg-open")),
              "No he podido abrir el navegador (no se encuentra xdg-open).\n" + como);
    EXPECT_EQ(app::entry_notice(link, false, std::nullopt), como);  // --no-browser: nothing failed
}

}  // namespace

namespace {

TEST(StartUp, TrustPrefersTheSystemStore) {
    if (!std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt"))
        GTEST_SKIP() << "no system CA store on this machine";
    app::certificados::activar();
    auto [ok, detail] = app::certificados::comprobar();
    EXPECT_TRUE(ok);
    EXPECT_EQ(detail, "certificados del sistema");
    EXPECT_EQ(app::certificados::ca_file(), "");
}

}  // namespace
