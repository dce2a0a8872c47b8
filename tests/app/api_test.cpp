/*
 * Sends whole HTTP requests through the app's server code in memory and compares the status,
 * headers and body of the answer with fixed expectations. The fixture configures the token, the
 * entry code and a temporary folder before each test, and waits for background syncs on both sides
 * of it. Start requests end in a runner the test installs, so the parsed request can be inspected
 * without real media. Runner, progress and sync state sit behind free functions rather than in the
 * fixture, so a test must settle what it starts before the next one begins. The last tests skip
 * the server and check the body-value readers directly.
 */
#include "app/api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "app/jobs.h"
#include "base/errors.h"
#include "base/version.h"
#include "test_support.h"

namespace {

using app::json;
using testsupport::Answer;
using testsupport::Headers;
using namespace std::chrono_literals;

// The same token is accepted in the X-DV-Token header or in the dvk cookie, while the code belongs
// in the query of /entrar. HOST carries a port, but the admission table also gets through with a
// plain "localhost".
const std::string TOKEN = "tok-123";
const std::string CODE = "code-abc";
const std::string HOST = "127.0.0.1:47811";
using testsupport::ICON;
using testsupport::REFUSED;
using testsupport::NOT_FOUND;
using testsupport::OK;
using testsupport::ENTRY_PAGE;

// Gives each test a freshly configured API and an idle sync slot. A sync runs beyond the request
// that started it, so the waiting belongs here and not in the single tests.
class Api : public ::testing::Test {
protected:
    // An entry code is used up by its first success, and more than one test spends it, so the
    // configuration has to be repeated for each test. The folder must exist first because its path
    // is part of that configuration.
    void SetUp() override {
        here_ = testsupport::make_temp_dir("bv_api_");
        app::configure_api({TOKEN, CODE, here_.string()});
        wait_idle();
    }
    void TearDown() override {
        // Waiting comes before the removal so that a sync still finishing does not lose the folder
        // under it.
        wait_idle();
        std::filesystem::remove_all(here_);
    }
    // Polls at most 2000 times with 5 ms between, about 10 s in all. It reports nothing when the
    // time runs out, so a stuck sync shows up in later expectations and not here.
    static void wait_idle() {
        for (int i = 0; i < 2000 && app::sync_running(); ++i) std::this_thread::sleep_for(5ms);
    }
    // Static, so that lambdas running on other threads can call it without capturing the fixture.
    static Answer serve(const std::string& method, const std::string& target, const Headers& headers,
                        const std::string& body = {}) {
        return testsupport::serve_in_memory(method, target, headers, body);
    }
    // Served as the page's folder: a ui.html written here is what "/" returns. It also serves as
    // an existing destination folder in the start tests.
    std::filesystem::path here_;
};

// The flag decides whether the JSON content type is included. Cases that need another content
// type, or none, build on with_token; a POST to an ordinary endpoint needs json_post, since
// without that type it is refused with 403.
Headers with_token(Headers h = {}) { return testsupport::page_headers(HOST, TOKEN, false, std::move(h)); }
Headers json_post(Headers h = {}) { return testsupport::page_headers(HOST, TOKEN, true, std::move(h)); }

// Walks through who is let in and in which order the checks count. A foreign host gets 403 even
// with the right token, and a missing token gets 403 before a bad query can get 404:
// "/api/hello?x=1" gives 403 without the token and 404 with it.
TEST_F(Api, Admission) {
    // None of the cases should get as far as a sync; if one did through a regression, this empty
    // runner would keep it from touching files.
    app::set_sync_runner([](const app::SyncRequest&) {});
    // Fields are name, method, target, headers, body, expected status and expected answer. A wrong
    // header does not spoil a right cookie (200), but of two X-DV-Token headers the first decides,
    // so "nope" followed by the real token gives 403. A POST admitted by cookie also needs X-DV,
    // while one admitted by the token header does not.
    const testsupport::RequestCase cases[] = {
        {"foreign host GET", "GET", "/", {{"Host", "evil.com"}}, "", 403, "{\"error\": \"host\"}"},
        {"foreign host entry", "GET", "/entrar?c=" + CODE, {{"Host", "evil.com"}}, "", 403, "{\"error\": \"host\"}"},
        {"no host", "GET", "/api/hello", {}, "", 403, "{\"error\": \"host\"}"},
        {"page without token", "GET", "/", {{"Host", HOST}}, "", 200, ""},
        {"status without token", "GET", "/api/status", {{"Host", HOST}}, "", 403, ICON},
        {"status with header", "GET", "/api/status", with_token(), "", 200, ""},
        {"status with cookie", "GET", "/api/status", {{"Host", "localhost"}, {"Cookie", "a=1; dvk=" + TOKEN}}, "", 200, ""},
        {"wrong header, right cookie", "GET", "/api/status",
         {{"Host", HOST}, {"X-DV-Token", "nope"}, {"Cookie", "dvk=" + TOKEN}}, "", 200, ""},
        {"wrong cookie", "GET", "/api/status", {{"Host", HOST}, {"Cookie", "dvk=nope"}}, "", 403, ICON},
        {"header names ignore case", "GET", "/api/status", {{"host", HOST}, {"x-dv-token", TOKEN}}, "", 200, ""},
        {"first of a repeated header", "GET", "/api/status",
         {{"Host", HOST}, {"X-DV-Token", "nope"}, {"X-DV-Token", TOKEN}}, "", 403, ICON},
        {"non-ASCII token", "GET", "/api/status", {{"Host", HOST}, {"X-DV-Token", "tok-12\xC3\xB1"}}, "", 403, ICON},
        {"greeting without token", "GET", "/api/hello", {{"Host", HOST}}, "", 200, ""},
        {"greeting with query needs token", "GET", "/api/hello?x=1", {{"Host", HOST}}, "", 403, ICON},
        {"greeting with query", "GET", "/api/hello?x=1", with_token(), "", 404, NOT_FOUND},
        {"stream without query", "GET", "/api/archivo", with_token(), "", 404, NOT_FOUND},
        {"stream without query, no token", "GET", "/api/archivo", {{"Host", HOST}}, "", 403, ICON},
        {"unknown path", "GET", "/favicon.ico", {{"Host", HOST}}, "", 404, NOT_FOUND},
        {"page with query", "GET", "/index.html?", {{"Host", HOST}}, "", 404, NOT_FOUND},
        {"status with query", "GET", "/api/status?", with_token(), "", 404, NOT_FOUND},
        {"add-on record", "GET", "/api/ia", with_token(), "", 200, ""},
        {"add-on record needs the token", "GET", "/api/ia", {{"Host", HOST}}, "", 403, ICON},
        {"add-on record with query", "GET", "/api/ia?x", with_token(), "", 404, NOT_FOUND},
        {"foreign host POST", "POST", "/api/ping", {{"Host", "evil.com"}, {"X-DV-Token", TOKEN}}, "", 403, REFUSED},
        {"POST by cookie without X-DV", "POST", "/api/cancel",
         {{"Host", HOST}, {"Cookie", "dvk=" + TOKEN}, {"Content-Type", "application/json"}}, "", 403, REFUSED},
        {"POST by cookie with X-DV", "POST", "/api/cancel",
         {{"Host", HOST}, {"Cookie", "dvk=" + TOKEN}, {"X-DV", "1"}, {"Content-Type", "application/json"}}, "", 200, OK},
        {"POST by header without X-DV", "POST", "/api/cancel", json_post(), "", 200, OK},
        {"POST without token", "POST", "/api/cancel", {{"Host", HOST}, {"Content-Type", "application/json"}}, "", 403, REFUSED},
        {"text/plain", "POST", "/api/cancel", with_token({{"Content-Type", "text/plain"}}), "", 403, REFUSED},
        {"no content type", "POST", "/api/cancel", with_token(), "", 403, REFUSED},
        {"capital content type", "POST", "/api/cancel", with_token({{"Content-Type", "Application/json"}}), "", 403, REFUSED},
        {"blank before parameter", "POST", "/api/cancel", with_token({{"Content-Type", "application/json ;charset=utf-8"}}), "",
         403, REFUSED},
        {"charset parameter", "POST", "/api/cancel", with_token({{"Content-Type", "application/json; charset=utf-8"}}), "",
         200, OK},
        {"ping needs no content type", "POST", "/api/ping", with_token(), "", 200, OK},
        {"ping still needs the token", "POST", "/api/ping", {{"Host", HOST}}, "", 403, REFUSED},
        {"start with query", "POST", "/api/start?x=1", json_post(), "{}", 404, NOT_FOUND},
        {"start with slash", "POST", "/api/start/", json_post(), "{}", 404, NOT_FOUND},
        {"GET route as POST", "POST", "/api/status", json_post(), "", 404, NOT_FOUND},
        {"array body on cancel", "POST", "/api/cancel", json_post(), "[1]", 200, OK},
        {"array body on start", "POST", "/api/start", json_post(), "[1]", 400,
         "{\"error\": \"El cuerpo de la petici\\u00f3n no es un objeto JSON.\"}"},
        {"empty body on start", "POST", "/api/start", json_post(), "", 400,
         "{\"error\": \"A\\u00f1ade al menos dos archivos para sincronizar.\"}"},
        {"bad JSON on start", "POST", "/api/start", json_post(), "{groups", 400,
         "{\"error\": \"A\\u00f1ade al menos dos archivos para sincronizar.\"}"},
        {"other method", "PUT", "/", {{"Host", HOST}}, "", 501, ""},
    };
    for (const auto& c : cases) {
        Answer a = serve(c.method, c.target, c.headers, c.body);
        // Without an answer the remaining checks would compare empty values, so the test stops
        // here and names the case.
        ASSERT_TRUE(a.got) << c.name;
        EXPECT_EQ(a.status, c.status) << c.name;
        // An empty expected answer means the body is not compared, as for the page or the status,
        // whose content is tested elsewhere or varies.
        if (!c.answer.empty()) {
            EXPECT_EQ(a.body, c.answer) << c.name;
        }
        // Checked for refusals and the 501 as well as for successes, so an error path that builds
        // its own headers must add this one too.
        EXPECT_EQ(a.header("Cache-Control"), "no-store") << c.name;
    }
}

// Fixes the exact bytes of an answer: a client may depend on the header order, the spacing in the
// JSON and the way non-ASCII text is escaped.
TEST_F(Api, ReplyForm) {
    Answer a = serve("POST", "/api/cancel", json_post(), "{}");
    EXPECT_EQ(a.status_line, "HTTP/1.0 200 OK");
    // Vectors compare element by element, so a changed order, an extra header or a missing one
    // fails here.
    EXPECT_EQ(a.header_names(),
              (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length", "Cache-Control"}));
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.header("Content-Length"), "12");
    EXPECT_EQ(a.body, OK);

    // The tool status of a finished job, written out whole: key order, the real progress, null
    // error and the job's record.
    app::start_tool("prueba", [](const base::Event&) { return json{{"n", 1}, {"texto", "ñ"}}; });
    // Declared outside the loop because the last answer polled is the one compared below.
    Answer status;
    // The tool runs in the background, so its status is polled for up to about 10 s. If it never
    // ends, the loop falls through and the comparison below shows the last status seen.
    for (int i = 0; i < 2000; ++i) {
        status = serve("GET", "/api/tool_status", with_token());
        // Compares the raw start of the body, which works only while "running" is the first key
        // and a blank follows the colon.
        if (status.body.rfind("{\"running\": false", 0) == 0) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(status.body, R"({"running": false, "kind": "prueba", "progress": 1.0, "message": "Hecho.", )"
                           R"("error": null, "result": {"n": 1, "texto": "\u00f1"}})");

    // A real that is not a number never reaches an answer as such.
    app::set_progress("scan", std::numeric_limits<double>::quiet_NaN(), "x");
    // JSON has no NaN, so the status must carry null in its place for the page to be able to parse
    // it.
    Answer nan = serve("GET", "/api/status", with_token());
    EXPECT_NE(nan.body.find("\"progress\": null"), std::string::npos) << nan.body;
    // Puts the progress back to an ordinary number, because it outlives this test and a later
    // status would otherwise still report the NaN.
    app::set_progress("scan", 0, "");
}

// Covers the two things a browser can fetch before it has the token: the greeting record and the
// page.
TEST_F(Api, GreetingAndPage) {
    // The value has three states: unset is reported as null, and false must stay distinct from it,
    // which the second greeting below checks.
    app::set_separacion(std::nullopt);
    Answer hello = serve("GET", "/api/hello", {{"Host", HOST}});
    json h = base::loads(hello.body);
    EXPECT_EQ(h["app"], "Brisvane");
    EXPECT_EQ(h["version"], std::string(base::VERSION));
    // Ties this expectation to a Linux build; run elsewhere, the test would need another value.
    EXPECT_EQ(h["os"], "linux");
    EXPECT_TRUE(h["separacion"].is_null());
    std::vector<std::string> keys;
    // Collects the keys in the order they were sent. The expected list is not alphabetical, so
    // this also relies on the JSON type keeping insertion order.
    for (auto& [k, v] : h.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "version", "autor", "os", "separacion", "modelos"}));
    app::set_separacion(false);
    EXPECT_EQ(base::loads(serve("GET", "/api/hello", {{"Host", HOST}}).body)["separacion"], false);

    // Without ui.html a placeholder page; with it, the file as it is now, read on every request.
    Answer placeholder = serve("GET", "/", {{"Host", HOST}});
    EXPECT_EQ(placeholder.status, 200);
    EXPECT_EQ(placeholder.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(placeholder.body.find("Brisvane"), std::string::npos);
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the next request reads it.
        std::ofstream(here_ / "ui.html", std::ios::binary) << "<p>uno</p>";
    }
    EXPECT_EQ(serve("GET", "/index.html", {{"Host", HOST}}).body, "<p>uno</p>");
    {
        // Overwrites the file with a different text, so a copy kept from the earlier request would
        // be noticed. The two escaped bytes are ñ in UTF-8.
        std::ofstream(here_ / "ui.html", std::ios::binary) << "<p>dos \xC3\xB1</p>";
    }
    Answer page = serve("GET", "/", {{"Host", HOST}});
    EXPECT_EQ(page.body, "<p>dos \xC3\xB1</p>");
    // Counts bytes, not letters: 3 for the opening tag, 4 for "dos ", 2 for ñ and 4 for the
    // closing tag make 13, although the text has 12 characters.
    EXPECT_EQ(page.header("Content-Length"), "13");
}

// The steps share one server state and must stay in this order. The empty and the wrong code must
// not use up the real one, the third step spends it, and from then on only the cookie opens the
// link.
TEST_F(Api, EntryLinkAdmitsOnce) {
    // HttpOnly keeps the token out of reach of page scripts, and SameSite=Strict keeps the browser
    // from sending it with requests that come from other sites.
    const std::string cookie = "dvk=" + TOKEN + "; HttpOnly; SameSite=Strict; Path=/";
    struct Step {
        const char* name;
        std::string target;
        Headers headers;
        int status;
    } steps[] = {
        {"empty code", "/entrar?c=", {{"Host", HOST}}, 403},
        {"wrong code", "/entrar?c=nope", {{"Host", HOST}}, 403},
        {"the code", "/entrar?c=" + CODE, {{"Host", HOST}}, 303},
        {"the code again", "/entrar?c=" + CODE, {{"Host", HOST}}, 403},
        {"the cookie", "/entrar", {{"Host", HOST}, {"Cookie", "dvk=" + TOKEN}}, 303},
        {"a longer path is the entry link", "/entrarX", {{"Host", HOST}, {"Cookie", "dvk=" + TOKEN}}, 303},
        {"a longer path without cookie", "/entrar/x?c=" + CODE, {{"Host", HOST}}, 403},
    };
    for (const auto& s : steps) {
        Answer a = serve("GET", s.target, s.headers);
        EXPECT_EQ(a.status, s.status) << s.name;
        if (s.status == 303) {
            EXPECT_EQ(a.status_line, "HTTP/1.0 303 See Other") << s.name;
            // A redirect has an order of its own: no Content-Type, and Content-Length comes last
            // instead of before Cache-Control.
            EXPECT_EQ(a.header_names(), (std::vector<std::string>{"Server", "Date", "Set-Cookie", "Location",
                                                                  "Cache-Control", "Content-Length"}))
                << s.name;
            EXPECT_EQ(a.header("Set-Cookie"), cookie) << s.name;
            EXPECT_EQ(a.header("Location"), "/") << s.name;
            EXPECT_EQ(a.header("Content-Length"), "0") << s.name;
            EXPECT_EQ(a.body, "") << s.name;
        } else {
            // Refusals here are an HTML page rather than the JSON error of the API routes, since a
            // person opening a link in a browser will read it.
            EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8") << s.name;
            EXPECT_EQ(a.body, ENTRY_PAGE) << s.name;
        }
    }
}

// Checks that testing the code and spending it is one indivisible step: with a gap between the
// two, several of the simultaneous requests could be admitted.
TEST_F(Api, EntryCodeAdmitsOneOfManyAtOnce) {
    std::vector<std::future<int>> tries;
    // The async policy demands a thread for each try; with the default one the calls could be
    // deferred and run one after another inside get().
    for (int i = 0; i < 16; ++i)
        tries.push_back(std::async(std::launch::async, [] {
            return serve("GET", "/entrar?c=" + CODE, {{"Host", HOST}}).status;
        }));
    int admitted = 0;
    // get() waits for its request, and the comparison adds 1 for a redirect and 0 for a refusal.
    for (auto& t : tries) admitted += t.get() == 303;
    EXPECT_EQ(admitted, 1);
    // The code stays spent after the rush, so a late request is refused too.
    EXPECT_EQ(serve("GET", "/entrar?c=" + CODE, {{"Host", HOST}}).status, 403);
}

// Posts bodies to /api/start and compares the request that reaches the runner, or the sentence
// that refuses it. The minimum of two files counts over all groups: one path in each of two groups
// passes, while one path plus an empty group does not.
TEST_F(Api, StartBody) {
    std::string dest = here_.string();
    const std::string kControlChars =
        "El nombre de uno de los archivos elegidos tiene caracteres de control: cámbiale el nombre y vuelve a "
        "añadirlo.";
    // For a refused body the fields after error are placeholders and are not compared. Only a
    // literal false turns drift off: null and 0 both leave it on. A missing or empty fps becomes
    // "auto", an empty group name becomes no name, and a destination that does not exist becomes
    // an empty text.
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string error;
        std::vector<app::SourcePair> sources;
        std::string fps, name_, destino;
        bool drift;
    } cases[] = {
        {"loose files", R"({"groups": [{"paths": ["/a.mp4", "/b.wav"]}]})", 200, "",
         {{std::nullopt, {"/a.mp4", "/b.wav"}}}, "auto", "", "", true},
        {"two devices", R"({"groups": [{"name": "Cam A", "paths": ["/a"]}, {"name": "", "paths": ["/b"]}],
            "fps": "25", "name": "Boda", "drift": false})",
         200, "", {{"Cam A", {"/a"}}, {std::nullopt, {"/b"}}}, "25", "Boda", "", false},
        {"empty group stays", R"({"groups": [{"name": "X"}, {"paths": ["/a", "/b"]}], "drift": null})", 200, "",
         {{"X", {}}, {std::nullopt, {"/a", "/b"}}}, "auto", "", "", true},
        {"drift zero keeps correction", R"({"groups": [{"paths": ["/a", "/b"]}], "drift": 0, "fps": ""})", 200, "",
         {{std::nullopt, {"/a", "/b"}}}, "auto", "", "", true},
        {"numeric rate", R"({"groups": [{"paths": ["/a", "/b"]}], "fps": 29.97, "name": 12})", 200, "",
         {{std::nullopt, {"/a", "/b"}}}, "29.97", "12", "", true},
        {"whole numeric rate", R"({"groups": [{"paths": ["/a", "/b"]}], "fps": 25})", 200, "",
         {{std::nullopt, {"/a", "/b"}}}, "25", "", "", true},
        {"chosen folder", R"({"groups": [{"paths": ["/a", "/b"]}], "destino": ")" + dest + R"("})", 200, "",
         {{std::nullopt, {"/a", "/b"}}}, "auto", "", dest, true},
        {"missing folder", R"({"groups": [{"paths": ["/a", "/b"]}], "destino": "/no/such/folder"})", 200, "",
         {{std::nullopt, {"/a", "/b"}}}, "auto", "", "", true},
        {"one file", R"({"groups": [{"paths": ["/a"]}, {"paths": []}]})", 400,
         "Añade al menos dos archivos para sincronizar.", {}, "", "", "", true},
        {"no groups", R"({"groups": []})", 400, "Añade al menos dos archivos para sincronizar.", {}, "", "", "", true},
        {"unknown rate", R"({"groups": [{"paths": ["/a", "/b"]}], "fps": "31"})", 400,
         "La velocidad de fotogramas elegida no es válida.", {}, "", "", "", true},
        {"rate as a list", R"({"groups": [{"paths": ["/a", "/b"]}], "fps": [25]})", 400,
         "La velocidad de fotogramas elegida no es válida.", {}, "", "", "", true},
        {"groups not a list", R"({"groups": "x"})", 400, "Los archivos elegidos no son válidos.", {}, "", "", "", true},
        {"paths not a list", R"({"groups": [{"paths": "/a"}]})", 400, "Los archivos elegidos no son válidos.", {}, "", "",
         "", true},
        {"paths not texts", R"({"groups": [{"paths": [1, 2]}]})", 400, "Los archivos elegidos no son válidos.", {}, "", "",
         "", true},
        {"name a record", R"({"groups": [{"paths": ["/a", "/b"]}], "name": {"a": 1}})", 400,
         "El nombre de la boda no es válido.", {}, "", "", "", true},
        // A body with NaN is read as Python reads it and judged by its fields, not as an empty body.
        {"rate NaN", R"({"groups": [{"paths": ["/a", "/b"]}], "fps": NaN})", 400,
         "La velocidad de fotogramas elegida no es válida.", {}, "", "", "", true},
        {"rate Infinity", R"({"groups": [{"paths": ["/a", "/b"]}], "fps": -Infinity})", 400,
         "La velocidad de fotogramas elegida no es válida.", {}, "", "", "", true},
        {"name NaN", R"({"groups": [{"paths": ["/a", "/b"]}], "name": NaN})", 200, "",
         {{std::nullopt, {"/a", "/b"}}}, "auto", "nan", "", true},
        // A control character in a path would reach a timeline's XML: refused before anything runs.
        {"NUL in a path", R"({"groups": [{"paths": ["/a/A.WAV\u0000.mov", "/b"]}]})", 400, kControlChars, {}, "",
         "", "", true},
        {"line feed in a path", R"({"groups": [{"name": "Cam", "paths": ["/a", "/b\n.mov"]}]})", 400, kControlChars,
         {}, "", "", "", true},
        {"DEL in a path", "{\"groups\": [{\"paths\": [\"/a\", \"/b\x7f.mov\"]}]}", 400, kControlChars, {}, "",
         "", "", true},
        {"accents and tabs elsewhere are fine", R"({"groups": [{"name": "Cámara\t1", "paths": ["/a/ñ.mov", "/b"]}]})",
         200, "", {{"Cámara\t1", {"/a/ñ.mov", "/b"}}}, "auto", "", "", true},
    };
    for (const auto& c : cases) {
        // The sync of the previous case has to be over, otherwise this start would be answered
        // with the 409 for a busy slot.
        wait_idle();
        // A promise can be fulfilled once, so each case needs its own; it carries the request from
        // the sync's thread to this one.
        std::promise<app::SyncRequest> got;
        std::future<app::SyncRequest> seen = got.get_future();
        app::set_sync_runner([&got](const app::SyncRequest& r) { got.set_value(r); });
        Answer a = serve("POST", "/api/start", json_post(), c.body);
        ASSERT_TRUE(a.got) << c.name;
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        if (c.status != 200) {
            // The body is parsed before comparing, so the expected sentence can be written with
            // plain accents although the answer escapes them.
            EXPECT_EQ(base::loads(a.body)["error"], c.error) << c.name;
            // Refused before anything runs: no sync, so no timeline.
            EXPECT_EQ(seen.wait_for(0s), std::future_status::timeout) << c.name;
            EXPECT_FALSE(app::sync_running()) << c.name;
            continue;
        }
        EXPECT_EQ(a.body, OK) << c.name;
        // The 200 may arrive before the runner has been called, hence the wait. Asserting here
        // keeps get() from blocking for ever if the runner is never reached.
        ASSERT_EQ(seen.wait_for(10s), std::future_status::ready) << c.name;
        app::SyncRequest r = seen.get();
        EXPECT_EQ(r.sources, c.sources) << c.name;
        EXPECT_EQ(r.fps, c.fps) << c.name;
        EXPECT_EQ(r.name, c.name_) << c.name;
        EXPECT_EQ(r.drift, c.drift) << c.name;
        EXPECT_EQ(r.destino, c.destino) << c.name;
    }
    // Lets the last accepted sync end before the table and its promises are out of use.
    wait_idle();
}

