#include "GathererTestSupport.h"
#include "GathererZip.h"

#include <vexoTestSupport.h>

namespace {

TEST(GathererZip, NamesTheArchiveWhenItCannotBeWritten)
{
    GathererScratch scratch;
    gathererWriteFile(scratch / "root/SupportFiles/a.txt", "a");

    const std::string missingFolder = scratch / "none/archive.zip";
    EXPECT_EQ(gathererWriteZip(missingFolder, scratch / "root").rfind("Cannot write the archive " + missingFolder + ": ", 0),
              0u);

    gathererWriteFile(scratch / "taken.zip", "");
    EXPECT_EQ(gathererWriteZip(scratch / "taken.zip", scratch / "root"),
              "Cannot create the archive " + (scratch / "taken.zip") + ": File already exists");
}

TEST(GathererZip, KeepsNamesBytesAndOldTimes)
{
    VEXO_REQUIRE_PROGRAM("/usr/bin/unzip");
    GathererScratch scratch;
    std::string binary;
    for (int i = 0; i < 70000; ++i)
        binary += static_cast<char>((i * 7919) % 251);
    gathererWriteFile(scratch / "root/SupportFiles/binary.dat", binary);
    gathererWriteFile(scratch / "root/SupportFiles/sp ace ü.txt", "text");
    gathererWriteFile(scratch / "root/SupportFiles/old.txt", "old");
    ::system(("touch -d 1970-01-02 " + gathererQuote(scratch / "root/SupportFiles/old.txt")).c_str());

    ASSERT_EQ(gathererWriteZip(scratch / "a.zip", scratch / "root"), "");
    int status = 0;
    gathererShell("unzip -q " + gathererQuote(scratch / "a.zip") + " -d " + gathererQuote(scratch / "out"), status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(gathererReadFile(scratch / "out/SupportFiles/binary.dat"), binary);
    EXPECT_EQ(gathererReadFile(scratch / "out/SupportFiles/sp ace ü.txt"), "text");
    // Before 1980 a ZIP entry cannot go; it gets 1980 rather than nonsense.
    EXPECT_EQ(gathererShell("date -r " + gathererQuote(scratch / "out/SupportFiles/old.txt") + " +%Y", status), "1980\n");
}

} // namespace
