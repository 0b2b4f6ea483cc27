// The gatherer program itself: the batch mode on a scratch installation, and
// the dialog under a real X server.

#include "GathererTestSupport.h"

#include <vexoTestSupport.h>

#include <filesystem>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

TEST(GathererProgram, BatchModeGathersWithoutADisplay)
{
    VEXO_REQUIRE_PROGRAM("/usr/bin/unzip");
    GathererScratch scratch;
    ::chmod(scratch.path().c_str(), 0755);
    // The program finds its INI file from its own location.
    fs::create_directories(scratch / "install/bin");
    fs::copy_file(GATHERER_PROGRAM, scratch / "install/bin/gatherer");
    gathererWriteFile(scratch / "install/etc/Gatherer.ini", "[Vexo.Gatherer]\nvexopath=etc\ncmd=uname -a>uname.txt\n");
    ::chmod((scratch / "install/etc/Gatherer.ini").c_str(), 0644);
    fs::create_directories(scratch / "dest");

    int status = 0;
    const std::string program = gathererQuote(scratch / "install/bin/gatherer");
    const std::string output =
        gathererShell("env -u DISPLAY " + program + " --destination " + gathererQuote(scratch / "dest") + " 2>&1 </dev/null", status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Copying " + (scratch / "install/bin/../etc") + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Running: uname -a>uname.txt\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Progress: 100%\nArchive successfully created.\n" + scratch.path() + "/dest/VexoSupportFiles_"),
              std::string::npos)
        << output;

    std::vector<fs::path> archives;
    for (const auto& entry : fs::directory_iterator(scratch / "dest"))
        archives.push_back(entry.path());
    ASSERT_EQ(archives.size(), 1u);
    const std::string test = gathererShell("unzip -t " + gathererQuote(archives[0].string()), status);
    EXPECT_EQ(status, 0) << test;

    const std::string refused = gathererShell(program + " --destination " + gathererQuote(scratch / "none") + " 2>&1", status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(refused, "Please enter llegal path\n" + (scratch / "none") + "\n");
    gathererShell(program + " --destination 2>/dev/null", status);
    EXPECT_EQ(status, 2);
}

TEST(GathererProgram, DialogUnderXvfb)
{
    VEXO_REQUIRE_PROGRAM("/usr/bin/xvfb-run");
    VEXO_REQUIRE_PROGRAM("/usr/bin/xauth");
    const std::string picture = std::string(GATHERER_ARTEFACTS) + "/gatherer-dialog-xcb.png";
    fs::remove(picture);
    int status = 0;
    const std::string output = gathererShell(
        "env QT_QPA_PLATFORM=xcb GATHERER_ARTEFACTS=" + gathererQuote(GATHERER_ARTEFACTS) +
            " xvfb-run -a -s '-screen 0 1024x768x24' " + gathererQuote(GATHERER_DIALOG_TEST) + " 2>&1 </dev/null",
        status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 6 tests"), std::string::npos) << output;
    ASSERT_TRUE(fs::exists(picture)) << output;
    EXPECT_GT(fs::file_size(picture), 1000u);
}

} // namespace
