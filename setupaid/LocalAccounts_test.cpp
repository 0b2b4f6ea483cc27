// Runs the system's real account tools against a scratch root directory
// (their chroot option), so the machine's own accounts are never touched.

#include "LocalAccounts.h"

#include "vexoTestSupport.h"

#include <gtest/gtest.h>

#include <crypt.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so entry() then reports its accounts as
// absent.
std::string readText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before a tool
// reads it.
void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// The line of `name` in one of the colon-separated account files, or "".
std::string entry(const fs::path& file, const std::string& name)
{
    std::istringstream lines(readText(file));
    for (std::string line; std::getline(lines, line);) {
        // The colon is part of the comparison, so "vexo" does not match a line starting
        // "vexo_php:".
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return line;
    }
    return {};
}

// Counts from zero: in a passwd line, 2 is the user id and 6 the shell. An empty line, as entry()
// returns for an absent account, gives an empty field.
std::string field(const std::string& line, int index)
{
    std::istringstream fields(line);
    std::string value;
    for (int i = 0; i <= index; ++i)
        std::getline(fields, value, ':');
    return value;
}

// Hashes the password again with the stored hash as the setting, since that string carries the
// method, cost and salt. Only the right password reproduces it.
bool hashMatches(const std::string& hash, const std::string& password)
{
    crypt_data data{};
    const char* result = crypt_r(password.c_str(), hash.c_str(), &data);
    return result && hash == result;
}

// Gives each test its own root directory with small account files, so the tests share no accounts
// and can run in any order.
class LocalAccountsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without root a developer's run is skipped, but a CI run fails, so that the tests cannot
        // silently stop running there.
        if (geteuid() != 0) {
            if (vexoRunningInCi())
                FAIL() << "the account tools need root";
            GTEST_SKIP() << "the account tools need root (their chroot option)";
        }
        VEXO_REQUIRE_PROGRAM("/usr/sbin/useradd");
        VEXO_REQUIRE_PROGRAM("/usr/sbin/userdel");
        VEXO_REQUIRE_PROGRAM("/usr/sbin/chpasswd");

        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/setupaid-root.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directory(root / "etc");
        writeText(etc("passwd"), "root:x:0:0:root:/root:/bin/bash\n"
                                 "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n");
        // "clash" is a group without an account of that name.
        writeText(etc("group"), "root:x:0:\nwww-data:x:33:\nclash:x:500:\n");
        // "*" is no valid hash, so these accounts have no usable password.
        writeText(etc("shadow"), "root:*:19000:0:99999:7:::\nwww-data:*:19000:0:99999:7:::\n");
        writeText(etc("gshadow"), "root:*::\nwww-data:*::\nclash:!::\n");
        // The tools read their limits below the scratch root as well. The system range 100 to 999
        // is what the check for an id below 1000 rests on, and USERGROUPS_ENAB lets userdel remove
        // the account's own group too.
        writeText(etc("login.defs"), "SYS_UID_MIN 100\nSYS_UID_MAX 999\nSYS_GID_MIN 100\nSYS_GID_MAX 999\n"
                                     "UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\n"
                                     "USERGROUPS_ENAB yes\nENCRYPT_METHOD YESCRYPT\n");
    }

    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, when root may still be empty and
        // there is nothing to delete.
        if (!root.empty())
            fs::remove_all(root);
    }

    fs::path etc(const char* name) const { return root / "etc" / name; }
    // Passing other tools lets a test make a single step fail while the remaining ones stay real.
    setupaid::LocalAccounts accounts(setupaid::AccountTools tools = {}) const
    {
        return setupaid::LocalAccounts(root.string(), tools);
    }
    // Joins the four account files byte for byte, so an equal snapshot means that no entry in them
    // was added, dropped or altered.
    std::string snapshot() const
    {
        return readText(etc("passwd")) + readText(etc("group")) + readText(etc("shadow"))
               + readText(etc("gshadow"));
    }

    fs::path root;
};

TEST_F(LocalAccountsTest, AddsOnceAndDeletesOnce)
{
    // The colon checks that only the first one on the "name:password" line separates.
    const std::string password = "S3cret pw: with colon";
    ASSERT_EQ(accounts().add("vexo_php", password.c_str()), 0);

    const std::string account = entry(etc("passwd"), "vexo_php");
    ASSERT_FALSE(account.empty());
    EXPECT_EQ(field(account, 6), "/usr/sbin/nologin");
    EXPECT_LT(std::stoi(field(account, 2)), 1000) << "not a system account: " << account;
    EXPECT_FALSE(entry(etc("group"), "vexo_php").empty());
    const std::string hash = field(entry(etc("shadow"), "vexo_php"), 1);
    // "$y$" is the prefix of a yescrypt hash; rfind from position 0 tests for a prefix.
    EXPECT_EQ(hash.rfind("$y$", 0), 0u) << hash;
    EXPECT_TRUE(hashMatches(hash, password));
    // This is the part before the password's colon; it would match if the password had been cut
    // there.
    EXPECT_FALSE(hashMatches(hash, "S3cret pw"));
    EXPECT_FALSE(entry(etc("passwd"), "root").empty());

    // A second add changes nothing, not even the password.
    EXPECT_EQ(accounts().add("vexo_php", "other password"), 1);
    // Even setting the same password again would draw a new salt, so an equal hash shows the field
    // was not rewritten.
    EXPECT_EQ(field(entry(etc("shadow"), "vexo_php"), 1), hash);

    EXPECT_EQ(accounts().remove("vexo_php"), 0);
    EXPECT_TRUE(entry(etc("passwd"), "vexo_php").empty());
    EXPECT_TRUE(entry(etc("shadow"), "vexo_php").empty());
    EXPECT_TRUE(entry(etc("group"), "vexo_php").empty());
    EXPECT_EQ(accounts().remove("vexo_php"), 1);
    EXPECT_FALSE(entry(etc("passwd"), "www-data").empty());
}

