// The Windows start of the swap script: CreateProcessW with the launch's flags, no inherited
// handle, the temporary folder as working folder, not waited for.
#ifdef _WIN32
#include <windows.h>

#include <system_error>

#include "platform/script_start.h"
#include "platform/dialogs.h"
#include "platform/win_text.h"

namespace platform {

// Finds the running executable and starts processes through CreateProcessW without waiting for
// them. start_detached fills a ScriptLaunch and hands it to the same starter the swap script uses,
// so both report a refused start as std::system_error with the Windows error code.
std::string executable_path() {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A count equal to the buffer size means the path was cut, so it is answered as unknown.
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    return utf8(std::u16string(buf.begin(), buf.end()));
}

namespace {
std::wstring wide(std::string_view s) {
    std::u16string u = utf16(s);
    return std::wstring(u.begin(), u.end());
}
}  // namespace

ScriptStarter system_script_starter() {
    return [](const ScriptLaunch& l) {
        // A writable copy is needed because CreateProcessW may modify the command line it is
        // given.
        std::wstring cmd = wide(l.command_line);
        std::wstring cwd = wide(l.cwd);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, l.flags, nullptr,
                            cwd.c_str(), &si, &pi))
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "no se ha podido iniciar el script de actualización");
        // Closing both handles only drops our references; the started process runs on.
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    };
}

void start_detached(const std::vector<std::string>& argv, std::string_view cwd) {
    ScriptLaunch l;
    l.argv = argv;
    l.command_line = windows_command_line(argv);
    l.cwd = std::string(cwd);
    // The same value as SWAP_FLAGS_FALLBACK, so no break-away from a job is requested.
    l.flags = 0x08000200;
    system_script_starter()(l);
}

}  // namespace platform
#endif
