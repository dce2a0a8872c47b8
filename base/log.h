// Plain log lines to standard error (a windowed run redirects it to the log file), and the
// traceback-equivalent of an exception: its type and message.
#pragma once
#include <exception>
#include <string>
#include <string_view>

namespace base {

void log_line(std::string_view line);
// "<context>: <demangled type>: <message>" for the exception in flight or given.
void log_exception(std::string_view context, const std::exception& e);
void log_current_exception(std::string_view context);
// Demangled type name of an exception object.
std::string exception_type(const std::exception& e);
// Flushes standard output and error and ends the process at once with status.
[[noreturn]] void exit_now(int status);

}  // namespace base
