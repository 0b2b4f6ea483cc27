/*
 * Checks the option scanner by running it beside the C library's getopt() on the same arguments,
 * then by fixed examples, messages and a restart within a group. scanOurs() and scanLibc() record
 * a whole scan as a list of steps, so the answer, the argument and the index are compared
 * together. The scanners keep process-wide state, so each scan sets its index first, and code that
 * silences messages turns them on again.
 */
#include "VGetopt.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One scan: every answer with the argument and index it left.
struct Step
{
    int option;
    std::string argument; // "<null>" when none
    int index;
    bool operator==(const Step&) const = default;
};

// Lets the test library print steps readably when two scans differ.
std::ostream& operator<<(std::ostream& out, const Step& s)
{
    return out << "{" << (s.option < 0 ? std::string("-1") : std::string(1, static_cast<char>(s.option)))
               << ", " << s.argument << ", " << s.index << "}";
}

// argv with writable copies of the texts, as a program receives it.
class Arguments
{
public:
    Arguments(std::initializer_list<const char*> texts)
    {
        for (const char* t : texts)
            _storage.emplace_back(t);
        // The pointers are taken after the last text is stored, because a growing vector moves its
        // strings and could leave earlier pointers dangling.
        for (std::string& s : _storage)
            _pointers.push_back(s.data());
        // A program's argv ends with a null pointer, which argc() does not count.
        _pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(_storage.size()); }
    char** argv() { return _pointers.data(); }

private:
    std::vector<std::string> _storage;
    std::vector<char*> _pointers;
};

std::string text(const char* p)
{
    return p ? std::string(p) : std::string("<null>");
}

std::vector<Step> scanOurs(Arguments& args, const char* options)
{
    std::vector<Step> steps;
    // The position inside an argument is not reachable from here, but it is back at 1 whenever a
    // scan has ended with -1.
    vexo_optind = 1;
    vexo_opterr = 0;
    vexo_optarg = nullptr;
    // The limit ends the loop if the scanner never answers -1, so a defect shows as a difference
    // rather than a hang.
    for (int i = 0; i < 50; ++i) {
        const int c = vexo_getopt(args.argc(), args.argv(), options);
        // The argument is defined only for an option that was recognised.
        steps.push_back({c, c == '?' || c < 0 ? std::string("-") : text(vexo_optarg), vexo_optind});
        if (c < 0)
            break;
    }
    vexo_opterr = 1;
    return steps;
}

std::vector<Step> scanLibc(Arguments& args, const std::string& options)
{
    std::vector<Step> steps;
    optind = 0; // full re-initialisation of the C library's scanner
    opterr = 0;
    const std::string posix = "+" + options; // no reordering, as ours
    for (int i = 0; i < 50; ++i) {
        const int c = ::getopt(args.argc(), args.argv(), posix.c_str());
        steps.push_back({c, c == '?' || c < 0 ? std::string("-") : text(optarg), optind});
        if (c < 0)
            break;
    }
    opterr = 1;
    return steps;
}

TEST(VGetopt, AgreesWithTheCLibrary)
{
    // The C library treats a leading ':' and "W;" specially and refuses ';';
    // the option strings avoid them. Messages differ in wording and are
    // checked separately.
    const struct
    {
        const char* options;
        std::initializer_list<const char*> args;
    } cases[] = {
        {"ab:", {"prog", "-a", "-bvalue", "file"}},
        {"ab:", {"prog", "-a", "-b", "value", "file", "-a"}},
        {"ab", {"prog", "-ab", "-ba"}},
        {"ab:", {"prog", "-ab", "value"}},
        {"ab:", {"prog", "-abvalue"}},
        {"ab:", {"prog", "-b"}},
        {"ab:", {"prog", "-a", "-b"}},
        {"ab:", {"prog", "-ab"}},
        {"ab:", {"prog", "-b", "-a"}},
        {"ab", {"prog", "--", "-a"}},
        {"ab", {"prog", "-a", "--"}},
        {"ab", {"prog", "-", "-a"}},
        {"ab", {"prog", "-a", "-", "-b"}},
        {"ab", {"prog", "-x", "-a"}},
        {"ab", {"prog", "-axb", "rest"}},
        {"ab", {"prog", "-ax"}},
        {"ab", {"prog", "file", "-a"}},
        {"ab", {"prog"}},
        {"a:b:c", {"prog", "-a", "", "-b-c", "-c"}},
        {"a:b:c", {"prog", "-ca1", "-b", "--", "-c"}},
        {"xyz0", {"prog", "-0zyx", "-0", "-"}},
        {"a", {"prog", "-a", "-a", "-aaa", "x"}},
        {"a", {"prog", "---", "-a"}},
        {"a:", {"prog", "-a", "--"}},
    };
    for (const auto& c : cases) {
        // Each scanner gets its own copies, so neither can affect what the other reads.
        Arguments ours(c.args), libc(c.args);
        std::string label = c.options;
        for (const char* a : c.args)
            label += std::string(" ") + a;
        SCOPED_TRACE(label);
        // For "-ab value" with "ab:" both lists should hold 'a' at index 1, 'b' with "value" at
        // index 3, and -1 at index 3.
        EXPECT_EQ(scanOurs(ours, c.options), scanLibc(libc, c.options));
    }
}

