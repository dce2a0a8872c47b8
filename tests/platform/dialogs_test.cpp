#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/dialogs.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

TEST(PowerShellDialogs, ScriptsAreExact) {
    EXPECT_EQ(platform::powershell_prefix(),
              R"PS([Console]::OutputEncoding=[Text.Encoding]::UTF8;Add-Type -AssemblyName System.Windows.Forms;$o=New-Object System.Windows.Forms.Form -Property @{TopMost=$true;ShowInTaskbar=$false;WindowState="Minimized"};$o.Show();$o.Hide();)PS");
    EXPECT_EQ(platform::powershell_open_files_script(),
              R"PS($d=New-Object System.Windows.Forms.OpenFileDialog;$d.Title="Elige los clips de una cámara o grabadora (Ctrl o Mayús para elegir varios)";$d.Multiselect=$true;$d.Filter="Vídeo y audio|*.mp4;*.mov;*.mts;*.m2ts;*.mxf;*.avi;*.mkv;*.m4v;*.3gp;*.mpg;*.mpeg;*.ts;*.vob;*.webm;*.wmv;*.flv;*.dv;*.lrv;*.wav;*.mp3;*.m4a;*.aif;*.aiff;*.aac;*.flac;*.bwf;*.caf;*.ogg;*.opus;*.wma;*.ac3;*.mp2;*.mka;*.rf64;*.w64|Todos los archivos|*.*";if($d.ShowDialog($o) -eq "OK"){$d.FileNames -join "`n"})PS");
    EXPECT_EQ(platform::powershell_folder_script("Elige dónde guardar lo que cree Brisvane"),
              R"PS($d=New-Object System.Windows.Forms.FolderBrowserDialog;$d.Description="Elige dónde guardar lo que cree Brisvane";if($d.ShowDialog($o) -eq "OK"){$d.SelectedPath})PS");
    // Double quotes in a title never reach the script.
    EXPECT_EQ(platform::powershell_folder_script("Elige \"tu\" carpeta\""),
              R"PS($d=New-Object System.Windows.Forms.FolderBrowserDialog;$d.Description="Elige tu carpeta";if($d.ShowDialog($o) -eq "OK"){$d.SelectedPath})PS");
}

TEST(PowerShellDialogs, ArgumentsAndCommandLine) {
    auto argv = platform::powershell_argv("$x=1");
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 6),
              (std::vector<std::string>{"powershell", "-NoProfile", "-STA", "-ExecutionPolicy",
                                        "Bypass", "-Command"}));
    EXPECT_EQ(argv[6], platform::powershell_prefix() + "$x=1");

    struct C {
        std::vector<std::string> argv;
        std::string want;
    } cases[] = {
        {{"a", "b c", ""}, "a \"b c\" \"\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"C:\\dir\\"}, "C:\\dir\\"},
        {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
        {{"a\\\"b"}, "a\\\\\\\"b"},
        {{"tab\there"}, "\"tab\there\""},
        {{"powershell", "-Command", "if($d -eq \"OK\"){1}"},
         "powershell -Command \"if($d -eq \\\"OK\\\"){1}\""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::windows_command_line(c.argv), c.want) << c.want;

    EXPECT_EQ(platform::powershell_output("  C:\\Bodas\\a.mov\r\nC:\\Bodas\\b.mov\r\n"),
              "C:\\Bodas\\a.mov\r\nC:\\Bodas\\b.mov");
    EXPECT_FALSE(platform::powershell_output(" \r\n ").has_value());
}

TEST(AppleScriptDialogs, ScriptsAndArguments) {
    EXPECT_EQ(platform::osascript_folder_script("Elige \"la\" carpeta"),
              "POSIX path of (choose folder with prompt \"Elige la carpeta\")");
    const std::string files = platform::osascript_files_script();
    EXPECT_NE(files.find("choose file with prompt \"Elige los clips de una cámara o grabadora "
                         "(puedes seleccionar varios con ⌘ o Mayús)\" with multiple selections "
                         "allowed"),
              std::string::npos);
    EXPECT_NE(files.find("POSIX path of f & linefeed"), std::string::npos);
    EXPECT_EQ(platform::osascript_argv("x"), (std::vector<std::string>{"osascript", "-e", "x"}));
}

TEST(DialogFilters, DescriptionsAndGtkPatterns) {
    auto media = platform::dialog_filter_descriptions("files");
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[0],
              "Vídeo y audio (*.mp4;*.mov;*.mts;*.m2ts;*.mxf;*.avi;*.mkv;*.m4v;*.3gp;*.mpg;*.mpeg;"
              "*.ts;*.vob;*.webm;*.wmv;*.flv;*.dv;*.lrv;*.wav;*.mp3;*.m4a;*.aif;*.aiff;*.aac;*.flac;"
              "*.bwf;*.caf;*.ogg;*.opus;*.wma;*.ac3;*.mp2;*.mka;*.rf64;*.w64)");
    EXPECT_EQ(media[1], "Todos los archivos (*.*)");
    EXPECT_EQ(platform::dialog_filter_descriptions("cualquiera"), media);
    auto ref = platform::dialog_filter_descriptions("ref");
    EXPECT_EQ(ref[0],
              "Vídeo, imágenes y audio (*.mp4;*.mov;*.m4v;*.mxf;*.mkv;*.avi;*.mts;*.webm;*.jpg;"
              "*.jpeg;*.png;*.tif;*.tiff;*.webp;*.heic)");
    EXPECT_EQ(ref[1], "Todos los archivos (*.*)");

    auto f = platform::parse_filter(media[0]);
    EXPECT_EQ(f.name, "Vídeo y audio");
    ASSERT_EQ(f.patterns.size(), 35u);
    EXPECT_EQ(f.patterns[0], "*.[mM][pP]4");
    EXPECT_EQ(f.patterns[3], "*.[mM]2[tT][sS]");
    auto all = platform::parse_filter(media[1]);
    EXPECT_EQ(all.name, "Todos los archivos");
    EXPECT_EQ(all.patterns, std::vector<std::string>{"*"});
    EXPECT_EQ(platform::dialog_filters("ref")[0].patterns.size(), 15u);
}

TEST(DialogOutput, LinesAreTrimmedAndEmptiesDropped) {
    EXPECT_EQ(platform::dialog_lines("/a b/c.mov\n\n  /d.wav \n"),
              (std::vector<std::string>{"/a b/c.mov", "/d.wav"}));
    EXPECT_TRUE(platform::dialog_lines("").empty());
    EXPECT_TRUE(platform::dialog_lines("\n \n").empty());
}

TEST(ZenityDialogs, ArgumentLists) {
    auto files = platform::zenity_files_argv("files");
    ASSERT_GE(files.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(files.begin(), files.begin() + 5),
              (std::vector<std::string>{"zenity", "--file-selection", "--multiple", "--separator=\n",
                                        "--title=Elige los clips de una cámara o grabadora (Ctrl o "
                                        "Mayús para elegir varios)"}));
    EXPECT_EQ(files[5].rfind("--file-filter=Vídeo y audio | *.[mM][pP]4 *.[mM][oO][vV] ", 0), 0u)
        << files[5];
    EXPECT_EQ(files[6], "--file-filter=Todos los archivos | *");
    // A title given by the page replaces the kind's own; the filters stay.
    auto titulada = platform::zenity_files_argv("files", "Choose the exported film");
    EXPECT_EQ(titulada[4], "--title=Choose the exported film");
    EXPECT_EQ(titulada[5], files[5]);
    EXPECT_EQ(platform::zenity_files_argv("ref")[4], "--title=Elige las imágenes o vídeos de referencia");
    EXPECT_EQ(platform::zenity_folder_argv("Elige \"x\""),
              (std::vector<std::string>{"zenity", "--file-selection", "--directory",
                                        "--title=Elige \"x\""}));
}

// A fake zenity first on PATH: records its arguments and answers as told.
class ZenityE2E : public ::testing::Test {
protected:
    void SetUp() override {
        env.prepend_path(tmp.path() / "bin");
        env.set("DISPLAY", ":99");
        env.unset("WAYLAND_DISPLAY");
    }
    void fake(int status, const std::string& answer) {
        bvtest::write_text(tmp.path() / "answer", answer);
        bvtest::write_script(tmp.path() / "bin" / "zenity",
                             "for a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > '" +
                                 (tmp.path() / "args").string() + "'\ncat '" +
                                 (tmp.path() / "answer").string() + "'\nexit " +
                                 std::to_string(status) + "\n");
    }
    std::vector<std::string> recorded_args() {
        std::vector<std::string> out;
        std::string all = bvtest::read_text(tmp.path() / "args"), cur;
        size_t pos = 0;
        while (pos < all.size()) {
            size_t end = all.find("\n--\n", pos);
            if (end == std::string::npos) break;
            out.push_back(all.substr(pos, end - pos));
            pos = end + 4;
        }
        return out;
    }
    base::TempDir tmp{"bv_platform_"};
    bvtest::ScopedEnv env;
};

TEST_F(ZenityE2E, ChosenFilesComeBackInOrder) {
    fake(0, "/bodas/Ana y Luis/C0001.MP4\n/bodas/Ana y Luis/zoom ñ.wav\n");
    EXPECT_EQ(platform::choose_files(),
              (std::vector<std::string>{"/bodas/Ana y Luis/C0001.MP4", "/bodas/Ana y Luis/zoom ñ.wav"}));
    auto want = platform::zenity_files_argv("files");
    want.erase(want.begin());
    EXPECT_EQ(recorded_args(), want);
    fake(0, "/refs/look.JPG\n");
    EXPECT_EQ(platform::choose_files("ref"), std::vector<std::string>{"/refs/look.JPG"});
    auto args = recorded_args();
    ASSERT_GE(args.size(), 5u);
    EXPECT_NE(args[4].find("*.[jJ][pP][gG]"), std::string::npos);
}

TEST_F(ZenityE2E, FolderWithoutTrailingSeparator) {
    fake(0, "/bodas/Ana/\n");
    EXPECT_EQ(platform::choose_folder("Elige dónde guardar lo que cree Brisvane"), "/bodas/Ana");
    EXPECT_EQ(recorded_args(),
              (std::vector<std::string>{"--file-selection", "--directory",
                                        "--title=Elige dónde guardar lo que cree Brisvane"}));
    fake(0, "/bodas/x\n");
    EXPECT_EQ(platform::choose_folder(), "/bodas/x");
    EXPECT_EQ(recorded_args().back(), "--title=Elige una carpeta con los clips de una cámara");
}

TEST_F(ZenityE2E, CancelAndFailures) {
    fake(1, "");
    EXPECT_TRUE(platform::choose_files().empty());
    EXPECT_FALSE(platform::choose_folder().has_value());
    fake(0, "\n");
    EXPECT_TRUE(platform::choose_files().empty());
    EXPECT_FALSE(platform::choose_folder().has_value());

    fake(255, "");
    EXPECT_THROW(platform::choose_files(), std::runtime_error);
    EXPECT_THROW(platform::choose_folder(), std::runtime_error);

    // Without a display zenity is not even started (it would answer 1, like a cancel).
    fake(0, "/x\n");
    fs::remove(tmp.path() / "args");
    env.unset("DISPLAY");
    EXPECT_FALSE(platform::has_display());
    EXPECT_THROW(platform::choose_files(), std::runtime_error);
    EXPECT_FALSE(fs::exists(tmp.path() / "args"));
    env.set("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_TRUE(platform::has_display());

    // zenity missing altogether.
    fs::remove(tmp.path() / "bin" / "zenity");
    env.set("PATH", (tmp.path() / "bin").string());
    EXPECT_THROW(platform::choose_folder(), std::runtime_error);
}

}  // namespace
