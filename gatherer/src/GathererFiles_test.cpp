/*
 * Exercises the copier, the path helpers and the command runner on real files and processes, with
 * a scratch folder for each test. The copier tests gather problem lines in a vector and compare
 * them with what arrived in the target, so that both silent omissions and reported failures are
 * pinned down. One helper class takes away root's power over file modes, without which the
 * permission test would prove nothing under root.
 */
#include "GathererCommand.h"
#include "GathererFiles.h"
#include "GathererTestSupport.h"

#include <filesystem>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

TEST(GathererCopier, ReadsFilesToTheirEndEvenWhenTheyReportNoSize)
{
    GathererScratch scratch;
    std::vector<std::string> problems;
    GathererCopier({}).copyTo("/proc/self/status", scratch / "status", problems);
    EXPECT_TRUE(problems.empty());
    // Files under /proc report a size of 0; a copy that relied on it would be empty and lack this
    // field.
    EXPECT_NE(gathererReadFile(scratch / "status").find("Pid:"), std::string::npos);
}

TEST(GathererCopier, CopiesFoldersLikeTheShellDoes)
{
    GathererScratch scratch;
    gathererWriteFile(scratch / "a/conf/one.conf", "one");
    gathererWriteFile(scratch / "b/conf/two.conf", "two");
    gathererWriteFile(scratch / "file.txt", "text");
    fs::create_directories(scratch / "into");
    GathererCopier copier({});
    std::vector<std::string> problems;

    // Two folders of the same last name end up merged in one folder.
    copier.copyInto(scratch / "a/conf/", scratch / "into", problems);
    // One source ends in "/" and the other does not; both have the last name "conf", so they meet
    // in into/conf.
    copier.copyInto(scratch / "b/conf", scratch / "into", problems);
    EXPECT_EQ(gathererReadFile(scratch / "into/conf/one.conf"), "one");
    EXPECT_EQ(gathererReadFile(scratch / "into/conf/two.conf"), "two");

    // To a new name (parents created); onto an existing folder: inside it.
    copier.copyTo(scratch / "file.txt", scratch / "to/deep/renamed.txt", problems);
    EXPECT_EQ(gathererReadFile(scratch / "to/deep/renamed.txt"), "text");
    // "into" exists, so this is the same as copyInto() and writes into/conf/one.conf a second
    // time, over the first copy.
    copier.copyTo(scratch / "a/conf", scratch / "into", problems);
    EXPECT_EQ(gathererReadFile(scratch / "into/conf/one.conf"), "one");
    // "fresh" does not exist yet, so the folder is copied to that name itself: one.conf lies
    // directly in it, not in fresh/conf.
    copier.copyTo(scratch / "a/conf", scratch / "fresh", problems);
    EXPECT_EQ(gathererReadFile(scratch / "fresh/one.conf"), "one");
    EXPECT_TRUE(problems.empty());
}

TEST(GathererCopier, LeavesOutWhatCannotBeCopiedSafely)
{
    GathererScratch scratch;
    gathererWriteFile(scratch / "tree/real.txt", "real");
    gathererWriteFile(scratch / "outside/secret.txt", "outside");
    fs::create_directories(scratch / "tree/own");  // stands for the temporary folder
    gathererWriteFile(scratch / "tree/own/copy.txt", "copy");
    fs::create_directory_symlink(scratch / "outside", scratch / "tree/linked-folder");
    fs::create_symlink(scratch / "outside/secret.txt", scratch / "tree/linked-file.txt");
    fs::create_symlink(scratch / "nowhere", scratch / "tree/dangling");
    // Opening a FIFO for reading normally blocks until a writer comes, so a copier that treated it
    // as a file could hang here.
    ASSERT_EQ(::mkfifo((scratch / "tree/fifo").c_str(), 0600), 0);

    std::vector<std::string> problems;
    // The copier notes the identity of tree/own when it is constructed, so that folder has to
    // exist before this line.
    GathererCopier(scratch / "tree/own").copyTo(scratch / "tree", scratch / "copy", problems);
    // Leaving something out on purpose must not be reported as a problem.
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(gathererReadFile(scratch / "copy/real.txt"), "real");
    EXPECT_EQ(gathererReadFile(scratch / "copy/linked-file.txt"), "outside");
    EXPECT_FALSE(fs::is_symlink(scratch / "copy/linked-file.txt"));
    // symlink_status() looks at the link itself. Plain exists() would follow it and miss a
    // dangling link that had been copied as a link.
    for (const char* left : {"copy/own", "copy/linked-folder", "copy/dangling", "copy/fifo"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / left))) << left;

    // A folder link named directly is followed.
    GathererCopier({}).copyInto(scratch / "tree/linked-folder", scratch / "copy", problems);
    EXPECT_EQ(gathererReadFile(scratch / "copy/linked-folder/secret.txt"), "outside");
}

