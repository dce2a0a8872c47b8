// Child processes: argument vectors only (never a shell), standard input closed unless fed,
// a time limit on every call, killed on cancel, output decoded as UTF-8 with replacement.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace base {

class Event;

struct RunOptions {
    double timeout_s = 180.0;              // <= 0: no limit
    std::optional<std::string> input;      // fed to standard input, which is then closed
    const Event* cancel = nullptr;         // set: the child is killed and run() returns
                                           // (already set: nothing is started)
    bool merge_stderr = false;             // standard error into out
    std::string cwd;                       // empty: inherit
    std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: this process's
    // Called with each line of standard output as it arrives, without its "\n" or "\r\n",
    // UTF-8 repaired; the last line is passed even without an end. out still collects it all.
    // An exception it throws kills the child and propagates out of run().
    std::function<void(const std::string&)> on_line;
};

struct RunResult {
    int code = -1;           // exit status; -1 when killed by a signal or not started
    bool timed_out = false;
    bool cancelled = false;
    bool started = false;    // false when the program could not be executed
    std::string out;         // UTF-8 repaired; what arrived before a kill is kept
    std::string err;         // UTF-8 repaired; when not started, the reason
    bool ok() const { return started && !timed_out && !cancelled && code == 0; }
};

// Runs argv[0] (a path, or a name searched on PATH as which() does) with the arguments, in its
// own process group (a time limit or cancel kills the group), with no other descriptor of
// ours. Never throws for a child's failure: the result says what happened. Raw bytes of out
// are available through run_raw for binary output (e.g. f32le audio).
RunResult run(const std::vector<std::string>& argv, const RunOptions& opt = {});
// As run(), but out holds the raw bytes of standard output (no UTF-8 repair).
RunResult run_raw(const std::vector<std::string>& argv, const RunOptions& opt = {});

// Full path of an executable found on PATH (only absolute PATH entries), or empty.
std::string which(const std::string& name);

}  // namespace base
