// Confirmation of hits: the song key, the marking of hits two snippets agree on (or lone hits in
// clips with no rival song near them), and the check snippets for hits heard once.
#pragma once
#include <string>
#include <vector>

#include "songs/canciones.h"

namespace songs {

// Song key: the title lower-cased (full Unicode mapping), first 14 code points.
std::string _clave_t(const std::string& t);
std::string _clave_de(const json& hit);  // of a hit's `titulo`

// Sets `ok` on every titled hit of hechos (recomputed from scratch).
void marcar_confirmadas(std::vector<json>& hechos, const std::vector<FuenteCancion>& fuentes);

// Marks the hits, then returns at most one check snippet {fuente, ss, dur, reloj, comprobacion}
// per unconfirmed hit, at +6, -6, +3 or -3 s from it, never on a second already heard.
std::vector<json> confirmar(const std::vector<FuenteCancion>& fuentes, std::vector<json>& hechos);

}  // namespace songs
