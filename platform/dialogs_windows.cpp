// The Windows dialogs: PowerShell scripts over Windows Forms and their command line.
#include "base/text.h"
#include "platform/dialogs.h"

namespace platform {

std::string powershell_prefix() {
    return "[Console]::OutputEncoding=[Text.Encoding]::UTF8;Add-Type -AssemblyName "
           "System.Windows.Forms;$o=New-Object System.Windows.Forms.Form -Property "
           "@{TopMost=$true;ShowInTaskbar=$false;WindowState=\"Minimized\"};$o.Show();$o.Hide();";
}

std::string powershell_open_files_script() {
    return "$d=New-Object System.Windows.Forms.OpenFileDialog;$d.Title=\"Elige los clips de una "
           "cámara o grabadora (Ctrl o Mayús para elegir varios)\";$d.Multiselect=$true;"
           "$d.Filter=\"Vídeo y audio|*.mp4;*.mov;*.mts;*.m2ts;*.mxf;*.avi;*.mkv;*.m4v;*.3gp;"
           "*.mpg;*.mpeg;*.ts;*.vob;*.webm;*.wmv;*.flv;*.dv;*.lrv;*.wav;*.mp3;*.m4a;*.aif;*.aiff;"
           "*.aac;*.flac;*.bwf;*.caf;*.ogg;*.opus;*.wma;*.ac3;*.mp2;*.mka;*.rf64;*.w64|Todos los "
           "archivos|*.*\";if($d.ShowDialog($o) -eq \"OK\"){$d.FileNames -join \"`n\"}";
}

std::string powershell_folder_script(std::string_view titulo) {
    const std::string t = title_without_quotes(titulo);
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
        std::string backslashes;
        if (!result.empty()) result += ' ';
        bool needquote = arg.empty() || arg.find(' ') != std::string::npos ||
                         arg.find('\t') != std::string::npos;
        if (needquote) result += '"';
        for (char c : arg) {
            if (c == '\\') {
                backslashes += c;
            } else if (c == '"') {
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
