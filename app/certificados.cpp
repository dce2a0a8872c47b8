/*
 * Picks the source of CA certificates for HTTPS and can describe that choice. activar looks for a
 * system store, then for cacert.pem in the program folder, and otherwise leaves the default.
 * comprobar and ca_file read the stored choice without a lock, so activar has to finish before
 * other threads call them.
 */
#include "app/certificados.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "app/sistema.h"
#include "base/http_client.h"

namespace app::certificados {

namespace {

constexpr const char* MODO_PREDETERMINADO = "predeterminado";
constexpr const char* MODO_SISTEMA = "sistema";
constexpr const char* MODO_INCLUIDOS = "incluidos";

std::once_flag g_once;
const char* g_modo = MODO_PREDETERMINADO;
std::string g_ca_file;

// The system store as libcrypto finds it: its default CA file, or a CA folder holding files.
bool system_store_present() {
    std::error_code ec;
    const char* file = X509_get_default_cert_file();
    // An empty file does not count as a store, so the folder is tried next.
    if (file && std::filesystem::is_regular_file(file, ec) && std::filesystem::file_size(file, ec) > 0)
        return true;
    const char* dir = X509_get_default_cert_dir();
    if (dir && std::filesystem::is_directory(dir, ec)) {
        // The first entry settles it; a folder that cannot be read sets ec and ends the loop.
        for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
            return true;
    }
    return false;
}

int default_ca_count() {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) return 0;
    // get0 lends the list, which still belongs to the store and must not be freed here.
    STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store.get());
    return objs ? sk_X509_OBJECT_num(objs) : 0;
}

}  // namespace

void activar() {
    std::call_once(g_once, [] {
        try {
            if (system_store_present()) {
                g_modo = MODO_SISTEMA;
                return;
            }
            std::filesystem::path bundle = std::filesystem::path(sistema::program_dir()) / "cacert.pem";
            std::error_code ec;
            if (std::filesystem::is_regular_file(bundle, ec)) {
                g_ca_file = bundle.string();
                base::http::set_ca_file(g_ca_file);
                // Set after the HTTP client has taken the file, so an exception there leaves the
                // default mode reported.
                g_modo = MODO_INCLUIDOS;
            }
        } catch (...) {
            // The platform default stays.
        }
    });
}

std::pair<bool, std::string> comprobar() {
    std::string modo = g_modo;
    if (modo == MODO_SISTEMA) return {true, "certificados del sistema"};
    if (modo == MODO_INCLUIDOS) return {true, "certificados incluidos en la app"};
    int n = 0;
    try {
        // X509_STORE_set_default_paths also follows SSL_CERT_FILE, so certificates can turn up
        // here though the built-in paths held none.
        n = default_ca_count();
    } catch (...) {
        n = 0;
    }
    return {n > 0, std::to_string(n) + " certificados de la configuración de OpenSSL"};
}

std::string ca_file() {
    return g_ca_file;
}

}  // namespace app::certificados
