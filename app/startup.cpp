#include "app/startup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "ai/externo.h"
#include "ai/ia_modulo.h"
#include "app/api.h"
#include "autoprueba/modo.h"
#include "app/certificados.h"
#include "app/http_server.h"
#include "app/ia_runner.h"
#include "app/jobs.h"
#include "app/restos.h"
#include "app/results.h"
#include "app/settings.h"
#include "app/sync_runner.h"
#include "platform/program_env.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"
#include "base/threads.h"
#include "platform/data_dir.h"
#include "platform/desktop.h"
#include "platform/drives.h"
#include "platform/secret_store.h"
#include "platform/window.h"
#include "update/actualizar.h"

namespace app {

namespace {

// The AI caller side learns from the installed add-on where its worker, code and models are.
ai::Complemento complemento_instalado() {
    ai::Complemento c;
    c.rutas = []() -> std::optional<ai::RutasIA> {
        auto r = ai::rutas();
        if (!r) return std::nullopt;
        return ai::RutasIA{r->interprete.string(), r->codigo.string(), r->modelos.string()};
    };
    c.entorno = [](const std::string& modelos, const std::optional<ai::Entorno>& env) {
        std::optional<ai::MapaEntorno> base;
        if (env) {
            ai::MapaEntorno m;
            for (const std::string& e : *env) {
                size_t eq = e.find('=');
                if (eq != std::string::npos) m[e.substr(0, eq)] = e.substr(eq + 1);
            }
            base = std::move(m);
        }
        ai::Entorno out;
        for (const auto& [k, v] : ai::entorno(modelos, base)) out.push_back(k + "=" + v);
        return out;
    };
    return c;
}

double now_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool has_arg(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), flag) != args.end();
}

// Appends standard output and error to the log file unless the program runs in a terminal.
void setup_log() {
    if (platform::stdout_is_terminal()) return;
    try {
        std::filesystem::path file = platform::dir_datos() / "Dravenel.log";
        platform::redirect_output_to(file.string());
    } catch (...) {
        // Without a log the run goes on with the streams it started with.
    }
}

struct IdleTimes {
    double idle = IDLE_EXIT;
    double wake = IDLE_WAKE;
};

IdleTimes idle_times() {
    IdleTimes t;
    const char* v = std::getenv(IDLE_TEST_ENV);
    if (!v) return t;
    std::string s = v;
    size_t comma = s.find(',');
    if (comma == std::string::npos) return t;
    double idle = 0, wake = 0;
    if (base::parse_double(s.substr(0, comma), idle) && base::parse_double(s.substr(comma + 1), wake) &&
        idle > 0 && wake > 0) {
        t.idle = idle;
        t.wake = wake;
    }
    return t;
}

// How long the idle end waits for a cancelled tool job to stop and clean up after itself.
constexpr double IDLE_STOP_WAIT = 60.0;

[[noreturn]] void watchdog(IdleTimes t) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::duration<double>(t.wake));
        try {
            if (idle_expired(sync_running(), now_epoch(), last_ping(), t.idle)) {
                // A tool job is never cut off with its partial files: it is cancelled and ends
                // (clean-up included) before the process does.
                if (!stop_tool_and_wait(IDLE_STOP_WAIT)) limpiar_restos_de_este_proceso();
                base::exit_now(0);
            }
        } catch (...) {
            base::log_current_exception("Vigilante de inactividad");
        }
    }
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    if (has_arg(args, "--actualizar-prueba")) {
        cl.mode = Mode::UpdateTest;
    } else if (has_arg(args, "--pruebas")) {
        cl.mode = Mode::Battery;
    } else if (has_arg(args, "--autoprueba")) {
        cl.mode = Mode::SelfTest;
        auto it = std::find(args.begin() + 1, args.end(), "--autoprueba");
        if (it + 1 != args.end()) cl.selftest_folder = *(it + 1);
    }
    cl.window_probe = has_arg(args, "--autoprueba-ventana");
    bool navegador = has_arg(args, "--navegador");
    bool no_browser = has_arg(args, "--no-browser");
    cl.browser = navegador || no_browser;
    cl.open_browser = !no_browser;
    return cl;
}

std::optional<int> parse_port(const char* value) {
    if (!value) return std::nullopt;
    int64_t v = 0;
    std::string s = value;
    bool digits = !s.empty();
    for (char c : s)
        digits &= (c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!digits || !base::parse_int(s, v) || v < 0 || v > 65535) return std::nullopt;
    return static_cast<int>(v);
}

std::vector<uint16_t> candidate_ports(bool browser, int first, int reserved) {
    std::vector<int> all;
    if (browser)
        for (int i = 0; i < 20; ++i) all.push_back(first + i);
    all.push_back(0);
    std::vector<uint16_t> out;
    for (int p : all)
        if (p != reserved && p >= 0 && p <= 65535) out.push_back(static_cast<uint16_t>(p));
    return out;
}

