// The local API served over real loopback connections inside the test process, with a sync
// body the test controls step by step.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/api.h"
#include "app/http_server.h"
#include "app/jobs.h"
#include "base/json.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using app::json;
using testsupport::Answer;
using testsupport::Headers;
using namespace std::chrono_literals;

// The API is configured with this token, and requests carry it as the X-DV-Token header, the t
// query value or the dvk cookie, depending on the route.
const std::string TOKEN = "e2e-token";

// A sync body that advances one progress step per permit and stops at a cancel, with a work
// folder of its own that it removes in every outcome.
class SteppedSync {
public:
    // One call of set_progress and the overall progress the status should then show. Each stage
    // fills a band of the whole: scan 0 to 0.05, audio to 0.7, match to 0.88 and drift to 0.99.
    // Half of audio is 0.05 + 0.5 * 0.65 = 0.375.
    struct Step {
        const char* stage;
        double frac;
        double overall;
    };
    static constexpr Step STEPS[] = {
        {"scan", 0.5, 0.025},  {"scan", 1.0, 0.05},  {"audio", 0.5, 0.375}, {"audio", 1.0, 0.7},
        {"match", 0.5, 0.79}, {"match", 1.0, 0.88}, {"drift", 0.5, 0.935}, {"drift", 1.0, 0.99},
    };

    explicit SteppedSync(fs::path work_parent) : work_parent_(std::move(work_parent)) {}

    // Permits are counted, so those given before the body starts waiting are not lost. Giving n
    // lets the body pass n waits.
    void allow(int n) {
        std::lock_guard<std::mutex> g(m_);
        permits_ += n;
        cv_.notify_all();
    }
    int runs() const { return runs_.load(); }

    // One run: it registers its cancel hook, makes its folder, takes a permit before each step and
    // one more before publishing. A complete run therefore uses nine permits, eight for STEPS and
    // one for the result.
    void operator()(const app::SyncRequest&) {
        ++runs_;
        // Shared with the cancel hook, which is stored outside this call and may outlive it.
        auto cancel = std::make_shared<base::Event>();
        app::set_sync_job([this, cancel] {
            cancel->set();
            // The flag is set before the lock is taken. A waiter then either sees it in its
            // predicate or is already asleep when the notification comes; without the lock the
            // wakeup could fall between the two and the body would wait on.
            std::lock_guard<std::mutex> g(m_);
            cv_.notify_all();
        });
        // The run number keeps the folders of successive runs apart.
        fs::path work = work_parent_ / ("dravenel_" + std::to_string(runs_.load()));
        fs::create_directories(work);
        // Removes the folder on a normal return and while JobCancelled unwinds. The error_code
        // form of remove_all reports failure without throwing, since an exception leaving a
        // destructor would end the process.
        struct Cleanup {
            fs::path p;
            ~Cleanup() {
                std::error_code ec;
                fs::remove_all(p, ec);
            }
        } cleanup{work};
        auto wait_permit = [&] {
            std::unique_lock<std::mutex> g(m_);
            // Wakes for a permit or a cancel. Cancel is looked at first, so it wins even when
            // permits are left, and no permit is used up then.
            cv_.wait(g, [&] { return permits_ > 0 || cancel->is_set(); });
            if (cancel->is_set()) throw app::JobCancelled();
            --permits_;
        };
        // The permit is taken before the progress is reported, so one call of allow(1) makes
        // exactly one new step visible.
        for (const Step& s : STEPS) {
            wait_permit();
            app::set_progress(s.stage, s.frac, std::string("Paso ") + s.stage);
        }
        wait_permit();  // the timelines are written after the last stage
        app::publish_sync({}, json{{"xml", "/r/boda.xml"}}, {}, "Hecho. XML guardado en /r");
    }

private:
    fs::path work_parent_;
    std::mutex m_;
    std::condition_variable cv_;
    // Guarded by m_. Unused permits would carry over into the next run, so a test has to give
    // exactly as many as it wants consumed.
    int permits_ = 0;
    std::atomic<int> runs_{0};
};

// Limits small enough to be reached quickly by the bad requests below: 8192 bytes of header
// against one of 20000, 65536 bytes of body against a declared 100000, and 1.5 seconds for a head
// or body that never ends.
app::HttpLimits short_limits() {
    app::HttpLimits l;
    l.header_bytes = 8 * 1024;
    l.body_bytes = 64 * 1024;
    l.header_time = 1500ms;
    l.body_time = 1500ms;
    l.write_time = 5s;
    return l;
}

