// Secrets kept in memory for the life of the store: a stand-in for the system store in tests
// of the code that uses it.
#include <map>
#include <mutex>

#include "platform/secret_store.h"

namespace platform {

namespace {

class MemoryStore final : public SecretStore {
public:
    bool disponible() override { return false; }
    bool guardar(const std::string& name, const std::string& value) override {
        std::lock_guard<std::mutex> lock(m_);
        if (value.empty())
            values_.erase(name);
        else
            values_[name] = value;
        return true;
    }
    std::optional<std::string> leer(const std::string& name) override {
        std::lock_guard<std::mutex> lock(m_);
        auto it = values_.find(name);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void borrar(const std::string& name) override {
        std::lock_guard<std::mutex> lock(m_);
        values_.erase(name);
    }

private:
    std::mutex m_;
    std::map<std::string, std::string> values_;
};

}  // namespace

std::shared_ptr<SecretStore> make_memory_store() { return std::make_shared<MemoryStore>(); }

}  // namespace platform
