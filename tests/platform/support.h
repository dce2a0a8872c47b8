// Test support for the platform folder: temporary folders, fake programs first on PATH,
// environment changes undone at the end of a test, and re-running this test program as a
// child (under xvfb-run, dbus-run-session or a changed environment).
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"

namespace bvtest {

namespace fs = std::filesystem;

inline void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An executable shell script (test fakes only).
inline void write_script(const fs::path& p, const std::string& body) {
    write_text(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
}

// Sets or unsets environment variables and puts the old values back on destruction.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto& [k, v] : saved_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }
    void set(const std::string& k, const std::string& v) {
        remember(k);
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    void unset(const std::string& k) {
        remember(k);
        ::unsetenv(k.c_str());
    }
    // Puts folder first on PATH.
    void prepend_path(const fs::path& folder) {
        const char* old = std::getenv("PATH");
        set("PATH", folder.string() + ":" + (old ? old : "/usr/bin:/bin"));
    }

private:
    void remember(const std::string& k) {
        if (saved_.count(k)) return;
        const char* v = std::getenv(k.c_str());
        saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Waits (up to limit) until the file exists and is non-empty; the fakes write their record
// from detached processes.
inline bool wait_for_file(const fs::path& p, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(p, ec) && fs::file_size(p, ec) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the writer finish
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

inline bool have_program(const std::string& name) { return !base::which(name).empty(); }

inline std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// The scenario a child run was started for ("" in an ordinary run).
inline std::string child_scenario() {
    const char* v = std::getenv("BV_PLATFORM_CHILD");
    return v ? v : "";
}

// Runs one test of this program as a child: env options and assignments, then wrapper programs (such as
// xvfb-run, dbus-run-session), then this program filtered to the test. The child's test
// checks BV_PLATFORM_CHILD=<scenario> and skips itself otherwise.
inline base::RunResult run_child(const std::string& test_name, const std::string& scenario,
                                 const std::vector<std::string>& env,
                                 const std::vector<std::string>& wrappers, double limit_s = 240) {
    // env's options ("-u NAME") must come before its assignments.
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back("BV_PLATFORM_CHILD=" + scenario);
    argv.insert(argv.end(), wrappers.begin(), wrappers.end());
    argv.push_back(self_exe());
    argv.push_back("--gtest_filter=" + test_name);
    base::RunOptions opt;
    opt.timeout_s = limit_s;
    return base::run(argv, opt);
}

// run_child under a private X server and session bus. Parallel runs of "xvfb-run -a" may pick
// the same display number, and the loser's X server fails to start: that is retried.
inline base::RunResult run_in_xvfb(const std::string& test_name, const std::string& scenario,
                                   const std::vector<std::string>& env) {
    base::RunResult r;
    for (int attempt = 0; attempt < 5; ++attempt) {
        r = run_child(test_name, scenario, env,
                      {"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "dbus-run-session", "--"},
                      240);
        if (r.err.find("Xvfb failed to start") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(300 * (attempt + 1)));
    }
    return r;
}

// The environment of a child that must not touch the real user's files: HOME and XDG_* in
// the folder, and settings kept in memory.
inline std::vector<std::string> private_home_env(const fs::path& home) {
    fs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    return {"HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_DATA_HOME=" + (home / ".local/share").string(),
            "XDG_CACHE_HOME=" + (home / ".cache").string(),
            "XDG_RUNTIME_DIR=" + (home / "run").string(),
            "GSETTINGS_BACKEND=memory"};
}

}  // namespace bvtest

// In a child test: skip unless this run was started for the scenario.
#define BV_CHILD_ONLY(scenario)                                              \
    do {                                                                     \
        if (bvtest::child_scenario() != (scenario))                          \
            GTEST_SKIP() << "runs only as a child of its E2E test";          \
    } while (0)