// One server for the whole suite. The set of outputs, the sync runner and the sync status belong
// to the process, so they carry over from one test to the next.
class ServerE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = testsupport::make_temp_dir("bv_server_");
        app::configure_api({TOKEN, "entry-code", dir_.string()});
        // Port 0 lets the system pick a free port, so the number is read back after the start. The
        // API is configured before, so no request can arrive without a token in place.
        server_ = new app::HttpServer(0, short_limits());  // serves for the whole process
        server_->start(app::handle_request);
        port_ = server_->port();
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // Host is built from the real port because a request naming a foreign host is refused with
    // 403.
    static Headers auth(Headers h = {}) {
        return testsupport::page_headers(testsupport::loopback_host(port_), TOKEN, false, std::move(h));
    }
    static Headers post_headers() { return testsupport::page_headers(testsupport::loopback_host(port_), TOKEN, true); }
    // The sync status as the page would read it, or null when the connection gave no answer.
    static json status() {
        Answer a = testsupport::request(port_, "GET", "/api/status", auth());
        return a.got ? base::loads(a.body) : json();
    }
    // Polls the sync status until `pred` holds; the last record seen.
    template <typename Pred>
    static json poll_status(Pred pred) {
        json s = status();
        // Gives up after 1000 waits of 10 ms, about 10 seconds, and returns the last record even
        // if pred never held. Callers therefore check the record again.
        for (int i = 0; i < 1000 && !pred(s); ++i) {
            std::this_thread::sleep_for(10ms);
            s = status();
        }
        return s;
    }
    // True while the server still takes new connections and answers; this request needs no token.
    static bool serves() {
        Answer a = testsupport::request(port_, "GET", "/api/hello", {{"Host", "localhost"}});
        return a.got && a.status == 200;
    }

    static inline fs::path dir_;
    static inline app::HttpServer* server_ = nullptr;
    static inline uint16_t port_ = 0;
};

TEST_F(ServerE2E, MalformedOrOversizedRequestsLoseTheirConnection) {
    // The rows break the request line or a header, then a size or length rule, and the last two
    // simply stop sending. The row with the oversized body sends two bytes but declares 100000. In
    // the last two the connection stays open, so the close must come from the time limits.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"garbage line", "GARBAGE\r\n\r\n"},
        {"no version", "GET /api/hello\r\nHost: localhost\r\n\r\n"},
        {"blank in target", "GET /api/ hello HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        {"header without colon", "GET /api/hello HTTP/1.1\r\nHost localhost\r\n\r\n"},
        {"bad header name", "GET /api/hello HTTP/1.1\r\nHo st: localhost\r\n\r\n"},
        {"header over the limit", "GET /api/hello HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n"},
        {"length not a number", "POST /api/ping HTTP/1.1\r\nHost: localhost\r\nX-DV-Token: " + TOKEN +
                                    "\r\nContent-Length: abc\r\n\r\n"},
        {"negative length", "POST /api/ping HTTP/1.1\r\nHost: localhost\r\nX-DV-Token: " + TOKEN +
                                "\r\nContent-Length: -5\r\n\r\n"},
        {"body over the limit", "POST /api/cancel HTTP/1.1\r\nHost: localhost\r\nX-DV-Token: " + TOKEN +
                                    "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{}"},
        {"head never ends", "GET /api/hello HTTP/1.1\r\nHost: localhost\r\n"},
        {"body never ends", "POST /api/cancel HTTP/1.1\r\nHost: localhost\r\nX-DV-Token: " + TOKEN +
                                "\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{\"a\":"},
    };
    for (const auto& c : cases) {
        Answer a = testsupport::raw_request(port_, c.bytes);  // returns once the server closes
        // No status line at all is expected: the connection is closed without an HTTP error
        // answer.
        EXPECT_FALSE(a.got) << c.name << ": " << a.status_line;
        // Checked after every row, so a failure names the request that brought the server down.
        EXPECT_TRUE(serves()) << "after " << c.name;
    }
}

