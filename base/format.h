// Locale-independent number and text formatting: the process locale (GTK sets it) never
// changes a number written to a file, a JSON answer or a command-line argument.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace base {

// Shortest text that reads back to the same double, as Python's repr(float):
// "0.1", "1.0", "1e-05", "1e+16", "-0.0", "nan", "inf", "-inf".
std::string repr(double x);
// "%.Nf" (half to even on the exact binary value, as C's printf in the "C" locale).
std::string fixed(double x, int decimals);
// Decimal integer text.
std::string itos(int64_t v);

// printf-style formatting in the "C" locale for the directives %d %i %u %s %f %F %e %E %g %G
// %x %X %o %%, with flags, width and precision ("%5.1f", "%02d", "%-10s", "%.3s"), as Python's
// "%" operator: a real given to %d is truncated toward zero, %s writes reals as repr(), and
// widths and precisions of %s count code points. A directive without a matching argument, an
// argument left over, an unknown directive or a wrong kind of argument (text to %d or %f, a
// real to %x) throws std::invalid_argument.
using FmtArg = std::variant<int64_t, double, std::string>;
std::string vformat(std::string_view fmt, const std::vector<FmtArg>& args);

namespace detail {
inline FmtArg to_arg(double v) { return v; }
inline FmtArg to_arg(float v) { return static_cast<double>(v); }
inline FmtArg to_arg(const std::string& v) { return v; }
inline FmtArg to_arg(std::string_view v) { return std::string(v); }
inline FmtArg to_arg(const char* v) { return std::string(v); }
template <typename T>
    requires std::is_integral_v<T>
FmtArg to_arg(T v) { return static_cast<int64_t>(v); }
}  // namespace detail

template <typename... A>
std::string format(std::string_view fmt, const A&... a) {
    return vformat(fmt, std::vector<FmtArg>{detail::to_arg(a)...});
}

// Reads a real / integer from text in the "C" locale; the whole text must be used (ASCII white
// space around is allowed, a leading "+" too). Reals also read "inf" and "nan", and a value
// beyond the double range reads as infinity or zero; an integer beyond int64 fails.
// Return false on failure, leaving out unchanged.
bool parse_double(std::string_view s, double& out);
bool parse_int(std::string_view s, int64_t& out);

}  // namespace base