std::string make_token(const char* env_value) {
    if (env_value && *env_value) return env_value;
    return base::token_urlsafe(18);
}

std::string entry_notice(const std::string& link, bool window_tried, const std::optional<std::string>& por_que) {
    std::string out;
    if (por_que)
        out += std::string(window_tried ? "No he podido abrir la ventana ni el navegador"
                                        : "No he podido abrir el navegador") +
               " (" + *por_que + ").\n";
    out += "Para entrar, abre este enlace en un navegador de este ordenador (sirve una sola vez):\n";
    out += "  " + link + "\n";
    return out;
}

bool idle_expired(bool running, double now, double ping, double idle) {
    return !running && now - ping > idle;
}

void run_program(const std::vector<std::string>& args) {
    const std::string here = platform::program_dir();
    const int port = parse_port(std::getenv("DRAVENEL_PORT")).value_or(47811);
    const int reserved = parse_port(std::getenv("DRAVENEL_SPOTIFY_PORT")).value_or(47812);
    const std::string token = make_token(std::getenv("DRAVENEL_TOKEN"));
    const std::string entry_code = base::token_urlsafe(18);
    const IdleTimes idle = idle_times();
    certificados::activar();

    CommandLine cl = parse_command_line(args);
    switch (cl.mode) {
        case Mode::UpdateTest: base::exit_now(update::prueba_cli(args));
        case Mode::Battery: base::exit_now(autoprueba::modo_pruebas(args));
        case Mode::SelfTest:
            base::exit_now(autoprueba::modo_autoprueba(cl.selftest_folder, certificados::comprobar));
        case Mode::Interactive: break;
    }

    if (!cl.window_probe) setup_log();
    // What a killed earlier run left half-done goes before any job can start.
    try {
        usar_registro_restos(platform::dir_datos());
        limpiar_restos_al_arrancar();
    } catch (const std::exception& e) {
        base::log_exception("Restos de una ejecución anterior", e);
    }
    // AI availability may take a probe of the add-on's worker: SEPARACION stays null until it answers.
    ai::usar_complemento(complemento_instalado());
    set_disponibilidad_ia(ai::separacion_disponible, ai::olvidar_disponibilidad);
    base::start_thread("Comprobación de la IA", comprobar_separacion).detach();
    platform::raise_file_limit();

    const bool window = !cl.browser;
    std::unique_ptr<HttpServer> server;
    std::string last_error = "ningún puerto candidato";
    for (uint16_t p : candidate_ports(!window, port, reserved)) {
        try {
            server = std::make_unique<HttpServer>(p);
            break;
        } catch (const std::exception& e) {
            last_error = e.what();
        }
    }
    if (!server) {
        base::log_line("No se pudo abrir el servidor local: " + last_error);
        base::exit_now(1);
    }
    const int bound = server->port();
    const std::string link =
        "http://127.0.0.1:" + std::to_string(bound) + "/entrar?c=" + entry_code;

    EntornoResultados entorno;
    // A job thread works for the request that started it; a request thread for itself.
    entorno.destino = [] { return job_destino().empty() ? request_destino() : job_destino(); };
    entorno.es_tarjeta = [](const std::filesystem::path& p) { return platform::es_tarjeta(p.string()); };
    configurar_resultados(std::move(entorno));
    almacen_ajustes().usar_secretos(platform::secret_store());
    set_sync_runner(run_job);

    configure_api(ApiConfig{token, entry_code, here});
    server->start(handle_request);
    std::printf("Brisvane en http://127.0.0.1:%d/\n", bound);
    std::fflush(stdout);

    if (window) {
        set_window_closer([] { platform::window::destroy(); });
        try {
            if (platform::run_window(link, cl.window_probe)) base::exit_now(0);
        } catch (const std::exception& e) {
            // The layer loaded but the window could not be made or run: a start-up failure.
            base::log_exception("Ventana", e);
            base::exit_now(1);
        }
    }

    base::start_thread("Vigilante de inactividad", [idle] { watchdog(idle); }).detach();
    // The entry code is a one-time key: it goes to the browser when one can be opened, and only
    // otherwise to the output, where the user who started the program reads it.
    std::optional<std::string> por_que;
    if (cl.open_browser) {
        if (!platform::can_show_browser())
            por_que = "no hay pantalla";
        else if (!platform::open_url(link))
            por_que = "no se encuentra xdg-open";
    }
    if (por_que || !cl.open_browser) {
        std::fputs(entry_notice(link, window, por_que).c_str(), stdout);
        std::fflush(stdout);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(3600));
}

}  // namespace app
