// The HTTPS client against a loopback stand-in server: answers, errors, redirects, limits, cancel.
#include "base/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "support/fake_http.h"

namespace http = base::http;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;
using testsupport::FakeRequest;

namespace {

// Requests start from this helper with a 10 second total limit, so a transfer that hangs ends in
// an error instead of blocking the run. The other fields keep their defaults until a test sets
// them on the returned copy.
http::Request get(std::string url) {
    http::Request r;
    r.url = std::move(url);
    r.timeout_s = 10;
    return r;
}

TEST(HttpClientE2E, AnswersHeadersAndBodies) {
    // The handler copies the request into this variable before it returns a reply, so it is filled
    // by the time http::request comes back with that reply.
    FakeRequest seen;
    FakeHttpServer srv([&](const FakeRequest& q) {
        seen = q;
        FakeReply rep;
        if (q.target == "/chunked") {
            rep.chunked = true;
            rep.trickle_ms = 1;
            rep.body = std::string(5000, 'c');
        } else {
            rep.headers = {{"X-Test", "sí"}};
            rep.body = q.method + ":" + q.body;
        }
        return rep;
    });
    http::Request r = get(srv.url() + "/a?b=1");
    r.method = "POST";
    r.body = "{\"k\": 1}";
    // libcurl can add an Expect: 100-continue header to a POST on its own. The empty value here
    // must leave the server seeing no value for it.
    r.headers = {{"Content-Type", "application/json"}, {"Expect", ""}};
    http::Response resp = http::request(r);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "POST:{\"k\": 1}");
    // The server sends X-Test and the lookup asks for x-test, so header names compare without
    // regard to case. The value must also keep its UTF-8 bytes.
    EXPECT_EQ(resp.header("x-test"), "sí");
    EXPECT_EQ(seen.target, "/a?b=1");
    EXPECT_EQ(seen.header("user-agent"), http::user_agent());
    EXPECT_EQ(seen.header("expect"), "");
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(http::user_agent().rfind("Brisvane/", 0), 0u);

    std::string streamed;
    uint64_t last_got = 0;
    http::Request c = get(srv.url() + "/chunked");
    // Setting on_body moves the bytes of a successful reply to the callback, and Response::body
    // then stays empty. The pieces may be cut anywhere, so they are joined before comparing.
    c.on_body = [&](std::string_view part) { streamed += part; };
    // The first argument is the running total and not the size of the latest piece; its last value
    // must equal the 5000 bytes sent.
    c.on_progress = [&](uint64_t got, uint64_t) { last_got = got; };
    http::Response cr = http::request(c);
    EXPECT_TRUE(cr.body.empty());
    EXPECT_EQ(streamed, std::string(5000, 'c'));
    EXPECT_EQ(last_got, 5000u);
}

TEST(HttpClientE2E, ErrorsCarryStatusAndBody) {
    FakeHttpServer srv([](const FakeRequest& q) {
        FakeReply rep;
        if (q.target == "/404") {
            rep.status = 404;
            rep.body = "{\"error\": \"no\"}";
        } else if (q.target == "/drop") {
            rep.drop = true;
        } else if (q.target == "/big") {
            rep.body = std::string(3000, 'b');
        }
        return rep;
    });
    try {
        http::Request r = get(srv.url() + "/404");
        // The callback is set on purpose although it must stay silent: on an error status the body
        // has to travel inside HttpError, or a caller would mistake an error text for the content
        // it asked for.
        r.on_body = [](std::string_view) { FAIL() << "an error body is not streamed"; };
        http::request(r);
        FAIL();
    } catch (const http::HttpError& e) {
        EXPECT_EQ(e.status, 404);
        EXPECT_EQ(e.body, "{\"error\": \"no\"}");
    }
    EXPECT_THROW(http::request(get(srv.url() + "/drop")), http::NetworkError);
    http::Request big = get(srv.url() + "/big");
    // 3000 bytes against a limit of 1000 must throw; a body silently cut to 1000 bytes would look
    // like a complete answer.
    big.max_body = 1000;
    EXPECT_THROW(http::request(big), http::NetworkError);
}

