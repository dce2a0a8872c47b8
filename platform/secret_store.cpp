// Choice of the process's secret store and the operations over it.
#include "platform/secret_store.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {
// Holds one store for the whole process, built on first use, and sends the free operations to it.
// The mutex covers only the pointer: each operation runs on its own shared_ptr copy after the lock
// is released, so a slow call does not hold the lock and a replaced store lives until its last
// call returns.
std::mutex g_store_mutex;
std::shared_ptr<SecretStore> g_store;
}  // namespace

std::shared_ptr<SecretStore> make_system_secret_store() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An address set to empty text counts as no bus.
    if (bus && *bus) return make_libsecret_store();
    return make_no_store();
}

std::shared_ptr<SecretStore> secret_store() {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    if (!g_store) g_store = make_system_secret_store();
    return g_store;
}

void use_secret_store(std::shared_ptr<SecretStore> store) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    // A null store makes the next secret_store() choose again from the environment.
    g_store = std::move(store);
}

bool disponible() { return secret_store()->disponible(); }
bool guardar(const std::string& name, const std::string& value) {
    return secret_store()->guardar(name, value);
}
std::optional<std::string> leer(const std::string& name) { return secret_store()->leer(name); }
void borrar(const std::string& name) { secret_store()->borrar(name); }

}  // namespace platform
