/*
 * Installs, checks, locates and removes an add-on kept in one data subfolder, where "nuevo" holds
 * the tree being built, "actual" the one in use and "anterior" the one being replaced. instalar
 * drives the work in a fixed order: manifest, free space, download, hash, unpacking, link check,
 * marker, trial run, and two renames that put the new tree in place. The old tree is not touched
 * until the trial run has passed. rutas decides whether a tree counts as an add-on, and both the
 * trial run and the later queries go through it, so the marker must exist before the trial. The
 * steps share no state in memory, only these folders and the cancel event.
 */
#include "ai/ia_modulo.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "ai/interprete.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "platform/data_dir.h"
#include "platform/platform_id.h"

extern char** environ;

namespace ai {

#ifdef _WIN32
// The default argument of _interprete reads this variable at each call, so changing it also
// changes the interpreter path that rutas looks for.
bool IS_WIN = true;
#else
bool IS_WIN = false;
#endif

namespace {

// Size of the read buffer in _sha256, and so the amount hashed between two looks at the cancel
// event.
constexpr size_t PIEZA = 1048576;
// Spare room of 200 MiB (200 × 1048576) that instalar demands on top of the package and its
// unpacked tree.
constexpr int64_t MARGEN = 209715200;

// The environment variable counts only in a non-packaged build, and one that is set but empty is
// treated as unset, so the default stands.
std::string ajuste(const char* variable, const char* defecto) {
#ifndef BRISVANE_PACKAGED
    if (const char* v = std::getenv(variable); v && *v) return v;
#else
    (void)variable;
#endif
    return defecto;
}

// A null event means the operation cannot be cancelled. The text is the same one _descargar
// throws, so callers see a single form of cancellation at every step.
void cancelado_si(const base::Event* cancel) {
    if (cancel && cancel->is_set()) throw ErrorModulo("cancelado");
}

// Used while another exception is being handled: a failed removal must not replace the error about
// to be rethrown, so its code is dropped. A file that is not there is no error either.
void borrar_quieto(const fs::path& p) noexcept {
    std::error_code ec;
    fs::remove(p, ec);
}

// Python's int() of a JSON value as the manifest and the marker use it: 0 for a false value.
int64_t entero(const base::json& v) {
    // This comes before the type checks, so null and the empty string give 0 instead of being
    // refused below.
    if (!base::truth(v)) return 0;
    if (v.is_number_unsigned()) {
        // A larger value would turn negative in the cast and pass as a valid size or version.
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) throw std::out_of_range("número fuera de rango");
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        // The fraction is dropped towards zero, so 3.9 gives 3 and -3.9 gives -3. Infinity and NaN
        // survive trunc and are refused by the next check.
        const double d = std::trunc(v.get<double>());
        if (!std::isfinite(d)) throw std::invalid_argument("número no válido");
        // 2^63 itself is already out of int64's range; converting it is undefined.
        if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) throw std::out_of_range("número fuera de rango");
        return static_cast<int64_t>(d);
    }
    if (v.is_boolean()) return 1;
    if (v.is_string()) {
        std::string s = v.get<std::string>();
        // Outer blanks are allowed: " 12 " becomes "12". A string of blanks alone is not a false
        // value, so it gets this far and is refused.
        size_t a = s.find_first_not_of(" \t\n\r\f\v"), b = s.find_last_not_of(" \t\n\r\f\v");
        if (a == std::string::npos) throw std::invalid_argument("número no válido");
        s = s.substr(a, b - a + 1);
        size_t used = 0;
        const long long n = std::stoll(s, &used, 10);
        // stoll stops at the first character that is no digit: for "12abc" it returns 12 with used
        // at 2, while the size is 5, so the text is refused. Its own exceptions, like those thrown
        // here, derive from std::logic_error, which _manifiesto relies on.
        if (used != s.size()) throw std::invalid_argument("número no válido");
        return n;
    }
    throw std::invalid_argument("número no válido");
}

