// The recognition query: one snippet as MP3 in one multipart HTTPS request to AudD, its answer
// read into a hit record, and the key test that sends a two-second tone the same way.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "songs/canciones.h"

namespace songs {

// Seconds of a timecode "h:m:s", "m:s" or "s" (parts decimal reals); none for anything else.
std::optional<double> _segundos(const json& tc);

// A new boundary: the 32 lower-case hex digits of a random version-4 UUID.
std::string nuevo_limite();
// The multipart body of the recognition request, byte for byte (api_token, return, file).
std::string cuerpo_multipart(const std::string& limite, const std::string& clave, const std::string& mp3);

// The hit record of an answer body (empty body reads as "{}"): {} when nothing was recognised,
// else titulo, artista, album, enlace, spotify, tc, dur_cancion. Throws SinClave for codes
// 900-902, std::runtime_error "AudD: %s" for other refusals, and an error for a body that is not
// a JSON object or has a field of another kind.
json leer_respuesta(const std::string& body);

// Recognises one snippet (mono samples x at rate sr) with the key; timeout_s bounds the exchange.
// Returns the hit record or {}. Throws SinClave, "AudD: %s", or the MP3 step's or HTTP client's
// error unchanged. Safe from several threads at once.
json consultar(std::span<const float> x, int sr, const std::string& clave, double timeout_s = 60.0);

// Sends a 2-s 440 Hz tone with the key: true when the service accepted it; SinClave when it
// refuses the key; any other exception is a failed connection or another refusal.
bool probar_clave(const std::string& clave);

}  // namespace songs
