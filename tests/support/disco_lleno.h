// A full disk for one call: a child process mounts a tiny tmpfs over a folder in a mount
// namespace of its own, fills it, runs the call there and sends back what it said. Needs the
// right to make mount namespaces (root, as on CI); where that is missing the test skips.
#pragma once
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// Runs call(folder) in a child where folder is a full 64 KiB disk that already holds the files
// of prepare(folder); returns what call returned, or none when no full disk could be made.
inline std::optional<std::string> on_full_disk(const std::filesystem::path& folder,
                                               const std::function<void(const std::filesystem::path&)>& prepare,
                                               const std::function<std::string(const std::filesystem::path&)>& call) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
            ::_exit(3);
        std::string said;
        try {
            prepare(folder);
            // Whatever room is left is taken.
            if (FILE* f = std::fopen((folder / ".relleno").c_str(), "wb")) {
                const std::string block(4096, 'r');
                while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
                }
                std::fclose(f);
            }
            said = call(folder);
        } catch (const std::exception& e) {
            said = std::string("exception: ") + e.what();
        }
        (void)!::write(fds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace testsupport