// Holds a sync open with a gate so that the second start surely meets a busy slot, with no
// dependence on timing.
TEST_F(Api, StartWhileRunningAnswersConflict) {
    std::promise<void> release;
    // The lambda keeps a copy of the future, which a shared_future allows and a plain future does
    // not.
    std::shared_future<void> gate = release.get_future().share();
    app::set_sync_runner([gate](const app::SyncRequest&) { gate.wait(); });
    const std::string body = R"({"groups": [{"paths": ["/a", "/b"]}]})";
    // The answer comes while the runner is still held at the gate, so a start returns without
    // waiting for its sync.
    EXPECT_EQ(serve("POST", "/api/start", json_post(), body).status, 200);
    Answer busy = serve("POST", "/api/start", json_post(), body);
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.body, "{\"error\": \"Ya hay una sincronizaci\\u00f3n en marcha.\"}");
    // Bad input is still reported as such while a sync runs.
    EXPECT_EQ(serve("POST", "/api/start", json_post(), "{}").status, 400);
    // The gate must open before waiting; in the other order wait_idle would spend its full 10 s
    // and the sync would still be there.
    release.set_value();
    wait_idle();
}

// The comparison is strict, so the pause puts the ping clearly after the first reading even on a
// coarse clock.
TEST_F(Api, PingMovesTheIdleClock) {
    double before = app::last_ping();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(serve("POST", "/api/ping", with_token()).status, 200);
    EXPECT_GT(app::last_ping(), before);
}

