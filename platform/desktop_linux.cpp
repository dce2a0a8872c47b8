// The desktop on Linux: the file manager through D-Bus or xdg-open, the default browser
// through xdg-open. Openers are started on their own (new session, standard streams on
// /dev/null, not waited for), since a browser or file manager may live longer than we do.
#include "platform/desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "base/paths.h"
#include "base/process.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr double kShowItemsLimitS = 2.0;

// Starts argv detached: a first child starts a new session and forks the program, then
// exits at once, so the program is never our child and is never waited for. Returns false
// when the program cannot be found or executed (reported back through a close-on-exec pipe).
bool spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::string prog = argv[0].find('/') != std::string::npos ? argv[0] : base::which(argv[0]);
    if (prog.empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ::close(devnull);
        return false;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(devnull);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Both descriptors may sit on 0-2 when our standard streams are closed: move them up
        // before the standard streams are replaced.
        int keep = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
        int null_fd = ::fcntl(devnull, F_DUPFD_CLOEXEC, 10);
        if (keep < 0 || null_fd < 0) ::_exit(1);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
        ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
        ::execv(prog.c_str(), args.data());
        int e = errno;
        ssize_t w = ::write(keep, &e, sizeof e);
        (void)w;
        ::_exit(127);
    }
    ::close(devnull);
    ::close(fds[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int exec_errno = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    return n == 0;
}

}  // namespace

std::string file_uri(const std::string& abs_path) {
    static const char* digits = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : abs_path) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

void reveal(const std::string& path) {
    fs::path abs = base::absolute_path(base::to_path(path));
    std::string gdbus = base::which("gdbus");
    if (!gdbus.empty()) {
        base::RunOptions opt;
        opt.timeout_s = kShowItemsLimitS;
        auto r = base::run({gdbus, "call", "--session", "--timeout", "2", "--dest",
                            "org.freedesktop.FileManager1", "--object-path",
                            "/org/freedesktop/FileManager1", "--method",
                            "org.freedesktop.FileManager1.ShowItems",
                            "['" + file_uri(base::path_str(abs)) + "']", "''"},
                           opt);
        if (r.ok()) return;
    }
    if (!spawn_detached({"xdg-open", base::path_str(abs.parent_path())}))
        throw std::runtime_error("No se pudo abrir el explorador de archivos.");
}

bool open_url(const std::string& url) { return spawn_detached({"xdg-open", url}); }

bool can_show_browser() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

}  // namespace platform
