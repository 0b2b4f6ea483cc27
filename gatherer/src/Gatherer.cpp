/*
 * Collects support files into a zip archive named by date and time. Gatherer::create() builds one
 * GathererRun, whose run() checks the destination, makes a temporary folder in it, opens the log,
 * reads the ini file and hands its entries to act(), which copies files or starts commands. After
 * that the folder is zipped, the archive moved to the destination and the folder deleted. The
 * steps share _result, _collection and _log, so a GathererRun serves one run only. A copy problem
 * is merely logged, whereas a command that cannot be started ends the run.
 */
#include "Gatherer.h"

#include "GathererCommand.h"
#include "GathererFiles.h"
#include "GathererIni.h"
#include "GathererMessages.h"
#include "GathererZip.h"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

namespace {

constexpr const char* kTemporaryPrefix = "_stVexoTmp64571.";
constexpr const char* kCollectionName = "SupportFiles";

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

// The lines of a text file, without their "\n" or "\r\n".
std::vector<std::string_view> splitLines(std::string_view text)
{
    // The views point into the caller's buffer, which must outlive the result. "a\r\nb\n" gives
    // "a" and "b": the final "\n" leaves nothing over and so adds no empty line, while a blank
    // line in the middle is kept as an empty view.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        // A last line without "\n" has been taken whole by substr(). Going on would wrap end + 1
        // round to 0 and repeat the line for ever.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The state of one gathering.
class GathererRun {
public:
    GathererRun(const std::string& installationRoot, const std::string& systemRoot, GathererObserver& observer)
        : _installationRoot(installationRoot), _systemRoot(systemRoot), _observer(observer)
    {
    }

    GathererResult run(const std::string& destination, const std::string& archiveName, const std::string& iniFile);

private:
    // Acts on one entry; false when it names none of the known keys.
    bool act(const GathererIniEntry& entry);
    void copyEntry(const std::string& source, const std::string& targetFolder, const std::string& target,
                   const char* missingText);
    void runEntry(const std::string& commandLine, const std::optional<std::string>& outputName);
    void log(const std::string& line);
    void stepIt()
    {
        ++_steps;
        _observer.stepIt();
    }
    // Records an early end. Ended has no final text of its own, so `message` has to carry the
    // explanation. The temporary folder, if already made, stays where it is.
    GathererResult& ended(std::string message)
    {
        _result.outcome = GathererResult::Ended;
        _result.messages.push_back(std::move(message));
        return _result;
    }

    const std::string& _installationRoot;
    const std::string& _systemRoot;
    GathererObserver& _observer;
    GathererResult _result;
    std::string _collection;
    std::optional<GathererCopier> _copier;
    GathererFd _log;
    int _steps = 0;
    // Set when a command could not be started: the gathering ends.
    std::optional<std::string> _startError;
};

GathererResult GathererRun::run(const std::string& destination, const std::string& archiveName,
                                const std::string& iniFile)
{
    switch (gathererPathKind(destination)) {
    case GathererPathKind::Missing:
        _result.outcome = GathererResult::NoSuchPath;
        return _result;
    case GathererPathKind::File:
        _result.outcome = GathererResult::NotAFolder;
        return _result;
    case GathererPathKind::Folder:
        break;
    }

    // A new folder of our own, whatever else the destination holds, so that
    // nobody can have prepared its name or the files in it.
    std::string error;
    const std::string temporary = gathererMakeUniqueFolder(joinPath(destination, kTemporaryPrefix), error);
    if (temporary.empty()) {
        _result.outcome = GathererResult::Failed;
        _result.detail = error;
        return _result;
    }
    // From here on a run that stops early reports this folder, since the files collected so far
    // stay in it. The path is cleared only after the folder has been deleted.
    _result.temporaryFolder = temporary;
    _collection = joinPath(temporary, kCollectionName);
    error = gathererMakeFolder(_collection);
    if (!error.empty()) {
        _result.outcome = GathererResult::Failed;
        _result.detail = error;
        return _result;
    }
    _copier.emplace(temporary);

    const std::string logPath = joinPath(_collection, "Gatherer.log");
    _log.reset(gathererCreateFile(logPath));
    if (!_log.valid())
        return ended(gathererSystemError("Cannot create the file", logPath, errno));

    const std::optional<std::string> ini = gathererReadTrustedFile(iniFile, error);
    if (!ini)
        return ended(error);
    const std::vector<std::string_view> lines = splitLines(*ini);
    // The first line must match the header exactly. A mismatch is Failed, not Ended, so the
    // general failure text follows the message about the corrupted file.
    if (!lines.empty() && lines.front() != kGathererIniHeader) {
        _result.outcome = GathererResult::Failed;
        _result.messages.push_back(GathererText::kIniCorrupted);
        _result.detail = iniFile + ": the first line is not " + std::string(kGathererIniHeader);
        return _result;
    }
    // Starts at 1, past the header. A known entry counts as one step whether or not its files were
    // found; an unknown key is passed over without a step or a log line.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (isGathererIniSkipped(lines[i]))
            continue;
        const bool known = act(parseGathererIniLine(lines[i]));
        // Checked before the step, because act() returns true even when its command did not start.
        if (_startError)
            return ended(std::string(GathererText::kNoProcess) + "\n" + *_startError);
        if (known)
            stepIt();
    }

    // Writes the text read at the start instead of reading the file again, so the archive holds
    // the same entries that were acted on. The || chain stops at the first failure, which leaves
    // errno to that step.
    const std::string iniCopy = joinPath(_collection, "Gatherer.ini");
    GathererFd copy(gathererCreateFile(iniCopy));
    if (!copy.valid() || !gathererWriteAll(copy.get(), ini->data(), ini->size()) || !copy.close())
        return ended(gathererSystemError("Cannot write the file", iniCopy, errno));
    // Closed before zipping, so that the log is complete in the archive and an error on closing is
    // noticed. log() must not be used after this.
    if (!_log.close())
        return ended(gathererSystemError("Cannot write the file", logPath, errno));

    // The archive is written inside the private folder, made owner-only
    // there (it holds configuration files) and only then moved into place.
    const std::string staged = joinPath(temporary, archiveName);
    const std::string archive = joinPath(destination, archiveName);
    error = gathererWriteZip(staged, temporary);
    if (!error.empty())
        return ended(error);
    error = gathererPublishPrivateFile(staged, archive);
    if (!error.empty())
        return ended(error);
    _result.archivePath = archive;
    stepIt();

    error = gathererDeleteTree(temporary);
    if (!error.empty()) {
        _result.outcome = GathererResult::Failed;
        _result.detail = error;
        return _result;
    }
    _result.temporaryFolder.clear();
    // Tops up the count: an ini file with two known entries has made 2 + 1 steps by now, and the
    // loop adds the rest up to kTotalSteps. If that many were already made, it adds none.
    while (_steps < Gatherer::kTotalSteps)
        stepIt();
    _result.outcome = GathererResult::Succeeded;
    return _result;
}

bool GathererRun::act(const GathererIniEntry& entry)
{
    const std::string& key = entry.key;
    const std::string& value = entry.value;
    if (key == "vexopath") {
        // The installation root ends in "/../" and is joined by plain concatenation: for the
        // program folder /opt/v/bin, the value "etc" becomes /opt/v/bin/../etc. vexocmd puts the
        // root before its command line in the same way.
        copyEntry(_installationRoot + value, joinPath(_collection, "Vexo_Server"), {}, GathererText::kNoVexoPath);
    } else if (key == "cmdntk") {
        log(GathererText::kRunning + value);
        runEntry(value, std::nullopt);
    } else if (key == "cmd" || key == "vexocmd") {
        log(GathererText::kRunning + value);
        const GathererCommandValue command = splitGathererCommand(value);
        const std::string program = key == "vexocmd" ? _installationRoot + command.commandLine : command.commandLine;
        runEntry(program, command.outputName);
    } else if (key == "windowspath") {
        copyEntry(_systemRoot + "/" + value, joinPath(_collection, "Windows"), joinPath(_collection, "Windows/" + value),
                  GathererText::kNoWindowsPath);
    } else if (key == "apachepath") {
        // With the root /opt/v/bin/../ the value "conf" becomes /opt/v/bin/../../Apache2/conf, in
        // a folder beside the installation.
        copyEntry(_installationRoot + "../Apache2/" + value, joinPath(_collection, "Apache"),
                  joinPath(_collection, "Apache/" + value), GathererText::kNoApachePath);
    } else if (key == "path") {
        copyEntry(value, _collection, {}, nullptr);
    } else {
        return false;
    }
    return true;
}

// Copies `source` (a wildcard pattern or a path) into `targetFolder` under
// its own name, or to `target` when one is given. `missingText` is logged
// with the source when nothing matches; without one nothing is logged at all.
void GathererRun::copyEntry(const std::string& source, const std::string& targetFolder, const std::string& target,
                            const char* missingText)
{
    if (missingText)
        log(GathererText::kCopying + source);
    const std::vector<std::string> matches = gathererMatches(source);
    if (gathererKindOfMatches(matches) == GathererPathKind::Missing) {
        if (missingText)
            log(missingText + source);
        return;
    }
    std::vector<std::string> problems;
    if (std::string error = gathererMakeFolders(targetFolder); !error.empty()) {
        problems.push_back(error);
    } else if (target.empty()) {
        for (const std::string& match : matches)
            _copier->copyInto(match, targetFolder, problems);
    } else if (matches.size() == 1) {
        // One match takes the exact name `target`. Several cannot share a name, so the branches
        // below make `target` a folder and copy each match into it.
        _copier->copyTo(matches.front(), target, problems);
    } else if (std::string error = gathererMakeFolders(target); !error.empty()) {
        problems.push_back(error);
    } else {
        for (const std::string& match : matches)
            _copier->copyInto(match, target, problems);
    }
    for (const std::string& problem : problems)
        log(problem);
}

void GathererRun::runEntry(const std::string& commandLine, const std::optional<std::string>& outputName)
{
    std::optional<std::string> outputPath;
    if (outputName)
        outputPath = joinPath(_collection, *outputName);
    const GathererCommandResult result = gathererRunCommand(commandLine, outputPath);
    // Only a command that could not be started is fatal; other outcomes are accepted here.
    // _startError tells run() to stop after this entry.
    if (result.outcome == GathererCommandResult::NotStarted) {
        log(std::string(GathererText::kNoProcess) + ": " + result.error);
        _startError = result.error;
    }
}

void GathererRun::log(const std::string& line)
{
    const std::string text = line + "\n";
    gathererWriteAll(_log.get(), text.data(), text.size());
    _observer.logLine(line);
}

} // namespace