// Endpoints added at run time go through the same admission and the same error handling as the
// built-in ones. InvalidInput becomes a 400 and another exception a 500, both with the exception's
// text as the error.
TEST_F(Api, RegisteredEndpointsAndErrorTail) {
    app::register_post("/api/prueba/entrada", [](app::Exchange&, const json&) {
        throw base::InvalidInput("Elige al menos una mejora.");
    });
    app::register_post("/api/prueba/fallo", [](app::Exchange&, const json&) {
        throw std::runtime_error("se rompió");
    });
    app::register_post("/api/prueba/eco", [](app::Exchange& ex, const json& body) {
        // Returns the folder the server took from the body before calling the handler, next to a
        // value read by key, so the test sees both as a handler sees them.
        app::send_json(ex, 200, json{{"destino", app::request_destino()}, {"n", app::body_value(body, "n")}});
    });
    Answer bad = serve("POST", "/api/prueba/entrada", json_post(), "{}");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "{\"error\": \"Elige al menos una mejora.\"}");
    Answer broken = serve("POST", "/api/prueba/fallo", json_post(), "{}");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body, "{\"error\": \"se rompi\\u00f3\"}");
    // Adds "/./" to the folder to show that it is normalised: the answer must hold the plain path,
    // without the dot or the final slash.
    Answer echo = serve("POST", "/api/prueba/eco", json_post(),
                        R"({"n": 1.5, "destino": ")" + here_.string() + "/./\"}");
    EXPECT_EQ(echo.body, "{\"destino\": \"" + here_.string() + "\", \"n\": 1.5}");
    // The folder of one request does not leak into the next one.
    Answer next = serve("POST", "/api/prueba/eco", json_post(), R"({"n": null})");
    // The body names no folder, so the text must be empty and not the folder of the request before
    // it.
    EXPECT_EQ(next.body, "{\"destino\": \"\", \"n\": null}");
}

