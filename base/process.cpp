#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include "base/text.h"
#include "base/threads.h"

extern char** environ;

namespace base {

namespace {

constexpr int kTickMs = 50;            // how often cancel and the time limit are checked
constexpr int kDrainAfterKillMs = 2000;  // output still read after a kill (orphans may hold pipes)
constexpr size_t kChunk = 65536;

struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

void set_nonblock(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

bool is_executable_file(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The child and its whole process group; killed and reaped on every way out of run().
struct Child {
    pid_t pid = -1;
    bool reaped = false;
    int status = 0;
    ~Child() {
        if (pid > 0 && !reaped) {
            kill_group();
            wait_blocking();
        }
    }
    void kill_group() const {
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }
    bool try_reap() {
        if (reaped) return true;
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            reaped = true;
            status = st;
        } else if (r < 0 && errno == ECHILD) {
            reaped = true;
        }
        return reaped;
    }
    void wait_blocking() {
        while (!reaped) {
            int st = 0;
            pid_t r = ::waitpid(pid, &st, 0);
            if (r == pid) {
                reaped = true;
                status = st;
            } else if (r < 0 && errno != EINTR) {
                reaped = true;
            }
        }
    }
};

// Writes to a pipe whose reader may be gone without the process receiving SIGPIPE.
ssize_t write_nosigpipe(int fd, const char* data, size_t n) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    ssize_t w = ::write(fd, data, n);
    int saved = errno;
    if (w < 0 && saved == EPIPE && !was_pending) {
        struct timespec zero = {0, 0};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return w;
}

std::string resolve_program(const std::string& name) {
    if (name.find('/') == std::string::npos) return which(name);
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(name, ec);
    return ec ? name : p.string();
}

// The three standard streams of a child: its ends are handed over at spawn and closed here.
struct Pipes {
    Fd out_r, out_w, err_r, err_w, in_r, in_w;
};

bool open_pipes(Pipes& p, const RunOptions& opt) {
    return make_pipe(p.out_r, p.out_w) && (opt.merge_stderr || make_pipe(p.err_r, p.err_w)) &&
           (!opt.input || make_pipe(p.in_r, p.in_w));
}

// Starts prog with argv's arguments on the pipes, in its own process group with the default
// signal set-up. Returns posix_spawn's error number (0 when started).
int spawn_child(Child& child, const std::string& prog, const std::vector<std::string>& argv, const Pipes& p,
                const RunOptions& opt) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opt.input) posix_spawn_file_actions_adddup2(&fa, p.in_r.fd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p.out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, opt.merge_stderr ? p.out_w.fd : p.err_w.fd, 2);
    // Descriptors opened elsewhere without O_CLOEXEC must not leak into the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);  // own group, so a kill reaches its children too
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    cargv.push_back(const_cast<char*>(prog.c_str()));
    for (size_t i = 1; i < argv.size(); ++i) cargv.push_back(const_cast<char*>(argv[i].c_str()));
    cargv.push_back(nullptr);

    std::vector<char*> cenv;
    if (opt.env) {
        for (const std::string& e : *opt.env) cenv.push_back(const_cast<char*>(e.c_str()));
        cenv.push_back(nullptr);
    }
    int rc = ::posix_spawn(&child.pid, prog.c_str(), &fa, &attr, cargv.data(), opt.env ? cenv.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc;
}

// Closes our copies of the child's ends and makes ours non-blocking; empty input closes stdin.
void keep_our_ends(Pipes& p, const RunOptions& opt) {
    p.out_w.reset();
    p.err_w.reset();
    p.in_r.reset();
    set_nonblock(p.out_r.fd);
    if (p.err_r.fd >= 0) set_nonblock(p.err_r.fd);
    if (p.in_w.fd >= 0) {
        set_nonblock(p.in_w.fd);
        if (opt.input->empty()) p.in_w.reset();
    }
}

// Cuts standard output into lines for on_line; the first exception on_line throws is kept and
// no further line is passed.
struct LineSplitter {
    const RunOptions& opt;
    std::string buf;
    std::exception_ptr error;