// Root reads every file: while it lives, this thread of a root process
// loses the capabilities that override file permissions (they stay
// permitted, and come back afterwards).
class FilePermissionsApply {
public:
    FilePermissionsApply()
    {
        // An ordinary user has nothing to give up; if the capabilities cannot be read, _lowered
        // stays false and holds() tells the test.
        if (::geteuid() != 0 || ::syscall(SYS_capget, &_header, _saved) != 0)
            return;
        __user_cap_data_struct lowered[2] = {_saved[0], _saved[1]};
        // Capability n is bit n % 32 of element n / 32. CAP_DAC_OVERRIDE is 1 and
        // CAP_DAC_READ_SEARCH is 2, so the bits 2 and 4 of the first element are cleared.
        for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            lowered[capability / 32].effective &= ~(1u << (capability % 32));
        _lowered = ::syscall(SYS_capset, &_header, lowered) == 0;
    }
    ~FilePermissionsApply()
    {
        // Restores only what was really lowered, so a failed constructor leaves the thread as it
        // found it.
        if (_lowered)
            ::syscall(SYS_capset, &_header, _saved);
    }
    bool holds() const { return ::geteuid() != 0 || _lowered; }

private:
    // Version 3 of the interface uses two data elements, hence the arrays of two. The 0 stands for
    // the calling thread.
    __user_cap_header_struct _header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct _saved[2]{};
    bool _lowered = false;
};

TEST(GathererCopier, ReportsWhatItCannotReadAndGoesOn)
{
    // Has to come before the copy, as the kernel checks permissions when a file is opened.
    // Declared first, it is also destroyed last.
    FilePermissionsApply permissions;
    ASSERT_TRUE(permissions.holds()) << "cannot give up the file-permission overrides of root";
    GathererScratch scratch;
    gathererWriteFile(scratch / "tree/a.txt", "a");
    gathererWriteFile(scratch / "tree/b.txt", "b");
    ::chmod((scratch / "tree/a.txt").c_str(), 0);
    std::vector<std::string> problems;
    GathererCopier({}).copyTo(scratch / "tree", scratch / "copy", problems);
    // Entries are copied in sorted order, so a.txt fails before b.txt is tried; the copy of b.txt
    // below shows that the work went on.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0], "Can't copy " + (scratch / "tree/a.txt") + ": Permission denied");
    EXPECT_EQ(gathererReadFile(scratch / "copy/b.txt"), "b");
}

TEST(GathererPaths, KindsAndWildcards)
{
    GathererScratch scratch;
    gathererWriteFile(scratch / "logs/a.log", "");
    gathererWriteFile(scratch / "logs/b.log", "");
    gathererWriteFile(scratch / "odd[1]", "");
    EXPECT_EQ(gathererPathKind(scratch / "logs"), GathererPathKind::Folder);
    EXPECT_EQ(gathererPathKind(scratch / "logs/a.log"), GathererPathKind::File);
    EXPECT_EQ(gathererPathKind(scratch / "none"), GathererPathKind::Missing);
    // A blank is not an empty path but a name, and is looked up like one in the current folder.
    EXPECT_EQ(gathererPathKind(" "), GathererPathKind::Missing);

    const std::vector<std::string> logs = gathererMatches(scratch / "logs/*.log");
    EXPECT_EQ(logs, (std::vector<std::string>{scratch / "logs/a.log", scratch / "logs/b.log"}));
    EXPECT_EQ(gathererKindOfMatches(logs), GathererPathKind::File);
    // "log*" matches the folder "logs" alone, so all matches are folders.
    EXPECT_EQ(gathererKindOfMatches(gathererMatches(scratch / "log*")), GathererPathKind::Folder);
    // No file "odd1" exists for the pattern to match, so the name is taken literally.
    EXPECT_EQ(gathererMatches(scratch / "odd[1]"), std::vector<std::string>{scratch / "odd[1]"});
    EXPECT_TRUE(gathererMatches(scratch / "*.none").empty());
    EXPECT_EQ(gathererLastName("/a/b/"), "b");
    // The name is cut from the text alone; ".." is not resolved and nothing needs to exist.
    EXPECT_EQ(gathererLastName("/opt/vexo/bin/../etc"), "etc");
}

TEST(GathererCommand, RunsWithoutShellOrTerminal)
{
    GathererScratch scratch;
    EXPECT_EQ(gathererSplitCommand(R"(sh -c "echo a b" x)"), (std::vector<std::string>{"sh", "-c", "echo a b", "x"}));

    // Standard input is /dev/null: a program that reads it ends at once.
    GathererCommandResult result = gathererRunCommand("cat", scratch / "cat.txt");
    EXPECT_EQ(result.outcome, GathererCommandResult::Finished);
    EXPECT_EQ(gathererReadFile(scratch / "cat.txt"), "");

    // Words are arguments, not shell syntax; standard error is dropped.
    result = gathererRunCommand(R"(sh -c "echo out; echo err >&2" $HOME *)", scratch / "sh.txt");
    EXPECT_EQ(result.outcome, GathererCommandResult::Finished);
    EXPECT_EQ(gathererReadFile(scratch / "sh.txt"), "out\n");
    // A shell would have replaced $HOME; here printf receives the five characters and prints them.
    result = gathererRunCommand("printf %s $HOME", scratch / "printf.txt");
    EXPECT_EQ(gathererReadFile(scratch / "printf.txt"), "$HOME");

    result = gathererRunCommand("/nonexistent/program -x", scratch / "none.txt");
    EXPECT_EQ(result.outcome, GathererCommandResult::NotStarted);
    // The text names the program without its arguments, followed by the system's reason.
    EXPECT_EQ(result.error, "/nonexistent/program: No such file or directory");
    // Blanks split into no arguments at all, which is caught before anything is spawned.
    EXPECT_EQ(gathererRunCommand("   ", std::nullopt).outcome, GathererCommandResult::NotStarted);

    // A path ending in "/" cannot be created as a file. The program does not exist either, so the
    // outcome shows that the output file is tried first.
    result = gathererRunCommand("/nonexistent/program", scratch.path() + "/");
    EXPECT_EQ(result.outcome, GathererCommandResult::OutputNotCreated);
}

} // namespace
