// The query budget of one search: every query that leaves counts, none passes once the budget
// is spent, and the search is cut after MAX_ERRORES_SEGUIDOS failures in a row.
#pragma once
#include <mutex>
#include <string>

namespace songs {

class _Contador {
public:
    // limite: the budget (cut toward zero; below 1 allows one query).
    explicit _Contador(double limite);
    // Takes one query; false when the budget is spent or the search was cut.
    bool reservar();
    // Outcome of a reserved query; a failure's non-empty text becomes the last error.
    void resultado(bool ok, const std::string& error = "");
    // Queries left; 0 once cut.
    int quedan() const;
    // "" while open; the cut notice after the cut.
    std::string aviso() const;
    int enviadas() const;
    int fallidas() const;
    int limite() const { return limite_; }
    bool cortado() const;

private:
    mutable std::mutex l_;
    int limite_;
    int enviadas_ = 0;
    int fallidas_ = 0;
    int seguidos_ = 0;
    std::string ultimo_error_;
    bool cortado_ = false;
};

}  // namespace songs
