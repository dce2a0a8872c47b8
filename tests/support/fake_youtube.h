// A fake video-site Data API for tests and benchmarks: the search checks its query keys and their
// order and the API key, answers from a catalogue, and scripts quota and key errors.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http.h"

namespace testsupport {

class FakeYouTube {
public:
    explicit FakeYouTube(std::string clave);
    FakeReply atender(const FakeRequest& r);

    std::map<std::string, std::string> catalogo;  // search text -> video id
    // Replaces the normal answer for the request numbered n (from 1).
    std::function<std::optional<FakeReply>(int n)> guion;

    int peticiones() const { return n_.load(); }
    std::vector<std::string> faltas() const;
    std::vector<std::string> busquedas() const;  // every `q` in order
    std::vector<std::string> objetivos() const;  // every request target as sent

    // An error body of the Data API: {"error": {"code", "message", "errors": [{"reason"}]}}.
    static FakeReply error(int status, const std::string& razon, const std::string& mensaje);

private:
    std::string clave_;
    std::atomic<int> n_{0};
    mutable std::mutex m_;
    std::vector<std::string> faltas_, busquedas_, objetivos_;
};

}  // namespace testsupport