TEST_F(ServerE2E, BodyCutShortByTheClientIsAnEmptyRecord) {
    // Opened by hand because the test must close only its sending side and still read the answer.
    int fd = testsupport::connect_to(port_);
    ASSERT_GE(fd, 0);
    std::string req = "POST /api/start HTTP/1.1\r\nHost: localhost\r\nX-DV-Token: " + TOKEN +
                      "\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"groups\":";
    testsupport::send_all(fd, req);
    ::shutdown(fd, SHUT_WR);
    // After the half close the server sees the end of the body at once: 10 bytes of the 500
    // declared. Unlike a body that stalls on an open connection, this one gets an answer.
    Answer a = testsupport::parse_answer(testsupport::read_all(fd));
    ::close(fd);
    // The fragment is dropped and the body read as an empty record, so the start handler finds no
    // files and gives its usual message, not a parse error.
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(base::loads(a.body)["error"], "Añade al menos dos archivos para sincronizar.");
}

TEST_F(ServerE2E, OutputFilesStreamWithRanges) {
    fs::path out = dir_ / "salida";
    fs::create_directories(out);
    std::string data(1000, '\0');
    // A repeating alphabet makes a range that starts a byte off visible in the body: offset 100
    // must hold 'w', since 100 % 26 is 22.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    fs::path file = out / "mezcla Brisvane.WAV";
    // The temporary stream is closed at the end of the statement, so all the bytes are written
    // before the server reads the file.
    std::ofstream(file, std::ios::binary) << data;
    fs::path empty = out / "vacio.png";
    std::ofstream(empty, std::ios::binary).flush();
    // The folder is put in the set on purpose: being a member is not enough, and a row below
    // expects 404 for it.
    app::add_outputs({file.string(), empty.string(), out.string()});

    // Percent-encodes the path byte by byte and leaves slashes alone. The loop variable is
    // unsigned because isalnum is undefined for negative values and %02X would print a negative
    // one with too many digits. buf holds "%XX" and the terminator.
    auto enc = [](const fs::path& p) {
        std::string t;
        for (unsigned char c : p.string()) {
            if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
                t += static_cast<char>(c);
            } else {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                t += buf;
            }
        }
        return t;
    };
    auto target = [&](const fs::path& p) { return "/api/archivo?t=" + TOKEN + "&ruta=" + enc(p); };
    // first and count give the slice of data the body must equal. An end past the file is cut, so
    // 900-5000 gives 900-999, which is 100 bytes. A suffix counts from the end: -300 starts at
    // 700. Only the first of several ranges is served. A malformed range or one with nothing to
    // serve, such as 1000- when the last byte is 999, is ignored and the whole file comes with
    // 200, not 416.
    struct Case {
        const char* range;  // nullptr: no header
        int status;
        std::string content_range;
        size_t first, count;
    } cases[] = {
        {nullptr, 200, "", 0, 1000},
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
        {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=-300", 206, "bytes 700-999/1000", 700, 300},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=0-99,200-299", 206, "bytes 0-99/1000", 0, 100},
        {"bytes=abc-", 200, "", 0, 1000},
        {"bytes=5", 200, "", 0, 1000},
        {"bytes=1-2-3", 200, "", 0, 1000},
        {"Bytes=0-10", 200, "", 0, 1000},
        {"bytes=1000-", 200, "", 0, 1000},
        {"bytes=500-100", 200, "", 0, 1000},
        {"bytes=-0", 200, "", 0, 1000},
    };
    for (const auto& c : cases) {
        Headers h = {{"Host", "localhost"}};
        if (c.range) h.emplace_back("Range", c.range);
        Answer a = testsupport::request(port_, "GET", target(file), h);
        std::string label = c.range ? c.range : "(none)";
        ASSERT_TRUE(a.got) << label;
        EXPECT_EQ(a.status, c.status) << label;
        EXPECT_EQ(a.header("Content-Type"), "audio/wav") << label;
        EXPECT_EQ(a.header("Accept-Ranges"), "bytes") << label;
        EXPECT_EQ(a.header("Content-Length"), std::to_string(c.count)) << label;
        // For the 200 rows the expected text is empty, which stands for a header that was not
        // sent.
        EXPECT_EQ(a.header("Content-Range"), c.content_range) << label;
        EXPECT_EQ(a.body, data.substr(c.first, c.count)) << label;
        // The exact set of headers and their order are fixed here; a partial answer adds
        // Content-Range just before Cache-Control.
        std::vector<std::string> names = {"Server", "Date", "Content-Type", "Accept-Ranges", "Content-Length"};
        if (c.status == 206) names.push_back("Content-Range");
        names.push_back("Cache-Control");
        EXPECT_EQ(a.header_names(), names) << label;
    }

    // This route takes the token from the query or the cookie, not from X-DV-Token. That row also
    // asks for "x", which is no output, and still gets 403, so the token is checked before the
    // path. A path written with "." and ".." matches its member even through a folder x that does
    // not exist, but letter case must agree.
    struct Access {
        const char* name;
        std::string target;
        Headers headers;
        int status;
    } access[] = {
        {"no token", "/api/archivo?ruta=" + enc(file), {{"Host", "localhost"}}, 403},
        {"wrong token", "/api/archivo?t=x&ruta=" + enc(file), {{"Host", "localhost"}}, 403},
        {"cookie instead", "/api/archivo?ruta=" + enc(file), {{"Host", "localhost"}, {"Cookie", "dvk=" + TOKEN}}, 200},
        {"token after the path", "/api/archivo?ruta=" + enc(file) + "&t=" + TOKEN, {{"Host", "localhost"}}, 200},
        {"header token does not count", "/api/archivo?ruta=x", {{"Host", "localhost"}, {"X-DV-Token", TOKEN}}, 403},
        {"other spelling of a member", target(out / "." / "x" / ".." / "mezcla Brisvane.WAV"), {{"Host", "localhost"}}, 200},
        {"other letter case", target(out / "mezcla brisvane.WAV"), {{"Host", "localhost"}}, 404},
        {"file outside the outputs", target("/etc/passwd"), {{"Host", "localhost"}}, 404},
        {"a folder in the set", target(out), {{"Host", "localhost"}}, 404},
        {"empty path", "/api/archivo?t=" + TOKEN + "&ruta=", {{"Host", "localhost"}}, 404},
        {"foreign host", target(file), {{"Host", "evil"}}, 403},
    };
    for (const auto& c : access) {
        Answer a = testsupport::request(port_, "GET", c.target, c.headers);
        EXPECT_EQ(a.status, c.status) << c.name;
    }

    // An empty file has no byte 0, so the range cannot be met and the answer is a plain 200 with
    // length 0.
    Answer none = testsupport::request(port_, "GET", target(empty), {{"Host", "localhost"}, {"Range", "bytes=0-"}});
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.header("Content-Type"), "image/png");
    EXPECT_EQ(none.header("Content-Length"), "0");
    EXPECT_EQ(none.body, "");
}

