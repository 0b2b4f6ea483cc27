/*
 * Runs one gathering without a display and turns its result into text and an exit status. The
 * object hands itself to create() as the observer, so progress and log lines appear while the
 * gathering runs; messages, closing text and details follow once it has returned.
 */
#include "GathererBatch.h"

int GathererBatch::run(const Gatherer& gatherer, const std::string& destination, std::time_t moment)
{
    const GathererResult result = gatherer.create(destination, moment, *this);
    for (const std::string& message : result.messages)
        std::fprintf(_err, "%s\n", message.c_str());
    const std::string final = gathererFinalMessage(result);
    if (result.outcome == GathererResult::Succeeded) {
        std::fprintf(_out, "%s\n%s\n", final.c_str(), result.archivePath.c_str());
        std::fflush(_out);
        return 0;
    }
    if (!final.empty())
        std::fprintf(_err, "%s\n", final.c_str());
    if (!result.detail.empty())
        std::fprintf(_err, "%s\n", result.detail.c_str());
    // For these two outcomes the destination is repeated as the caller gave it.
    if (result.outcome == GathererResult::NoSuchPath || result.outcome == GathererResult::NotAFolder)
        std::fprintf(_err, "%s\n", destination.c_str());
    if (!result.temporaryFolder.empty())
        std::fprintf(_err, "The collected files are left in %s\n", result.temporaryFolder.c_str());
    std::fflush(_out);
    std::fflush(_err);
    return 1;
}

void GathererBatch::stepIt()
{
    std::fprintf(_out, "Progress: %d%%\n", _progress.stepIt());
    // Flushed per line, because stdio holds output back when it goes to a pipe or file.
    std::fflush(_out);
}

void GathererBatch::logLine(const std::string& line)
{
    std::fprintf(_out, "%s\n", line.c_str());
    std::fflush(_out);
}
