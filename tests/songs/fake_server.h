// The fake AudD behind a loopback HTTP server, shared by the tests of this process: the client
// reads its address once (DRAVENEL_AUDD_URL), so one server serves every test and each test
// plugs in its own fake.
#pragma once
#include <memory>
#include <mutex>

#include "fake_audd.h"
#include "support/fake_http.h"

namespace fakeaudd {

// The process's server; its first use sets DRAVENEL_AUDD_URL before any query reads it.
testsupport::FakeHttpServer& servidor();
// Answers with f from now on (nullptr: 503).
void usar(std::shared_ptr<FakeAudD> f);
// While true, every request gets its headers and ten bytes and then a silent connection.
void parar(bool v);
// The reply of the server for a request, through f.
testsupport::FakeReply responder(FakeAudD& f, const testsupport::FakeRequest& r);

}  // namespace fakeaudd