// Accepts a single path component only, because instalar joins the manifest's file name to the
// add-on folder and later deletes that path. "ia.tar.gz" passes; "../x", "a/b", "C:x" and a name
// with an embedded NUL do not.
bool nombre_simple(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
           n.find('\\') == std::string::npos && n.find(':') == std::string::npos && n.find('\0') == std::string::npos;
}

// Gives the "NAME=value" strings that the process runner takes as the child's environment.
std::vector<std::string> como_lista(const MapaEntorno& e) {
    std::vector<std::string> v;
    for (const auto& [k, val] : e) v.push_back(k + "=" + val);
    return v;
}

// The absolute path with every existing symbolic link resolved and "." / ".." folded.
fs::path resuelto(const fs::path& p) {
    // weakly_canonical accepts a path whose last parts do not exist yet, which is the normal case
    // for a member about to be created.
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    if (ec) throw ErrorModulo("el módulo descargado no es válido");
    return r;
}

// Where the link at `p` ends when followed hop by hop: each link's text is joined to the link's own
// folder with the existing links in it resolved, so a chain is followed as the system would follow it,
// and a link whose target is still missing is judged by where it points. A loop is refused.
fs::path fin_de_enlace(fs::path p) {
    std::error_code ec;
    // A loop such as a → b → a never reaches a non-link, so the count runs out and the throw below
    // refuses it. Any filesystem error breaks out to the same throw.
    for (int saltos = 0; saltos < 40; ++saltos) {
        // Only the parent is resolved here. Resolving the whole path would follow the link itself,
        // and its text could no longer be read.
        const fs::path carpeta_l = fs::weakly_canonical(p.parent_path(), ec);
        if (ec) break;
        const fs::path aqui = carpeta_l / p.filename();
        if (!fs::is_symlink(fs::symlink_status(aqui, ec))) {
            const fs::path fin = fs::weakly_canonical(aqui, ec);
            if (ec) break;
            return fin;
        }
        const fs::path texto = fs::read_symlink(aqui, ec);
        if (ec) break;
        // For a link "a/l" with text "../b", the next path is "a/../b"; the next round folds its
        // parent to the root and examines "b" there.
        p = texto.is_absolute() ? texto : carpeta_l / texto;
    }
    throw ErrorModulo("el módulo descargado no es válido");
}

// Both paths must already be resolved, since this compares text only. The character after the root
// must be a slash: with root "/d/nuevo", "/d/nuevo/x" is inside, but "/d/nuevo2/x" has a '2' there
// and is outside. raiz_vale says whether the root itself is accepted.
bool dentro(const fs::path& p, const std::string& raiz, bool raiz_vale) {
    const std::string s = p.string();
    if (raiz_vale && s == raiz) return true;
    return s.size() > raiz.size() && s.compare(0, raiz.size(), raiz) == 0 && s[raiz.size()] == '/';
}

}  // namespace

std::string modulo_url() { return ajuste("BRISVANE_MODULO_URL", BV_MODULO_URL); }
std::string habla_url() { return ajuste("BRISVANE_HABLA_URL", BV_HABLA_URL); }

fs::path carpeta() { return platform::dir_datos() / "modulo_ia"; }

fs::path _interprete(const fs::path& base, bool is_win) {
    // Joined as text with a backslash, since the path operator would put a slash there on other
    // systems and the Windows form could not be checked on them.
    if (is_win) return fs::path(base.string() + "\\" + std::string(INTERPRETE_REL_WIN));
    return base / std::string(INTERPRETE_REL);
}

std::optional<Rutas> rutas(const fs::path& base_in) {
    const fs::path base = base_in.empty() ? carpeta() / "actual" : base_in;
    Rutas r{_interprete(base), base / "codigo", base / "modelos"};
    // The error_code overloads turn an unreadable path into "no add-on" instead of an exception.
    // The models folder is not tested, so a tree without one is still accepted.
    std::error_code ec;
    if (!fs::is_regular_file(base / std::string(MARCA), ec)) return std::nullopt;
    if (!fs::is_regular_file(r.interprete, ec)) return std::nullopt;
    if (!fs::is_directory(r.codigo, ec)) return std::nullopt;
    return r;
}

