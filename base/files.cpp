#include "base/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/paths.h"

namespace base {

namespace {

[[noreturn]] void fail_write(const fs::path& p, int err) { throw write_error(p, err); }
[[noreturn]] void fail_read(const fs::path& p, int err) { throw read_error(p, err); }

std::string read_failure_reason(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR: return "el archivo ya no existe";
        case EACCES:
        case EPERM: return "no hay permiso para leerlo";
        case EISDIR: return "es una carpeta, no un archivo";
        case EIO: return "el disco ha dado un error al leer";
        case ENOMEM: return "no queda memoria libre";
        default: return "el sistema no lo ha permitido (error " + std::to_string(err) + ")";
    }
}

void write_all(int fd, std::string_view data, const fs::path& p) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            fail_write(p, e);
        }
        off += static_cast<size_t>(w);
    }
}

}  // namespace

std::string read_file(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_read(p, errno);
    std::string out;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<size_t>(st.st_size));
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            out.append(buf.data(), static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int e = errno;
            ::close(fd);
            fail_read(p, e);
        }
    }
    ::close(fd);
    return out;
}

void write_file(const fs::path& p, std::string_view data) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail_write(p, errno);
    write_all(fd, data, p);
    if (::close(fd) != 0) fail_write(p, errno);
}

void write_atomic(const fs::path& p, std::string_view data, std::string_view suffix) {
    fs::path tmp = p;
    tmp += std::string(suffix);
    int fd = create_new_file(tmp);
    if (fd < 0) fail_write(tmp, errno);
    try {
        write_all(fd, data, tmp);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // The data must be on disk before the rename makes it the only copy.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        fail_write(tmp, e);
    }
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        fail_write(p, e);
    }
}

std::string write_failure_reason(int err) {
    switch (err) {
        case ENOSPC:
        case EDQUOT: return "no queda espacio en el disco";
        case ENOENT:
        case ENOTDIR: return "la carpeta ya no existe";
        case EACCES:
        case EPERM: return "no hay permiso para escribir en esa carpeta";
        case EROFS: return "el disco sólo se puede leer";
        case EFBIG: return "el archivo es demasiado grande para ese disco";
        case ENAMETOOLONG: return "el nombre es demasiado largo";
        case EISDIR: return "ya hay una carpeta con ese nombre";
        case EIO: return "el disco ha dado un error al escribir";
        default: return "el sistema no lo ha permitido (error " + std::to_string(err) + ")";
    }
}

FileError::FileError(int err, std::string sentence, fs::path not_written)
    : std::system_error(err, std::generic_category()), sentence_(std::move(sentence)), not_written_(std::move(not_written)) {}

FileError write_error(const fs::path& p, int err) {
    return FileError(err, "No he podido escribir «" + path_str(p) + "»: " + write_failure_reason(err) + ".", p);
}

FileError read_error(const fs::path& p, int err) {
    return FileError(err, "No he podido leer «" + path_str(p) + "»: " + read_failure_reason(err) + ".");
}

void write_result(const fs::path& p, std::string_view data) {
    fs::path tmp = p;
    tmp += ".parcial";
    auto fail_user = [&p, &tmp](int e) {
        ::unlink(tmp.c_str());
        throw write_error(p, e);
    };
    const int fd = create_new_file(tmp);
    if (fd < 0) {
        // Nothing was created: the partial name is not ours to remove.
        throw write_error(p, errno);
    }
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            fail_user(e);
        }
        off += static_cast<size_t>(w);
    }
    // No fsync: like the media results' partial files, and so that noting a copy never waits for
    // the disk to take in the copy written just before; local file systems report a full disk at
    // write() (space is reserved then), a network one at close().
    if (::close(fd) != 0) fail_user(errno);
    if (::rename(tmp.c_str(), p.c_str()) != 0) fail_user(errno);
}

namespace {

// The reader behind read_regular_file and read_text_file; why says what kept it from reading.
std::optional<std::string> read_capped(const fs::path& p, size_t max_bytes, std::string& why) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ENOENT || errno == ENOTDIR ? "no existe" : "el sistema no lo permite";
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        ::close(fd);
        why = "no es un archivo normal";
        return std::nullopt;
    }
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        why = "es demasiado grande";
        return std::nullopt;
    }
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 14];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            // A file that grew since the size was read is held to the same cap.
            if (out.size() > max_bytes) {
                ::close(fd);
                why = "es demasiado grande";
                return std::nullopt;
            }
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            why = "el disco ha dado un error al leer";
            return std::nullopt;
        }
    }
    ::close(fd);
    return out;
}

