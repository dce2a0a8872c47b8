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

    Fd out_r, out_w, err_r, err_w, in_r, in_w;
    if (!make_pipe(out_r, out_w) || (!opt.merge_stderr && !make_pipe(err_r, err_w)) ||
        (opt.input && !make_pipe(in_r, in_w))) {
        res.err = std::string("cannot create pipes: ") + std::strerror(errno);
        return res;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opt.input) posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, opt.merge_stderr ? out_w.fd : err_w.fd, 2);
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
    Child child;
    int rc = ::posix_spawn(&child.pid, prog.c_str(), &fa, &attr, cargv.data(), opt.env ? cenv.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        child.pid = -1;
        res.err = "cannot run " + argv[0] + ": " + std::strerror(rc);
        return res;
    }
    res.started = true;
    out_w.reset();
    err_w.reset();
    in_r.reset();

    set_nonblock(out_r.fd);
    if (err_r.fd >= 0) set_nonblock(err_r.fd);
    size_t in_off = 0;
    if (in_w.fd >= 0) {
        set_nonblock(in_w.fd);
        if (opt.input->empty()) in_w.reset();
    }

    std::string line_buf;
    std::exception_ptr callback_error;
    auto feed_lines = [&](const char* data, size_t n, bool eof) {
        if (!opt.on_line || callback_error) return;
        line_buf.append(data, n);
        try {
            size_t start = 0, nl;
            while ((nl = line_buf.find('\n', start)) != std::string::npos) {
                size_t end = nl;
                if (end > start && line_buf[end - 1] == '\r') --end;
                opt.on_line(utf8_repair(std::string_view(line_buf).substr(start, end - start)));
                start = nl + 1;
            }
            line_buf.erase(0, start);
            if (eof && !line_buf.empty()) {
                std::string last = std::move(line_buf);
                line_buf.clear();
                if (last.back() == '\r') last.pop_back();
                opt.on_line(utf8_repair(last));
            }
        } catch (...) {
            callback_error = std::current_exception();
        }
    };

    std::vector<char> buf(kChunk);
    // Reads what is available; closes the descriptor at end of file.
    auto drain = [&](Fd& fd, std::string& sink, bool is_out) {
        for (;;) {
            ssize_t n = ::read(fd.fd, buf.data(), buf.size());
            if (n > 0) {
                sink.append(buf.data(), static_cast<size_t>(n));
                if (is_out) feed_lines(buf.data(), static_cast<size_t>(n), false);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            fd.reset();  // EOF or a hard error
            if (is_out) feed_lines(nullptr, 0, true);
            return;
        }
    };

    using clock = std::chrono::steady_clock;
    const bool limited = opt.timeout_s > 0;
    const auto deadline =
        limited ? clock::now() + std::chrono::duration_cast<clock::duration>(
                                     std::chrono::duration<double>(opt.timeout_s))
                : clock::time_point::max();
    bool killed = false;
    clock::time_point drain_until{};

    for (;;) {
        bool pipes_open = out_r.fd >= 0 || err_r.fd >= 0;
        if (!pipes_open && child.try_reap()) break;
        if (killed && clock::now() >= drain_until) break;

        pollfd pfds[3];
        nfds_t nf = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_r.fd >= 0) {
            out_i = static_cast<int>(nf);
            pfds[nf++] = {out_r.fd, POLLIN, 0};
        }
        if (err_r.fd >= 0) {
            err_i = static_cast<int>(nf);
            pfds[nf++] = {err_r.fd, POLLIN, 0};
        }
        if (in_w.fd >= 0 && !killed) {
            in_i = static_cast<int>(nf);
            pfds[nf++] = {in_w.fd, POLLOUT, 0};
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
            if (out_i >= 0 && pfds[out_i].revents) drain(out_r, res.out, true);
            if (err_i >= 0 && pfds[err_i].revents) drain(err_r, res.err, false);
            if (in_i >= 0 && pfds[in_i].revents) {
                if (pfds[in_i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                    in_w.reset();
                } else {
                    const std::string& data = *opt.input;
                    ssize_t w = write_nosigpipe(in_w.fd, data.data() + in_off, data.size() - in_off);
                    if (w > 0) in_off += static_cast<size_t>(w);
                    else if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
                    if (in_off >= data.size()) in_w.reset();
                }
            }
        }
        if (killed) continue;
        if (callback_error) {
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
        in_w.reset();
        killed = true;
        drain_until = clock::now() + std::chrono::milliseconds(kDrainAfterKillMs);
    }

    out_r.reset();
    err_r.reset();
    in_w.reset();
    if (killed) child.kill_group();
    child.wait_blocking();
    if (callback_error) std::rethrow_exception(callback_error);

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
