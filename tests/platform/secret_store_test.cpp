#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "base/files.h"
#include "platform/secret_store.h"
#include "platform/win_text.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// Behaviour every backend shares, checked on the memory and Windows stores here and on the
// Secret Service in the E2E suite.
void check_store_semantics(platform::SecretStore& s) {
    EXPECT_FALSE(s.leer("audd_clave").has_value());
    s.borrar("audd_clave");  // deleting what was never stored is no error
    EXPECT_TRUE(s.guardar("audd_clave", "k1-ñandú-€"));
    EXPECT_EQ(s.leer("audd_clave"), "k1-ñandú-€");
    EXPECT_TRUE(s.guardar("audd_clave", "k2"));  // a second save replaces the first
    EXPECT_EQ(s.leer("audd_clave"), "k2");
    EXPECT_TRUE(s.guardar("youtube_clave", "y"));
    s.borrar("audd_clave");
    EXPECT_FALSE(s.leer("audd_clave").has_value());
    EXPECT_EQ(s.leer("youtube_clave"), "y");  // names are kept apart
    EXPECT_TRUE(s.guardar("youtube_clave", ""));  // an empty value deletes
    EXPECT_FALSE(s.leer("youtube_clave").has_value());
}

TEST(MemorySecretStore, KeepsValuesForTheRunOnly) {
    auto s = platform::make_memory_store();
    EXPECT_FALSE(s->disponible());
    check_store_semantics(*s);
}

TEST(SecretStoreChoice, WithoutSessionBusNothingIsKept) {
    bvtest::ScopedEnv env;
    for (bool set_empty : {false, true}) {
        if (set_empty)
            env.set("DBUS_SESSION_BUS_ADDRESS", "");
        else
            env.unset("DBUS_SESSION_BUS_ADDRESS");
        auto s = platform::make_system_secret_store();
        EXPECT_FALSE(s->disponible());
        // Refused, so the caller keeps the secret for the run and never marks it as stored.
        EXPECT_FALSE(s->guardar("audd_clave", "k"));
        EXPECT_FALSE(s->leer("audd_clave").has_value());
        EXPECT_TRUE(s->guardar("audd_clave", ""));  // deleting always succeeds
        s->borrar("audd_clave");
    }
}

TEST(SecretStoreChoice, CallersCanReplaceTheProcessStore) {

    // Callers can put their own store in place for the process.
    auto mem = platform::make_memory_store();
    platform::use_secret_store(mem);
    EXPECT_TRUE(platform::guardar("spotify_refresh", "tok"));
    EXPECT_EQ(mem->leer("spotify_refresh"), "tok");
    EXPECT_EQ(platform::leer("spotify_refresh"), "tok");
    platform::borrar("spotify_refresh");
    EXPECT_FALSE(platform::leer("spotify_refresh").has_value());
    EXPECT_FALSE(platform::disponible());
    platform::use_secret_store(nullptr);
}

// The Credential Manager, as far as the store can see it: credentials by (target, type), and
// records handed out by CredReadW that must come back through CredFree.
class FakeCredentials : public platform::CredentialApi {
public:
    struct Stored {
        platform::WinCredential rec;
        std::u16string target, user;
        std::string blob;
    };
    int32_t CredWriteW(const platform::WinCredential* c, uint32_t flags) override {
        writes.push_back({*c, c->TargetName ? c->TargetName : u"", c->UserName ? c->UserName : u"",
                          std::string(reinterpret_cast<const char*>(c->CredentialBlob),
                                      c->CredentialBlobSize)});
        write_flags = flags;
        if (refuse_writes) return 0;
        Stored s = writes.back();
        s.blob = corrupt_reads ? std::string("\xFF\xFE", 2) : s.blob;
        store[{s.target, c->Type}] = s;
        return 1;
    }
    int32_t CredReadW(const char16_t* target, uint32_t type, uint32_t,
                      platform::WinCredential** out) override {
        auto it = store.find({target, type});
        if (it == store.end()) return 0;
        auto* rec = new platform::WinCredential(it->second.rec);
        auto* blob = new uint8_t[it->second.blob.size() + 1];
        std::memcpy(blob, it->second.blob.data(), it->second.blob.size());
        rec->CredentialBlob = blob;
        rec->CredentialBlobSize = static_cast<uint32_t>(it->second.blob.size());
        rec->TargetName = nullptr;
        rec->UserName = nullptr;
        outstanding.insert(rec);
        *out = rec;
        return 1;
    }
    int32_t CredDeleteW(const char16_t* target, uint32_t type, uint32_t) override {
        deletes.push_back(target);
        return store.erase({target, type}) ? 1 : 0;
    }
    void CredFree(void* p) override {
        auto* rec = static_cast<platform::WinCredential*>(p);
        ASSERT_TRUE(outstanding.count(rec)) << "freed a record the store did not hand out";
        outstanding.erase(rec);
        delete[] rec->CredentialBlob;
        delete rec;
    }

