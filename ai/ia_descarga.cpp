// The add-on's plain download: one GET of a file of the add-on source into a partial file, renamed
// when whole.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ai/ia_modulo.h"
#include "base/version.h"

#if __has_include("base/http_client.h")
#include "base/http_client.h"
#define BV_IA_HTTP_COMPARTIDO 1
#else
#include <curl/curl.h>
#endif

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
    Escritor w;
    w.f = f.get();
    w.progreso = &progreso;
    w.cancel = cancel;
#ifdef BV_IA_HTTP_COMPARTIDO
    base::http::Request rq;
    rq.url = url;
    rq.timeout_s = 86400;  // packages are large: the whole exchange gets a day, connecting a minute
    rq.connect_timeout_s = 60;
    base::Event parar;
    rq.cancel = &parar;
    bool total_visto = false;
    rq.on_progress = [&](uint64_t, uint64_t total) {
        if (!total_visto && total) {
            w.total = total;
            total_visto = true;
        }
    };
    rq.on_body = [&](std::string_view d) {
        if (!w.anadir(d.data(), d.size())) parar.set();
    };
    try {
        base::http::request(rq);
    } catch (const base::http::Cancelled&) {
        if (w.cancelado) throw ErrorModulo("cancelado");
        throw std::runtime_error("no se ha podido escribir la descarga de " + nombre);
    } catch (const base::http::HttpError& e) {
        throw std::runtime_error("no se ha podido descargar " + nombre + " (HTTP " + std::to_string(e.status) + ")");
    } catch (const base::http::NetworkError& e) {
        throw std::runtime_error("no se ha podido descargar " + nombre + ": " + e.what());
    }
#else
    static const bool iniciado = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
    (void)iniciado;
    const bool https = url.rfind("https://", 0) == 0;
    bool local = false;
#ifndef BRISVANE_PACKAGED
    for (const char* p : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/", "http://[::1]"})
        local = local || url.rfind(p, 0) == 0;
#endif
    if (!https && !local) throw std::runtime_error("no se ha podido descargar " + nombre + ": dirección no segura");
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c.get(), CURLOPT_USERAGENT, "Brisvane/" BV_VERSION);
    curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, 60L);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION,
                     +[](char* p, size_t s, size_t n, void* ud) -> size_t {
                         std::string h(p, s * n);
                         for (size_t i = 0; i < h.size() && h[i] != ':'; ++i) h[i] = static_cast<char>(std::tolower(h[i]));
                         if (h.rfind("content-length:", 0) == 0)
                             static_cast<Escritor*>(ud)->total = std::strtoull(h.c_str() + 15, nullptr, 10);
                         return s * n;
                     });
    curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &w);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
        return static_cast<Escritor*>(ud)->anadir(p, s * n) ? s * n : 0;
    });
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &w);
    const CURLcode rc = curl_easy_perform(c.get());
    if (w.cancelado) throw ErrorModulo("cancelado");
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
        throw std::runtime_error("no se ha podido descargar " + nombre + " (HTTP " + std::to_string(status) + ")");
    }
    if (rc != CURLE_OK || w.fallo_escritura)
        throw std::runtime_error("no se ha podido descargar " + nombre + ": " +
                                 (w.fallo_escritura ? std::string("no se puede escribir en el disco")
                                                    : std::string(*errbuf ? errbuf : curl_easy_strerror(rc))));
#endif
    if (!w.volcar()) {
        if (w.cancelado) throw ErrorModulo("cancelado");
        throw std::runtime_error("no se ha podido descargar " + nombre + ": no se puede escribir en el disco");
    }
    if (std::fclose(f.release()) != 0) throw std::runtime_error("no se ha podido descargar " + nombre + ": no se puede escribir en el disco");
    fs::rename(parcial, destino);
}

}  // namespace ai
