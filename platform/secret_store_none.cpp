// The store of a system without a usable secret store: it keeps nothing, so the caller keeps
// the secret itself for the run and never marks it as stored.
#include "platform/secret_store.h"

namespace platform {

namespace {

class NoStore final : public SecretStore {
public:
    bool disponible() override { return false; }
    bool guardar(const std::string&, const std::string& value) override { return value.empty(); }
    std::optional<std::string> leer(const std::string&) override { return std::nullopt; }
    void borrar(const std::string&) override {}
};

}  // namespace

std::shared_ptr<SecretStore> make_no_store() { return std::make_shared<NoStore>(); }

}  // namespace platform