// Valid JSON that is not a record is the page's mistake: an endpoint that reads keys answers 400 with
// the program's sentence, never 500; one that needs no key answers as always (or refuses for its own
// reason). Endpoints that open dialogs, quit, change settings or go online are left out.
TEST_F(Api, BodiesOfAnotherKindAreRefusedWithASentence) {
    // One sentence is shared by all the routes of the first list, so a new endpoint that reads
    // keys can be added there without further changes.
    const std::string refused = "El cuerpo de la petición no es un objeto JSON.";
    const std::vector<std::string> read_keys = {
        "/api/start", "/api/audio/start", "/api/master/start", "/api/mezcla/onda",
        "/api/mezcla/exportar", "/api/tempo/start", "/api/musica/start", "/api/color/crear", "/api/color/looks",
        "/api/canciones/estimar", "/api/describe", "/api/reveal", "/api/abrir_enlace"};
    // These may answer 200 or refuse with a sentence of their own, so the loop accepts both and
    // looks only at the wording of a refusal.
    const std::vector<std::string> others = {"/api/audio/separar", "/api/separar/valorar", "/api/musica/marcadores", "/api/canciones/start",
                                             "/api/canciones/marcadores", "/api/listas/crear", "/api/listas/importar",
                                             "/api/abrir", "/api/ajustes", "/api/cancel", "/api/tool_cancel",
                                             "/api/ping"};
    // One or more of each kind that is not a record. The last is an array holding a valid-looking
    // record, which must not be unwrapped.
    const char* bodies[] = {"null", "\"x\"", "12", "[]", "true", "[{\"groups\": []}]"};
    for (const std::string& route : read_keys) {
        for (const char* body : bodies) {
            Answer a = serve("POST", route, json_post(), body);
            ASSERT_TRUE(a.got) << route << " " << body;
            EXPECT_EQ(a.status, 400) << route << " " << body << ": " << a.body;
            EXPECT_EQ(base::loads(a.body)["error"], refused) << route << " " << body;
        }
    }
    for (const std::string& route : others) {
        for (const char* body : bodies) {
            Answer a = serve("POST", route, json_post(), body);
            ASSERT_TRUE(a.got) << route << " " << body;
            EXPECT_TRUE(a.status == 200 || a.status == 400) << route << " " << body << ": " << a.status << " " << a.body;
            if (a.status == 400) {
                // The endpoint's own sentence: Spanish, with its stop or a clause of a lower layer.
                const std::string e = base::loads(a.body)["error"].get<std::string>();
                // Fragments like these belong to the JSON library's own exceptions; finding one
                // means a type error reached the user untranslated.
                EXPECT_EQ(e.find("json"), std::string::npos) << route << ": " << e;
                EXPECT_EQ(e.find("type must"), std::string::npos) << route << ": " << e;
            }
        }
    }
}

