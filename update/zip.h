// Unpacking a package: libarchive reads the zip, our own writer creates only folders and regular
// files, and every member name is cleaned so that nothing lands outside the target folder.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace update {

// A member name as a relative path inside the target: "\" and "/" both separate, a drive
// letter, empty, "." and ".." parts are dropped, and the characters Windows forbids in names
// (< > : " | ? * and controls) become "_". "" when nothing is left. Pure.
std::string nombre_limpio(std::string_view member);

// The most a package may unpack to: 20 times its size (the signed size, once its digest has
// been checked), at least 256 MiB and at most 4 GiB; the 4 GiB ceiling when the size is not
// known (0). A real program compresses a few times at most; a zip bomb far more.
uint64_t tope_extraido(uint64_t bytes_paquete);
// Members a package may hold at most.
inline constexpr uint64_t MAX_MIEMBROS = 200000;

// Extracts every member of the zip archive paquete below destino (created when missing),
// writing at most tope bytes in all (counted while writing, whatever the members declare) and
// at most MAX_MIEMBROS members. Throws ErrorActualizar "el paquete descargado está dañado o no es
// una versión del programa (no se instala nada)" for an archive the reader cannot follow (its own
// words go to the log); ErrorActualizar for a member that is a link or a device, for a package that unpacks
// to more than tope ("el paquete se descomprime en más de N MB: …"), and for a failed write
// ("No he podido escribir «…»: <reason>."). What was extracted stays for the caller to remove.
void extraer_zip(const std::string& paquete, const std::string& destino, uint64_t tope);

}  // namespace update
