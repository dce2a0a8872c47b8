// Zip extraction with libarchive's reader and our own folder-and-file writer.
#include "update/zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "base/paths.h"
#include "update/comprobar.h"

namespace update {

namespace fs = std::filesystem;

namespace {

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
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
            uselocale(old_);
            freelocale(loc_);
        }
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;
private:
    locale_t loc_ = static_cast<locale_t>(0);
    locale_t old_ = static_cast<locale_t>(0);
};

[[noreturn]] void archive_error(archive* a, const std::string& paquete) {
    const char* m = archive_error_string(a);
    throw std::runtime_error(std::string(m ? m : "no se puede leer el paquete") + ": " + paquete);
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
        if (!part.empty() && part != "." && part != "..") {
            for (char& c : part) {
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

void extraer_zip(const std::string& paquete, const std::string& destino) {
    Utf8Names utf8;
    std::unique_ptr<archive, ReadFree> a(archive_read_new());
    if (!a) throw std::bad_alloc();
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), paquete.c_str(), 1 << 16) != ARCHIVE_OK)
        archive_error(a.get(), paquete);
    const fs::path root = base::to_path(destino);
    fs::create_directories(root);
    std::string buf(1 << 16, '\0');
    archive_entry* entry = nullptr;
    while (true) {
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) archive_error(a.get(), paquete);
        // Names flagged as UTF-8 come through whatever the process locale is.
        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw) raw = archive_entry_pathname(entry);
        if (!raw) throw ErrorActualizar("el paquete tiene un nombre de archivo que no se puede leer");
        const std::string limpio = nombre_limpio(raw);
        const auto tipo = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) ||
            (tipo != AE_IFREG && tipo != AE_IFDIR))
            throw ErrorActualizar("el paquete contiene un enlace o un archivo especial: " +
                                  std::string(raw));
        if (limpio.empty()) continue;
        const fs::path out = root / base::to_path(limpio);
        if (tipo == AE_IFDIR) {
            fs::create_directories(out);
            continue;
        }
        fs::create_directories(out.parent_path());
        std::unique_ptr<std::FILE, FileClose> f(std::fopen(out.c_str(), "wb"));
        if (!f)
            throw std::system_error(errno, std::generic_category(),
                                    "no se puede escribir " + base::path_str(out));
        while (true) {
            la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
            if (n < 0) archive_error(a.get(), paquete);
            if (n == 0) break;
            if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), f.get()) != static_cast<size_t>(n))
                throw std::system_error(errno, std::generic_category(),
                                        "no se puede escribir " + base::path_str(out));
        }
        if (std::fclose(f.release()) != 0)
            throw std::system_error(errno, std::generic_category(),
                                    "no se puede escribir " + base::path_str(out));
    }
}

}  // namespace update
