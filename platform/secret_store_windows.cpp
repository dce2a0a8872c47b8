// Secrets in the Windows Credential Manager: generic credentials persisted per local machine,
// target "Brisvane:<name>", the value's UTF-8 bytes as blob.
#include <cstring>
#include <vector>

#include "platform/secret_store.h"
#include "platform/win_text.h"

namespace platform {

namespace {

// Turns save, read and delete requests into CredWriteW, CredReadW and CredDeleteW calls on the
// CredentialApi passed to make_windows_store. Each operation builds the target name from the
// secret's name in the same way, so they meet at one credential. Failures and exceptions end as
// false, nullopt or silence, and a save reads the value back before it reports success. The record
// size is pinned to 80 bytes where pointers are 8 bytes wide; other pointer sizes skip the check.
static_assert(sizeof(void*) != 8 || sizeof(WinCredential) == 80,
              "WinCredential must keep CREDENTIALW's layout");

class WindowsStore final : public SecretStore {
public:
    explicit WindowsStore(std::shared_ptr<CredentialApi> api) : api_(std::move(api)) {}

    // The Credential Manager is always there; it is not asked.
    bool disponible() override { return true; }

    // For a non-empty value, true needs both a successful write and a read that returns identical
    // bytes. A value that is not valid UTF-8 gives false, because leer rejects it.
    bool guardar(const std::string& name, const std::string& value) override {
        try {
            if (value.empty()) {
                borrar(name);
                return true;
            }
            if (!write(name, value)) return false;
            auto back = leer(name);
            return back && *back == value;
        } catch (...) {
            return false;
        }
    }

    std::optional<std::string> leer(const std::string& name) override {
        try {
            const std::u16string target = win_target_name(name);
            WinCredential* rec = nullptr;
            if (api_->CredReadW(target.c_str(), kCredTypeGeneric, 0, &rec) == 0) return std::nullopt;
            std::string bytes;
            if (rec && rec->CredentialBlob && rec->CredentialBlobSize > 0)
                bytes.assign(reinterpret_cast<const char*>(rec->CredentialBlob),
                             rec->CredentialBlobSize);
            // The blob belongs to the record that CredFree releases, so its bytes are copied into
            // the string first.
            api_->CredFree(rec);
            if (!valid_utf8(bytes)) return std::nullopt;
            return bytes;
        } catch (...) {
            return std::nullopt;
        }
    }

    void borrar(const std::string& name) override {
        try {
            const std::u16string target = win_target_name(name);
            api_->CredDeleteW(target.c_str(), kCredTypeGeneric, 0);
        } catch (...) {
        }
    }

private:
    bool write(const std::string& name, const std::string& value) {
        const std::u16string target = win_target_name(name);
        const std::u16string user = utf16(name);
        // The blob stays alive until the call returns.
        std::vector<uint8_t> blob(value.begin(), value.end());
        // The record only borrows pointers into target, user and blob, which must outlive the
        // CredWriteW call.
        WinCredential rec{};
        rec.Type = kCredTypeGeneric;
        rec.TargetName = target.c_str();
        rec.CredentialBlobSize = static_cast<uint32_t>(blob.size());
        rec.CredentialBlob = blob.data();
        rec.Persist = kCredPersistLocalMachine;
        rec.UserName = user.c_str();
        return api_->CredWriteW(&rec, 0) != 0;
    }

    std::shared_ptr<CredentialApi> api_;
};

}  // namespace

// Throws std::invalid_argument through utf16 when the name is not valid UTF-8; the store's methods
// catch it.
std::u16string win_target_name(std::string_view name) {
    return utf16(std::string(kSecretService) + ":" + std::string(name));
}

std::shared_ptr<SecretStore> make_windows_store(std::shared_ptr<CredentialApi> api) {
    return std::make_shared<WindowsStore>(std::move(api));
}

}  // namespace platform
