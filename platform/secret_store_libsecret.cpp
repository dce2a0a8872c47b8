// Secrets in the Secret Service (GNOME Keyring, KWallet) through libsecret. Each call runs
// with a cancellable that a watcher cancels after the limit, so a keyring waiting on a password
// prompt cannot hold a request or a job for ever.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/secret_store.h"
#include "platform/win_text.h"

namespace platform {

namespace {

// Stores, reads and clears secrets as Secret Service items found by two attributes, the service
// and the secret's name. Each libsecret call blocks its caller while a Deadline, living just
// around that call, runs a watcher thread that cancels it once the limit passes. Errors and
// exceptions end as false, none or nothing. The schema name and attribute names identify items
// already stored, so changing them makes those items unreachable.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        // Zeroing matters: the first attribute left without a name ends the list for libsecret.
        SecretSchema x{};
        x.name = "org.brisvane.Secreto";
        x.flags = SECRET_SCHEMA_NONE;
        x.attributes[0].name = "servicio";
        x.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        x.attributes[1].name = "nombre";
        x.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return x;
    }();
    return &s;
}

// A cancellable that is cancelled when the limit passes before the call ends.
class Deadline {
public:
    explicit Deadline(double limit_s) : cancellable_(g_cancellable_new()) {
        auto limit = std::chrono::duration<double>(limit_s);
        // Started in the constructor body, when the mutex, condition variable and done_ it uses
        // already exist.
        watcher_ = std::thread([this, limit] {
            try {
                std::unique_lock<std::mutex> lock(m_);
                // The wait gives false only when the limit has passed with done_ still false, so a
                // spurious wake-up cancels nothing.
                if (!cv_.wait_for(lock, limit, [this] { return done_; }))
                    g_cancellable_cancel(cancellable_);
            } catch (...) {
                // An exception leaving a thread would end the program; cancelling instead keeps
                // the call from waiting without a limit.
                g_cancellable_cancel(cancellable_);
            }
        });
    }
    ~Deadline() {
        {
            // Set under the lock, so the watcher cannot miss the change between testing done_ and
            // going to sleep.
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        // The watcher may still be using cancellable_, so it is joined before the reference is
        // dropped.
        watcher_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watcher_;
};

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

// Its only member is the limit, fixed at construction, so calls share no changing state. guardar
// relies on borrar for empty values and on leer to confirm what it wrote.
class LibsecretStore final : public SecretStore {
public:
    explicit LibsecretStore(double limit_s) : limit_s_(limit_s) {}

    bool disponible() override { return true; }

    bool guardar(const std::string& name, const std::string& value) override {
        try {
            if (value.empty()) {
                // borrar reports no outcome, so the answer is true whether or not anything was
                // removed.
                borrar(name);
                return true;
            }
            const std::string label = std::string(kSecretService) + " (" + name + ")";
            const std::string service(kSecretService);
            GError* err = nullptr;
            gboolean ok;
            {
                // The block ends this deadline before leer starts its own, so a save may take up
                // to two limits: about 6 seconds with the default of 3.
                Deadline d(limit_s_);
                ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                value.c_str(), d.get(), &err, "servicio",
                                                service.c_str(), "nombre", name.c_str(), nullptr);
            }
            std::unique_ptr<GError, ErrorFree> guard(err);
            if (!ok || err) return false;
            // Success is claimed only after reading the value back. c_str() stops at a zero byte,
            // so a value containing one comes back shorter and gives false.
            auto back = leer(name);
            return back && *back == value;
        } catch (...) {
            return false;
        }
    }

    std::optional<std::string> leer(const std::string& name) override {
        try {
            const std::string service(kSecretService);
            GError* err = nullptr;
            gchar* pw;
            {
                Deadline d(limit_s_);
                pw = secret_password_lookup_sync(schema(), d.get(), &err, "servicio",
                                                 service.c_str(), "nombre", name.c_str(), nullptr);
            }
            std::unique_ptr<GError, ErrorFree> guard(err);
            // Null covers both a failed lookup and a name with nothing stored; guard frees the
            // error, if there is one, on every return.
            if (!pw) return std::nullopt;
            std::string v(pw);
            // libsecret passwords may lie in its non-pageable memory, so they must go back through
            // its own free function.
            secret_password_free(pw);
            if (err || !valid_utf8(v)) return std::nullopt;
            return v;
        } catch (...) {
            return std::nullopt;
        }
    }

    void borrar(const std::string& name) override {
        try {
            const std::string service(kSecretService);
            GError* err = nullptr;
            {
                Deadline d(limit_s_);
                secret_password_clear_sync(schema(), d.get(), &err, "servicio", service.c_str(),
                                           "nombre", name.c_str(), nullptr);
            }
            // g_error_free does not accept null, and err stays null when the call succeeds.
            if (err) g_error_free(err);
        } catch (...) {
        }
    }

private:
    double limit_s_;
};

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store(double limit_s) {
    return std::make_shared<LibsecretStore>(limit_s);
}

}  // namespace platform
