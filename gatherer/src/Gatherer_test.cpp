#include "Gatherer.h"
#include "GathererMessages.h"
#include "GathererProgress.h"
#include "GathererTestSupport.h"

#include <vexoTestSupport.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class RecordingObserver : public GathererObserver {
public:
    void stepIt() override
    {
        ++steps;
        position = progress.stepIt();
        if (onStep)
            onStep(steps);
    }
    void logLine(const std::string& line) override { log.push_back(line); }

    int steps = 0;
    int position = 0;
    GathererProgress progress{0, 100, 10};
    std::vector<std::string> log;
    std::function<void(int)> onStep;
};

std::time_t localMoment(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

const std::time_t kMoment = localMoment(2026, 3, 4, 5, 6, 7);
const char* const kArchiveName = "VexoSupportFiles_20260304_050607.zip";

// A scratch installation: <base>/install/bin is the program folder, the
// Apache folder lies beside the installation, <base>/sys stands for "/".
class GathererTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gathererWriteFile(install("etc/vexo.conf"), "setting=1\n");
        std::string log;
        for (int i = 0; i < 2000; ++i)
            log += "line " + std::to_string(i % 7) + " of the server log\n";
        gathererWriteFile(install("logs/server.log"), log);
        gathererWriteFile(install("logs/empty.log"), "");
        gathererWriteFile(install("logs/tiny.log"), "ab");
        gathererWriteFile(install("tools/report.sh"), "#!/bin/sh\necho \"report $1\"\n");
        ::chmod(install("tools/report.sh").c_str(), 0755);
        fs::create_directories(install("bin"));
        gathererWriteFile(scratch / "Apache2/conf/httpd.conf", "Listen 80\n");
        gathererWriteFile(scratch / "sys/etc/hosts", "127.0.0.1 localhost\n");
        gathererWriteFile(scratch / "abs/data.txt", "data\n");
        fs::create_directories(destination());
        ::chmod(scratch.path().c_str(), 0755);
    }

    std::string install(const std::string& name) const { return scratch / ("install/" + name); }
    std::string destination() const { return scratch / "dest"; }
    std::string root() const { return install("bin/../"); }
    void writeIni(const std::string& content)
    {
        gathererWriteFile(install("etc/Gatherer.ini"), content);
        ::chmod(install("etc/Gatherer.ini").c_str(), 0644);
    }

    GathererResult create(RecordingObserver& observer, const std::string& destination)
    {
        return Gatherer(install("bin"), scratch / "sys").create(destination, kMoment, observer);
    }
    GathererResult create(RecordingObserver& observer) { return create(observer, destination()); }

    // The temporary folders left in the destination.
    std::vector<std::string> temporaryFolders() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(destination())) {
            if (entry.path().filename().string().rfind("_stVexoTmp64571.", 0) == 0)
                found.push_back(entry.path().string());
        }
        return found;
    }

    GathererScratch scratch;
};

TEST(GathererNames, ArchiveNameIsTheLocalTime)
{
    EXPECT_EQ(gathererArchiveName(kMoment), kArchiveName);
    EXPECT_EQ(gathererArchiveName(localMoment(2031, 12, 31, 23, 59, 58)), "VexoSupportFiles_20311231_235958.zip");
}