// A failed transfer says what happened in the program's words; libcurl's English goes to the log.
TEST(HttpClientE2E, TransferFailuresAreThePrograms) {
    FakeHttpServer srv([&](const FakeRequest&) {
        FakeReply rep;
        rep.drop = true;
        return rep;
    });
    // The temporary server is destroyed at the end of this statement, so the port number it had
    // should have no listener and the connection is refused.
    const int closed = FakeHttpServer([](const FakeRequest&) { return FakeReply{}; }).port();
    const struct {
        std::string url, reason;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closed) + "/x", "no se puede conectar con el servidor"},
        {srv.url() + "/drop", "la conexión se ha cortado"},
    };
    // Both cases throw the same type, so the message is what tells them apart. ADD_FAILURE does
    // not leave the function, which lets the second case run even if the first one fails.
    for (const auto& c : cases) {
        try {
            http::request(get(c.url));
            ADD_FAILURE() << c.url;
        } catch (const http::NetworkError& e) {
            EXPECT_EQ(std::string(e.what()), c.reason) << c.url;
        }
    }
}

TEST(HttpClientE2E, AddressesAndRedirects) {
    FakeHttpServer srv([&](const FakeRequest& q) {
        FakeReply rep;
        if (q.target == "/to-plain") {
            rep.status = 302;
            // The first hop is an allowed loopback address and its redirect is plain http to
            // another host. The address rule must therefore be applied to redirect targets as well
            // as to the URL the caller gave.
            rep.headers = {{"Location", "http://example.com/x"}};
        } else if (q.target == "/to-local") {
            rep.status = 303;
            rep.headers = {{"Location", "/final"}};
        } else if (q.target == "/loop") {
            rep.status = 302;
            // The target redirects to itself, so the transfer has no natural end and has to be
            // stopped by the limit on redirects.
            rep.headers = {{"Location", "/loop"}};
        } else {
            rep.body = q.method + " " + q.target + " " + q.body;
        }
        return rep;
    });
    // Only https, or loopback http in test builds.
    EXPECT_THROW(http::request(get("http://example.com/")), http::NetworkError);
    EXPECT_THROW(http::request(get("ftp://127.0.0.1/")), http::NetworkError);
    EXPECT_THROW(http::request(get("file:///etc/passwd")), http::NetworkError);
    EXPECT_THROW(http::request(get("http://127.0.0.1.example.com/")), http::NetworkError);
    EXPECT_THROW(http::request(get(srv.url() + "/to-plain")), http::NetworkError);
    EXPECT_THROW(http::request(get(srv.url() + "/loop")), http::NetworkError);

    http::Request post = get(srv.url() + "/to-local");
    post.method = "POST";
    post.body = "x";
    // A 303 turns the POST into a GET and drops its body. The echo is method, target and body
    // joined by spaces, hence the trailing space before an empty body.
    EXPECT_EQ(http::request(post).body, "GET /final ");
    // The count is taken first because the server has already answered earlier requests. With zero
    // redirects allowed it must rise by exactly one: the original request arrives and /final is
    // not asked for.
    int before = srv.requests();
    http::Request none = get(srv.url() + "/to-local");
    none.max_redirects = 0;
    EXPECT_THROW(http::request(none), http::NetworkError);
    EXPECT_EQ(srv.requests(), before + 1);

    EXPECT_TRUE(http::is_loopback_url("http://localhost:5/"));
    EXPECT_TRUE(http::is_loopback_url("http://[::1]:5/"));
    // What stands before the @ is user information, so the host in both of these URLs is
    // example.com, even where that part reads 127.0.0.1.
    EXPECT_FALSE(http::is_loopback_url("http://user@example.com/"));
    EXPECT_FALSE(http::is_loopback_url("http://127.0.0.1@example.com/"));
}

