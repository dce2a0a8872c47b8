// The Windows dialogs: PowerShell scripts over Windows Forms and their command line.
#include "base/text.h"
#include "platform/dialogs.h"

namespace platform {

// Builds the PowerShell scripts for the file and folder dialogs, their argument list and a single
// quoted command line. powershell_argv puts the prefix before the script, an order the scripts
// need because they hand its form $o to ShowDialog. A script prints only after OK, so a cancel
// leaves empty output, which powershell_output turns into none.
std::string powershell_prefix() {
    return "[Console]::OutputEncoding=[Text.Encoding]::UTF8;Add-Type -AssemblyName "
           "System.Windows.Forms;$o=New-Object System.Windows.Forms.Form -Property "
           "@{TopMost=$true;ShowInTaskbar=$false;WindowState=\"Minimized\"};$o.Show();$o.Hide();";
}

std::string powershell_open_files_script(std::string_view kind, std::string_view titulo,
                                         const std::vector<std::string>& filtros) {
    const std::string_view t = titulo.empty() ? (kind == "ref" ? kRefTitle : kFilesTitle) : titulo;
    std::string filtro;
    for (const auto& [nombre, patrones] : named_filter_parts(kind, filtros)) {
        if (!filtro.empty()) filtro += '|';
        filtro += powershell_text(nombre) + "|" + patrones;
    }
    return "$d=New-Object System.Windows.Forms.OpenFileDialog;$d.Title=\"" + powershell_text(t) +
           "\";$d.Multiselect=$true;$d.Filter=\"" + filtro +
           "\";if($d.ShowDialog($o) -eq \"OK\"){$d.FileNames -join \"`n\"}";
}

std::string powershell_folder_script(std::string_view titulo) {
    const std::string t = powershell_text(titulo);
    return "$d=New-Object System.Windows.Forms.FolderBrowserDialog;$d.Description=\"" + t +
           "\";if($d.ShowDialog($o) -eq \"OK\"){$d.SelectedPath}";
}

std::vector<std::string> powershell_argv(std::string_view script) {
    return {"powershell", "-NoProfile",   "-STA", "-ExecutionPolicy",
            "Bypass",     "-Command",     powershell_prefix() + std::string(script)};
}

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string result;
    for (const auto& arg : argv) {
        // Holds a run of backslashes until the next character is known, since only a following
        // double quote, or the closing one, requires doubling.
        std::string backslashes;
        if (!result.empty()) result += ' ';
        // An empty argument must be written as "" or it would vanish from the line; this also
        // keeps result non-empty, so the next argument gets its blank.
        bool needquote = arg.empty() || arg.find(' ') != std::string::npos ||
                         arg.find('\t') != std::string::npos;
        if (needquote) result += '"';
        for (char c : arg) {
            if (c == '\\') {
                backslashes += c;
            } else if (c == '"') {
                // For a\"b the run of one is written as two, then the quote as \", giving a\\\"b.
                result += std::string(backslashes.size() * 2, '\\');
                backslashes.clear();
                result += "\\\"";
            } else {
                result += backslashes;
                backslashes.clear();
                result += c;
            }
        }
        result += backslashes;
        if (needquote) {
            result += backslashes;
            result += '"';
        }
    }
    return result;
}

std::optional<std::string> powershell_output(std::string_view out) {
    std::string s = base::strip(out);
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace platform
