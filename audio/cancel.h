// Cancel primitive of the audio layer: the exception the long audio operations raise when the
// job's cancel event is set, and the check they call between units of work.
#pragma once
#include <exception>

namespace base { class Event; }

namespace audio {

// The audio layer's cancel exception, shared by enhancement, separation, mastering, mixing and
// the music code. Carries no message; the job layer reports it as a cancel.
class Cancelado : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

// Raises Cancelado when cancel is given and set; does nothing for none or a clear event.
void chk(const base::Event* cancel);

}  // namespace audio
