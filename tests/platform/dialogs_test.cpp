/*
 * Checks the file and folder dialogs of the three desktop systems, from the texts shown in them to
 * the answers read back. The PowerShell and AppleScript texts are only built and compared, never
 * run, so these tests work on any system. Texts coming from the page are cleaned and escaped
 * before they enter a script or a filter, and hostile samples check that they stay text. The
 * zenity route is run in full against a fake program that records its arguments and prints a
 * prepared answer. There the exit status, the output and the presence of a display decide between
 * a choice, a cancel and an error.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "platform/dialogs.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

TEST(PowerShellDialogs, ScriptsAreExact) {
    // The prefix has to come before a dialog script: it switches the output to UTF-8, so accented
    // file names survive, and creates the form $o that the scripts pass to ShowDialog as the
    // owner.
    EXPECT_EQ(platform::powershell_prefix(),
              R"PS([Console]::OutputEncoding=[Text.Encoding]::UTF8;Add-Type -AssemblyName System.Windows.Forms;$o=New-Object System.Windows.Forms.Form -Property @{TopMost=$true;ShowInTaskbar=$false;WindowState="Minimized"};$o.Show();$o.Hide();)PS");
    // The chosen names are printed one per line, and nothing is printed unless the dialog ends
    // with OK.
    EXPECT_EQ(platform::powershell_open_files_script(),
              R"PS($d=New-Object System.Windows.Forms.OpenFileDialog;$d.Title="Elige los clips de una cámara o grabadora (Ctrl o Mayús para elegir varios)";$d.Multiselect=$true;$d.Filter="Vídeo y audio|*.mp4;*.mov;*.mts;*.m2ts;*.mxf;*.avi;*.mkv;*.m4v;*.3gp;*.mpg;*.mpeg;*.ts;*.vob;*.webm;*.wmv;*.flv;*.dv;*.lrv;*.wav;*.mp3;*.m4a;*.aif;*.aiff;*.aac;*.flac;*.bwf;*.caf;*.ogg;*.opus;*.wma;*.ac3;*.mp2;*.mka;*.rf64;*.w64|Todos los archivos|*.*";if($d.ShowDialog($o) -eq "OK"){$d.FileNames -join "`n"})PS");
    EXPECT_EQ(platform::powershell_folder_script("Elige dónde guardar lo que cree Brisvane"),
              R"PS($d=New-Object System.Windows.Forms.FolderBrowserDialog;$d.Description="Elige dónde guardar lo que cree Brisvane";if($d.ShowDialog($o) -eq "OK"){$d.SelectedPath})PS");
    // Double quotes in a title never reach the script.
    EXPECT_EQ(platform::powershell_folder_script("Elige \"tu\" carpeta\""),
              R"PS($d=New-Object System.Windows.Forms.FolderBrowserDialog;$d.Description="Elige tu carpeta";if($d.ShowDialog($o) -eq "OK"){$d.SelectedPath})PS");
}

// True when text, placed between double quotes in a PowerShell script, stays one literal string:
// no quote of PowerShell's ends it, no "$" expands and every backtick escapes the next character.
bool literal_in_powershell_quotes(const std::string& text) {
    // Working on whole code points lets a curly quote, three bytes in UTF-8, be compared as one
    // character.
    const std::u32string u = base::to_u32(text);
    for (size_t i = 0; i < u.size(); ++i) {
        const char32_t c = u[i];
        if (c == '`') {
            // A backtick at the very end would escape the closing quote of the string around the
            // text. Otherwise the increment skips the escaped character, whatever it is.
            if (++i == u.size()) return false;
            continue;
        }
        // PowerShell also accepts the curly quotes U+201C, U+201D and U+201E as double quotes, so
        // they count here like the straight one. Line breaks are refused too, which keeps the text
        // on one line.
        if (c == '$' || c == '"' || c == 0x201c || c == 0x201d || c == 0x201e || c == '\n' || c == '\r') return false;
    }
    return true;
}

// The text between `before` and the next `after` in s.
std::string between(const std::string& s, const std::string& before, const std::string& after) {
    const size_t a = s.find(before);
    if (a == std::string::npos) return "<missing>";
    const size_t b = s.find(after, a + before.size());
    // When the end marker is not found, b is npos and the length is larger than what remains, so
    // substr returns everything up to the end of s.
    return s.substr(a + before.size(), b - a - before.size());
}

// Texts from the page go into the scripts as text only, whatever they hold.
TEST(PowerShellDialogs, PageTextsCannotBecomeCode) {
    EXPECT_EQ(platform::powershell_open_files_script("files", "Choose the clips", {"Video and audio", "All files"}),
              R"PS($d=New-Object System.Windows.Forms.OpenFileDialog;$d.Title="Choose the clips";$d.Multiselect=$true;$d.Filter="Video and audio|*.mp4;*.mov;*.mts;*.m2ts;*.mxf;*.avi;*.mkv;*.m4v;*.3gp;*.mpg;*.mpeg;*.ts;*.vob;*.webm;*.wmv;*.flv;*.dv;*.lrv;*.wav;*.mp3;*.m4a;*.aif;*.aiff;*.aac;*.flac;*.bwf;*.caf;*.ogg;*.opus;*.wma;*.ac3;*.mp2;*.mka;*.rf64;*.w64|All files|*.*";if($d.ShowDialog($o) -eq "OK"){$d.FileNames -join "`n"})PS");
    // Without a title from the page, the kind "ref" brings its own.
    EXPECT_EQ(between(platform::powershell_open_files_script("ref"), "$d.Title=\"", "\""),
              "Elige las imágenes o vídeos de referencia");
    // Each sample tries another way out of a quoted string: a subexpression, variables, straight
    // and curly quotes, a final backtick, a pair of backticks that would leave the dollar sign
    // active, line breaks, and the separator used in filter lists.
    const std::string malos[] = {
        "$(Remove-Item -Recurse C:\\Users)",
        "${env:USERNAME} $env:APPDATA",
        "fin\"; Remove-Item x; \"",
        "“curvo” „bajo“ $(x)",
        "tilde` al final`",
        "``$(x)",
        "línea\nnueva\r\n$(x)",
        "a|b|*.exe",
    };
    for (const std::string& m : malos) {
        const std::string t = platform::powershell_text(m);
        EXPECT_TRUE(literal_in_powershell_quotes(t)) << m << " -> " << t;
        const std::string folder = platform::powershell_folder_script(m);
        // The end marker is the closing quote together with the code after it. A stray quote
        // inside the text would then be part of the extracted piece and fail the check, instead of
        // ending the piece early.
        EXPECT_TRUE(literal_in_powershell_quotes(between(folder, "$d.Description=\"", "\";if(")))
            << folder;
        const std::string files = platform::powershell_open_files_script("files", m, {m, m});
        EXPECT_TRUE(literal_in_powershell_quotes(between(files, "$d.Title=\"", "\";$d.Multiselect"))) << files;
        const std::string filtro = between(files, "$d.Filter=\"", "\";if(");
        EXPECT_TRUE(literal_in_powershell_quotes(filtro)) << filtro;
        // Two names and two pattern lists: a "|" of the page never adds a filter.
        EXPECT_EQ(std::count(filtro.begin(), filtro.end(), '|'), 3) << filtro;
    }
    // The dollar sign, the backticks and the curly quotes each get a backtick in front, and the
    // final newline becomes a space.
    EXPECT_EQ(platform::powershell_text("Sí: $x `y` “z”\n"), "Sí: `$x ``y`` `“z`” ");
}

TEST(PowerShellDialogs, ArgumentsAndCommandLine) {
    auto argv = platform::powershell_argv("$x=1");
    ASSERT_EQ(argv.size(), 7u);
    // Six fixed arguments come first and the whole script is the seventh. Windows Forms dialogs
    // need a single-threaded apartment, which -STA provides.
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

    // Only the two ends are trimmed; the line break between the names stays.
    EXPECT_EQ(platform::powershell_output("  C:\\Bodas\\a.mov\r\nC:\\Bodas\\b.mov\r\n"),
              "C:\\Bodas\\a.mov\r\nC:\\Bodas\\b.mov");
    // Output of nothing but blanks gives no value, so it cannot be taken for an empty path.
    EXPECT_FALSE(platform::powershell_output(" \r\n ").has_value());
}

TEST(AppleScriptDialogs, ScriptsAndArguments) {
    // Straight double quotes are dropped from a prompt, not escaped, as in the PowerShell titles.
    EXPECT_EQ(platform::osascript_folder_script("Elige \"la\" carpeta"),
              "POSIX path of (choose folder with prompt \"Elige la carpeta\")");
    const std::string files = platform::osascript_files_script();
    EXPECT_NE(files.find("choose file with prompt \"Elige los clips de una cámara o grabadora "
                         "(puedes seleccionar varios con ⌘ o Mayús)\" with multiple selections "
                         "allowed"),
              std::string::npos);
    // Each chosen item is turned into a POSIX path followed by a linefeed, so the answer has one
    // path per line.
    EXPECT_NE(files.find("POSIX path of f & linefeed"), std::string::npos);
    EXPECT_EQ(platform::osascript_argv("x"), (std::vector<std::string>{"osascript", "-e", "x"}));
    // A backslash of the page cannot take the closing quote away; a given prompt replaces the program's.
    EXPECT_EQ(platform::osascript_folder_script("C:\\ \"x\"\n"),
              "POSIX path of (choose folder with prompt \"C:\\\\ x \")");
    // rfind with position 0 can match only at the start, so this tests a prefix. The final
    // backslash of the prompt comes out doubled, which leaves the closing quote in force.
    EXPECT_EQ(platform::osascript_files_script("Choose the clips\\").rfind(
                  "set l to choose file with prompt \"Choose the clips\\\\\" with multiple selections allowed\n", 0),
              0u);
}

TEST(DialogFilters, DescriptionsAndGtkPatterns) {
    auto media = platform::dialog_filter_descriptions("files");
    ASSERT_EQ(media.size(), 2u);
    EXPECT_EQ(media[0],
              "Vídeo y audio (*.mp4;*.mov;*.mts;*.m2ts;*.mxf;*.avi;*.mkv;*.m4v;*.3gp;*.mpg;*.mpeg;"
              "*.ts;*.vob;*.webm;*.wmv;*.flv;*.dv;*.lrv;*.wav;*.mp3;*.m4a;*.aif;*.aiff;*.aac;*.flac;"
              "*.bwf;*.caf;*.ogg;*.opus;*.wma;*.ac3;*.mp2;*.mka;*.rf64;*.w64)");
    EXPECT_EQ(media[1], "Todos los archivos (*.*)");
    // An unknown kind gets the same filters as "files".
    EXPECT_EQ(platform::dialog_filter_descriptions("cualquiera"), media);
    auto ref = platform::dialog_filter_descriptions("ref");
    EXPECT_EQ(ref[0],
              "Vídeo, imágenes y audio (*.mp4;*.mov;*.m4v;*.mxf;*.mkv;*.avi;*.mts;*.webm;*.jpg;"
              "*.jpeg;*.png;*.tif;*.tiff;*.webp;*.heic)");
    EXPECT_EQ(ref[1], "Todos los archivos (*.*)");

    // parse_filter takes a description apart again: the name before the parenthesis, and the
    // patterns inside it, split at the semicolons.
    auto f = platform::parse_filter(media[0]);
    EXPECT_EQ(f.name, "Vídeo y audio");
    ASSERT_EQ(f.patterns.size(), 35u);
    // Glob matching is case-sensitive, so each letter becomes a pair in brackets and a digit stays
    // as it is: *.mp4 turns into *.[mM][pP]4 and also finds C0001.MP4.
    EXPECT_EQ(f.patterns[0], "*.[mM][pP]4");
    EXPECT_EQ(f.patterns[3], "*.[mM]2[tT][sS]");
    auto all = platform::parse_filter(media[1]);
    EXPECT_EQ(all.name, "Todos los archivos");
    // The Windows form *.* becomes a single star, since as a glob it would miss names without a
    // dot.
    EXPECT_EQ(all.patterns, std::vector<std::string>{"*"});
    EXPECT_EQ(platform::dialog_filters("ref")[0].patterns.size(), 15u);
}

// Texts the page gives a dialog: cleaned to one plain line, and its filters' names replace the
// program's one by one while the patterns stay.
TEST(DialogFilters, PageTextsNameTheFilters) {
    // Control characters are removed without leaving a space, and so are the line breaks U+0085
    // and U+2028. An invalid byte is replaced by U+FFFD, blanks at the ends go, and 250 letters
    // are cut to 200. The "|" is dropped because filter lists use it as a separator.
    struct Case {
        std::string in, out;
    } textos[] = {
        {"  All files ", "All files"},
        {"a|b", "ab"},
        {"line\nbreak\r\ttab\x7f", "linebreaktab"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"\xc2\x85next\xe2\x80\xa8line", "nextline"},
        {std::string(250, 'x'), std::string(200, 'x')},
        {"   ", ""},
    };
    for (const auto& c : textos) EXPECT_EQ(platform::dialog_text(c.in), c.out) << c.in;

    const auto media = platform::dialog_filters("files");
    auto en = platform::dialog_filters("files", {"Video and audio", "All files", "extra"});
    // Names are matched by position and the kind fixes how many filters there are, so the third
    // name is ignored.
    ASSERT_EQ(en.size(), 2u);
    EXPECT_EQ(en[0].name, "Video and audio");
    EXPECT_EQ(en[1].name, "All files");
    EXPECT_EQ(en[0].patterns, media[0].patterns);
    EXPECT_EQ(en[1].patterns, media[1].patterns);
    // An empty or unusable name keeps the program's; a missing one too.
    auto mixto = platform::dialog_filters("ref", {" \n", "Tous les fichiers"});
    // The blank name is empty once cleaned, so the first filter keeps its own name while the
    // second is still replaced.
    EXPECT_EQ(mixto[0].name, "Vídeo, imágenes y audio");
    EXPECT_EQ(mixto[1].name, "Tous les fichiers");
    EXPECT_EQ(platform::dialog_filters("files", {"Vidéo et son"})[1].name, "Todos los archivos");

    auto z = platform::zenity_files_argv("files", "Choose", {"Video | and audio", "All files"});
    // zenity separates the name from the patterns with "|". Dropping the page's own "|" leaves two
    // spaces in the name, and the one separator that remains is the program's.
    EXPECT_EQ(z[5].rfind("--file-filter=Video  and audio | *.[mM][pP]4 ", 0), 0u) << z[5];
    EXPECT_EQ(z[6], "--file-filter=All files | *");
}

TEST(DialogOutput, LinesAreTrimmedAndEmptiesDropped) {
    // Blanks inside a path are kept; only those around a line are trimmed.
    EXPECT_EQ(platform::dialog_lines("/a b/c.mov\n\n  /d.wav \n"),
              (std::vector<std::string>{"/a b/c.mov", "/d.wav"}));
    EXPECT_TRUE(platform::dialog_lines("").empty());
    EXPECT_TRUE(platform::dialog_lines("\n \n").empty());
}

TEST(ZenityDialogs, ArgumentLists) {
    // The newline separator replaces zenity's default "|", and it is what dialog_lines splits at.
    // Positions matter below: the title is argument 4 and the two filters are 5 and 6.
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
    // The title keeps its double quotes here: it is an argument by itself, not text placed inside
    // a script.
    EXPECT_EQ(platform::zenity_folder_argv("Elige \"x\""),
              (std::vector<std::string>{"zenity", "--file-selection", "--directory",
                                        "--title=Elige \"x\""}));
}

// A fake zenity first on PATH: records its arguments and answers as told.
class ZenityE2E : public ::testing::Test {
protected:
    void SetUp() override {
        env.prepend_path(tmp.path() / "bin");
        // The dialogs refuse to start without a display, so one is named here; the fake never
        // connects to it. WAYLAND_DISPLAY is cleared so that DISPLAY alone decides.
        env.set("DISPLAY", ":99");
        env.unset("WAYLAND_DISPLAY");
    }
    // The answer goes to a file that the script prints with cat, so it may hold any characters
    // without shell quoting. Calling fake again replaces both the answer and the script.
    void fake(int status, const std::string& answer) {
        bvtest::write_text(tmp.path() / "answer", answer);
        // A line with "--" follows each argument, because the separator option itself contains a
        // newline and one line per argument would cut it in two.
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
            // The recorded separator option is "--separator=", its own newline, then the marker.
            // The first newline is not followed by "--", so the search passes over it and the
            // argument comes back whole.
            size_t end = all.find("\n--\n", pos);
            if (end == std::string::npos) break;
            out.push_back(all.substr(pos, end - pos));
            // The marker is four characters long: newline, two dashes, newline.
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
    // The script records only its arguments, so the program name is taken off the expected list.
    want.erase(want.begin());
    EXPECT_EQ(recorded_args(), want);
    fake(0, "/refs/look.JPG\n");
    EXPECT_EQ(platform::choose_files("ref"), std::vector<std::string>{"/refs/look.JPG"});
    auto args = recorded_args();
    ASSERT_GE(args.size(), 5u);
    // Without the program name the first filter is argument 4. Its image pattern shows that the
    // kind reached zenity.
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
    // Called without a title, choose_folder supplies its own.
    EXPECT_EQ(recorded_args().back(), "--title=Elige una carpeta con los clips de una cámara");
}

TEST_F(ZenityE2E, CancelAndFailures) {
    // Status 1 is a cancel: an empty list for files and no value for a folder, without an
    // exception.
    fake(1, "");
    EXPECT_TRUE(platform::choose_files().empty());
    EXPECT_FALSE(platform::choose_folder().has_value());
    // Success with a blank answer is treated like a cancel, so no empty path reaches the caller.
    fake(0, "\n");
    EXPECT_TRUE(platform::choose_files().empty());
    EXPECT_FALSE(platform::choose_folder().has_value());

    // A status that is neither success nor cancel is an error, and both functions throw.
    fake(255, "");
    EXPECT_THROW(platform::choose_files(), std::runtime_error);
    EXPECT_THROW(platform::choose_folder(), std::runtime_error);

    // Without a display zenity is not even started (it would answer 1, like a cancel).
    fake(0, "/x\n");
    // Earlier calls in this test left a record. It has to go, or the check below could not show
    // that zenity stayed unstarted.
    fs::remove(tmp.path() / "args");
    env.unset("DISPLAY");
    EXPECT_FALSE(platform::has_display());
    EXPECT_THROW(platform::choose_files(), std::runtime_error);
    EXPECT_FALSE(fs::exists(tmp.path() / "args"));
    env.set("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_TRUE(platform::has_display());

    // zenity missing altogether.
    fs::remove(tmp.path() / "bin" / "zenity");
    // PATH is reduced to the now empty bin folder, so an installed zenity cannot be found either.
    // A display is set again by this point, so the missing program is what makes the call throw.
    env.set("PATH", (tmp.path() / "bin").string());
    EXPECT_THROW(platform::choose_folder(), std::runtime_error);
}

}  // namespace
