#pragma once

// The gathering behind the dialog's Create button and the batch mode:
// copies what the INI file lists and the output of its commands into a
// private temporary folder, packs that into a time-stamped ZIP archive in
// the destination and deletes the temporary folder.

#include <ctime>
#include <string>
#include <vector>

// Told about the progress of one gathering, on the gathering's thread.
class GathererObserver {
public:
    virtual ~GathererObserver() = default;
    // One step of the progress bar.
    virtual void stepIt() = 0;
    // A line written to the log file (without its newline).
    virtual void logLine(const std::string& line) { (void)line; }
};

struct GathererResult {
    enum Outcome {
        NoSuchPath = 0,   // the destination does not exist
        NotAFolder = 2,   // the destination is not a folder
        Failed = 3,       // "Failed to create an Archive" follows `messages`
        Succeeded = 4,    // "Archive successfully created."
        Ended = 5,        // ended by the error of `messages`, nothing follows
    };
    Outcome outcome = Failed;
    // Message boxes to show before the final one (in order).
    std::vector<std::string> messages;
    // Why the gathering failed, for the final message's details.
    std::string detail;
    // The archive, once written.
    std::string archivePath;
    // The temporary folder, when one was made.
    std::string temporaryFolder;
};

// The message box that ends a gathering ("Archive successfully created.",
// "Failed to create an Archive", "Please enter llegal path"); empty when
// the gathering ended with an error of its own.
std::string gathererFinalMessage(const GathererResult& result);

// The archive's name for a moment: VexoSupportFiles_YYYYMMDD_hhmmss.zip in
// local time.
std::string gathererArchiveName(std::time_t moment);

class Gatherer {
public:
    // `programFolder`: the folder of the gatherer's executable; the
    // installation root is the folder above it ("<programFolder>/../"), the
    // INI file is etc/Gatherer.ini below that. `systemRoot` replaces the
    // system folder of `windowspath` entries ("" for "/").
    explicit Gatherer(std::string programFolder, std::string systemRoot = {});

    const std::string& installationRoot() const { return _installationRoot; }
    const std::string& iniFile() const { return _iniFile; }

    // Gathers into `destination` (as typed); `moment` names the archive.
    GathererResult create(const std::string& destination, std::time_t moment, GathererObserver& observer) const;

    // The number of progress steps a successful gathering makes at least.
    static constexpr int kTotalSteps = 50;

private:
    std::string _installationRoot;
    std::string _iniFile;
    std::string _systemRoot;
};
