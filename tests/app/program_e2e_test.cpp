// The real program, started as a child process and spoken to with a plain HTTP client.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Answer;
using testsupport::Headers;
using testsupport::Program;
using namespace std::chrono_literals;

// The token the program is expected to hold: requests send it in X-DV-Token, and the entry link
// must hand it back as the dvk cookie.
const std::string TOKEN = "token-fijo-de-prueba";
using testsupport::ICON;
using testsupport::REFUSED;
using testsupport::NOT_FOUND;
using testsupport::OK;

using testsupport::ProgramRun;

// Puts a Host header naming the program's own address ahead of the headers given. It does not
// replace a Host already in the list, so the cases about other hosts write their headers without
// it.
Headers host(int port, Headers h = {}) {
    h.insert(h.begin(), {"Host", "127.0.0.1:" + std::to_string(port)});
    return h;
}

// Ends a run through the quit request and returns its exit status.
std::optional<int> quit(ProgramRun& run, int port) {
    // The JSON content type is needed as well as the token: the admission cases show a POST with a
    // body refused without it. The exit status is optional, and an empty one does not equal 0, so
    // callers comparing with 0 also catch a run that gave no status.
    Answer a = testsupport::request(port, "POST", "/api/quit",
                                    host(port, {{"X-DV-Token", TOKEN}, {"Content-Type", "application/json"}}), "{}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, OK);
    return run.program().wait_exit(20s);
}

// One run serves the whole test and the steps depend on their order: the status records are read
// while no job has been asked for, the entry code is spent once in the table, and the quit request
// comes last.
TEST(ProgramE2E, AdmissionEntryLinkAndQuit) {
    int port = testsupport::free_port_run(2);
    ASSERT_GT(port, 0);
    // A display is named (none answers there): without one no browser is asked to open anything.
    ProgramRun run({"--navegador"},
                   {{"DRAVENEL_PORT", std::to_string(port)}, {"DRAVENEL_SPOTIFY_PORT", "1"}, {"DISPLAY", ":97"}});
    // The reserved port is set to 1, well away from the chosen one, so the program has no cause to
    // move on and must report exactly the port it was given.
    ASSERT_EQ(run.port_from_log(), port) << run.output();
    ASSERT_TRUE(testsupport::wait_until_serving(port));

    // Browser mode hands the default browser the one-time entry link.
    std::string link = run.opened_address();
    std::smatch m;
    // regex_match has to cover the whole link, so extra text before or after it fails. Group 1 is
    // the port and group 2 the 24-character code used in the cases below.
    ASSERT_TRUE(std::regex_match(link, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/entrar\\?c=([A-Za-z0-9_-]{24})")))
        << link;
    EXPECT_EQ(std::stoi(m[1]), port);
    const std::string code = m[2];
    const std::string cookie = "dvk=" + TOKEN;

    // A fresh run's status records.
    EXPECT_EQ(testsupport::request(port, "GET", "/api/status", host(port, {{"X-DV-Token", TOKEN}})).body,
              "{\"running\": false, \"progress\": 0.0, \"message\": \"\", \"error\": null, \"result\": null}");
    EXPECT_EQ(testsupport::request(port, "GET", "/api/tool_status", host(port, {{"X-DV-Token", TOKEN}})).body,
              "{\"running\": false, \"kind\": \"\", \"progress\": 0.0, \"message\": \"\", \"error\": null, \"result\": null}");

    const Headers json_type = {{"Content-Type", "application/json"}};
    // Order matters for the entry link. The first use of the code answers 303 and spends it, the
    // second gets the 403 entry page, and a third with the cookie answers 303 again because the
    // cookie already admits the browser. A cookie alone is enough for a GET, while a POST by
    // cookie also needs X-DV; a POST with the token header does not. An empty answer in a row
    // means the body is not compared.
    const testsupport::RequestCase cases[] = {
        {"foreign host GET", "GET", "/api/hello", {{"Host", "example.com"}}, "", 403, "{\"error\": \"host\"}"},
        {"foreign host page", "GET", "/", {{"Host", "192.168.1.2:" + std::to_string(port)}}, "", 403, "{\"error\": \"host\"}"},
        {"foreign host POST", "POST", "/api/ping", {{"Host", "example.com"}, {"X-DV-Token", TOKEN}}, "", 403, REFUSED},
        {"entry link", "GET", "/entrar?c=" + code, host(port), "", 303, ""},
        {"entry link again", "GET", "/entrar?c=" + code, host(port), "", 403, testsupport::ENTRY_PAGE},
        {"entry link with the cookie", "GET", "/entrar?c=" + code, host(port, {{"Cookie", cookie}}), "", 303, ""},
        {"status by cookie", "GET", "/api/status", host(port, {{"Cookie", "x=1; " + cookie}}), "", 200, ""},
        {"status by header", "GET", "/api/status", host(port, {{"X-DV-Token", TOKEN}}), "", 200, ""},
        {"status without token", "GET", "/api/status", host(port), "", 403, ICON},
        {"status with a wrong token", "GET", "/api/status", host(port, {{"X-DV-Token", "x"}}), "", 403, ICON},
        {"greeting without token", "GET", "/api/hello", host(port), "", 200, ""},
        {"page without token", "GET", "/", {{"Host", "localhost"}}, "", 200, ""},
        {"POST by cookie without X-DV", "POST", "/api/cancel", host(port, {{"Cookie", cookie}, json_type[0]}), "{}", 403,
         REFUSED},
        {"POST by cookie with X-DV", "POST", "/api/cancel", host(port, {{"Cookie", cookie}, {"X-DV", "1"}, json_type[0]}),
         "{}", 200, OK},
        {"POST without content type", "POST", "/api/cancel", host(port, {{"X-DV-Token", TOKEN}}), "{}", 403, REFUSED},
        {"ping without content type", "POST", "/api/ping", host(port, {{"X-DV-Token", TOKEN}}), "", 200, OK},
        {"unknown GET path", "GET", "/favicon.ico", host(port), "", 404, NOT_FOUND},
        {"unknown API path", "GET", "/api/nada", host(port, {{"X-DV-Token", TOKEN}}), "", 404, NOT_FOUND},
        {"unknown POST path", "POST", "/api/nada", host(port, {{"X-DV-Token", TOKEN}, json_type[0]}), "{}", 404, NOT_FOUND},
        {"file outside the outputs", "GET", "/api/archivo?t=" + TOKEN + "&ruta=" + run.log_file().string(), host(port),
         "", 404, NOT_FOUND},
        {"file without token", "GET", "/api/archivo?ruta=/etc/hostname", host(port), "", 403, REFUSED},
        {"sync with one file", "POST", "/api/start", host(port, {{"X-DV-Token", TOKEN}, json_type[0]}),
         "{\"groups\": [{\"paths\": [\"/a.mp4\"]}]}", 400,
         "{\"error\": \"A\\u00f1ade al menos dos archivos para sincronizar.\"}"},
    };
    for (const auto& c : cases) {
        Answer a = testsupport::request(port, c.method, c.target, c.headers, c.body);
        // Without an answer there is nothing to compare and the server may be gone, so the test
        // stops here, while a wrong status or body is recorded and the loop goes on.
        ASSERT_TRUE(a.got) << c.name;
        EXPECT_EQ(a.status, c.status) << c.name;
        if (!c.answer.empty()) {
            EXPECT_EQ(a.body, c.answer) << c.name;
        }
        // Both redirects must set the cookie and lead to the plain page, which takes the code out
        // of the address.
        if (c.status == 303) {
            EXPECT_EQ(a.header("Set-Cookie"), cookie + "; HttpOnly; SameSite=Strict; Path=/") << c.name;
            EXPECT_EQ(a.header("Location"), "/") << c.name;
        }
    }

    // Broken requests lose their connection; the server goes on answering.
    const std::string broken[] = {
        "NONSENSE\r\n\r\n",
        "GET /api/hello HTTP/1.1\r\nHost localhost\r\n\r\n",
        "GET /a b c HTTP/1.1\r\n\r\n",
        "POST /api/ping HTTP/1.1\r\nHost: localhost\r\nX-DV-Token: " + TOKEN + "\r\nContent-Length: nope\r\n\r\n",
    };
    // The four cover a line that is no request, a header without a colon, a request line with too
    // many parts and a length that is not a number. The last one carries a good host and token, so
    // admission is not what ends it. Serving is checked after each one, so that a failure names
    // the request that caused it.
    for (const auto& b : broken) {
        EXPECT_FALSE(testsupport::raw_request(port, b).got) << b;
        EXPECT_TRUE(testsupport::wait_until_serving(port, 5s)) << b;
    }

    EXPECT_EQ(quit(run, port), 0);
    EXPECT_NE(run.log().find("Brisvane en http://127.0.0.1:" + std::to_string(port) + "/\n"), std::string::npos);
}

// Each case starts its own run on the same block of 22 consecutive ports. Offsets 0 to 19 are the
// fixed ports the program tries in turn, and offset 21 is a reserved port that lies out of their
// way. With offset 0 busy and offset 1 reserved, the program must settle on offset 2.
TEST(ProgramE2E, PortChoice) {
    int base_port = testsupport::free_port_run(22);
    ASSERT_GT(base_port, 0);
    struct Case {
        const char* name;
        // Offsets from base_port: where the program starts looking, and the port it must leave
        // alone even when it is free.
        int first_offset, reserved_offset;
        std::vector<int> busy;  // offsets held by another listener
        int expect_offset;      // -1: a system-chosen port outside the range
    } cases[] = {
        {"first port free", 0, 21, {}, 0},
        {"busy port moves on", 0, 21, {0}, 1},
        {"reserved port is skipped", 0, 1, {0}, 2},
        {"reserved first port", 0, 0, {}, 1},
        {"every fixed port busy", 0, 21,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, -1},
    };
    for (const auto& c : cases) {
        // Declared inside the loop and before the run, so the ports stay held until the run has
        // been destroyed and are released before the next case needs them.
        std::vector<std::unique_ptr<testsupport::PortHolder>> holders;
        for (int off : c.busy) {
            // Held by pointer, so the vector can grow without moving a holder that is already
            // listening.
            holders.push_back(std::make_unique<testsupport::PortHolder>(base_port + off));
            ASSERT_TRUE(holders.back()->ok()) << c.name;
        }
        ProgramRun run({"--no-browser"}, {{"DRAVENEL_PORT", std::to_string(base_port + c.first_offset)},
                                   {"DRAVENEL_SPOTIFY_PORT", std::to_string(base_port + c.reserved_offset)}});
        int port = run.port_from_log();
        ASSERT_GT(port, 0) << c.name << ": " << run.output();
        if (c.expect_offset >= 0) {
            EXPECT_EQ(port, base_port + c.expect_offset) << c.name;
        } else {
            // With all twenty busy, any port outside base_port to base_port + 19 will do; the
            // system makes the choice, so no exact number can be expected.
            EXPECT_TRUE(port < base_port || port >= base_port + 20) << c.name << ": " << port;
        }
        ASSERT_TRUE(testsupport::wait_until_serving(static_cast<uint16_t>(port))) << c.name;
        // The run has to end here because the next case expects the same ports to be free again.
        EXPECT_EQ(quit(run, port), 0) << c.name;
    }
}

// No reserved port is passed, so the program's own default applies: asked to start at 47812, it
// must report 47813.
TEST(ProgramE2E, DefaultReservedPortIsNeverTaken) {
    // Both ports must be free for the result to mean anything. If 47812 were busy the program
    // would move on for that reason alone, and if 47813 were busy it would end up further along.
    if (!testsupport::port_free(47812) || !testsupport::port_free(47813))
        GTEST_SKIP() << "47812 or 47813 is in use on this machine";
    ProgramRun run({"--no-browser"}, {{"DRAVENEL_PORT", "47812"}});
    int port = run.port_from_log();
    // A wrong port is recorded without stopping, so the run can still be ended by the quit
    // request; only a missing port stops the test.
    EXPECT_EQ(port, 47813);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(testsupport::wait_until_serving(static_cast<uint16_t>(port)));
    EXPECT_EQ(quit(run, port), 0);
}

TEST(ProgramE2E, WindowModeFallsBackToTheBrowserOnASystemPort) {
    int port = testsupport::free_port_run(1);
    ASSERT_GT(port, 0);
    // A display that is named but answers nobody: the window cannot open and the browser is asked instead.
    ProgramRun run({}, {{"DRAVENEL_PORT", std::to_string(port)}, {"DISPLAY", ":97"}});
    int bound = run.port_from_log();
    ASSERT_GT(bound, 0) << run.output();
    // The requested port was free, yet window mode must not use it: the fixed port applies to
    // browser mode, and the window gets one from the system.
    EXPECT_NE(bound, port);
    std::string link = run.opened_address();
    // Searching from position 0 makes this a prefix test; the code after it changes from run to
    // run and is not compared.
    EXPECT_EQ(link.rfind("http://127.0.0.1:" + std::to_string(bound) + "/entrar?c=", 0), 0u) << link;
    EXPECT_EQ(quit(run, bound), 0);
    EXPECT_NE(run.log().find("La ventana no se puede cargar"), std::string::npos) << run.log();
    // The browser took the one-time link: it is not printed as well.
    EXPECT_EQ(run.log().find("/entrar?c="), std::string::npos) << run.log();
}

// No display at all: neither the window nor a browser can be shown. No opener is started (a text-mode browser
// could use up the one-time code with nobody to see it); the program says so and prints the entry link, which
// gets in once.
TEST(ProgramE2E, NoDisplayPrintsTheEntryLink) {
    // No arguments and no added environment: this is window mode with neither a display nor a port
    // named.
    ProgramRun run({}, {});
    int bound = run.port_from_log();
    ASSERT_GT(bound, 0) << run.output();
    std::string text;
    std::smatch m;
    // The notice must appear as three consecutive lines. Group 1 is the whole link and group 2 its
    // port.
    const std::regex dicho("No he podido abrir la ventana ni el navegador \\(no hay pantalla\\)\\.\n"
                           "Para entrar, abre este enlace en un navegador de este ordenador \\(sirve una sola vez\\):\n"
                           "  (http://127\\.0\\.0\\.1:([0-9]+)/entrar\\?c=[A-Za-z0-9_-]{24})\n");
    // Waits up to 500 times 20 ms, about 10 s, for the notice to reach the log. The log is copied
    // into text before each search because m points into that string; text must not change while m
    // is in use.
    for (int i = 0; i < 500 && !std::regex_search(text = run.log(), m, dicho); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::regex_search(text, m, dicho)) << text;
    EXPECT_EQ(std::stoi(m[2]), bound);
    // This file appears when an opener is started, so its absence shows that none was.
    EXPECT_FALSE(fs::exists(run.opened_file()));
    // Keeps the part from /entrar on, since the request helper takes the port and the target
    // separately.
    const std::string path = m[1].str().substr(m[1].str().find("/entrar"));
    Answer in = testsupport::request(bound, "GET", path, host(bound, {}));
    EXPECT_EQ(in.status, 303) << in.body;
    EXPECT_EQ(testsupport::request(bound, "GET", path, host(bound, {})).status, 403) << "the code works once";
    EXPECT_EQ(quit(run, bound), 0);
}

TEST(ProgramE2E, IdleWatchdog) {
    int port = testsupport::free_port_run(1);
    ASSERT_GT(port, 0);
    // Idle limit 3 s, checks every 0.2 s.
    ProgramRun run({"--no-browser"}, {{"DRAVENEL_PORT", std::to_string(port)}, {"BRISVANE_PRUEBA_INACTIVIDAD", "3,0.2"}});
    ASSERT_EQ(run.port_from_log(), port);
    // Pings keep the run alive well past the idle limit.
    for (int i = 0; i < 25; ++i) {
        Answer a = testsupport::request(port, "POST", "/api/ping", host(port, {{"X-DV-Token", TOKEN}}));
        ASSERT_EQ(a.status, 200) << "ping " << i;
        // 25 pauses of 200 ms add up to at least 5 s, past the 3 s limit, while the gap between
        // two pings stays far below it. The run therefore survives only if each ping restarts the
        // count.
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(run.program().running());
    // Then silence: the watchdog ends the process with status 0.
    EXPECT_EQ(run.program().wait_exit(60s), 0);
    EXPECT_FALSE(fs::exists(run.opened_file()));
}

// The program is started with an open files limit of 256 and must raise it by itself. The result
// is read from the running process, so the quit request comes after the check.
TEST(ProgramE2E, OpenFilesLimitIsRaised) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // A process without privileges cannot go above its hard limit, so with a hard limit of 256 or
    // less there is no raise to see.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to test";
    // The goal is 10240 or the hard limit, whichever is lower: a hard limit of 4096 gives 4096,
    // and 524288 or no limit gives 10240.
    rlim_t want = (lim.rlim_max == RLIM_INFINITY || lim.rlim_max > 10240) ? 10240 : lim.rlim_max;
    int port = testsupport::free_port_run(1);
    ASSERT_GT(port, 0);
    ProgramRun run({"--no-browser"}, {{"DRAVENEL_PORT", std::to_string(port)}}, rlim_t{256});
    ASSERT_EQ(run.port_from_log(), port);
    // The limits are read through the child's process id, as getrlimit here would tell about the
    // test itself.
    std::string limits = testsupport::read_text("/proc/" + std::to_string(run.program().pid()) + "/limits");
    std::smatch m;
    // The first number is the soft limit, the one compared. The second column is the hard limit
    // and is matched as any word because it can read "unlimited".
    ASSERT_TRUE(std::regex_search(limits, m, std::regex("Max open files\\s+([0-9]+)\\s+(\\S+)"))) << limits;
    EXPECT_EQ(std::stoull(m[1]), want);
    EXPECT_EQ(quit(run, port), 0);
}

// Starts the program on a pseudo-terminal, with the test reading the other end, to show that the
// start line goes to the terminal and no log file is written.
TEST(ProgramE2E, TerminalRunKeepsNoLog) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The terminal side can be opened only after grantpt and unlockpt, so both come before its
    // name is handed to the program.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname returns a pointer to a shared buffer, so the name is copied at once.
    std::string terminal = ::ptsname(master);
    int port = testsupport::free_port_run(1);
    ASSERT_GT(port, 0);
    fs::path home = testsupport::make_temp_dir("bv_home_");
    {
        // The inner block destroys the program before the master side is closed and its home
        // folder removed. The environment is spelled out here, token included, because this test
        // does not go through ProgramRun.
        Program program({BV_BRISVANE, "--no-browser"},
                        {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"DRAVENEL_TOKEN", TOKEN},
                         {"DRAVENEL_PORT", std::to_string(port)}},
                        terminal);
        ASSERT_TRUE(testsupport::wait_until_serving(static_cast<uint16_t>(port)));
        std::string seen;
        // The line is searched without its line end, which a terminal usually sends as carriage
        // return and line feed.
        const std::string line = "Brisvane en http://127.0.0.1:" + std::to_string(port) + "/";
        char buf[512];
        // A read can return any part of the output, so the pieces are joined until the line is
        // complete. The loop also ends when read gives 0 or an error, and the check after it then
        // shows what had arrived.
        while (seen.find(line) == std::string::npos) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<size_t>(n));
        }
        EXPECT_NE(seen.find(line), std::string::npos) << seen;
        Answer a = testsupport::request(port, "POST", "/api/quit",
                                        host(port, {{"X-DV-Token", TOKEN}, {"Content-Type", "application/json"}}), "{}");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(program.wait_exit(20s), 0);
    }
    ::close(master);
    EXPECT_FALSE(fs::exists(home / ".config" / "dravenel" / "Dravenel.log"));
    fs::remove_all(home);
}

