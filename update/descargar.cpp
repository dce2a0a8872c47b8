// The package download.
#include "update/descargar.h"

#include <openssl/evp.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "update/comprobar.h"

namespace update {

namespace {

// Streams a package into a new file while hashing it, and returns the path only if the SHA-256
// matches the record's. Network pieces of any length are gathered into blocks of this size, and
// each full block is written, hashed, counted and reported in one step. One Flujo holds the state
// shared by the two HTTP callbacks and the code after the request, which still has to write the
// last, partial block. The expected size, from the record or else from the answer, drives both the
// progress and the size limit.
constexpr size_t BLOQUE = 1048576;

struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
// Drops the result of fclose, so it serves the failure paths; the successful path closes by hand
// to see a late write error.
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Null becomes empty text rather than "null", so a field that campo does not find reads as "".
std::string texto(const base::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return base::dumps(v);
}

base::json campo(const base::json& o, const char* k) {
    auto it = o.find(k);
    return it == o.end() ? base::json() : *it;
}

// The record's "bytes" (truncated): 0, meaning unknown, for anything but a positive number. A
// real too large for any file, or not finite, is refused rather than converted.
uint64_t bytes_publicados(const base::json& v) {
    // Tested first because unsigned values also pass is_number_integer, and one above the int64
    // range would turn negative there and count as unknown.
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) return v.get<int64_t>() > 0 ? static_cast<uint64_t>(v.get<int64_t>()) : 0;
    if (!v.is_number_float()) return 0;
    const double d = v.get<double>();
    // 2^63: every whole double below it converts exactly.
    if (!std::isfinite(d) || d >= 9223372036854775808.0)
        throw ErrorActualizar("el tamaño publicado no es un número entero");
    // 1536.9 gives 1536; 0.5 and -3.2 both give 0.
    return d > 0 ? static_cast<uint64_t>(d) : 0;
}

// Everything one download keeps while the answer streams in.
struct Flujo {
    std::filesystem::path destino;
    std::unique_ptr<std::FILE, FileClose> file;
    std::unique_ptr<EVP_MD_CTX, MdFree> md{EVP_MD_CTX_new()};
    // Bytes received but not yet written, at most BLOQUE of them.
    std::string bloque;
    // Bytes written and hashed so far; what still waits in bloque is not included.
    uint64_t hechos = 0;
    uint64_t total = 0;
    uint64_t tope = TOPE_SIN_TAMANO;
    std::string version;
    const Progreso* progreso = nullptr;
    const base::Event* cancel = nullptr;
    // Tells the error handler in descargar that the partial file must be deleted.
    bool demasiado = false;
    // Running byte counts of the blocks written while total was still 0.
    std::vector<uint64_t> pendientes;

    [[noreturn]] void no_escrito(int e) const {
        throw ErrorActualizar("No he podido escribir «" + base::path_str(destino) + "»: " +
                              base::write_failure_reason(e) + ".");
    }

    // Does nothing once the file is open, so it can be called before each block and again after
    // the request.
    void abrir() {
        if (file) return;
        const int fd = base::create_new_file(destino);
        if (fd < 0) no_escrito(errno);
        file.reset(::fdopen(fd, "wb"));
        if (!file) {
            // Saved first, since close may overwrite errno.
            const int e = errno;
            ::close(fd);
            no_escrito(e);
        }
    }

    void escribir(std::string_view b) {
        if (cancel && cancel->is_set()) throw ErrorActualizar("cancelado");
        abrir();
        if (!b.empty() && std::fwrite(b.data(), 1, b.size(), file.get()) != b.size()) no_escrito(errno);
        EVP_DigestUpdate(md.get(), b.data(), b.size());
        hechos += b.size();
        // Checked after the write, so the file can pass the limit by one block at most. With a
        // total of 10485760 the limit is 20971520, and the 21st full block stops the download.
        if (hechos > tope) {
            demasiado = true;
            throw ErrorActualizar(std::string(HUELLA_DISTINTA));
        }
        if (total) informar(hechos);
        else pendientes.push_back(hechos);
    }

    // Blocks may arrive before the answer's size is known to us: their calls wait for it and
    // are made in order, so every block reports once as if the size had been read first.
    void conocer_total(uint64_t t) {
        // The first size other than zero stays: a Content-Length does not replace the size given
        // in the record.
        if (total || !t) return;
        total = t;
        // Doubling a total above half the range would wrap round to a small limit.
        tope = total > UINT64_MAX / 2 ? UINT64_MAX : 2 * total;
        for (uint64_t h : pendientes) informar(h);
        pendientes.clear();
    }

