// Test double of the system's secret store: its contents outlive the settings store that uses
// it (as the system's store does across a restart), with switches for a refusing, unavailable or
// unreadable store.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace testsupport {

struct FakeSecrets : platform::SecretStore {
    std::mutex m;
    std::map<std::string, std::string> kept;
    bool available = true;
    bool refuse = false;      // every non-empty save answers false, nothing kept
    bool unreadable = false;  // every read answers none
    bool disponible() override { return available; }
    bool guardar(const std::string& n, const std::string& v) override {
        std::lock_guard<std::mutex> lk(m);
        if (v.empty()) {
            kept.erase(n);
            return true;
        }
        if (refuse) return false;
        kept[n] = v;
        return true;
    }
    std::optional<std::string> leer(const std::string& n) override {
        std::lock_guard<std::mutex> lk(m);
        if (unreadable) return std::nullopt;
        auto it = kept.find(n);
        if (it == kept.end()) return std::nullopt;
        return it->second;
    }
    void borrar(const std::string& n) override {
        std::lock_guard<std::mutex> lk(m);
        kept.erase(n);
    }
};

}  // namespace testsupport