    void feed(const char* data, size_t n, bool eof) {
        if (!opt.on_line || error) return;
        buf.append(data, n);
        try {
            size_t start = 0, nl;
            while ((nl = buf.find('\n', start)) != std::string::npos) {
                size_t end = nl;
                if (end > start && buf[end - 1] == '\r') --end;
                opt.on_line(utf8_repair(std::string_view(buf).substr(start, end - start)));
                start = nl + 1;
            }
            buf.erase(0, start);
            if (eof && !buf.empty()) {
                std::string last = std::move(buf);
                buf.clear();
                if (last.back() == '\r') last.pop_back();
                opt.on_line(utf8_repair(last));
            }
        } catch (...) {
            error = std::current_exception();
        }
    }
};

// Reads what is available into sink (and the line splitter, for standard output); closes the
// descriptor at end of file or on a hard error.
void drain(Fd& fd, std::string& sink, std::vector<char>& buf, LineSplitter* lines) {
    for (;;) {
        ssize_t n = ::read(fd.fd, buf.data(), buf.size());
        if (n > 0) {
            sink.append(buf.data(), static_cast<size_t>(n));
            if (lines) lines->feed(buf.data(), static_cast<size_t>(n), false);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        fd.reset();
        if (lines) lines->feed(nullptr, 0, true);
        return;
    }
}

// Writes the next piece of the input; stdin is closed once all of it is written or when the
// child no longer reads.
void feed_input(Fd& in_w, short revents, const std::string& data, size_t& off) {
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
        in_w.reset();
        return;
    }
    ssize_t w = write_nosigpipe(in_w.fd, data.data() + off, data.size() - off);
    if (w > 0) off += static_cast<size_t>(w);
    else if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
    if (off >= data.size()) in_w.reset();
}

// Moves the streams until the child has ended and closed its output, or until the output read
// after a kill (cancel, time limit, a failing on_line) has had its time. Returns whether the
// child was killed.
bool exchange(Child& child, Pipes& p, const RunOptions& opt, LineSplitter& lines, RunResult& res) {
    using clock = std::chrono::steady_clock;
    const bool limited = opt.timeout_s > 0;
    const auto deadline =
        limited ? clock::now() + std::chrono::duration_cast<clock::duration>(
                                     std::chrono::duration<double>(opt.timeout_s))
                : clock::time_point::max();
    bool killed = false;
    clock::time_point drain_until{};
    size_t in_off = 0;
    std::vector<char> buf(kChunk);

    for (;;) {
        bool pipes_open = p.out_r.fd >= 0 || p.err_r.fd >= 0;
        if (!pipes_open && child.try_reap()) break;
        if (killed && clock::now() >= drain_until) break;

        pollfd pfds[3];
        nfds_t nf = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (p.out_r.fd >= 0) {
            out_i = static_cast<int>(nf);
            pfds[nf++] = {p.out_r.fd, POLLIN, 0};
        }
        if (p.err_r.fd >= 0) {
            err_i = static_cast<int>(nf);
            pfds[nf++] = {p.err_r.fd, POLLIN, 0};
        }
        if (p.in_w.fd >= 0 && !killed) {
            in_i = static_cast<int>(nf);
            pfds[nf++] = {p.in_w.fd, POLLOUT, 0};
        }
        int wait_ms = kTickMs;
        if (limited && !killed) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now())
                            .count();
            if (left < wait_ms) wait_ms = left < 0 ? 0 : static_cast<int>(left) + 1;
        }
        int pr = ::poll(nf ? pfds : nullptr, nf, wait_ms);
        if (pr < 0 && errno != EINTR) break;
        if (pr > 0) {
            if (out_i >= 0 && pfds[out_i].revents) drain(p.out_r, res.out, buf, &lines);
            if (err_i >= 0 && pfds[err_i].revents) drain(p.err_r, res.err, buf, nullptr);
            if (in_i >= 0 && pfds[in_i].revents) feed_input(p.in_w, pfds[in_i].revents, *opt.input, in_off);
        }
        if (killed) continue;
        if (lines.error) {
            child.kill_group();
            killed = true;
            drain_until = clock::now();
            continue;
        }
        if (opt.cancel && opt.cancel->is_set()) {
            res.cancelled = true;
        } else if (limited && clock::now() >= deadline) {
            res.timed_out = true;
        } else {
            continue;
        }
        child.kill_group();
        p.in_w.reset();
        killed = true;
        drain_until = clock::now() + std::chrono::milliseconds(kDrainAfterKillMs);
    }
    return killed;
}

RunResult run_impl(const std::vector<std::string>& argv, const RunOptions& opt, bool raw) {
    RunResult res;
    if (argv.empty()) {
        res.err = "no program given";
        return res;
    }
    if (opt.cancel && opt.cancel->is_set()) {
        res.cancelled = true;
        return res;
    }
    std::string prog = resolve_program(argv[0]);
    if (prog.empty()) {
        res.err = "cannot run " + argv[0] + ": not found";
        return res;
    }
    Pipes p;
    if (!open_pipes(p, opt)) {
        res.err = std::string("cannot create pipes: ") + std::strerror(errno);
        return res;
    }
    Child child;
    if (int rc = spawn_child(child, prog, argv, p, opt); rc != 0) {
        child.pid = -1;
        res.err = "cannot run " + argv[0] + ": " + std::strerror(rc);
        return res;
    }
    res.started = true;
    keep_our_ends(p, opt);

    LineSplitter lines{opt, {}, nullptr};
    const bool killed = exchange(child, p, opt, lines, res);

    p.out_r.reset();
    p.err_r.reset();
    p.in_w.reset();
    if (killed) child.kill_group();
    child.wait_blocking();
    if (lines.error) std::rethrow_exception(lines.error);

    if (!killed && WIFEXITED(child.status)) res.code = WEXITSTATUS(child.status);
    else res.code = -1;
    if (!raw) res.out = utf8_repair(res.out);
    res.err = utf8_repair(res.err);
    return res;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& opt) {
    return run_impl(argv, opt, false);
}

RunResult run_raw(const std::vector<std::string>& argv, const RunOptions& opt) {
    return run_impl(argv, opt, true);
}

std::string which(const std::string& name) {
    if (name.empty()) return "";
    if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : "";
    const char* env = std::getenv("PATH");
    std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        // Relative entries (and the empty one, meaning ".") would make the result depend
        // on the working folder: skipped.
        if (!dir.empty() && dir[0] == '/') {
            std::string cand = dir.back() == '/' ? dir + name : dir + "/" + name;
            if (is_executable_file(cand)) return cand;
        }
        start = end + 1;
    }
    return "";
}

}  // namespace base
