// Dialogs without a window on Linux: zenity, started with an argument list.
#include <cstdlib>
#include <stdexcept>

#include "base/process.h"
#include "base/text.h"
#include "platform/dialogs.h"

namespace platform {

namespace {

// Builds zenity argument lists, runs them and reads what the user chose. Both choosers go through
// run_zenity, which requires a display before it starts the program and then separates output,
// cancel and failure. Files come back as lines split by dialog_lines, a folder as one trimmed
// path.
std::string filter_arg(const FileFilter& f) {
    std::string a = "--file-filter=" + f.name + " |";
    for (const auto& p : f.patterns) a += " " + p;
    return a;
}

// Runs a zenity dialog: its output on OK, none on cancel.
std::optional<std::string> run_zenity(const std::vector<std::string>& argv) {
    if (!has_display()) throw std::runtime_error("No hay pantalla donde abrir el diálogo.");
    base::RunOptions opt;
    opt.timeout_s = 0;  // the user decides when the dialog closes
    base::RunResult r = base::run(argv, opt);
    // Checked before the exit status, so that a program that never ran is not taken for a cancel
    // or for a failed dialog.
    if (!r.started) throw std::runtime_error("Falta zenity para abrir el diálogo.");
    if (r.code == 0) return r.out;
    if (r.code == 1) return std::nullopt;
    throw std::runtime_error("El diálogo no se pudo abrir (zenity terminó con el estado " +
                             std::to_string(r.code) + ").");
}

}  // namespace

bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

std::vector<std::string> zenity_files_argv(std::string_view kind, std::string_view titulo,
                                           const std::vector<std::string>& filtros) {
    const std::string_view porDefecto = kind == "ref" ? kRefTitle : kFilesTitle;
    // The separator is a real line break, to match dialog_lines; zenity's default, "|", may also
    // occur in a file name.
    std::vector<std::string> argv = {"zenity", "--file-selection", "--multiple", "--separator=\n",
                                     "--title=" + std::string(titulo.empty() ? porDefecto : titulo)};
    for (const auto& f : dialog_filters(kind, filtros)) argv.push_back(filter_arg(f));
    return argv;
}

std::vector<std::string> zenity_folder_argv(std::string_view titulo) {
    // The title is passed even when empty; unlike zenity_files_argv, this function has no
    // fallback.
    return {"zenity", "--file-selection", "--directory", "--title=" + std::string(titulo)};
}

std::vector<std::string> zenity_choose_files(std::string_view kind, std::string_view titulo,
                                             const std::vector<std::string>& filtros) {
    auto out = run_zenity(zenity_files_argv(kind, titulo, filtros));
    // A cancel becomes an empty list here, while a failure has already left run_zenity as an
    // exception.
    if (!out) return {};
    return dialog_lines(*out);
}

std::optional<std::string> zenity_choose_folder(std::string_view titulo) {
    auto out = run_zenity(zenity_folder_argv(titulo));
    if (!out) return std::nullopt;
    std::string s = base::strip(*out);
    // A blank answer on status 0 is treated as a cancel, so a returned folder is never an empty
    // string.
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace platform
