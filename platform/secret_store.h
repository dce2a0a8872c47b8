// The secret store: named text secrets kept in the system's own store (Secret Service on
// Linux, Credential Manager on Windows), never in a file. No operation throws, shows or logs.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Service name: prefix of every Windows target ("Brisvane:<name>") and of every label.
inline constexpr std::string_view kSecretService = "Brisvane";

// One backend. Every operation catches its own errors.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // True when a system store can be tried here (it is not touched: a save may still fail).
    virtual bool disponible() = 0;
    // True when value is now kept under name (read back and compared). An empty value
    // deletes the name and answers true on every backend.
    virtual bool guardar(const std::string& name, const std::string& value) = 0;
    // The value kept under name; none when nothing is kept or the store cannot be read.
    virtual std::optional<std::string> leer(const std::string& name) = 0;
    // Removes what is kept under name, if anything.
    virtual void borrar(const std::string& name) = 0;
};

// The process's store, chosen on first use: the Secret Service when a session bus is
// configured (DBUS_SESSION_BUS_ADDRESS set), else no store (saves answer false, so the caller
// keeps the secret in memory for the run and does not mark it as stored). Never null.
std::shared_ptr<SecretStore> secret_store();
// Replaces the process's store (tests of callers put a memory store in place).
void use_secret_store(std::shared_ptr<SecretStore> store);
// A fresh store chosen by the rule above, reading the environment now.
std::shared_ptr<SecretStore> make_system_secret_store();

// The operations of the process's store.
bool disponible();
bool guardar(const std::string& name, const std::string& value);
std::optional<std::string> leer(const std::string& name);
void borrar(const std::string& name);

// Secret Service (libsecret) backend: every call is given up after limit_s seconds (a locked
// keyring may wait on a password prompt for ever), answering false or none.
std::shared_ptr<SecretStore> make_libsecret_store(double limit_s = 3.0);

// No store: disponible() false, guardar() false (true for an empty value), leer() none.
std::shared_ptr<SecretStore> make_no_store();

// Memory backend: keeps values for the life of the object (a stand-in for callers' tests);
// disponible() is false, since nothing survives the run.
std::shared_ptr<SecretStore> make_memory_store();

// ---- Windows Credential Manager (advapi32), behind an interface so the logic runs anywhere.

// FILETIME, low half first.
struct WinFileTime {
    uint32_t lo = 0;
    uint32_t hi = 0;
};

// CREDENTIALW, field for field (UTF-16 strings, byte blob).
struct WinCredential {
    uint32_t Flags = 0;
    uint32_t Type = 0;
    const char16_t* TargetName = nullptr;
    const char16_t* Comment = nullptr;
    WinFileTime LastWritten;
    uint32_t CredentialBlobSize = 0;
    const uint8_t* CredentialBlob = nullptr;
    uint32_t Persist = 0;
    uint32_t AttributeCount = 0;
    void* Attributes = nullptr;
    const char16_t* TargetAlias = nullptr;
    const char16_t* UserName = nullptr;
};

inline constexpr uint32_t kCredTypeGeneric = 1;          // CRED_TYPE_GENERIC
inline constexpr uint32_t kCredPersistLocalMachine = 2;  // CRED_PERSIST_LOCAL_MACHINE

// The four advapi32 functions; non-zero answers mean success, the error code is never read.
class CredentialApi {
public:
    virtual ~CredentialApi() = default;
    virtual int32_t CredWriteW(const WinCredential* credential, uint32_t flags) = 0;
    virtual int32_t CredReadW(const char16_t* target, uint32_t type, uint32_t flags,
                              WinCredential** credential) = 0;
    virtual int32_t CredDeleteW(const char16_t* target, uint32_t type, uint32_t flags) = 0;
    virtual void CredFree(void* buffer) = 0;
};

// The target name of a secret: "Brisvane:" followed by the name.
std::u16string win_target_name(std::string_view name);

// The Credential Manager backend over api: generic credentials persisted per local machine,
// the value's UTF-8 bytes as blob, the name as user name; disponible() is always true.
std::shared_ptr<SecretStore> make_windows_store(std::shared_ptr<CredentialApi> api);

// ---- macOS keychain through "/usr/bin/security" (the secret travels on standard input).

// The tool's interactive line that stores a value ("add-generic-password -U -a … -s … -l …
// -w …", each field quoted, the password "h:" plus the value's bytes in lower-case hex).
std::string mac_add_line(std::string_view name, std::string_view value);
// One quoted field of that line: backslashes doubled, then double quotes escaped.
std::string mac_quote(std::string_view s);
// The stored password as "find-generic-password … -w" prints it, back to the value: trailing
// line feeds removed, an "h:" password decoded (none on bad hex or bad UTF-8), another one
// unchanged.
std::optional<std::string> mac_decode_password(std::string_view output);

}  // namespace platform