// Without its two folders the battery run must print how it is called and exit with 1, before it
// creates a log file.
TEST(ProgramE2E, BatteryWithoutItsFoldersStopsBeforeAnyLog) {
    ProgramRun run({"--pruebas"}, {});
    EXPECT_EQ(run.program().wait_exit(30s), 1);
    EXPECT_NE(run.output().find("--pruebas CARPETA_CASOS CARPETA_RESULTADOS"), std::string::npos) << run.output();
    EXPECT_FALSE(fs::exists(run.log_file()));
}

}  // namespace

namespace {

// The window self-test of a copy of the program that serves a page of the test's own.
TEST(WindowE2E, SelfTestSeesThePageComeUp) {
    // The program and its window module are copied into a folder of their own so that the test's
    // ui.html can lie beside them, leaving the built program's folder untouched.
    const fs::path exe = BV_BRISVANE;
    const fs::path module = exe.parent_path() / "brisvane_window.so";
    if (!fs::exists(module)) GTEST_SKIP() << "window module not built";
    for (const char* p : {"xvfb-run", "dbus-run-session"})
        if (base::which(p).empty()) GTEST_SKIP() << p << " missing";
    // The folder object lives to the end of the test, so the copies are there for as long as the
    // program runs.
    base::TempDir td{"bv_ventana_"};
    const fs::path dir = td.path() / "programa";
    fs::create_directories(dir);
    fs::copy_file(exe, dir / "brisvane");
    fs::copy_file(module, dir / "brisvane_window.so");
    base::write_file(dir / "ui.html",
                     "<!doctype html><html><head><meta charset=\"utf-8\"><link rel=\"icon\" href=\"data:,\">"
                     "</head><body><div id=\"autoprueba-estado\">Comprobando…</div><script>"
                     "setTimeout(function(){document.getElementById('autoprueba-estado').textContent='ok';},200);"
                     "</script></body></html>");

    // The page changes its text to "ok" only after 200 ms, so the self-test has to wait for it.
    // The command in front gives the program a virtual display, with -a picking a free display
    // number, and a session bus of its own; the last value makes the run start the copy.
    ProgramRun run({"--autoprueba-ventana"}, {},
                   ProgramRun::Setup{std::nullopt, std::nullopt,
                                     {base::which("xvfb-run"), "-a", base::which("dbus-run-session"), "--"},
                                     dir / "brisvane"});
    EXPECT_EQ(run.program().wait_exit(120s), 0) << run.output();
    EXPECT_NE(run.output().find("VENTANA: OK\n"), std::string::npos) << run.output();
    EXPECT_FALSE(fs::exists(run.log_file()));  // the self-test keeps no log
}

}  // namespace