TEST_F(ServerE2E, LargeOutputAndAccentedNames) {
    fs::path file = dir_ / "canción ñ.mp3";
    // One byte more than 3 MiB, 3145729 in all, so the file does not end on a round block size.
    std::string data(3 * 1048576 + 1, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    std::ofstream(file, std::ios::binary) << data;
    app::add_outputs({file.string()});
    // Here the blank is written as "+", where the other test uses %20. %C3%B3 and %C3%B1 are the
    // UTF-8 bytes of ó and ñ.
    std::string t = "/api/archivo?t=" + TOKEN + "&ruta=" + dir_.string() + "/canci%C3%B3n+%C3%B1.mp3";
    Answer a = testsupport::request(port_, "GET", t, {{"Host", "localhost"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "audio/mpeg");
    EXPECT_EQ(a.body.size(), data.size());
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(a.body == data);

    Answer tail = testsupport::request(port_, "GET", t, {{"Host", "localhost"}, {"Range", "bytes=-2"}});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, data.substr(data.size() - 2));

    // A client that stops reading midway does not disturb the server.
    int fd = testsupport::connect_to(port_);
    testsupport::send_all(fd, testsupport::build_request("GET", t, {{"Host", "localhost"}}));
    char buf[1000];
    // Reads at most 1000 bytes of the 3 MiB and then closes, so the server is left with a peer
    // that takes no more.
    EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
    EXPECT_TRUE(serves());
}

TEST_F(ServerE2E, OneSyncAtATimeWithProgressAndCancel) {
    fs::path work = dir_ / "trabajo";
    fs::create_directories(work);
    auto sync = std::make_shared<SteppedSync>(work);
    // The runner stays installed after this test, so the lambda holds its own share of the
    // SteppedSync. Passing the object itself would not compile: its mutex makes it impossible to
    // copy.
    app::set_sync_runner([sync](const app::SyncRequest& r) { (*sync)(r); });
    const std::string body = R"({"groups": [{"name": "Cámara", "paths": ["/boda/a.mp4", "/boda/b.mp4"]},
                                            {"paths": ["/boda/grabadora.wav"]}], "fps": "25", "name": "Boda"})";

    // Twenty pages press start at the same moment: exactly one sync starts.
    constexpr int N = 20;
    // Each thread writes only its own slot, so no lock is needed, and the slots are read after the
    // joins.
    std::vector<Answer> answers(N);
    std::barrier go(N);
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i)
        threads.emplace_back([&, i] {
            std::string req = testsupport::build_request("POST", "/api/start", post_headers(), body);
            int fd = testsupport::connect_to(port_);
            // The request is built and the connection open before the barrier, so only the sends
            // are left to race.
            go.arrive_and_wait();
            testsupport::send_all(fd, req);
            answers[i] = testsupport::parse_answer(testsupport::read_all(fd));
            ::close(fd);
        });
    for (auto& t : threads) t.join();
    int ok = 0, busy = 0;
    for (const Answer& a : answers) {
        if (a.status == 200 && a.body == "{\"ok\": true}") ++ok;
        if (a.status == 409 && a.body == "{\"error\": \"Ya hay una sincronizaci\\u00f3n en marcha.\"}") ++busy;
    }
    // Together the two counts make up all 20 answers, so no request got anything else.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(busy, N - 1);

    // No permit has been given yet, so the sync is held before its first step and this state
    // cannot change under the test.
    json s = status();
    EXPECT_EQ(s["running"], true);
    EXPECT_EQ(s["message"], "Empezando…");

    // Progress rises through the stage bands, one permitted step at a time.
    for (const auto& step : SteppedSync::STEPS) {
        sync->allow(1);
        // The small margin absorbs rounding in the band arithmetic. The poll accepts anything at
        // or above the step, and the check after it catches a value that went too far.
        s = poll_status([&](const json& r) { return r["progress"].get<double>() >= step.overall - 1e-9; });
        EXPECT_NEAR(s["progress"].get<double>(), step.overall, 1e-9) << step.stage;
        EXPECT_EQ(s["message"], std::string("Paso ") + step.stage);
        EXPECT_EQ(s["running"], true);
    }
    // The ninth permit lets the body publish its result.
    sync->allow(1);
    s = poll_status([](const json& r) { return r["running"] == false; });
    EXPECT_EQ(s["progress"], 1.0);
    EXPECT_EQ(s["message"], "Hecho. XML guardado en /r");
    EXPECT_EQ(s["result"], (json{{"xml", "/r/boda.xml"}}));
    EXPECT_EQ(sync->runs(), 1);

    // A second sync, cancelled midway: "Cancelado.", progress 0 and its work folder gone.
    Answer again = testsupport::request(port_, "POST", "/api/start", post_headers(), body);
    EXPECT_EQ(again.status, 200);
    // Three permits reach audio 0.5, an overall 0.375, and leave the body waiting for a fourth.
    // The cancel therefore always meets a run that is held midway.
    sync->allow(3);
    s = poll_status([](const json& r) { return r["progress"].get<double>() > 0.3; });
    EXPECT_FALSE(fs::is_empty(work));
    Answer cancel = testsupport::request(port_, "POST", "/api/cancel", post_headers(), "{}");
    EXPECT_EQ(cancel.status, 200);
    EXPECT_EQ(cancel.body, "{\"ok\": true}");
    s = poll_status([](const json& r) { return r["running"] == false; });
    EXPECT_EQ(s["message"], "Cancelado.");
    // Compared as text because the JSON number 0.0 would also equal 0; the answer must carry the
    // integer.
    EXPECT_EQ(base::dumps(s["progress"]), "0");
    EXPECT_TRUE(s["error"].is_null());
    EXPECT_TRUE(s["result"].is_null());
    // The folder goes while the exception leaves the body, so it is already gone once the status
    // says that nothing is running.
    EXPECT_TRUE(fs::is_empty(work));

    // Cancel with nothing running changes nothing.
    Answer idle_cancel = testsupport::request(port_, "POST", "/api/cancel", post_headers(), "{}");
    EXPECT_EQ(idle_cancel.status, 200);
    EXPECT_EQ(status()["message"], "Cancelado.");
}

}  // namespace
