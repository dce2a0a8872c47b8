/*
 * Keeps one loopback HTTP server alive for the whole process and passes its requests to whichever
 * fake is plugged in at that moment. The first call of servidor starts it and publishes its
 * address, so that call must come before the client reads the variable. Each request checks the
 * stall flag, then the plugged fake, and only then goes through responder.
 */
#include "fake_server.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace fakeaudd {

namespace {
std::mutex g_m;
std::shared_ptr<FakeAudD> g_f;
std::atomic<bool> g_parado{false};
}  // namespace

testsupport::FakeReply responder(FakeAudD& f, const testsupport::FakeRequest& r) {
    Peticion p{r.method, r.target, r.body, r.headers};
    Respuesta a = f.atender(p);
    if (a.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
    testsupport::FakeReply out;
    out.status = a.status;
    out.body = a.body;
    out.drop = a.drop;
    out.headers = {{"Content-Type", "application/json"}};
    return out;
}

testsupport::FakeHttpServer& servidor() {
    static testsupport::FakeHttpServer* s = [] {
        auto* srv = new testsupport::FakeHttpServer([](const testsupport::FakeRequest& r) {
            std::shared_ptr<FakeAudD> f;
            {
                // The lock covers only the copy of the pointer: a delayed answer does not block
                // usar, and the copy keeps the fake alive if it is swapped meanwhile.
                std::lock_guard<std::mutex> g(g_m);
                f = g_f;
            }
            if (g_parado.load()) return testsupport::stalled_reply();
            if (!f) return testsupport::FakeReply{503, {}, "", false, 0, false, false};
            return responder(*f, r);
        });
        setenv("DRAVENEL_AUDD_URL", (srv->url() + "/").c_str(), 1);
        return srv;
    }();
    return *s;
}

void parar(bool v) { g_parado.store(v); }

void usar(std::shared_ptr<FakeAudD> f) {
    std::lock_guard<std::mutex> g(g_m);
    g_f = std::move(f);
}

}  // namespace fakeaudd