// The rule is that of Python: zero, empty texts, empty containers and null are false. The text "0"
// is true because it is not empty, and [0] is true because it has an element, whatever that
// element is.
TEST(BodyReadings, Truth) {
    struct Case {
        const char* text;
        bool truth;
    } cases[] = {
        {"null", false}, {"false", false}, {"0", false},   {"0.0", false}, {"\"\"", false}, {"[]", false},
        {"{}", false},   {"true", true},   {"1", true},    {"-1", true},   {"0.5", true},   {"\"0\"", true},
        {"[0]", true},   {"{\"a\": null}", true},
    };
    for (const auto& c : cases) EXPECT_EQ(app::truth(base::loads(c.text)), c.truth) << c.text;
}

// The other readings of one value side by side: "on unless false", the text form, only a text.
TEST(BodyReadings, OnUnlessFalseTextFormAndOnlyText) {
    // Each row gives the results of three readers for one JSON text. The text form turns false,
    // zero and empty values into an empty text but keeps "24.0" distinct from "24". The largest
    // unsigned 64-bit integer has to come back digit for digit, which a detour through a double
    // would lose.
    struct Case {
        const char* text;
        bool salvo_falso;
        const char* texto_de;
        const char* solo_texto;
    } cases[] = {
        {"null", true, "", ""},
        {"false", false, "", ""},
        {"true", true, "true", ""},
        {"0", true, "", ""},
        {"0.0", true, "", ""},
        {"24", true, "24", ""},
        {"-7", true, "-7", ""},
        {"18446744073709551615", true, "18446744073709551615", ""},
        {"24.0", true, "24.0", ""},
        {"29.97", true, "29.97", ""},
        {"\"\"", true, "", ""},
        {"\" a.mp4 \"", true, " a.mp4 ", " a.mp4 "},
        {"\"caf\u00e9\"", true, "caf\u00e9", "caf\u00e9"},
        {"[]", true, "", ""},
        {"[1, \"a\"]", true, "[1, \"a\"]", ""},
        {"{\"a\": false}", true, "{\"a\": false}", ""},
    };
    for (const auto& c : cases) {
        // Parsed once and given to all three readers, so a difference between them comes from the
        // reader and not from the parsing.
        const base::json v = base::loads(c.text);
        EXPECT_EQ(app::salvo_falso(v), c.salvo_falso) << c.text;
        EXPECT_EQ(app::texto_de(v), c.texto_de) << c.text;
        EXPECT_EQ(app::solo_texto(v), c.solo_texto) << c.text;
    }
}

}  // namespace
