// Start-up and process lifetime: the command-line modes, the log, the open-files limit, the
// loopback port, the token and entry link, window or browser mode, and the idle watchdog.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app {

// Seconds without a ping after which an idle browser-mode run ends (a running tool job is
// cancelled first and its clean-up awaited), and the watchdog's wake.
inline constexpr double IDLE_EXIT = 300.0;
inline constexpr double IDLE_WAKE = 15.0;
// Test-only: "<idle seconds>,<wake seconds>" shortens both (for example "2,0.2"); unset or
// malformed keeps the values above.
inline constexpr const char* IDLE_TEST_ENV = "BRISVANE_PRUEBA_INACTIVIDAD";

enum class Mode { UpdateTest, Battery, SelfTest, Interactive };

struct CommandLine {
    Mode mode = Mode::Interactive;
    std::string selftest_folder;  // SelfTest: the argument after --autoprueba, else ""
    bool window_probe = false;    // --autoprueba-ventana
    bool browser = false;         // --navegador or --no-browser
    bool open_browser = true;     // false with --no-browser
};

// Reads the argument list (program path first): the first test mode of --actualizar-prueba,
// --pruebas, --autoprueba present wins; other arguments are ignored.
CommandLine parse_command_line(const std::vector<std::string>& args);

// A port number from an environment value: decimal digits with blanks around, 0-65535;
// none for anything else (the caller keeps its default).
std::optional<int> parse_port(const char* value);

// Ports to try in order: window mode only 0; browser mode first, first+1, ..., first+19 and
// then 0, leaving out the reserved port and anything outside 0-65535.
std::vector<uint16_t> candidate_ports(bool browser, int first, int reserved);

// The API token: the value of DRAVENEL_TOKEN when set and not empty, else 24 random URL-safe
// Base64 characters.
std::string make_token(const char* env_value);

// What the program prints when no browser opened the entry link: why (por_que, when one was to
// be opened and could not; window_tried when the window could not open first), then the link
// itself on a line of its own, so the user who started it can get in.
std::string entry_notice(const std::string& link, bool window_tried, const std::optional<std::string>& por_que);

// The watchdog's idle test: no sync runs and more than idle seconds have passed since the ping.
bool idle_expired(bool sync_running, double now, double last_ping, double idle);

// The whole program: runs a test mode or the interactive application. Never returns.
[[noreturn]] void run_program(const std::vector<std::string>& args);

}  // namespace app