MapaEntorno mapa_entorno_proceso() {
    MapaEntorno e;
    for (char** p = environ; p && *p; ++p) {
        const char* eq = std::strchr(*p, '=');
        // Splits at the first '=', so "A=b=c" gives "A" and "b=c". An entry without '=' is
        // skipped, and of two entries with the same name the first is kept.
        if (eq) e.emplace(std::string(*p, static_cast<size_t>(eq - *p)), std::string(eq + 1));
    }
    return e;
}

MapaEntorno entorno(const fs::path& modelos, const std::optional<MapaEntorno>& env) {
    // An empty map is treated like none, so the interpreter is not started with only the four
    // variables set below. Those are assigned after the copy and override inherited values.
    MapaEntorno e = env && !env->empty() ? *env : mapa_entorno_proceso();
    e[std::string(VAR_MODELOS)] = modelos.string();
    e[std::string(VAR_SIN_RED)] = "1";
    e[std::string(VAR_SIN_USUARIO)] = "1";
    e[std::string(VAR_SIN_CACHE)] = "1";
    e.erase(std::string(VAR_RUTA));
    e.erase(std::string(VAR_CASA));
    return e;
}

// Reads only the marker, without asking rutas whether the tree is complete. A missing, unreadable
// or malformed marker ends in 0, as does one without a version.
int64_t version_instalada() {
    try {
        const base::json m = base::loads(base::read_file(carpeta() / "actual" / std::string(MARCA)));
        if (!m.is_object()) return 0;
        auto it = m.find("version");
        return it == m.end() ? 0 : entero(*it);
    } catch (...) {
        return 0;
    }
}

base::json estado() {
    // The two answers are worked out separately, so a tree that has its marker but lost its
    // interpreter gives instalado false together with its version number.
    bool instalado = false;
    try {
        instalado = rutas().has_value();
    } catch (...) {
        instalado = false;
    }
    base::json r = base::json::object();
    r["instalado"] = instalado;
    r["version"] = version_instalada();
    return r;
}

void quitar() {
    try {
        base::remove_all_quiet(carpeta());
    } catch (...) {
    }
}

bool sondear() {
    // carpeta and the process runner may throw; the caller gets false for that just as for a
    // failed probe.
    try {
        const auto r = rutas();
        if (!r) return false;
        base::RunOptions o;
        o.timeout_s = 180;
        o.env = como_lista(entorno(r->modelos));
        return base::run({r->interprete.string(), std::string(OPCION_PROGRAMA), std::string(PROGRAMA_SONDA)}, o).ok();
    } catch (...) {
        return false;
    }
}