TEST_F(GathererTest, GathersEveryKindOfEntryIntoAValidArchive)
{
    VEXO_REQUIRE_PROGRAM("/usr/bin/unzip");
    VEXO_REQUIRE_PROGRAM("/usr/bin/zipinfo");
    const std::string ini = "[Vexo.Gatherer]\r\n"
                            "; the server\n"
                            "\n"
                            "vexopath=etc\n"
                            "vexopath=logs\n"
                            "vexopath=missing\n"
                            "windowspath=etc/hosts\n"
                            "windowspath=etc/none\n"
                            "apachepath=conf\n"
                            "apachepath=none\n"
                            "path=" + (scratch / "abs/data.txt") + "\n"
                            "path=/nonexistent/item\n"
                            "cmd=uname -a>uname.txt\n"
                            "cmd=sh -c \"echo out; ls /nonexistent\">sh.txt\n"
                            "vexocmd=tools/report.sh weekly>report.txt\n"
                            "cmdntk=true\n"
                            "cmd=echo no output name\n"
                            "other=ignored\n";
    writeIni(ini);
    const int entries = 14;

    // The collected tree, as it is when the archive has been written.
    RecordingObserver observer;
    observer.onStep = [&](int step) {
        if (step != entries + 1)
            return;
        // Lines with other keys made no step: this one follows the archive.
        EXPECT_TRUE(fs::exists(destination() + "/" + kArchiveName));
        const std::vector<std::string> temporary = temporaryFolders();
        ASSERT_EQ(temporary.size(), 1u);
        EXPECT_EQ(fs::status(temporary[0]).permissions(), fs::perms::owner_all);
        fs::create_directories(scratch / "collected");
        fs::copy(temporary[0] + "/SupportFiles", scratch / "collected/SupportFiles", fs::copy_options::recursive);
    };
    const GathererResult result = create(observer);

    ASSERT_EQ(result.outcome, GathererResult::Succeeded) << result.detail;
    EXPECT_EQ(gathererFinalMessage(result), "Archive successfully created.");
    EXPECT_TRUE(result.messages.empty());
    const std::string archive = destination() + "/" + kArchiveName;
    EXPECT_EQ(result.archivePath, archive);
    EXPECT_TRUE(temporaryFolders().empty());
    EXPECT_EQ(fs::status(archive).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(observer.steps, Gatherer::kTotalSteps);
    EXPECT_EQ(observer.position, 100);

    const std::string r = root();
    const std::vector<std::string> expectedLog = {
        "Copying " + r + "etc",
        "Copying " + r + "logs",
        "Copying " + r + "missing",
        "Can't find Vexo directory " + r + "missing",
        "Copying " + (scratch / "sys") + "/etc/hosts",
        "Copying " + (scratch / "sys") + "/etc/none",
        "Can't find windows path " + (scratch / "sys") + "/etc/none",
        "Copying " + r + "../Apache2/conf",
        "Copying " + r + "../Apache2/none",
        "Can't find apache path " + r + "../Apache2/none",
        "Running: uname -a>uname.txt",
        "Running: sh -c \"echo out; ls /nonexistent\">sh.txt",
        "Running: tools/report.sh weekly>report.txt",
        "Running: true",
        "Running: echo no output name",
    };
    EXPECT_EQ(observer.log, expectedLog);

    int status = 0;
    const std::string test = gathererShell("unzip -t " + gathererQuote(archive), status);
    EXPECT_EQ(status, 0) << test;
    EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;

    // Names and methods: folders included, small files stored, the rest deflated.
    const std::string listing = gathererShell("zipinfo " + gathererQuote(archive), status);
    ASSERT_EQ(status, 0) << listing;
    std::map<std::string, std::string> methods;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        if (words.size() == 9 && words[0].size() == 10)
            methods[words[8]] = words[5];
    }
    const std::map<std::string, std::string> expected = {
        {"SupportFiles/", "stor"},
        {"SupportFiles/Apache/", "stor"},
        {"SupportFiles/Apache/conf/", "stor"},
        {"SupportFiles/Apache/conf/httpd.conf", "defN"},
        {"SupportFiles/Gatherer.ini", "defN"},
        {"SupportFiles/Gatherer.log", "defN"},
        {"SupportFiles/Vexo_Server/", "stor"},
        {"SupportFiles/Vexo_Server/etc/", "stor"},
        {"SupportFiles/Vexo_Server/etc/Gatherer.ini", "defN"},
        {"SupportFiles/Vexo_Server/etc/vexo.conf", "defN"},
        {"SupportFiles/Vexo_Server/logs/", "stor"},
        {"SupportFiles/Vexo_Server/logs/empty.log", "stor"},
        {"SupportFiles/Vexo_Server/logs/server.log", "defN"},
        {"SupportFiles/Vexo_Server/logs/tiny.log", "stor"},
        {"SupportFiles/Windows/", "stor"},
        {"SupportFiles/Windows/etc/", "stor"},
        {"SupportFiles/Windows/etc/hosts", "defN"},
        {"SupportFiles/data.txt", "defN"},
        {"SupportFiles/report.txt", "defN"},
        {"SupportFiles/sh.txt", "stor"},
        {"SupportFiles/uname.txt", "defN"},
    };
    // Short texts may come out either way; what is fixed is that nothing
    // tiny is deflated and that the long log is.
    for (const auto& [name, method] : expected) {
        ASSERT_TRUE(methods.count(name)) << name << " is missing from\n" << listing;
        if (method == "stor")
            EXPECT_EQ(methods[name], "stor") << name;
        else
            EXPECT_TRUE(methods[name] == "stor" || methods[name].rfind("def", 0) == 0) << name << " " << methods[name];
    }
    EXPECT_EQ(methods["SupportFiles/Vexo_Server/logs/server.log"].substr(0, 3), "def");
    EXPECT_EQ(methods.size(), expected.size()) << listing;

    // An extraction equals the collected tree, and the copies their sources.
    const std::string out = scratch / "out";
    gathererShell("unzip -q " + gathererQuote(archive) + " -d " + gathererQuote(out), status);
    ASSERT_EQ(status, 0);
    const std::string diff = "diff -r " + gathererQuote(scratch / "collected/SupportFiles") + " " +
                             gathererQuote(out + "/SupportFiles") + " 2>&1";
    EXPECT_EQ(gathererShell(diff, status), "");
    EXPECT_EQ(status, 0);
    gathererShell("diff -r " + gathererQuote(install("etc")) + " " + gathererQuote(out + "/SupportFiles/Vexo_Server/etc") +
                      " && diff -r " + gathererQuote(install("logs")) + " " +
                      gathererQuote(out + "/SupportFiles/Vexo_Server/logs"),
                  status);
    EXPECT_EQ(status, 0);

    std::string log;
    for (const std::string& logged : expectedLog)
        log += logged + "\n";
    EXPECT_EQ(gathererReadFile(out + "/SupportFiles/Gatherer.log"), log);
    EXPECT_EQ(gathererReadFile(out + "/SupportFiles/Gatherer.ini"), ini);
    EXPECT_EQ(gathererReadFile(out + "/SupportFiles/Windows/etc/hosts"), "127.0.0.1 localhost\n");
    EXPECT_EQ(gathererReadFile(out + "/SupportFiles/Apache/conf/httpd.conf"), "Listen 80\n");
    EXPECT_EQ(gathererReadFile(out + "/SupportFiles/data.txt"), "data\n");
    EXPECT_EQ(gathererReadFile(out + "/SupportFiles/uname.txt"), gathererShell("uname -a", status));
    EXPECT_EQ(gathererReadFile(out + "/SupportFiles/sh.txt"), "out\n");
    EXPECT_EQ(gathererReadFile(out + "/SupportFiles/report.txt"), "report weekly\n");
}

