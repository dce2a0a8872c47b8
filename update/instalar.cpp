// The install and the folder swap.
#include "update/instalar.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "update/comprobar.h"
#include "update/zip.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// Puts a downloaded package in the place of the installed application, by one of two routes that
// instalar picks from the platform. On macOS the disk image is mounted, its bundle copied beside
// the application and the two swapped by _intercambiar while the program still runs. On Windows
// the zip is unpacked into the tmp folder of rutas, renamed to nueva once it proves to hold the
// program, and the swap left to the script of script_intercambio. Both routes work in the
// application's parent folder and keep the replaced copy as "(anterior)".
std::string sin_barras(std::string_view p) {
    std::string s(p);
    while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
    return s;
}

// cmd expands "%...%" also inside quotes: a path's own "%" must reach it as "%%".
std::string cmd_ruta(std::string_view p) {
    std::string out;
    for (char c : p) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

std::string q(std::string_view p) { return "\"" + cmd_ruta(p) + "\""; }

std::string instalar_mac(const std::string& paquete, bool reabrir, const std::string& app) {
    base::TempDir mount("brisvane_dmg_");
    const std::string mp = base::path_str(mount.path());
    base::RunOptions o;
    o.timeout_s = 300;
    base::RunResult at = base::run(platform::mac_attach_argv(mp, paquete), o);
    if (!at.ok())
        throw ErrorActualizar("no se ha podido abrir el .dmg (" + base::strip(at.err) + ")");
    // app is taken to end in ".app": its last four characters are cut without being looked at, so
    // "/Applications/Brisvane.app" gives "/Applications/Brisvane (nueva).app".
    const std::string nueva = app.substr(0, app.size() >= 4 ? app.size() - 4 : 0) + " (nueva).app";
    // Failures are kept as text and thrown only after the detach below, so a failed copy does not
    // leave the image mounted.
    std::string error;
    try {
        std::string bundle;
        std::vector<std::string> names;
        for (const auto& d : fs::directory_iterator(mount.path())) names.push_back(d.path().string());
        for (const auto& n : names)
            if (n.size() >= 4 && n.substr(n.size() - 4) == ".app") {
                bundle = n;
                break;
            }
        if (bundle.empty()) {
            error = "el .dmg no contiene la app";
        } else {
            // ditto merges into a folder that already exists: leftovers of an earlier attempt
            // would mix with the new files.
            base::remove_all_quiet(nueva);
            base::RunOptions c;
            c.timeout_s = 600;
            if (!base::run(platform::mac_ditto_argv(bundle, nueva), c).ok())
                error = "no se ha podido copiar la app nueva";
        }
    } catch (const std::exception& ex) {
        error = ex.what();
    }
    base::RunOptions d;
    d.timeout_s = 120;
    base::run(platform::mac_detach_argv(mp), d);
    if (!error.empty()) {
        // A cut copy beside the application is of no use.
        base::remove_all_quiet(nueva);
        throw ErrorActualizar(error);
    }
    base::run(platform::mac_xattr_argv(nueva));
    _intercambiar(app, nueva);
    if (reabrir) platform::start_detached(platform::mac_reopen_argv(::getpid(), app));
    return app;
}

}  // namespace

Rutas rutas(std::string_view app) {
    Rutas r;
    r.app = std::string(app);
    // With a trailing bar, " (nueva)" would name something inside the application.
    // "C:\Apps\Brisvane\" gives raiz "C:\Apps" and nueva "C:\Apps\Brisvane (nueva)"; r.app keeps
    // its bar.
    const std::string base = sin_barras(app);
    // Windows path text (a development run on this system may be handed one) splits at "\".
    r.raiz = base.find('\\') != std::string::npos ? base::winpath::dirname(base)
                                                   : base::path_str(base::to_path(base).parent_path());
    r.nueva = base + " (nueva)";
    r.tmp = r.nueva + ".tmp";
    r.anterior = base + " (anterior)";
    return r;
}