// Removes a non-folder at p; 0, or an errno (EISDIR for a folder).
int remove_in_the_way(const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
}

}  // namespace

std::optional<std::string> read_regular_file(const fs::path& p, size_t max_bytes) {
    std::string why;
    return read_capped(p, max_bytes, why);
}

std::string read_text_file(const fs::path& p, size_t max_bytes) {
    std::string why;
    std::optional<std::string> text = read_capped(p, max_bytes, why);
    if (!text) throw std::runtime_error("no se puede leer «" + path_str(p) + "»: " + why);
    return std::move(*text);
}

OwnNameWatcher& own_name_watcher() {
    thread_local OwnNameWatcher w;
    return w;
}

void announce_own_name(const fs::path& p, OwnName kind) noexcept {
    const OwnNameWatcher& w = own_name_watcher();
    if (!w) return;
    try {
        w(p, kind);
    } catch (...) {
        // Only the clean-up after a failure would miss the name; the write itself goes on.
    }
}

int create_new_file(const fs::path& p) {
    announce_own_name(p);
    // Twice at most: once more after removing what was in the way. O_EXCL also refuses a link,
    // dangling or not, so nothing but a new regular file is ever opened.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) return -1;
        if (const int e = remove_in_the_way(p)) {
            errno = e;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

void free_own_name(const fs::path& p) {
    announce_own_name(p);
    if (const int e = remove_in_the_way(p)) throw std::system_error(e, std::generic_category(), path_str(p));
}

PartialFile::PartialFile(fs::path final_path, std::string suffix)
    : final_(std::move(final_path)), partial_(final_) {
    partial_ += suffix;
    announce_own_name(partial_);
    // A leftover, FIFO or link at the partial name never receives the writer's bytes or blocks
    // its open: the writer creates a new file there.
    if (const int e = remove_in_the_way(partial_))
        throw std::runtime_error("No he podido escribir «" + path_str(final_) + "»: " + write_failure_reason(e) + ".");
}

PartialFile::~PartialFile() {
    if (!done_) discard();
}

void PartialFile::commit() {
    if (done_) throw std::logic_error("partial file already finished: " + path_str(final_));
    done_ = true;
    if (::rename(partial_.c_str(), final_.c_str()) != 0) {
        int e = errno;
        std::error_code ec;
        fs::remove(partial_, ec);
        fail_write(final_, e);
    }
}

void PartialFile::discard() {
    done_ = true;
    std::error_code ec;
    fs::remove(partial_, ec);
}

TempDir::TempDir(std::string_view prefix, bool announce) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    if (announce) {
        // mkdtemp's own way, with the name known (and told) before the folder exists.
        static constexpr std::string_view LETRAS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        for (int intento = 0; intento < 100; ++intento) {
            std::string nombre(prefix);
            for (unsigned char c : random_bytes(6)) nombre += LETRAS[c % LETRAS.size()];
            const fs::path p = base / nombre;
            announce_own_name(p, OwnName::private_folder);
            if (::mkdir(p.c_str(), 0700) == 0) {
                path_ = p;
                return;
            }
            if (errno != EEXIST) fail_write(base, errno);
        }
        fail_write(base, EEXIST);
    }
    std::string tmpl = path_str(base / (std::string(prefix) + "XXXXXX"));
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) fail_write(base, errno);
    path_ = fs::path(buf.data());
}

TempDir::~TempDir() {
    if (!path_.empty()) remove_all_quiet(path_);
}

fs::path TempDir::release() {
    fs::path p = std::move(path_);
    path_.clear();
    return p;
}

int64_t free_space(const fs::path& p) {
    std::error_code ec;
    fs::path q = absolute_path(p);
    while (!fs::exists(q, ec)) {
        if (!q.has_relative_path()) return -1;
        q = q.parent_path();
    }
    struct statvfs st;
    if (::statvfs(q.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

MappedFile::MappedFile(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_read(p, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        fail_read(p, e);
    }
    size_ = static_cast<size_t>(st.st_size);
    if (size_ > 0) {
        // Populated at once: the pages are usually still in the page cache from when the file was
        // written, so this costs no copy and no page faults later.
        void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (m == MAP_FAILED) {
            const int e = errno;
            ::close(fd);
            fail_read(p, e);
        }
        data_ = static_cast<char*>(m);
    }
    ::close(fd);
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(data_, size_);
}

void remove_all_quiet(const fs::path& p) noexcept {
    std::error_code ec;
    fs::remove_all(p, ec);
}

bool is_writable_dir(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_directory(p, ec)) return false;
    std::string tmpl = path_str(p / ".bv_write_test_XXXXXX");
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(buf.data());
    return true;
}

}  // namespace base
