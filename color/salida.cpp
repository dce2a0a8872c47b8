/*
 * Writes a result through a partial file that is renamed once all bytes are out.
 */
#include "color/salida.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "base/files.h"
#include "base/paths.h"

namespace color {

void escribir_resultado(const std::string& path, std::string_view bytes) {
    base::PartialFile pf(base::to_path(path));
    {
        std::ofstream out(pf.partial(), std::ios::binary | std::ios::trunc);
        if (!out) throw base::write_error(base::to_path(path), errno != 0 ? errno : EIO);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        // Closing flushes buffered bytes, so a full disk shows up in the next test, before the
        // rename.
        out.close();
        if (!out) throw base::write_error(base::to_path(path), errno != 0 ? errno : EIO);
    }
    pf.commit();
}

}  // namespace color