TEST(VGetopt, ExamplesAndArguments)
{
    Arguments args({"prog", "-a", "-bvalue", "file"});
    vexo_optind = 1;
    EXPECT_EQ(vexo_getopt(args.argc(), args.argv(), "ab:"), 'a');
    EXPECT_EQ(vexo_optarg, nullptr);
    EXPECT_EQ(vexo_getopt(args.argc(), args.argv(), "ab:"), 'b');
    EXPECT_EQ(vexo_optarg, args.argv()[2] + 2) << "points into the argument itself";
    EXPECT_STREQ(vexo_optarg, "value");
    EXPECT_EQ(vexo_getopt(args.argc(), args.argv(), "ab:"), -1);
    EXPECT_EQ(vexo_optind, 3);
    // The scan stopped at "file" without moving on, so asking again answers -1 from the same
    // place.
    EXPECT_EQ(vexo_getopt(args.argc(), args.argv(), "ab:"), -1) << "stays at the end";
}

TEST(VGetopt, Messages)
{
    const struct
    {
        const char* options;
        std::initializer_list<const char*> args;
        const char* message;
    } cases[] = {
        {"ab:", {"prog", "-b"}, "prog: option requires an argument -- b\n"},
        {"ab", {"prog", "-x"}, "prog: illegal option -- x\n"},
        {"a:b", {"prog", "-:"}, "prog: illegal option -- :\n"},
        {":a", {"prog", "-b:"}, "prog: illegal option -- b\nprog: illegal option -- :\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Arguments args(c.args);
        vexo_optind = 1;
        testing::internal::CaptureStderr();
        // Runs the scan to its end for the messages alone. With "-b:" and ":a" both characters are
        // refused one after the other, the colon although the option string holds it, which gives
        // two lines.
        while (vexo_getopt(args.argc(), args.argv(), c.options) != -1) {
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }

    // Nothing is written with vexo_opterr at 0, and the answer is the same.
    Arguments args({"prog", "-x"});
    vexo_optind = 1;
    vexo_opterr = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexo_getopt(args.argc(), args.argv(), "a"), '?');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    vexo_opterr = 1;
}

TEST(VGetopt, RestartInsideAGroupStaysInBounds)
{
    // Moving vexo_optind back in the middle of "-abc" must not make the
    // scanner read past the end of the shorter argument that is now current.
    Arguments args({"prog", "-a", "-abc"});
    vexo_optind = 2;
    EXPECT_EQ(vexo_getopt(args.argc(), args.argv(), "abc"), 'a');
    EXPECT_EQ(vexo_getopt(args.argc(), args.argv(), "abc"), 'b');
    // The position is 3 here, after 'a' and 'b' of "-abc". "-a" has length 2, so the scanner
    // starts again at 1 and answers 'a'.
    vexo_optind = 1;
    EXPECT_EQ(vexo_getopt(args.argc(), args.argv(), "abc"), 'a');
    EXPECT_EQ(vexo_optind, 2);
    // Finishing the scan puts the hidden position back to 1 for whichever test runs next.
    while (vexo_getopt(args.argc(), args.argv(), "abc") != -1) {
    }
}

} // namespace
