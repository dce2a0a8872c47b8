// Add-on packages made by the tests with libarchive's writer: gzip tar archives in memory, with any
// member kind (hostile ones included).
#pragma once
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "support/fake_http.h"

namespace aitest {

enum class Tipo { Archivo, Carpeta, Simbolico, Duro, Fifo };

struct Miembro {
    std::string nombre;
    Tipo tipo = Tipo::Archivo;
    std::string contenido;  // file content, or link text for links
    int modo = 0644;
};

inline std::string tgz(const std::vector<Miembro>& ms) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* ud, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const Miembro& m : ms) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.nombre.c_str());
        archive_entry_set_perm(e, static_cast<mode_t>(m.modo));
        archive_entry_set_mtime(e, 1700000000, 0);
        switch (m.tipo) {
            case Tipo::Archivo:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_size(e, static_cast<la_int64_t>(m.contenido.size()));
                break;
            case Tipo::Carpeta: archive_entry_set_filetype(e, AE_IFDIR); break;
            case Tipo::Simbolico:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, m.contenido.c_str());
                break;
            case Tipo::Duro:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, m.contenido.c_str());
                break;
            case Tipo::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
        }
        archive_write_header(a, e);
        if (m.tipo == Tipo::Archivo) archive_write_data(a, m.contenido.data(), m.contenido.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// A fake interpreter: a shell script that prints `salida`, writes `error` to standard error,
// sleeps `espera` seconds and exits with `codigo`.
inline std::string interprete_falso(const std::string& salida = "ok", const std::string& error = "", int codigo = 0,
                                    int espera = 0) {
    std::string s = "#!/bin/sh\n";
    if (espera) s += "sleep " + std::to_string(espera) + "\n";
    if (!salida.empty()) s += "printf '%s' '" + salida + "'\n";
    if (!error.empty()) s += "printf '%s' '" + error + "' >&2\n";
    return s + "exit " + std::to_string(codigo) + "\n";
}

// An add-on root with a fake interpreter, "codigo" and "modelos".
inline std::vector<Miembro> raiz_falsa(const std::string& interprete = interprete_falso()) {
    return {{"motor", Tipo::Carpeta, "", 0755},
            {"motor/bin", Tipo::Carpeta, "", 0755},
            {"motor/bin/brisvane-ia", Tipo::Archivo, interprete, 0755},
            {"codigo", Tipo::Carpeta, "", 0755},
            {"codigo/libmejoras_ia.so", Tipo::Archivo, "x", 0644},
            {"modelos", Tipo::Carpeta, "", 0755}};
}

#ifdef BV_PAQUETE_IA
// The built add-on package (its manifest and archive) served by a loopback add-on source, with
// BRISVANE_MODULO_URL pointing at it while this object lives.
struct FuentePaquete {
    FuentePaquete()
        : manifiesto(base::read_file(std::filesystem::path(BV_PAQUETE_IA) / "ia-otra.json")),
          m(base::loads(manifiesto)),
          paquete(base::read_file(std::filesystem::path(BV_PAQUETE_IA) / m["archivo"].get<std::string>())),
          srv([this](const testsupport::FakeRequest& r) {
              testsupport::FakeReply a;
              if (r.target == "/ia/ia-otra.json") a.body = manifiesto;
              else if (r.target == "/ia/" + m["archivo"].get<std::string>()) a.body = paquete;
              else a.status = 404;
              return a;
          }) {
        setenv("BRISVANE_MODULO_URL", (srv.url() + "/ia/").c_str(), 1);
    }
    ~FuentePaquete() { unsetenv("BRISVANE_MODULO_URL"); }
    std::string manifiesto;
    base::json m;
    std::string paquete;
    testsupport::FakeHttpServer srv;
};
#endif

}  // namespace aitest
