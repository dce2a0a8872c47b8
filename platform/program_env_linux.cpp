// The program's surroundings on Linux: /proc for its folder, dup2 for the log, setrlimit.
#include "platform/program_env.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace platform {

// Asks Linux directly for the program's folder and terminal state, and changes its output and
// open-files limit. The functions keep no state of their own, but redirect_output_to moves
// descriptors 1 and 2 for the whole process, so stdout_is_terminal answers for the log file
// afterwards.
const char* const OS_NAME = "linux";

std::string program_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec).string();
    return exe.parent_path().string();
}

bool stdout_is_terminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool redirect_output_to(const std::string& file) {
    std::error_code ec;
    // The error is not examined: if the folder is still missing, the open below fails and reports
    // it.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Text still buffered belongs to the old destination, so it is flushed before the descriptors
    // move.
    std::fflush(stdout);
    std::fflush(stderr);
    bool ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    // Every complete line reaches the file at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return ok;
}

void raise_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    rlim_t want = 10240;
    // With a soft limit of 1024 and a hard limit of 4096, want falls to 4096. A soft limit already
    // at or above want is left alone.
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) want = lim.rlim_max;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
        lim.rlim_cur = want;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace platform
