// Error types shared by every subsystem.
// A message the user reads travels as the exception's text, unchanged.
#pragma once
#include <stdexcept>
#include <string>

namespace base {

// Bad input from the page or a caller: the local API answers 400 with the message.
class InvalidInput : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace base
