/*
 * Prints whole lines to standard error under one mutex, so threads cannot mix their text, and
 * turns exceptions into such lines.
 */
#include "base/log.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <typeinfo>

namespace base {

namespace {
// Built on first use, so logging also works during static initialisation.
std::mutex& log_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

void log_line(std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mutex());
    std::cerr << line << '\n';
    std::cerr.flush();
}

std::string exception_type(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : mangled;
    // __cxa_demangle allocates with malloc, so free releases the buffer; a null result is harmless
    // here.
    std::free(d);
    return out;
}

void log_exception(std::string_view context, const std::exception& e) {
    std::string line(context);
    line += ": ";
    line += exception_type(e);
    line += ": ";
    line += e.what();
    log_line(line);
}

void log_current_exception(std::string_view context) {
    try {
        // Rethrows to recover the type. Call it only while an exception is being handled,
        // otherwise this ends the process.
        throw;
    } catch (const std::exception& e) {
        log_exception(context, e);
    } catch (...) {
        log_line(std::string(context) + ": unknown exception");
    }
}

void exit_now(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace base
