// The updater's build settings (update server, test-manifest base, trusted download prefix,
// channel, public key) and the environment of one run, read afresh on every call.
#pragma once
#include <string>
#include <string_view>

namespace update {

inline constexpr std::string_view SERVIDOR = "https://actualizaciones.brisvane.app";
inline constexpr std::string_view BASE_DEFECTO = "https://descargas.brisvane.app/pruebas";
inline constexpr std::string_view PREFIJO_DESCARGA = "https://descargas.brisvane.app/";
inline constexpr std::string_view CANAL_ACTUALIZACION = "estable";
// Ed25519 public key of the server that signs the version list (hexadecimal, 32 bytes).
inline constexpr std::string_view CLAVE_PUBLICA =
    "98a58a6d1437e3c732683e601b905bd76ed42801cbe9292835eb8f36b832edc0";

// Test switches: unsigned test manifests under this base address, and another application
// copy to replace. A packaged build honours them only in the command-line update test.
inline constexpr const char* ENV_ACTUALIZACIONES = "BRISVANE_ACTUALIZACIONES";
inline constexpr const char* ENV_APP_PRUEBA = "BRISVANE_APP_PRUEBA";
// Development builds only (ignored when packaged): the update server, the download prefix, the
// channel, the public key (hexadecimal) and the platform id, so tests can use loopback fakes.
inline constexpr const char* ENV_SERVIDOR = "BRISVANE_PRUEBA_SERVIDOR";
inline constexpr const char* ENV_PREFIJO = "BRISVANE_PRUEBA_PREFIJO";
inline constexpr const char* ENV_CANAL = "BRISVANE_PRUEBA_CANAL";
inline constexpr const char* ENV_CLAVE = "BRISVANE_PRUEBA_CLAVE";
inline constexpr const char* ENV_PLATAFORMA = "BRISVANE_PRUEBA_PLATAFORMA";

// Everything one update call reads from the build and the environment.
struct Entorno {
    std::string servidor{SERVIDOR};
    std::string base_defecto{BASE_DEFECTO};
    std::string prefijo{PREFIJO_DESCARGA};
    std::string canal{CANAL_ACTUALIZACION};
    std::string clave;            // the 32 key bytes
    std::string plataforma;       // "win_x64", "mac_x86_64", "mac_arm64" or "otra"
    std::string actualizaciones;  // base of the unsigned test manifests; "" for the signed list
    std::string app_prueba;       // application to replace instead of the running one; "" none
    std::string programa;         // real path of the running executable (not argv[0]); "" unknown
};

// True in a packaged build (BRISVANE_PACKAGED).
bool empaquetado();

// The build settings with the current environment. modo_prueba is true only for the
// command-line update test: then a packaged build too reads the two test switches. A relative
// BRISVANE_APP_PRUEBA is made absolute against the current folder. Never throws for bad
// variables: a key that is not 64 hexadecimal digits is kept as given (and verifies nothing).
Entorno entorno(bool modo_prueba = false);
// The same rule for either kind of build (entorno() passes empaquetado()).
Entorno entorno_de(bool packaged, bool modo_prueba);

// The platform id of this run: the build's, or in a development build a set
// BRISVANE_PRUEBA_PLATAFORMA. Never throws.
std::string plataforma();

}  // namespace update