std::string gathererFinalMessage(const GathererResult& result)
{
    switch (result.outcome) {
    case GathererResult::NoSuchPath:
    case GathererResult::NotAFolder:
        return GathererText::kIllegalPath;
    case GathererResult::Failed:
        return GathererText::kFailed;
    case GathererResult::Succeeded:
        return GathererText::kSucceeded;
    case GathererResult::Ended:
        break;
    }
    return {};
}

// tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as "202403". Two moments within
// the same second give the same name.
std::string gathererArchiveName(std::time_t moment)
{
    std::tm local{};
    ::localtime_r(&moment, &local);
    char name[64];
    std::snprintf(name, sizeof name, "VexoSupportFiles_%04d%02d%02d_%02d%02d%02d.zip", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return name;
}

// _iniFile is built from _installationRoot, so the class must declare _installationRoot first:
// members are initialized in the order of their declaration, not of this list.
Gatherer::Gatherer(std::string programFolder, std::string systemRoot)
    : _installationRoot(std::move(programFolder) + "/../"), _iniFile(_installationRoot + "etc/Gatherer.ini"),
      _systemRoot(std::move(systemRoot))
{
}

GathererResult Gatherer::create(const std::string& destination, std::time_t moment, GathererObserver& observer) const
{
    return GathererRun(_installationRoot, _systemRoot, observer).run(destination, gathererArchiveName(moment), _iniFile);
}
