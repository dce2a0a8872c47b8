// The add-on's plain download: one GET of a file of the add-on source into a partial file, renamed
// when whole; the job's cancel and the client's stall limit end it, and its partial file goes with it.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ai/ia_modulo.h"
#include "base/version.h"

#include "base/http_client.h"

namespace ai {

namespace {

constexpr size_t PIEZA = 1048576;

std::string codificar_ruta(const std::string& nombre) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : nombre) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Thrown out of the body callback when the partial file takes no more (cancel or write failure).
struct FinEscritura {};

// The partial file, written in pieces of 1 MiB; after each piece the progress and the cancel.
struct Escritor {
    std::FILE* f = nullptr;
    std::string pieza;
    uint64_t recibidos = 0, total = 0;
    const std::function<void(double)>* progreso = nullptr;
    const base::Event* cancel = nullptr;
    bool cancelado = false, fallo_escritura = false;

    bool volcar() {
        if (pieza.empty()) return true;
        if (std::fwrite(pieza.data(), 1, pieza.size(), f) != pieza.size()) {
            fallo_escritura = true;
            return false;
        }
        recibidos += pieza.size();
        pieza.clear();
        if (*progreso && total) (*progreso)(static_cast<double>(recibidos) / static_cast<double>(total));
        if (cancel && cancel->is_set()) {
            cancelado = true;
            return false;
        }
        return true;
    }
    bool anadir(const char* p, size_t n) {
        while (n) {
            const size_t k = std::min(n, PIEZA - pieza.size());
            pieza.append(p, k);
            p += k;
            n -= k;
            if (pieza.size() == PIEZA && !volcar()) return false;
        }
        return true;
    }
};

}  // namespace

void _descargar(const std::string& nombre, const fs::path& destino, const std::function<void(double)>& progreso,
                const base::Event* cancel) {
    const std::string url = modulo_url() + codificar_ruta(nombre);
    const fs::path parcial = destino.string() + ".descargando";
    std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(parcial.c_str(), "wb"), std::fclose);
    if (!f) throw std::runtime_error("no se puede escribir " + parcial.string() + ": " + std::strerror(errno));
    // Whatever ends the download early (a cancel, a stalled or broken connection, a full disk)
    // takes its partial file with it.
    struct Borrar {
        fs::path p;
        bool activo = true;
        ~Borrar() {
            if (!activo) return;
            std::error_code ec;
            fs::remove(p, ec);
        }
    } borrar{parcial};
    Escritor w;
    w.f = f.get();
    w.progreso = &progreso;
    w.cancel = cancel;
    base::http::Request rq;
    rq.url = url;
    rq.timeout_s = 86400;  // packages are large: the whole exchange gets a day; each wait for data the stall limit
    rq.connect_timeout_s = 60;
    rq.cancel = cancel;
    bool total_visto = false;
    rq.on_progress = [&](uint64_t, uint64_t total) {
        if (!total_visto && total) {
            w.total = total;
            total_visto = true;
        }
    };
    rq.on_body = [&](std::string_view d) {
        if (!w.anadir(d.data(), d.size())) throw FinEscritura{};
    };
    try {
        base::http::request(rq);
    } catch (const FinEscritura&) {
        if (w.cancelado) throw ErrorModulo("cancelado");
        throw std::runtime_error("no se ha podido descargar " + nombre + ": no se puede escribir en el disco");
    } catch (const base::http::Cancelled&) {
        throw ErrorModulo("cancelado");
    } catch (const base::http::HttpError& e) {
        throw std::runtime_error("no se ha podido descargar " + nombre + " (HTTP " + std::to_string(e.status) + ")");
    } catch (const base::http::NetworkError& e) {
        throw std::runtime_error("no se ha podido descargar " + nombre + ": " + e.what());
    }
    if (!w.volcar()) {
        if (w.cancelado) throw ErrorModulo("cancelado");
        throw std::runtime_error("no se ha podido descargar " + nombre + ": no se puede escribir en el disco");
    }
    if (std::fclose(f.release()) != 0) throw std::runtime_error("no se ha podido descargar " + nombre + ": no se puede escribir en el disco");
    fs::rename(parcial, destino);
    borrar.activo = false;
}

}  // namespace ai
