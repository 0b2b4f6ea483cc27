#pragma once

// The gatherer without a display: `gatherer --destination DIR` gathers
// into DIR and writes the log lines, the progress and the messages as text.

#include "Gatherer.h"
#include "GathererProgress.h"

#include <cstdio>
#include <ctime>

class GathererBatch : public GathererObserver {
public:
    // Progress and log lines go to `out`, error messages to `err`.
    GathererBatch(std::FILE* out, std::FILE* err) : _out(out), _err(err) {}

    // Gathers and reports; gives the program's exit status (0 when the
    // archive was created, 1 otherwise).
    int run(const Gatherer& gatherer, const std::string& destination, std::time_t moment);

    void stepIt() override;
    void logLine(const std::string& line) override;

private:
    std::FILE* _out;
    std::FILE* _err;
    GathererProgress _progress{0, 100, 10};
};
