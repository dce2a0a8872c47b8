// A fake music service for tests and benchmarks: the accounts service (consent page answering
// 302 to the callback, token endpoint checking PKCE, field order and headers) and the Web API
// (Bearer token, search catalogue, playlist creation and additions), with scripted errors.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http.h"

namespace testsupport {

// A loopback port that is free now, below the system's range for outgoing connections, so that no
// other program picks it while a test keeps it as the sign-in callback port; -1 when none is free.
int puerto_callback_libre();

// Form decoding of a query or body: pairs in order ("+" a space, "%XX" a byte).
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view s);

struct PistaFalsa {
    std::string titulo, artista, id;
    bool solo_libre = false;  // found only by the second (free-text) search
};

class FakeSpotify {
public:
    FakeSpotify(std::string client_id, std::string redirect_uri);

    // Serves one request (accounts under "/authorize" and "/api/token", the Web API under "/v1").
    FakeReply atender(const FakeRequest& r);

    // ---- What the test scripts.
    std::vector<PistaFalsa> catalogo;
    // Consent: "ok" (code and state), "denied" (error=access_denied), "vacio" (state only),
    // "estado" (a wrong state, then nothing).
    std::string consentimiento = "ok";
    std::string refresh_valido = "refresh-guardado";  // a refresh token a renewal accepts, besides those it issued
    bool dar_refresh = true;                          // token answers carry a new refresh token
    bool sin_enlace = false;                          // the created playlist has no external_urls
    // Replaces the normal answer: (path without query, number of that path's request from 1).
    std::function<std::optional<FakeReply>(const std::string& ruta, int n)> guion;

    // ---- What the test reads.
    int peticiones() const { return n_.load(); }
    int peticiones_de(const std::string& ruta) const;
    std::vector<std::string> faltas() const;       // requests that broke the protocol
    std::vector<std::string> busquedas() const;    // every `q` in order
    std::vector<std::string> cuerpos_token() const;  // raw token bodies in order
    std::vector<std::string> creadas() const;      // raw creation bodies
    std::vector<std::vector<std::string>> grupos() const;  // track addresses of each add call
    std::string access_token() const;

private:
    FakeReply falta(const std::string& f, int status = 400);
    FakeReply token(const FakeRequest& r);
    FakeReply api(const FakeRequest& r, const std::string& ruta);
    std::string cid_, redirect_;
    std::atomic<int> n_{0};
    mutable std::mutex m_;
    std::vector<std::pair<std::string, int>> cuenta_;
    std::vector<std::string> faltas_, busquedas_, tokens_, creadas_;
    std::vector<std::vector<std::string>> grupos_;
    std::string reto_, estado_, code_, access_ = "acceso-1";
    int emitidos_ = 0;
    std::vector<std::string> emitidos_refresh_;
};

}  // namespace testsupport
