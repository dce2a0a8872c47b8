// Detached starts on Linux and macOS: fork, new session, fork again so nothing is left to reap,
// standard streams on /dev/null, no other descriptor of ours; an exec failure is reported back
// through a close-on-exec pipe.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/process.h"
#include "platform/script_start.h"

namespace platform {

std::string executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p.string();
}

void start_detached(const std::vector<std::string>& argv, std::string_view cwd) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "sin programa");
    std::string prog = argv[0];
    if (prog.find('/') == std::string::npos) {
        prog = base::which(argv[0]);
        if (prog.empty())
            throw std::system_error(ENOENT, std::generic_category(), "no encuentro " + argv[0]);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string dir(cwd);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    pid_t child = ::fork();
    if (child < 0) {
        int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::system_error(err, std::generic_category(), "fork");
    }
    if (child == 0) {
        ::close(fds[0]);
        ::setsid();
        pid_t grand = ::fork();
        if (grand != 0) ::_exit(grand < 0 ? 1 : 0);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != fds[1]) ::close(fd);
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
            int err = errno;
            (void)!::write(fds[1], &err, sizeof err);
            ::_exit(127);
        }
        ::execv(prog.c_str(), args.data());
        int err = errno;
        (void)!::write(fds[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof err))
        throw std::system_error(err, std::generic_category(), "no se ha podido iniciar " + argv[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::system_error(ECHILD, std::generic_category(), "no se ha podido iniciar " + argv[0]);
}

ScriptStarter system_script_starter() {
    // Only development runs with the Windows platform id come here; the creation flags have no
    // meaning on this system.
    return [](const ScriptLaunch& l) { start_detached(l.argv, l.cwd); };
}

}  // namespace platform
#endif
