// Unpacking a package: libarchive reads the zip, our own writer creates only folders and regular
// files, and every member name is cleaned so that nothing lands outside the target folder.
#pragma once
#include <string>
#include <string_view>

namespace update {

// A member name as a relative path inside the target: "\" and "/" both separate, a drive
// letter, empty, "." and ".." parts are dropped, and the characters Windows forbids in names
// (< > : " | ? * and controls) become "_". "" when nothing is left. Pure.
std::string nombre_limpio(std::string_view member);

// Extracts every member of the zip archive paquete below destino (created when missing).
// Throws the archive reader's error text for an unreadable archive, ErrorActualizar for a
// member that is a link or a device, std::system_error for disk errors.
void extraer_zip(const std::string& paquete, const std::string& destino);

}  // namespace update