TEST_F(LocalAccountsTest, PasswordBoundaries)
{
    // The longest accepted password is stored whole; an empty one leaves the
    // account locked instead of giving it an empty hash.
    const std::string longest(99, 'p');
    ASSERT_EQ(accounts().add("VexoUser", longest.c_str()), 0);
    EXPECT_TRUE(hashMatches(field(entry(etc("shadow"), "VexoUser"), 1), longest));
    // A match with 98 characters would mean that the last one was dropped.
    EXPECT_FALSE(hashMatches(field(entry(etc("shadow"), "VexoUser"), 1), longest.substr(0, 98)));

    ASSERT_EQ(accounts().add("locked", ""), 0);
    // A leading "!" marks the password as locked.
    EXPECT_EQ(field(entry(etc("shadow"), "locked"), 1).rfind('!', 0), 0u) << entry(etc("shadow"), "locked");
}

TEST_F(LocalAccountsTest, RefusedInputsChangeNothing)
{
    // Taken once before all refused calls, so the comparison at the end covers add and remove
    // together.
    const std::string before = snapshot();
    const std::string tooLong(100, 'p');
    const struct
    {
        const char* name;
        const char* password;
    } refused[] = {
        {nullptr, "pw"},
        {"vexo", nullptr},
        {"", "pw"},
        {"-o", "pw"},
        {"--badname", "pw"},
        {"a:b", "pw"},
        {"a,b", "pw"},
        {"../x", "pw"},
        {"a b", "pw"},
        {"vexo\n", "pw"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "pw"},
        {"vexo", tooLong.c_str()},
        {"vexo", "pw\nroot:owned"},
        {"clash", "pw"}, // only a group of that name exists
    };
    for (const auto& r : refused) {
        // The "clash" row is the one that gets as far as useradd, which reports the name as in
        // use; as no such account exists, the answer is -1 and not 1.
        EXPECT_EQ(accounts().add(r.name, r.password), -1)
            << (r.name ? r.name : "(null)") << " / " << (r.password ? r.password : "(null)");
    }
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // compile.
    for (const char* name : {static_cast<const char*>(nullptr), "", "-f", "root\n", "www-data/.."})
        EXPECT_EQ(accounts().remove(name), -1) << (name ? name : "(null)");
    EXPECT_EQ(snapshot(), before);
}

TEST_F(LocalAccountsTest, RemovesTheAccountWhenThePasswordCannotBeSet)
{
    // /bin/false exits with 1, so add() has already created the account when the password step
    // fails and must delete it again.
    setupaid::AccountTools failing;
    failing.chpasswd = "/bin/false";
    const std::string before = snapshot();
    EXPECT_EQ(accounts(failing).add("vexo_php", "pw"), -1);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(LocalAccountsTest, DecidesFromTheFilesWhenExitStatusesAreLost)
{
    // A host that ignores SIGCHLD has its children reaped by the kernel.
    struct sigaction ignore{}, previous{};
    // With SIGCHLD ignored no exit status can be collected, so add() has to look for a hash in the
    // shadow file and remove() for the account in passwd.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &previous);

    // Results are only collected until the old handler is back, because the setting holds for the
    // whole process and would reach later tests.
    const int added = accounts().add("vexo_php", "pw");
    const int addedAgain = accounts().add("vexo_php", "pw");
    const std::string hash = field(entry(etc("shadow"), "vexo_php"), 1);
    const int removed = accounts().remove("vexo_php");
    const int removedAgain = accounts().remove("vexo_php");
    setupaid::AccountTools failing;
    failing.chpasswd = "/bin/false";
    // No hash appears in the shadow file, so add() takes the password as not set and deletes the
    // account.
    const int failed = accounts(failing).add("vexo_php", "pw");
    sigaction(SIGCHLD, &previous, nullptr);

    EXPECT_EQ(added, 0);
    EXPECT_TRUE(hashMatches(hash, "pw"));
    EXPECT_EQ(addedAgain, 1);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(removedAgain, 1);
    EXPECT_EQ(failed, -1);
    EXPECT_TRUE(entry(etc("passwd"), "vexo_php").empty());
}

} // namespace
