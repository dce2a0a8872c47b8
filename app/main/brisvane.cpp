// Entry point of the Brisvane program.
#include <string>
#include <vector>

#include "app/startup.h"

int main(int argc, char** argv) {
    app::run_program(std::vector<std::string>(argv, argv + argc));
}
