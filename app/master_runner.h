// The film mastering tool job: the results folder beside the film, the mastering with the job's
// progress and cancel, the AI flag of the start-up check, and the outputs it wrote.
#pragma once
#include <string>

#include "base/json.h"

namespace base { class Event; }

namespace app {

// Masters src into the results folder beside it (objetivo a target name, referencia "" for none),
// with the AI dialogue treatment only when the start-up AI check found AI; adds the report's
// "video" and "audio" to the outputs set and returns the report. The audio layer's cancel and
// other errors pass unchanged.
base::json run_master(const base::Event& cancel, const std::string& src, const std::string& objetivo, bool dialogos,
                      const std::string& referencia);

}  // namespace app
