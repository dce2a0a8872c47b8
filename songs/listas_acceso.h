// Sign-in to the music service: OAuth 2 authorisation code with PKCE (S256) through the default
// browser and a one-shot callback server on 127.0.0.1:SP_PUERTO, and the token endpoint.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "songs/listas.h"

namespace songs {

inline constexpr const char* PERMISO_RECHAZADO = "Spotify no acepta el permiso guardado. Vuelve a conectar tu cuenta.";

// The values of one sign-in: verifier (48 random bytes), challenge (SHA-256 of the verifier) and
// state (16 random bytes), each URL-safe Base64 without "=".
struct ValoresPkce {
    std::string verif, reto, estado;
};
ValoresPkce valores_pkce();
// The challenge of a verifier.
std::string reto_pkce(const std::string& verif);

// The consent page's address: SP_AUTH + "/authorize?" and the seven keys in order.
std::string direccion_autorizar(const std::string& client_id, const std::string& reto, const std::string& estado);

// The token record for the form fields (sent in order, no Authorization header). Throws
// FaltaAjuste for "invalid_grant"/"invalid_client", std::runtime_error "Spotify: %s" for other
// refusals, or the transport's failure.
using Campos = std::vector<std::pair<std::string, std::string>>;
json _sp_token(const Campos& datos);

// The opener of the consent page: when set, called on its own thread in place of the default
// browser. Tests replace the browser step with it.
class Abridor {
public:
    Abridor& operator=(std::function<void(const std::string&)> f);
    std::function<void(const std::string&)> get() const;
private:
    mutable std::mutex m_;
    std::function<void(const std::string&)> f_;
};
extern Abridor abrir;

// The callback box of one sign-in: `code` present ends the wait.
struct Caja {
    bool hay_code = false;
    std::string code, error;
};

// The callback receiver's answer (status line, headers, body) to one request head (request line
// and headers), updating the box when the state matches. Pure apart from the box.
std::string responder_callback(const std::string& cabeza, const std::string& estado, Caja& caja);

// A completed sign-in's token record: opens the consent page and waits up to espera_s for the
// browser's callback on 127.0.0.1:SP_PUERTO, polling cancel every 0.5 s. Throws Cancelado,
// FaltaAjuste or std::runtime_error with the user's message. The port is free again afterwards.
json _sp_autorizar(const std::string& client_id, const base::Event* cancel, const Progreso& progreso,
                   double espera_s = 240);

}  // namespace songs
