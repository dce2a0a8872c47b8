#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/threads.h"

namespace {

using base::run;
using base::RunOptions;

TEST(ProcessE2E, ExitCodesAndArgumentsPassUnchanged) {
    struct C {
        std::vector<std::string> argv;
        int code;
        bool ok;
    } cases[] = {
        {{"true"}, 0, true},
        {{"false"}, 1, false},
        {{"sh", "-c", "exit 3"}, 3, false},
        {{"sh", "-c", "exit 255"}, 255, false},
    };
    for (const auto& c : cases) {
        auto r = run(c.argv);
        EXPECT_TRUE(r.started) << c.argv.back();
        EXPECT_EQ(r.code, c.code) << c.argv.back();
        EXPECT_EQ(r.ok(), c.ok) << c.argv.back();
    }
    // No shell in between: quotes, spaces and metacharacters reach the program as given.
    auto r = run({"printf", "%s|", "a b", "$HOME", ";", "*", "'x'"});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "a b|$HOME|;|*|'x'|");
}

TEST(ProcessE2E, KilledBySignalGivesMinusOne) {
    auto r = run({"sh", "-c", "kill -9 $$"});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.code, -1);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.ok());
}

TEST(ProcessE2E, ProgramNotFoundIsNotStarted) {
    auto dir = std::filesystem::temp_directory_path();
    std::string plain = (dir / ("bv_noexec_" + std::to_string(::getpid()))).string();
    std::ofstream(plain) << "#!/bin/sh\necho hi\n";  // not executable
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"no-such-program-bv-xyz"},
          std::vector<std::string>{"/nonexistent/dir/prog"}, std::vector<std::string>{plain},
          std::vector<std::string>{}}) {
        auto r = run(argv);
        EXPECT_FALSE(r.started);
        EXPECT_EQ(r.code, -1);
        EXPECT_FALSE(r.ok());
    }
    std::filesystem::remove(plain);
}

TEST(ProcessE2E, StandardInputIsClosedUnlessFed) {
    auto r = run({"cat"});  // would block forever if stdin were inherited from a terminal
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "");

    RunOptions o;
    o.input = std::string("línea 1\nlínea 2\n");
    r = run({"cat"}, o);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, *o.input);
}

TEST(ProcessE2E, LargeInputAndOutputDoNotDeadlock) {
    // The child echoes 8 MB back while we are still writing it: both pipes fill up unless
    // they are served together.
    std::string big(8 * 1024 * 1024, 'x');
    for (size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
    RunOptions o;
    o.input = big;
    auto r = base::run_raw({"cat"}, o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), big.size());
    EXPECT_TRUE(r.out == big);

    // 10 MB on each of stdout and stderr.
    r = base::run_raw({"sh", "-c", "head -c 10000000 /dev/zero; head -c 10000000 /dev/zero >&2"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), 10000000u);
    EXPECT_EQ(r.err.size(), 10000000u);
}

TEST(ProcessE2E, InputIgnoredByChildDoesNotHangOrKillUs) {
    RunOptions o;
    o.input = std::string(16 * 1024 * 1024, 'y');
    auto r = run({"sh", "-c", "exit 0"}, o);  // never reads: our writes hit a closed pipe
    EXPECT_TRUE(r.ok());
}