TEST_F(GathererTest, EmptyIniGivesOnlyTheLogAndTheIniCopy)
{
    VEXO_REQUIRE_PROGRAM("/usr/bin/zipinfo");
    writeIni("");
    RecordingObserver observer;
    const GathererResult result = create(observer, destination() + "/");
    ASSERT_EQ(result.outcome, GathererResult::Succeeded) << result.detail;
    EXPECT_EQ(observer.steps, Gatherer::kTotalSteps);
    int status = 0;
    EXPECT_EQ(gathererShell("zipinfo -1 " + gathererQuote(result.archivePath), status),
              "SupportFiles/\nSupportFiles/Gatherer.ini\nSupportFiles/Gatherer.log\n");
}

// One row per line of the failure table: what the user is told, and what
// is left behind.
TEST_F(GathererTest, EachFailureGivesItsMessage)
{
    struct Row {
        const char* name;
        std::function<std::string()> prepare;  // gives the destination
        GathererResult::Outcome outcome;
        std::string firstMessage;               // of result.messages, "" for none
        std::string finalMessage;
        bool temporaryStays;
    };
    const std::string header = "[Vexo.Gatherer]\n";
    const std::string dest = destination();
    const std::vector<Row> rows = {
        {"destination missing", [&] { return scratch / "none"; }, GathererResult::NoSuchPath, "",
         "Please enter llegal path", false},
        {"initial blank", [&] { return std::string(" "); }, GathererResult::NoSuchPath, "", "Please enter llegal path",
         false},
        {"destination is a file",
         [&] {
             gathererWriteFile(scratch / "file", "x");
             return scratch / "file";
         },
         GathererResult::NotAFolder, "", "Please enter llegal path", false},
        {"temporary folder cannot be made", [&] { return std::string("/proc"); }, GathererResult::Failed, "",
         "Failed to create an Archive", false},
        {"INI header wrong",
         [&] {
             writeIni("[vexo.gatherer]\nvexopath=etc\n");
             return dest;
         },
         GathererResult::Failed, "Gatherer.ini is corrupted", "Failed to create an Archive", true},
        {"INI missing",
         [&] {
             fs::remove(install("etc/Gatherer.ini"));
             return dest;
         },
         GathererResult::Ended, "Cannot open the file " + root() + "etc/Gatherer.ini: No such file or directory", "",
         true},
        {"command cannot be started",
         [&] {
             writeIni(header + "cmd=/nonexistent/tool -v>tool.txt\nvexopath=etc\n");
             return dest;
         },
         GathererResult::Ended, "Could not create process\n/nonexistent/tool: No such file or directory", "", true},
        {"output file cannot be created",
         [&] {
             writeIni(header + "cmd=uname -a\nvexocmd=tools/report.sh\n");
             return dest;
         },
         GathererResult::Succeeded, "", "Archive successfully created.", false},
        {"archive cannot be put in place",
         [&] {
             writeIni(header);
             gathererWriteFile(dest + "/" + kArchiveName + "/occupied", "");
             return dest;
         },
         GathererResult::Ended,
         "Cannot move the archive to " + dest + "/" + kArchiveName + ": Is a directory", "", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeIni(header);
        fs::remove_all(dest);
        fs::create_directories(dest);
        const std::string destinationOfRow = row.prepare();
        RecordingObserver observer;
        const GathererResult result = create(observer, destinationOfRow);
        EXPECT_EQ(result.outcome, row.outcome) << result.detail;
        if (row.firstMessage.empty())
            EXPECT_TRUE(result.messages.empty());
        else
            EXPECT_EQ(result.messages, std::vector<std::string>{row.firstMessage});
        EXPECT_EQ(gathererFinalMessage(result), row.finalMessage);
        EXPECT_EQ(temporaryFolders().size(), row.temporaryStays ? 1u : 0u);
        EXPECT_EQ(!result.temporaryFolder.empty(), row.temporaryStays);
    }
}

TEST_F(GathererTest, CommandFailureEndsTheGathering)
{
    writeIni("[Vexo.Gatherer]\ncmdntk=/nonexistent/tool\nvexopath=etc\n");
    RecordingObserver observer;
    const GathererResult result = create(observer);
    EXPECT_EQ(result.outcome, GathererResult::Ended);
    EXPECT_EQ(observer.log, (std::vector<std::string>{"Running: /nonexistent/tool",
                                                      "Could not create process: /nonexistent/tool: No such file or directory"}));
    EXPECT_EQ(observer.steps, 0);
}

TEST_F(GathererTest, EntryWithoutOutputNameIsSkippedAfterItsLogLine)
{
    writeIni("[Vexo.Gatherer]\ncmd=uname -a\nother=1\nvexopath=etc\n");
    RecordingObserver observer;
    const GathererResult result = create(observer);
    ASSERT_EQ(result.outcome, GathererResult::Succeeded);
    EXPECT_EQ(observer.log, (std::vector<std::string>{"Running: uname -a", "Copying " + root() + "etc"}));
}

TEST_F(GathererTest, AsRootRefusesAnIniOthersCanChange)
{
    if (::geteuid() != 0) {
        if (vexoRunningInCi())
            FAIL() << "CI runs the tests as root";
        GTEST_SKIP() << "the check applies to root only";
    }
    for (const mode_t mode : {0664, 0646}) {
        writeIni("[Vexo.Gatherer]\ncmdntk=true\n");
        ::chmod(install("etc/Gatherer.ini").c_str(), mode);
        RecordingObserver observer;
        const GathererResult result = create(observer);
        EXPECT_EQ(result.outcome, GathererResult::Ended) << mode;
        ASSERT_EQ(result.messages.size(), 1u);
        EXPECT_EQ(result.messages[0], "Refusing the file " + root() + "etc/Gatherer.ini" +
                                          ": the gatherer runs as root, so the file must belong to root and be "
                                          "writable by root only");
        EXPECT_TRUE(observer.log.empty());
    }
    writeIni("[Vexo.Gatherer]\ncmdntk=true\n");
    ASSERT_EQ(::chown(install("etc/Gatherer.ini").c_str(), 65534, 65534), 0);
    RecordingObserver observer;
    EXPECT_EQ(create(observer).outcome, GathererResult::Ended);
}

// The archive is written, but the temporary folder cannot be deleted: a
// command makes one of its files immutable.
TEST_F(GathererTest, UndeletableTemporaryFolderFailsButKeepsTheArchive)
{
    if (::geteuid() != 0) {
        if (vexoRunningInCi())
            FAIL() << "CI runs the tests as root";
        GTEST_SKIP() << "making a file immutable needs root";
    }
    VEXO_REQUIRE_PROGRAM("/usr/bin/chattr");
    const std::string pattern = destination() + "/_stVexoTmp64571.*/SupportFiles/pinned.txt";
    writeIni("[Vexo.Gatherer]\ncmd=echo pinned>pinned.txt\ncmdntk=sh -c \"chattr +i " + pattern + "\"\n");
    RecordingObserver observer;
    const GathererResult result = create(observer);
    int status = 0;
    const std::string unpin = "chattr -i " + pattern + " 2>/dev/null";
    if (result.outcome == GathererResult::Succeeded)
        GTEST_SKIP() << "this file system has no immutable files";
    gathererShell(unpin, status);
    EXPECT_EQ(result.outcome, GathererResult::Failed);
    EXPECT_EQ(gathererFinalMessage(result), "Failed to create an Archive");
    EXPECT_NE(result.detail.find("Cannot delete the folder " + result.temporaryFolder), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(destination() + "/" + kArchiveName));
}

} // namespace