    std::map<std::pair<std::u16string, uint32_t>, Stored> store;
    std::vector<Stored> writes;
    std::vector<std::u16string> deletes;
    std::set<platform::WinCredential*> outstanding;
    uint32_t write_flags = 99;
    bool refuse_writes = false;
    bool corrupt_reads = false;
};

TEST(WindowsSecretStore, SharedSemanticsOverTheCredentialManager) {
    auto api = std::make_shared<FakeCredentials>();
    auto s = platform::make_windows_store(api);
    EXPECT_TRUE(s->disponible());
    EXPECT_TRUE(api->writes.empty());  // answering disponible touches nothing
    check_store_semantics(*s);
    EXPECT_TRUE(api->outstanding.empty()) << "every record read was freed";
}

TEST(WindowsSecretStore, CredentialRecordIsFilledAsTheSystemExpects) {
    auto api = std::make_shared<FakeCredentials>();
    auto s = platform::make_windows_store(api);
    ASSERT_TRUE(s->guardar("audd_clave", "añ€"));
    ASSERT_EQ(api->writes.size(), 1u);
    const auto& w = api->writes.front();
    EXPECT_EQ(w.target, u"Brisvane:audd_clave");
    EXPECT_EQ(w.user, u"audd_clave");
    EXPECT_EQ(w.blob, "añ€");                    // UTF-8 bytes, no terminator, no BOM
    EXPECT_EQ(w.rec.CredentialBlobSize, 6u);     // bytes, not characters
    EXPECT_EQ(w.rec.Type, 1u);
    EXPECT_EQ(w.rec.Persist, 2u);
    EXPECT_EQ(w.rec.Flags, 0u);
    EXPECT_EQ(w.rec.Comment, nullptr);
    EXPECT_EQ(w.rec.AttributeCount, 0u);
    EXPECT_EQ(w.rec.Attributes, nullptr);
    EXPECT_EQ(w.rec.TargetAlias, nullptr);
    EXPECT_EQ(w.rec.LastWritten.lo, 0u);
    EXPECT_EQ(w.rec.LastWritten.hi, 0u);
    EXPECT_EQ(api->write_flags, 0u);
    EXPECT_EQ(platform::win_target_name("x"), u"Brisvane:x");

    s->borrar("audd_clave");
    ASSERT_FALSE(api->deletes.empty());
    EXPECT_EQ(api->deletes.back(), u"Brisvane:audd_clave");
}

TEST(WindowsSecretStore, RefusedOrGarbledWritesAnswerFalse) {
    auto api = std::make_shared<FakeCredentials>();
    auto s = platform::make_windows_store(api);
    api->refuse_writes = true;
    EXPECT_FALSE(s->guardar("audd_clave", "v"));
    EXPECT_FALSE(s->leer("audd_clave").has_value());
    // An empty value deletes and answers true even when writes are refused.
    EXPECT_TRUE(s->guardar("audd_clave", ""));

    // Accepted but read back differently (here: not UTF-8): a failure, and the read of such a
    // blob answers nothing while its record is still freed.
    api->refuse_writes = false;
    api->corrupt_reads = true;
    EXPECT_FALSE(s->guardar("youtube_clave", "v"));
    EXPECT_FALSE(s->leer("youtube_clave").has_value());
    EXPECT_TRUE(api->outstanding.empty());
}