    // Needs a total other than zero, as it divides by it. The download fills the bar only up to
    // 0.9: 5242880 of 10485760 bytes report 0.45 with the text "50 %". The cap holds when the body
    // is longer than announced.
    void informar(uint64_t h) {
        if (!*progreso) return;
        const double frac = std::min(0.9, 0.9 * static_cast<double>(h) / total);
        const long pct = static_cast<long>(std::trunc(100.0 * static_cast<double>(h) / total));
        (*progreso)(frac, "Descargando la versión " + version + "… " + std::to_string(pct) + " %");
    }

    void llega(std::string_view piece) {
        while (!piece.empty()) {
            // Takes only what still fits. With 1000000 bytes waiting, a piece of 100000 gives
            // 48576 to complete the block, and the other 51424 start the next one.
            size_t take = std::min(piece.size(), BLOQUE - bloque.size());
            bloque.append(piece.substr(0, take));
            piece.remove_prefix(take);
            if (bloque.size() == BLOQUE) {
                escribir(bloque);
                bloque.clear();
            }
        }
    }
};

// Lower-case digits, matching the form in which comprobar stores the published hash, because the
// two are compared as plain text.
std::string hex(const unsigned char* d, unsigned n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

}  // namespace

std::string descargar(const base::json& info, const std::string& carpeta, const Entorno& e,
                      const Progreso& progreso, const base::Event* cancel, double espera) {
    const std::string archivo = texto(campo(info, "archivo"));
    std::string url = texto(campo(info, "url"));
    if (url.empty()) url = base_url(e) + "/" + e.canal + "/" + e.plataforma + "/" + archivo;
    // Keeps what follows the last separator of either kind. Without one, npos + 1 wraps to 0 and
    // the whole text is the name.
    const std::string nombre = archivo.substr(archivo.find_last_of("\\/") + 1);

    Flujo f;
    f.destino = base::to_path(carpeta) / base::to_path(nombre);
    f.version = texto(campo(info, "version"));
    f.progreso = &progreso;
    f.cancel = cancel;
    f.total = bytes_publicados(campo(info, "bytes"));
    // Set here as well because conocer_total returns early when the record already gave a size.
    f.tope = f.total ? (f.total > UINT64_MAX / 2 ? UINT64_MAX : 2 * f.total) : TOPE_SIN_TAMANO;
    if (!f.md || !EVP_DigestInit_ex(f.md.get(), EVP_sha256(), nullptr))
        throw std::runtime_error("SHA-256 no disponible");
    f.bloque.reserve(BLOQUE);

    try {
        base::http::Response resp = _get(
            url, espera, [&f](std::string_view piece) { f.llega(piece); }, cancel,
            [&f](uint64_t, uint64_t content_length) { f.conocer_total(content_length); });
        // An empty body delivers no block, so the file is created here; the close below needs an
        // open one.
        f.abrir();
        const std::string cl = resp.header("content-length");
        // At most 18 digits, which stoull can always hold. Doing this before the last block gives
        // that block its proper limit and releases any reports still waiting.
        if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string::npos && cl.size() < 19)
            f.conocer_total(std::stoull(cl));
        // The remainder shorter than a block. If nothing is left, escribir does not run, so its
        // cancel check is made here instead.
        if (!f.bloque.empty()) f.escribir(f.bloque);
        else if (cancel && cancel->is_set()) throw ErrorActualizar("cancelado");
    } catch (const base::http::Cancelled&) {
        f.file.reset();
        throw ErrorActualizar("cancelado");
    } catch (...) {
        // Closed before the removal, since Windows may refuse to delete an open file. After other
        // errors the partial file stays in carpeta, for the folder's owner to clear.
        f.file.reset();
        if (f.demasiado) {
            std::error_code ec;
            std::filesystem::remove(f.destino, ec);
        }
        throw;
    }
    // Buffered data may reach the disk only now, so a full disk can first show here. release()
    // keeps the deleter from closing the file a second time.
    if (std::fclose(f.file.release()) != 0) f.no_escrito(errno);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(f.md.get(), d, &n);
    // A record without "sha256" gives empty text, which never equals the 64 digits, so the package
    // is refused.
    if (hex(d, n) != texto(campo(info, "sha256"))) {
        std::error_code ec;
        std::filesystem::remove(f.destino, ec);
        throw ErrorActualizar(std::string(HUELLA_DISTINTA));
    }
    return base::path_str(f.destino);
}

}  // namespace update
