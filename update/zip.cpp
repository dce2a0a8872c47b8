// Zip extraction with libarchive's reader and our own folder-and-file writer.
#include "update/zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "update/comprobar.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// Unpacks a zip member by member: libarchive supplies headers and data, and each name passes
// through nombre_limpio before it is joined to the target folder. Links and special files are
// refused, folders are made as needed, and file bytes are copied in blocks of up to 64 KiB. Two
// running totals, members seen and bytes written, are held against MAX_MIEMBROS and the limit that
// instalar takes from tope_extraido. A failure is thrown at once, with what was already written
// left in place.
struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
// Serves the exits by exception, where the result of fclose no longer matters; a finished file is
// closed explicitly in extraer_zip.
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// libarchive turns member names into the calling thread's character set: this thread reads
// UTF-8 while the guard lives, whatever the process locale (the program keeps "C").
class Utf8Names {
public:
    Utf8Names() {
        loc_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (loc_) old_ = uselocale(loc_);
    }
    ~Utf8Names() {
        if (loc_) {
            // The former locale goes back first, since freeing one that is still in use is
            // undefined.
            uselocale(old_);
            freelocale(loc_);
        }
    }
    // A copy would free the same locale twice.
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;
private:
    locale_t loc_ = static_cast<locale_t>(0);
    locale_t old_ = static_cast<locale_t>(0);
};

// A package the zip reader cannot follow (not a zip, cut, corrupted): the user reads the program's
// sentence, the log the reader's own words.
[[noreturn]] void archive_error(archive* a, const std::string& paquete) {
    const char* m = archive_error_string(a);
    base::log_line("Paquete de actualización ilegible «" + paquete + "»: " + (m ? m : "sin detalle"));
    throw ErrorActualizar("el paquete descargado está dañado o no es una versión del programa (no se instala nada)");
}

}  // namespace

std::string nombre_limpio(std::string_view member) {
    std::string out;
    size_t i = 0;
    bool first = true;
    while (i <= member.size()) {
        size_t j = member.find_first_of("\\/", i);
        if (j == std::string_view::npos) j = member.size();
        std::string part(member.substr(i, j - i));
        // A drive ("C:") leads only the first part.
        if (first && part.size() >= 2 && part[1] == ':' &&
            ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z')))
            part.erase(0, 2);
        first = false;
        // The drive is cut before this test, so "C:.." is dropped as well. "C:\dir/../a?.txt"
        // gives "dir/a_.txt": the ".." is left out and does not cancel "dir".
        if (!part.empty() && part != "." && part != "..") {
            for (char& c : part) {
                // Unsigned, because the bytes of accented UTF-8 letters (128 and up) could
                // otherwise be negative and pass for controls.
                const unsigned char u = static_cast<unsigned char>(c);
                if (u < 32 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
                    c = '_';
            }
            if (!out.empty()) out += '/';
            out += part;
        }
        i = j + 1;
    }
    return out;
}

uint64_t tope_extraido(uint64_t bytes_paquete) {
    constexpr uint64_t SUELO = 256ull << 20, TECHO = 4ull << 30;
    // Dividing the ceiling keeps the product from overflowing. 10 MiB gives 200 MiB, raised to
    // 256; 50 MiB gives 1000 MiB; 300 MiB is above 4 GiB / 20 (about 204 MiB) and gets 4 GiB.
    if (bytes_paquete == 0 || bytes_paquete > TECHO / 20) return TECHO;
    return std::max(SUELO, 20 * bytes_paquete);
}

void extraer_zip(const std::string& paquete, const std::string& destino, uint64_t tope) {
    const auto demasiado = [tope] {
        return ErrorActualizar("el paquete se descomprime en más de " + std::to_string(tope >> 20) +
                               " MB: está dañado o no es una versión del programa (no se instala nada)");
    };
    const auto no_escrito = [](const fs::path& out, int e) {
        return ErrorActualizar("No he podido escribir «" + base::path_str(out) + "»: " + base::write_failure_reason(e) +
                               ".");
    };
    // escritos never exceeds tope, so tope - escritos below cannot wrap round.
    uint64_t escritos = 0, miembros = 0;
    // Declared before the archive, so the locale stays in force until the reader has been freed.
    Utf8Names utf8;
    std::unique_ptr<archive, ReadFree> a(archive_read_new());
    if (!a) throw std::bad_alloc();
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), paquete.c_str(), 1 << 16) != ARCHIVE_OK)
        archive_error(a.get(), paquete);
    const fs::path root = base::to_path(destino);
    {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) throw no_escrito(root, ec.value());
    }
    std::string buf(1 << 16, '\0');
    archive_entry* entry = nullptr;
    while (true) {
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // ARCHIVE_WARN itself passes, as the entry is still usable; only worse results stop the
        // extraction.
        if (r < ARCHIVE_WARN) archive_error(a.get(), paquete);
        // Names flagged as UTF-8 come through whatever the process locale is.
        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw) raw = archive_entry_pathname(entry);
        if (!raw) throw ErrorActualizar("el paquete tiene un nombre de archivo que no se puede leer");
        const std::string limpio = nombre_limpio(raw);
        const auto tipo = archive_entry_filetype(entry);
        // A hard link may carry the type of a regular file, so it is asked for separately.
        // Refusing links also keeps a later member from being written through one to a place
        // outside the target.
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) ||
            (tipo != AE_IFREG && tipo != AE_IFDIR))
            throw ErrorActualizar("el paquete contiene un enlace o un archivo especial: " +
                                  std::string(raw));
        // Counted before the skip of empty names, so those members use up the allowance too.
        if (++miembros > MAX_MIEMBROS) throw demasiado();
        if (limpio.empty()) continue;
        const fs::path out = root / base::to_path(limpio);
        std::error_code ec;
        if (tipo == AE_IFDIR) {
            fs::create_directories(out, ec);
            if (ec) throw no_escrito(out, ec.value());
            continue;
        }
        // A member that declares more than is left is refused before a byte of it is written.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
            static_cast<uint64_t>(archive_entry_size(entry)) > tope - escritos)
            throw demasiado();
        // A zip need not list the folders of its files, so the parent is made here.
        fs::create_directories(out.parent_path(), ec);
        if (ec) throw no_escrito(out, ec.value());
        const int fd = base::create_new_file(out);
        if (fd < 0) throw no_escrito(out, errno);
        std::unique_ptr<std::FILE, FileClose> f(::fdopen(fd, "wb"));
        if (!f) {
            // close may change errno, so it is saved first; after a failed fdopen the descriptor
            // is still ours to close.
            const int e = errno;
            ::close(fd);
            throw no_escrito(out, e);
        }
        while (true) {
            la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
            if (n < 0) archive_error(a.get(), paquete);
            if (n == 0) break;
            // The declared sizes are the archive's word only: the bytes are counted as they come.
            if (static_cast<uint64_t>(n) > tope - escritos) throw demasiado();
            escritos += static_cast<uint64_t>(n);
            if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), f.get()) != static_cast<size_t>(n))
                throw no_escrito(out, errno);
        }
        // Buffered bytes may reach the disk only now, so a full disk can first show here.
        // release() keeps FileClose from closing the file a second time.
        if (std::fclose(f.release()) != 0) throw no_escrito(out, errno);
    }
}

}  // namespace update