std::string script_intercambio(std::string_view log, const Rutas& r, bool reabrir) {
    // The old "(anterior)" is removed first because move puts a folder inside a target folder that
    // exists. The loop makes 180 quiet attempts, after which n is no longer below 180, and one
    // more follows whose message goes to the log. When nueva cannot be moved in, anterior goes
    // back and the jump to :fin skips the restart.
    std::vector<std::string> l = {
        "@echo off",
        "chcp 65001 >nul",
        "set LOG=" + q(log),
        "echo inicio %date% %time% > %LOG%",
        "if exist " + q(r.anterior) + " rmdir /s /q " + q(r.anterior),
        "set /a n=0",
        ":mover",
        "move " + q(r.app) + " " + q(r.anterior) + " >nul 2>&1 && goto movida",
        "set /a n+=1",
        "if %n% lss 180 (ping -n 2 127.0.0.1 >nul & goto mover)",
        "move " + q(r.app) + " " + q(r.anterior) + " >> %LOG% 2>&1 && goto movida",
        "echo no se ha podido apartar la version actual >> %LOG%",
        "goto fin",
        ":movida",
        "echo apartada tras %n% intentos >> %LOG%",
        "move " + q(r.nueva) + " " + q(r.app) + " >> %LOG% 2>&1 || (move " + q(r.anterior) + " " +
            q(r.app) + " >> %LOG% 2>&1 & echo vuelta atras >> %LOG% & goto fin)",
        "echo instalada >> %LOG%",
    };
    // start takes a first quoted argument as the window title, hence the empty one.
    if (reabrir) l.push_back("start \"\" " + q(base::winpath::join(r.app, "Brisvane.exe")));
    l.push_back(":fin");
    // The "%" stays single here: %~f0 is the script's own full path. It goes last because cmd
    // reads a batch file while running it.
    l.push_back("del \"%~f0\"");
    std::string out;
    for (const auto& s : l) out += s + "\r\n";
    return out;
}

std::string instalar(const std::string& paquete, bool reabrir, const Entorno& e,
                     const platform::ScriptStarter& starter) {
    auto app = ruta_app(e);
    if (!app) throw ErrorActualizar(std::string(NO_INSTALABLE));
    const Rutas r = rutas(*app);
    if (!base::is_writable_dir(base::to_path(r.raiz)))
        throw ErrorActualizar("no tengo permiso para escribir en " + r.raiz);
    const bool win = e.plataforma == "win_x64";
    if (!win && e.plataforma.rfind("mac_", 0) != 0) throw ErrorActualizar("sistema no compatible");
    if (!win) return instalar_mac(paquete, reabrir, *app);

    base::remove_all_quiet(base::to_path(r.nueva));
    base::remove_all_quiet(base::to_path(r.tmp));
    const fs::path tmp = base::to_path(r.tmp);
    // A failed extraction leaves nothing beside the application: a cut or refused tree there is
    // of no use to the next install either.
    try {
        std::error_code size_ec;
        const uintmax_t bytes = fs::file_size(base::to_path(paquete), size_ec);
        extraer_zip(paquete, r.tmp, tope_extraido(size_ec ? 0 : static_cast<uint64_t>(bytes)));
        fs::path origen = tmp;
        {
            // A zip may wrap everything in one folder: with only "Brisvane/" at the top, origen
            // becomes that folder; with several entries or a lone file it stays tmp.
            std::vector<fs::path> entries;
            for (const auto& d : fs::directory_iterator(tmp)) entries.push_back(d.path());
            if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0])))
                origen = entries[0];
        }
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(origen / "Brisvane.exe", ec)))
            throw ErrorActualizar("el paquete no contiene Brisvane.exe");
        // nueva appears only through this rename, after the extraction and the check for the
        // executable, so the script never moves in a half-unpacked tree.
        fs::rename(origen, base::to_path(r.nueva), ec);
        if (ec) throw base::write_error(base::to_path(r.nueva), ec.value());
    } catch (...) {
        base::remove_all_quiet(tmp);
        throw;
    }
    // Clears the emptied wrapper; when origen was tmp itself, the rename has already taken it
    // away.
    base::remove_all_quiet(tmp);

    const fs::path temp = fs::temp_directory_path();
    const fs::path script = temp / ("brisvane_actualizar_" + std::to_string(::getpid()) + ".cmd");
    const std::string log = base::path_str(temp / "brisvane_actualizar.log");
    // Through a new file renamed into place: a link or FIFO left at that name in the shared
    // temporary folder is replaced, never written through.
    base::write_atomic(script, script_intercambio(log, r, reabrir));
    platform::start_swap_script(base::path_str(script), base::path_str(temp), starter);
    return *app;
}

std::string _intercambiar(const std::string& actual, const std::string& nueva) {
    // A trailing bar would leave the last component empty, and with it stem and extension.
    // "/Applications/Brisvane.app/" gives kept "/Applications/Brisvane (anterior).app".
    const fs::path a = base::to_path(sin_barras(actual));
    const fs::path kept = a.parent_path() / (base::path_str(a.stem()) + " (anterior)" +
                                             base::path_str(a.extension()));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(kept, ec))) base::remove_all_quiet(kept);
    fs::rename(a, kept);
    try {
        fs::rename(base::to_path(nueva), a);
    } catch (...) {
        // The undo reports into ec, so its own failure cannot replace the error being passed on.
        fs::rename(kept, a, ec);
        throw;
    }
    return base::path_str(kept);
}

}  // namespace update