std::string _sha256(const fs::path& path, const std::function<void(double)>& progreso, uint64_t total,
                    const base::Event* cancel) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("no se puede leer " + path.string());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 no disponible");
    std::vector<char> buf(PIEZA);
    uint64_t leidos = 0;
    // The last read usually comes up short and sets the fail state, but gcount still tells how
    // much arrived, so that piece is hashed before the loop ends. A 2.5 MiB file takes reads of 1,
    // 1 and 0.5 MiB; an empty file hashes no data.
    while (f) {
        f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = f.gcount();
        if (n <= 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
        leidos += static_cast<uint64_t>(n);
        if (progreso && total) progreso(static_cast<double>(leidos) / static_cast<double>(total));
        cancelado_si(cancel);
    }
    // Reaching the end also leaves the stream failed, so only bad() tells a real read error from a
    // normal finish. Without this check a cut read would yield a digest of part of the file.
    if (f.bad()) throw std::runtime_error("no se puede leer " + path.string());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half of the byte first: 0xA7 is written as "a7". instalar lowers the expected hash
        // to match these digits.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

base::json _manifiesto(const base::Event* cancel) {
    const fs::path dir = carpeta();
    // The folder must exist before the download opens its partial file in it, and instalar
    // measures free space there afterwards.
    fs::create_directories(dir);
    const fs::path m = dir / "manifiesto.json";
    _descargar("ia-" + platform::plataforma() + ".json", m, {}, cancel);
    base::json r;
    try {
        std::string texto = base::read_file(m);
        // Drops a leading UTF-8 byte order mark so that the parser starts at the JSON text.
        if (texto.rfind("\xEF\xBB\xBF", 0) == 0) texto.erase(0, 3);
        r = base::loads(texto);
    } catch (...) {
        // The file is only a stopover for the text: it goes on a parse error as well as on
        // success.
        borrar_quieto(m);
        throw;
    }
    borrar_quieto(m);
    if (!r.is_object()) throw std::runtime_error("el manifiesto del módulo no es un objeto JSON");
    // contains is asked first, so r[k] is read only for a key that exists. An empty string counts
    // as missing.
    auto valido = [&](const char* k) { return r.contains(k) && base::truth(r[k]); };
    if (!valido("archivo") || !valido("sha256") || !r["archivo"].is_string() || !r["sha256"].is_string() ||
        !nombre_simple(r["archivo"].get<std::string>()))
        throw ErrorModulo("el servidor no ha dado los datos del módulo");
    // Numbers that do not convert (text, out of range) are refused now, before anything is downloaded.
    for (const char* k : {"version", "bytes", "bytes_instalado"}) {
        try {
            // The result is thrown away; the call is made for its exceptions. instalar converts
            // the same values again and can then expect them to succeed.
            if (r.contains(k)) entero(r[k]);
        } catch (const std::logic_error&) {
            throw ErrorModulo("el servidor no ha dado los datos del módulo");
        }
    }
    return r;
}

namespace {

// A package the archive reader cannot follow (cut, corrupted, not a gzip-compressed tar): the user
// reads the program's sentence, the log the reader's own words.
[[noreturn]] void paquete_danado(archive* a, const fs::path& paquete) {
    // The reader may have no message to give, so the pointer is tested before it is added to the
    // log line.
    const char* m = archive_error_string(a);
    base::log_line("Paquete del módulo ilegible «" + paquete.string() + "»: " + (m ? m : "sin detalle"));
    throw std::runtime_error("el paquete descargado está dañado (no se instala nada)");
}

}  // namespace

void _extraer(const fs::path& paquete, const fs::path& destino, const std::function<void(double)>& progreso,
              const base::Event* cancel) {
    // Every member is compared with this resolved root. If the folder were reached through a link,
    // the members' resolved paths would not start with the unresolved text and would all be
    // refused.
    const fs::path raiz_p = fs::canonical(destino);
    const std::string raiz = raiz_p.string();
    std::error_code ec;
    const uint64_t total = fs::file_size(paquete, ec);
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), paquete.c_str(), 65536) != ARCHIVE_OK) paquete_danado(a.get(), paquete);
    archive_entry* e = nullptr;
    std::vector<char> buf(65536);
    while (true) {
        const int rc = archive_read_next_header(a.get(), &e);
        if (rc == ARCHIVE_EOF) break;
        // A mere warning from the reader still leaves a usable header, so only results worse than
        // that count as a damaged package.
        if (rc < ARCHIVE_WARN) paquete_danado(a.get(), paquete);
        cancelado_si(cancel);
        const char* nombre = archive_entry_pathname(e);
        if (!nombre) throw ErrorModulo("el módulo descargado no es válido");
        // Resolved again for each member, since earlier members may have created links on the way.
        // A name "../x" folds to a path outside the root, and an absolute name replaces the root
        // in the join; both fail the check below.
        const fs::path destino_m = resuelto(raiz_p / nombre);
        // The root itself is allowed here because archives often carry an entry for "./".
        if (!dentro(destino_m, raiz, true)) throw ErrorModulo("el módulo descargado no es válido");
        const char* duro = archive_entry_hardlink(e);
        const mode_t tipo = archive_entry_filetype(e);
        const bool simbolico = tipo == AE_IFLNK;
        fs::path enlace;
        if (simbolico || duro) {
            const char* texto = simbolico ? archive_entry_symlink(e) : duro;
            if (!texto) throw ErrorModulo("el módulo descargado no es válido");
            // A symbolic link's text is relative to the link's folder, a hard link's to the root
            // of the archive. For member "a/b" with text "c", the first leads to "a/c" and the
            // second to "c". Unlike a member, a link may not point at the root itself.
            enlace = resuelto(simbolico ? destino_m.parent_path() / texto : raiz_p / texto);
            if (!dentro(enlace, raiz, false)) throw ErrorModulo("el módulo descargado no es válido");
        } else if (tipo != AE_IFREG && tipo != AE_IFDIR) {
            continue;  // devices, FIFOs, sockets: nothing is written
        }
        // The mask keeps at most rwxr-xr-x: 04777 becomes 0755 and 0664 becomes 0644. Directories
        // get the owner's bits back below, so later members can still be written into them.
        const mode_t modo = archive_entry_perm(e) & 0755;
        const fs::path padre = destino_m.parent_path();
        fs::create_directories(padre, ec);
        if (ec) throw base::write_error(padre, ec.value());
        if (simbolico) {
            fs::remove(destino_m, ec);
            // The link keeps the archive's own text; its target was checked above.
            if (::symlink(archive_entry_symlink(e), destino_m.c_str()) != 0)
                throw std::runtime_error("no se puede crear el enlace " + destino_m.string());
        } else if (duro) {
            fs::remove(destino_m, ec);
            if (::link(enlace.c_str(), destino_m.c_str()) != 0)
                throw std::runtime_error("no se puede crear el enlace " + destino_m.string());
        } else if (tipo == AE_IFDIR) {
            fs::create_directories(destino_m, ec);
            if (ec) throw base::write_error(destino_m, ec.value());
            ::chmod(destino_m.c_str(), modo | 0700);
        } else {
            // Clears an earlier member of the same name. O_EXCL then demands that the file be
            // newly created, so nothing already at that path is opened or followed. The mode stays
            // private until the content is written.
            fs::remove(destino_m, ec);
            const int fd = ::open(destino_m.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) throw base::write_error(destino_m, errno);
            bool bien = true;
            la_ssize_t n;
            while ((n = archive_read_data(a.get(), buf.data(), buf.size())) > 0) {
                const char* p = buf.data();
                // write may take fewer bytes than asked, so the rest of the block is offered again
                // from where it stopped.
                while (n > 0) {
                    const ssize_t w = ::write(fd, p, static_cast<size_t>(n));
                    if (w <= 0) {
                        bien = false;
                        break;
                    }
                    p += w;
                    n -= w;
                }
                if (!bien) break;
            }
            // A negative count comes from the archive reader. After a failed write n is still
            // positive, so a disk error is not reported as a damaged package.
            if (n < 0) {
                ::close(fd);
                paquete_danado(a.get(), paquete);
            }
            ::fchmod(fd, modo);
            // Set after the last write, which would otherwise move the modification time to now.
            // The same archive time serves for access and modification.
            const timespec t[2] = {{archive_entry_mtime(e), 0}, {archive_entry_mtime(e), 0}};
            ::futimens(fd, t);
            if (!bien) {
                const int err = errno != 0 ? errno : EIO;
                ::close(fd);
                throw base::write_error(destino_m, err);
            }
            // Some filesystems report a write error only at close, so its result decides whether
            // the file counts as written.
            if (::close(fd) != 0) throw base::write_error(destino_m, errno != 0 ? errno : EIO);
        }
        if (progreso && total) {
            // Progress is measured in compressed bytes taken from the package, the same unit as
            // total; the unpacked size is not known here. The fraction is capped at 1.
            const double f = static_cast<double>(archive_filter_bytes(a.get(), -1)) / static_cast<double>(total);
            progreso(f < 1.0 ? f : 1.0);
        }
    }
}

