#include "color/salida.h"

#include <fstream>
#include <stdexcept>

#include "base/files.h"
#include "base/paths.h"

namespace color {

void escribir_resultado(const std::string& path, std::string_view bytes) {
    base::PartialFile pf(base::to_path(path));
    {
        std::ofstream out(pf.partial(), std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("no se puede escribir " + path + ".parcial");
        out.write(bytes.data(), std::streamsize(bytes.size()));
        out.close();
        if (!out) throw std::runtime_error("no se puede escribir " + path + ".parcial");
    }
    pf.commit();
}

}  // namespace color
