// Files: whole reads and writes, read-only mappings, atomic replace, the ".parcial"
// write-then-rename rule, temporary folders, free space.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

namespace fs = std::filesystem;

// Whole file as bytes; throws FileError (read_error) when it cannot be read.
std::string read_file(const fs::path& p);
// Writes in place (report-like files); throws FileError (write_error) on failure.
void write_file(const fs::path& p, std::string_view data);
// Writes p + suffix (default ".tmp"), flushes it to disk, then renames over p (state files read
// back later); on failure p is untouched, the temporary removed, FileError thrown.
void write_atomic(const fs::path& p, std::string_view data, std::string_view suffix = ".tmp");
// A result the user keeps (timeline, report, note): written to p + ".parcial" and renamed
// onto p. On failure an earlier file at p stays as it was, the partial file is removed and a
// FileError carries the user's sentence: "No he podido escribir «p»: <reason>."
void write_result(const fs::path& p, std::string_view data);
// The reason of a failed write for the user, a Spanish clause without a stop
// ("no queda espacio en el disco" for ENOSPC).
std::string write_failure_reason(int err);
// A file operation that failed, told as the user reads it: what() is the program's sentence
// ("No he podido escribir «p»: no queda espacio en el disco." and its reading twin), code()
// keeps the system's error for callers that tell causes apart.
class FileError : public std::system_error {
public:
    FileError(int err, std::string sentence, fs::path not_written = {});
    const char* what() const noexcept override { return sentence_.c_str(); }
    // The file a failed write was about; empty for any other failure.
    const fs::path& not_written() const noexcept { return not_written_; }
private:
    std::string sentence_;
    fs::path not_written_;
};
// "No he podido escribir «p»: <write_failure_reason(err)>." Every failed write of a file the
// program makes (results, partial and working files, folders) throws this.
FileError write_error(const fs::path& p, int err);
// "No he podido leer «p»: <reason>." for a failed read of a file the program needs.
FileError read_error(const fs::path& p, int err);
// The one reader of every file the program reads as text or JSON (settings, caches, notes,
// manifests, desktop files). The whole file when it is a regular file of at most max_bytes
// (followed through links); none otherwise (missing, a folder, a FIFO or a device, larger,
// unreadable). Never blocks on a FIFO, never reads more than max_bytes + 1 bytes.
std::optional<std::string> read_regular_file(const fs::path& p, size_t max_bytes);
// The same, for a file that must be there: throws std::runtime_error "no se puede leer «p»: <why>".
std::string read_text_file(const fs::path& p, size_t max_bytes);
// Size cap for small state files (settings, caches, notes, manifests).
inline constexpr size_t kStateFileCap = 64u << 20;

// The one creator of every file the program writes under a name of its own making (a partial
// or temporary name): whatever is at p that is not a folder (a leftover, a FIFO, a link, a
// device) is removed, since the name is the program's, then p is created anew, exclusively and
// without following links. Returns the open descriptor (write-only, close-on-exec); -1 with
// errno set when it cannot (EISDIR for a folder at p). Never opens a special file.
int create_new_file(const fs::path& p);
// The first half of create_new_file, for writers that open the name themselves (streams,
// FFmpeg): removes whatever is at p that is not a folder, so that their open creates a new
// regular file. Throws std::system_error (EISDIR for a folder at p, or the removal's error).
void free_own_name(const fs::path& p);

// What the calling thread is about to make under a name of the program's own making, told before
// it exists, so that whoever tracks a job's leftovers knows the exact names that are its own: a
// partial or working file, a folder (removed only when found empty), or a private folder wholly
// the job's, named with the process id (removed with its content).
enum class OwnName { file, folder, private_folder };
using OwnNameWatcher = std::function<void(const fs::path& p, OwnName kind)>;
// The calling thread's watcher; empty (nothing told) unless a job set one on its thread. A job
// that hands work to another thread or process passes a copy of it along.
OwnNameWatcher& own_name_watcher();
// Tells the calling thread's watcher, if any, that p is about to be made. create_new_file,
// free_own_name and PartialFile do it themselves; the watcher's own errors are not the caller's.
void announce_own_name(const fs::path& p, OwnName kind = OwnName::file) noexcept;

// A whole file mapped read-only into memory, its pages read in at once. The file must not be
// shortened while mapped. Throws std::runtime_error with the path when it cannot be mapped.
class MappedFile {
public:
    explicit MappedFile(const fs::path& p);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const char* data() const { return data_; }
    size_t size() const { return size_; }
private:
    char* data_ = nullptr;
    size_t size_ = 0;
};

// A result written under final + ".parcial" (or another suffix) and moved onto final by
// commit(); destroyed without commit() it deletes the partial file. The constructor frees the
// partial name (free_own_name) and throws std::runtime_error "No he podido escribir «final»:
// <reason>." when it cannot.
class PartialFile {
public:
    explicit PartialFile(fs::path final_path, std::string suffix = ".parcial");
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    const fs::path& partial() const { return partial_; }
    const fs::path& final_path() const { return final_; }
    void commit();   // rename partial -> final; throws FileError (write_error of the final
                     // name) on failure, the partial then removed; std::logic_error when
                     // already finished
    void discard();  // remove the partial file now
private:
    fs::path final_, partial_;
    bool done_ = false;
};

// A new private folder under the system temporary folder named prefix + random; removed
// with everything in it on destruction unless release()d; removal errors are ignored. With
// announce, its name is told (announce_own_name, a private folder) before it is made, so that a
// run killed at any point has it noted. Throws std::runtime_error when the folder cannot be made.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "dravenel_", bool announce = false);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path release();
private:
    fs::path path_;
};

// Free bytes for an unprivileged user on the disk holding p (or its nearest existing parent);
// -1 when it cannot be found.
int64_t free_space(const fs::path& p);
// Removes a folder tree, ignoring every error.
void remove_all_quiet(const fs::path& p) noexcept;
// True when a file can be created in folder p (tried by creating one).
bool is_writable_dir(const fs::path& p);

}  // namespace base