void _comprobar_enlaces(const fs::path& raiz_in) {
    const fs::path raiz_p = fs::canonical(raiz_in);
    const std::string raiz = raiz_p.string();
    std::error_code ec;
    // With these options the walk does not enter directories reached through a link. Each link is
    // judged by its own end, and the walk stays within the tree.
    fs::recursive_directory_iterator it(raiz_p, fs::directory_options::none, ec), fin;
    if (ec) throw ErrorModulo("el módulo descargado no es válido");
    for (; it != fin; it.increment(ec)) {
        if (ec) throw ErrorModulo("el módulo descargado no es válido");
        if (!it->is_symlink(ec)) continue;
        if (!dentro(fin_de_enlace(it->path()), raiz, false)) throw ErrorModulo("el módulo descargado no es válido");
    }
    // A failed increment can leave the iterator at its end, so the loop stops without reaching its
    // own check. This one keeps an incomplete walk from passing as a complete one.
    if (ec) throw ErrorModulo("el módulo descargado no es válido");
}

std::pair<bool, std::string> _probar(const fs::path& base, const base::Event* cancel) {
    const auto r = rutas(base);
    if (!r) return {false, "faltan archivos"};
    base::RunOptions o;
    o.timeout_s = 300;
    o.cancel = cancel;
    o.env = como_lista(entorno(r->modelos));
    const base::RunResult res =
        base::run({r->interprete.string(), std::string(OPCION_PROGRAMA), std::string(PROGRAMA_COMPROBAR), r->codigo.string()}, o);
    // Thrown rather than returned as false, so that instalar reports a cancellation and not an
    // add-on that does not work.
    if (res.cancelled) throw ErrorModulo("cancelado");
    if (!res.started || res.timed_out) {
        std::string t = res.timed_out ? "la prueba no ha terminado a tiempo" : res.err;
        return {false, t.substr(0, 200)};
    }
    // Exit status 0 is not enough; the program must also have printed "ok".
    if (res.code == 0 && res.out.find("ok") != std::string::npos) return {true, ""};
    const std::string& e = res.err;
    // The tail of the error output is kept, 300 bytes at most, since the final cause of a failure
    // is usually printed last.
    return {false, e.size() > 300 ? e.substr(e.size() - 300) : e};
}