TEST(MacSecretStore, InteractiveLineAndPasswordDecoding) {
    EXPECT_EQ(platform::mac_add_line("audd_clave", "añ"),
              "add-generic-password -U -a \"audd_clave\" -s \"Brisvane\" -l \"Brisvane "
              "(audd_clave)\" -w \"h:61c3b1\"");
    struct Q {
        std::string in, want;
    } quotes[] = {
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"\\\"", "\"\\\\\\\"\""},
    };
    for (const auto& q : quotes) EXPECT_EQ(platform::mac_quote(q.in), q.want) << q.in;

    struct D {
        std::string out;
        std::optional<std::string> want;
    } decoded[] = {
        {"h:61c3b1\n", "añ"},
        {"h:61C3B1\n\n", "añ"},
        {"legacy\n", "legacy"},
        {"h:6\n", std::nullopt},
        {"h:zz\n", std::nullopt},
        {"h:ff\n", std::nullopt},  // not UTF-8
        {"h:\n", ""},
    };
    for (const auto& d : decoded) EXPECT_EQ(platform::mac_decode_password(d.out), d.want) << d.out;
}

// ---- The Secret Service for real: dbus-run-session with an unlocked gnome-keyring.

bool have_keyring_tools() {
    return bvtest::have_program("dbus-run-session") &&
           bvtest::have_program("gnome-keyring-daemon");
}

// Inside the child: starts gnome-keyring on this session bus, unlocked with a fixed password
// (or locked, leaving the store with no usable collection).
void start_keyring(bool unlock) {
    base::RunOptions opt;
    opt.timeout_s = 30;
    if (unlock) opt.input = "pw";
    std::vector<std::string> argv = {"gnome-keyring-daemon", "--components=secrets"};
    argv.push_back(unlock ? "--unlock" : "--start");
    auto r = base::run(argv, opt);
    ASSERT_TRUE(r.ok()) << r.err;
    // The daemon forks away before it owns its bus name; a call made earlier would have the
    // bus start a second daemon.
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    ASSERT_NE(bus, nullptr) << (err ? err->message : "");
    bool owned = false;
    for (int i = 0; i < 200 && !owned; ++i) {
        GVariant* v = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (v) {
            gboolean has = FALSE;
            g_variant_get(v, "(b)", &has);
            g_variant_unref(v);
            owned = has;
        }
        if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_object_unref(bus);
    ASSERT_TRUE(owned) << "the keyring daemon never took its bus name";
}

TEST(SecretStoreChildE2E, Semantics) {
    BV_CHILD_ONLY("keyring-semantics");
    start_keyring(true);
    auto s = platform::make_system_secret_store();
    EXPECT_TRUE(s->disponible());
    check_store_semantics(*s);
}

TEST(SecretStoreChildE2E, Save) {
    BV_CHILD_ONLY("keyring-save");
    start_keyring(true);
    EXPECT_TRUE(platform::make_system_secret_store()->guardar("spotify_refresh", "tok-ñ"));
}

TEST(SecretStoreChildE2E, ReadBack) {
    BV_CHILD_ONLY("keyring-read");
    start_keyring(true);
    EXPECT_EQ(platform::make_system_secret_store()->leer("spotify_refresh"), "tok-ñ");
}

TEST(SecretStoreChildE2E, UnusableKeyring) {
    BV_CHILD_ONLY("keyring-locked");
    start_keyring(false);
    // No unlocked collection and nobody to answer a prompt: the store gives up within its limit.
    auto s = platform::make_libsecret_store(3.0);
    EXPECT_FALSE(s->guardar("audd_clave", "v"));
    EXPECT_FALSE(s->leer("audd_clave").has_value());
    s->borrar("audd_clave");
}

TEST(SecretStoreChildE2E, NoSecretService) {
    BV_CHILD_ONLY("no-service");
    // A session bus on which nothing provides the Secret Service.
    auto s = platform::make_libsecret_store(3.0);
    EXPECT_FALSE(s->guardar("audd_clave", "v"));
    EXPECT_FALSE(s->leer("audd_clave").has_value());
}

// A Secret Service that takes every call and never answers, as a keyring waiting on a prompt
// nobody sees: the store must give up on its own.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(msg) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(msg);
        return nullptr;
    }
    return msg;
}