TEST(HttpClientE2E, TimeLimitAndCancel) {
    FakeHttpServer srv([](const FakeRequest&) {
        FakeReply rep;
        // Data keeps arriving every 20 ms without end, so the connection is never idle and the
        // total time limit has to do the work.
        rep.endless = true;
        rep.trickle_ms = 20;
        return rep;
    });
    http::Request slow = get(srv.url() + "/");
    slow.timeout_s = 0.5;
    // The limit is raised to 1 GiB because exceeding it also throws NetworkError; a smaller one
    // could end the transfer first and hide a time limit that does not work.
    slow.max_body = 1u << 30;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(http::request(slow), http::NetworkError);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

    base::Event cancel;
    http::Request r = get(srv.url() + "/");
    // With 60 seconds allowed, the cancel set after about 200 ms is what ends the request, and it
    // has its own exception type.
    r.timeout_s = 60;
    r.max_body = 1u << 30;
    r.cancel = &cancel;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel.set();
    });
    EXPECT_THROW(http::request(r), http::Cancelled);
    // The thread refers to the local event, so it must be joined before that event goes out of
    // scope. EXPECT_THROW does not leave the function on failure, so the join is reached either
    // way.
    stopper.join();
}

// A server that sends its headers and ten bytes and then holds the connection: the stall limit
// ends the transfer with its own error, and a cancel ends it within a second, also through the
// thread's cancel scope; the address rule is one function.
TEST(HttpClientE2E, StalledServerEndsByStallLimitOrCancel) {
    FakeHttpServer srv([](const FakeRequest&) { return testsupport::stalled_reply(); });
    http::Request r = get(srv.url() + "/");
    // The total limit is set far above the stall limit of 1 second, so that the two cannot be
    // confused.
    r.timeout_s = 600;
    r.stall_s = 1;
    std::string got;
    r.on_body = [&](std::string_view d) { got += d; };
    auto t0 = std::chrono::steady_clock::now();
    try {
        http::request(r);
        ADD_FAILURE() << "a stalled transfer ended without an error";
    } catch (const http::Stalled& e) {
        EXPECT_STREQ(e.what(), "la conexión se ha quedado parada: nada recibido en 1 s");
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 10);
    // Bytes received before the stall have already been handed to on_body, and the later exception
    // does not take them back.
    EXPECT_EQ(got, "0123456789");

    // The first round passes the event in the request, the second leaves that field alone and
    // relies on the scope.
    for (bool scoped : {false, true}) {
        base::Event cancel;
        http::Request q = get(srv.url() + "/");
        q.timeout_s = 600;
        if (!scoped) q.cancel = &cancel;
        const double s = testsupport::seconds_after_cancel(cancel, [&] {
            // The scope is created inside the callable so that it belongs to the thread that makes
            // the request. The optional allows the first round to go without one.
            std::optional<http::CancelScope> scope;
            if (scoped) scope.emplace(&cancel);
            EXPECT_THROW(http::request(q), http::Cancelled) << scoped;
        });
        EXPECT_LT(s, 1.0) << scoped;
    }
}

TEST(HttpClient, StallLimitAndAddressRule) {
    // The variable is process-wide, so it is removed before the default is read and again
    // afterwards to keep it from reaching other tests. The limit is read anew on each call: 2.5 is
    // taken as it is, while -1 falls back to 60.
    unsetenv("BRISVANE_HTTP_ESPERA_S");
    EXPECT_EQ(http::stall_limit_s(), 60.0);
    setenv("BRISVANE_HTTP_ESPERA_S", "2.5", 1);
    EXPECT_EQ(http::stall_limit_s(), 2.5);
    setenv("BRISVANE_HTTP_ESPERA_S", "-1", 1);
    EXPECT_EQ(http::stall_limit_s(), 60.0);
    unsetenv("BRISVANE_HTTP_ESPERA_S");
    struct Case {
        const char* url;
        bool ok;
    };
    for (const Case& c : {Case{"https://example.com/x", true}, Case{"http://127.0.0.1:5/", true},
                          Case{"http://localhost/", true}, Case{"http://[::1]:7/", true},
                          Case{"http://example.com/", false}, Case{"https:///x", false},
                          Case{"ftp://127.0.0.1/", false}, Case{"http://127.0.0.1.example.com/", false}})
        EXPECT_EQ(http::allowed_url(c.url), c.ok) << c.url;
}

}  // namespace