int64_t instalar(const Progreso& progreso_in, const base::Event* cancel) {
    // Calling an empty std::function throws, so a function that does nothing stands in and the
    // steps below need no test.
    const Progreso progreso = progreso_in ? progreso_in : [](double, const std::string&) {};
    progreso(0, "Buscando el módulo de IA…");
    const base::json m = _manifiesto(cancel);
    const fs::path dir = carpeta();
    const int64_t libres = base::free_space(dir);
    const int64_t bytes = m.contains("bytes") ? entero(m["bytes"]) : 0;
    const int64_t inst = m.contains("bytes_instalado") ? entero(m["bytes_instalado"]) : 0;
    // Without an unpacked size, three times the package is assumed. A package of 1,000,000,000
    // bytes then needs 4,000,000,000 plus the margin of 209,715,200, shown as 4.2 GB. The test is
    // skipped when no size is known or when free space comes back negative.
    const int64_t hace_falta = bytes + (inst ? inst : 3 * bytes);
    if (hace_falta != 0 && libres >= 0 && libres < hace_falta + MARGEN) {
        char t[160];
        std::snprintf(t, sizeof t, "no hay sitio en el disco: hacen falta unos %.1f GB libres",
                      static_cast<double>(hace_falta + MARGEN) / 1e9);
        throw ErrorModulo(t);
    }
    const std::string archivo = m["archivo"].get<std::string>();
    const fs::path paquete = dir / archivo;
    const fs::path parcial = dir / (archivo + ".descargando");
    const fs::path nuevo = dir / "nuevo";
    const double mb = static_cast<double>(bytes) / 1e6;
    try {
        _descargar(archivo, paquete, [&](double f) {
            char t[160];
            std::snprintf(t, sizeof t, "Descargando el módulo de IA… %lld de %lld MB",
                          static_cast<long long>(f * mb), static_cast<long long>(mb));
            // The download fills the bar from 0.02 to 0.70, so half of it shows 0.36. Unpacking
            // then runs from 0.72 to 0.92, which keeps the bar from going backwards.
            progreso(0.02 + 0.68 * f, t);
        }, cancel);
        cancelado_si(cancel);
        progreso(0.7, "Comprobando la descarga…");
        std::string esperado = m["sha256"].get<std::string>();
        for (char& c : esperado) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The hash is checked before anything is unpacked, so the archive reader never opens a
        // package that differs from the manifest.
        if (_sha256(paquete, {}, 0, cancel) != esperado)
            throw ErrorModulo("la descarga no coincide con la huella publicada (no se instala nada)");
        // An interrupted run may have left this folder behind. Removal ignores errors, but
        // create_directory returns false if the folder is still there, so old files never mix with
        // the new tree.
        base::remove_all_quiet(nuevo);
        if (!fs::create_directory(nuevo)) throw std::runtime_error("no se puede crear " + nuevo.string());
        try {
            _extraer(paquete, nuevo, [&](double f) { progreso(0.72 + 0.2 * f, "Instalando el módulo de IA…"); }, cancel);
            // Must follow the whole unpacking: a link accepted while its target was missing may
            // pass through a link created later.
            _comprobar_enlaces(nuevo);
        } catch (...) {
            base::remove_all_quiet(nuevo);
            throw;
        }
    } catch (...) {
        borrar_quieto(paquete);
        borrar_quieto(parcial);
        throw;
    }
    borrar_quieto(paquete);
    borrar_quieto(parcial);

    int64_t version = m.contains("version") ? entero(m["version"]) : 0;
    // version_instalada uses 0 for "none", so a manifest without a version is recorded as 1.
    if (version == 0) version = 1;
    base::json marca = base::json::object();
    marca["version"] = version;
    marca["plataforma"] = platform::plataforma();
    // Written before the trial because _probar goes through rutas, which rejects a tree without
    // its marker. It also replaces any marker the package brought along.
    base::write_file(nuevo / std::string(MARCA), base::dumps(marca));

    progreso(0.93, "Probando el módulo de IA…");
    std::pair<bool, std::string> prueba;
    try {
        prueba = _probar(nuevo, cancel);
    } catch (...) {
        base::remove_all_quiet(nuevo);
        throw;
    }
    if (!prueba.first) {
        base::remove_all_quiet(nuevo);
        throw ErrorModulo("el módulo no funciona en este ordenador (" +
                          (prueba.second.empty() ? std::string("sin detalle") : prueba.second) + ")");
    }

    const fs::path actual = dir / "actual", anterior = dir / "anterior";
    // A leftover from an earlier swap has to go first, since a directory cannot be renamed onto
    // one that has content.
    base::remove_all_quiet(anterior);
    std::error_code ec;
    const bool habia = fs::exists(actual, ec);
    if (habia) fs::rename(actual, anterior);
    try {
        fs::rename(nuevo, actual);
    } catch (...) {
        // Put the previous add-on back, so a failed swap never leaves the machine without one.
        if (habia) fs::rename(anterior, actual, ec);
        throw;
    }
    // The old tree is deleted only once the new one bears its final name; until then it is the
    // copy to return to.
    base::remove_all_quiet(anterior);
    progreso(1.0, "Módulo de IA instalado");
    return version;
}

}  // namespace ai