TEST(SecretStoreChildE2E, SilentService) {
    BV_CHILD_ONLY("silent-service");
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(address, nullptr);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    ASSERT_NE(conn, nullptr) << (err ? err->message : "");
    g_dbus_connection_add_filter(conn, drop_calls, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    ASSERT_NE(owned, nullptr) << (err ? err->message : "");
    g_variant_unref(owned);

    auto s = platform::make_libsecret_store(1.0);
    EXPECT_FALSE(s->guardar("audd_clave", "v"));
    EXPECT_FALSE(s->leer("audd_clave").has_value());
    s->borrar("audd_clave");
    g_object_unref(conn);
}

class SecretStoreE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bvtest::child_scenario().empty()) GTEST_SKIP() << "child run";
        if (!have_keyring_tools()) GTEST_SKIP() << "dbus-run-session or gnome-keyring missing";
    }
    base::RunResult child(const std::string& test, const std::string& scenario,
                          std::vector<std::string> extra_env = {}) {
        auto env = bvtest::private_home_env(tmp.path() / "home");
        // A runtime folder of its own per run: a keyring daemon still shutting down from the
        // previous run must not be found through its control socket.
        const fs::path run = tmp.path() / ("run" + std::to_string(++runs));
        fs::create_directories(run);
        fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
        env.push_back("XDG_RUNTIME_DIR=" + run.string());
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        return bvtest::run_child(test, scenario, env, {"dbus-run-session", "--"}, 120);
    }
    base::TempDir tmp{"bv_platform_"};
    int runs = 0;
};

TEST_F(SecretStoreE2E, SecretServiceBehavesLikeEveryStore) {
    auto r = child("SecretStoreChildE2E.Semantics", "keyring-semantics");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST_F(SecretStoreE2E, SecretSurvivesARestart) {
    auto a = child("SecretStoreChildE2E.Save", "keyring-save");
    ASSERT_EQ(a.code, 0) << a.out << a.err;
    ASSERT_NE(a.out.find("[  PASSED  ] 1 test"), std::string::npos) << a.out;
    // A new session bus and a new keyring daemon over the same keyring files.
    auto b = child("SecretStoreChildE2E.ReadBack", "keyring-read");
    EXPECT_EQ(b.code, 0) << b.out << b.err;
    EXPECT_NE(b.out.find("[  PASSED  ] 1 test"), std::string::npos) << b.out;
}

TEST_F(SecretStoreE2E, UnusableKeyringAnswersNothing) {
    auto r = child("SecretStoreChildE2E.UnusableKeyring", "keyring-locked");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST_F(SecretStoreE2E, SilentServiceDoesNotHoldTheCaller) {
    auto r = child("SecretStoreChildE2E.SilentService", "silent-service");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST_F(SecretStoreE2E, BusWithoutSecretService) {
    // No service files: nothing can be started for org.freedesktop.secrets.
    auto conf = tmp.path() / "session.conf";
    bvtest::write_text(conf,
                       "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                       "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                       "busconfig.dtd\">\n<busconfig><type>session</type>"
                       "<listen>unix:tmpdir=/tmp</listen><policy context=\"default\">"
                       "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                       "<allow own=\"*\"/></policy></busconfig>\n");
    auto env = bvtest::private_home_env(tmp.path() / "home");
    auto r = bvtest::run_child("SecretStoreChildE2E.NoSecretService", "no-service", env,
                               {"dbus-run-session", "--config-file=" + conf.string(), "--"}, 120);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