TEST(ProcessE2E, TimeLimitKillsTheWholeGroup) {
    RunOptions o;
    o.timeout_s = 2.0;  // room for the shell to report its child on a loaded machine
    // The shell starts a grandchild and tells us its pid, then waits.
    auto r = run({"sh", "-c", "sleep 60 & echo $!; wait"}, o);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.code, -1);
    EXPECT_FALSE(r.ok());
    std::string pid = r.out.substr(0, r.out.find('\n'));
    ASSERT_FALSE(pid.empty());
    // A killed process may take a moment to be reaped: wait until it is gone or a zombie
    // awaiting its new parent; it must never stay asleep.
    std::string state;
    for (int i = 0; i < 100; ++i) {
        std::ifstream st("/proc/" + pid + "/stat");
        std::string content((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
        if (content.empty()) { state.clear(); break; }
        auto close = content.rfind(')');
        ASSERT_NE(close, std::string::npos);
        state = content.substr(close + 2, 1);
        if (state == "Z") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(state.empty() || state == "Z") << state;
}

TEST(ProcessE2E, OutputBeforeTimeoutIsKept) {
    RunOptions o;
    o.timeout_s = 0.5;
    auto r = run({"sh", "-c", "echo parcial; exec sleep 60"}, o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.out, "parcial\n");
}

TEST(ProcessE2E, CancelKillsTheChild) {
    base::Event cancel;
    RunOptions o;
    o.cancel = &cancel;
    o.timeout_s = 0;  // no limit: only the cancel can end it
    o.on_line = [&](const std::string& line) {
        if (line == "listo") cancel.set();
    };
    auto r = run({"sh", "-c", "echo listo; exec sleep 60"}, o);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.ok());

    // Cancel from another thread while the child runs.
    base::Event c2;
    RunOptions o2;
    o2.cancel = &c2;
    std::thread t([&] { c2.set(); });
    auto r2 = run({"sleep", "60"}, o2);
    t.join();
    EXPECT_TRUE(r2.cancelled || !r2.started);
    EXPECT_FALSE(r2.ok());

    // Already cancelled: nothing is started.
    auto r3 = run({"sleep", "60"}, o2);
    EXPECT_TRUE(r3.cancelled);
    EXPECT_FALSE(r3.started);
}

TEST(ProcessE2E, OutputIsRepairedUtf8UnlessRaw) {
    auto r = run({"printf", "\\377abc\\303"});
    EXPECT_EQ(r.out, "\xEF\xBF\xBD" "abc\xEF\xBF\xBD");
    auto raw = base::run_raw({"printf", "\\377abc\\303"});
    EXPECT_EQ(raw.out, "\xff" "abc\xc3");
    auto e = run({"sh", "-c", "printf '\\377' >&2"});
    EXPECT_EQ(e.err, "\xEF\xBF\xBD");
}

TEST(ProcessE2E, OnLineSeesEachLine) {
    std::vector<std::string> lines;
    RunOptions o;
    o.on_line = [&](const std::string& l) { lines.push_back(l); };
    auto r = run({"printf", "uno\\ndos\\r\\n\\ntres"}, o);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(lines, (std::vector<std::string>{"uno", "dos", "", "tres"}));
    EXPECT_EQ(r.out, "uno\ndos\r\n\ntres");
}

TEST(ProcessE2E, OnLineExceptionKillsChildAndPropagates) {
    RunOptions o;
    o.timeout_s = 0;
    o.on_line = [](const std::string&) { throw std::runtime_error("parar"); };
    EXPECT_THROW(run({"sh", "-c", "echo a; exec sleep 60"}, o), std::runtime_error);
}

TEST(ProcessE2E, MergeStderrAndWorkingFolder) {
    RunOptions o;
    o.merge_stderr = true;
    auto r = run({"sh", "-c", "echo uno; echo dos >&2"}, o);
    EXPECT_EQ(r.out, "uno\ndos\n");
    EXPECT_EQ(r.err, "");

    RunOptions c;
    c.cwd = "/usr";
    r = run({"pwd"}, c);
    EXPECT_EQ(r.out, "/usr\n");
    c.cwd = "/nonexistent-bv-dir";
    EXPECT_FALSE(run({"pwd"}, c).started);
}

TEST(ProcessE2E, ParentDescriptorsDoNotLeak) {
    int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 0);
    int high = ::dup2(fd, 57);
    ASSERT_EQ(high, 57);
    auto r = run({"ls", "-1", "/proc/self/fd"});
    ::close(fd);
    ::close(high);
    ASSERT_TRUE(r.ok());
    // ls sees its three standard streams and the folder it is listing, nothing of ours.
    EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(ProcessE2E, WhichFindsOnlyAbsolutePathEntries) {
    std::string sh = base::which("sh");
    ASSERT_FALSE(sh.empty());
    EXPECT_EQ(sh[0], '/');
    EXPECT_EQ(base::which("no-such-program-bv-xyz"), "");
    EXPECT_EQ(base::which(""), "");
    EXPECT_EQ(base::which("/bin/sh"), "/bin/sh");
    EXPECT_EQ(base::which("/etc/passwd"), "");

    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    auto dir = std::filesystem::temp_directory_path() / ("bv_which_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "rel");
    std::ofstream(dir / "rel" / "bvtool") << "#!/bin/sh\n";
    std::filesystem::permissions(dir / "rel" / "bvtool", std::filesystem::perms::owner_all);
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    ::setenv("PATH", "rel", 1);
    EXPECT_EQ(base::which("bvtool"), "");
    ::setenv("PATH", ("rel:" + (dir / "rel").string()).c_str(), 1);
    EXPECT_EQ(base::which("bvtool"), (dir / "rel" / "bvtool").string());
    ::setenv("PATH", saved.c_str(), 1);
    std::filesystem::current_path(cwd);
    std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

TEST(ProcessE2E, ChildGetsDefaultSignalHandling) {
    // Servers ignore SIGPIPE; a child must not inherit that, or "yes | head -1" turns into
    // an endless stream of write errors instead of a quiet end.
    struct sigaction ign = {}, old = {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    base::RunOptions o;
    o.timeout_s = 20;
    auto r = base::run({"sh", "-c", "yes | head -n 1"}, o);
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "y\n");
    EXPECT_EQ(r.err, "");
}

}  // namespace
