// Update packages made at test time: zip archives written with libarchive, with any member
// names, folders and links the tests need.
#pragma once
#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace testpaquetes {

// Writes a zip file from an in-memory list of members, one archive entry per element and in the
// list's order. The type tag decides what contenido means: the bytes of a file, the target of a
// link, or nothing for a folder. Names are passed on as given and parent folders are not added, so
// a test decides exactly what the package holds.
struct Miembro {
    std::string nombre;
    std::string contenido;  // for a link: its target
    enum Tipo { Archivo, Carpeta, Enlace } tipo = Archivo;
};

inline void zip(const std::string& ruta, const std::vector<Miembro>& miembros) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_options(a, "hdrcharset=UTF-8");
    if (archive_write_open_filename(a, ruta.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const auto& m : miembros) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname_utf8(e, m.nombre.c_str());
        if (m.tipo == Miembro::Carpeta) {
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
        } else if (m.tipo == Miembro::Enlace) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.contenido.c_str());
            archive_entry_set_perm(e, 0777);
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            // The size goes into the header, which is written before the data: libarchive takes no
            // more bytes for an entry than its header declares.
            archive_entry_set_size(e, static_cast<la_int64_t>(m.contenido.size()));
        }
        archive_write_header(a, e);
        if (m.tipo == Miembro::Archivo) archive_write_data(a, m.contenido.data(), m.contenido.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

}  // namespace testpaquetes
