// Test helpers of the AI model tests: an environment variable set (or removed) for one scope.
#pragma once
#include <stdlib.h>

#include <optional>
#include <string>

namespace aitest {

class EnvVar {
public:
    // Sets `nombre` to `valor`, or removes it when valor is empty-optional; restores it at scope end.
    EnvVar(std::string nombre, std::optional<std::string> valor) : nombre_(std::move(nombre)) {
        if (const char* o = std::getenv(nombre_.c_str())) viejo_ = o;
        if (valor) setenv(nombre_.c_str(), valor->c_str(), 1);
        else unsetenv(nombre_.c_str());
    }
    ~EnvVar() {
        if (viejo_) setenv(nombre_.c_str(), viejo_->c_str(), 1);
        else unsetenv(nombre_.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string nombre_;
    std::optional<std::string> viejo_;
};

}  // namespace aitest
