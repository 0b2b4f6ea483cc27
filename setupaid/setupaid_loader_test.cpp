// The built library as its real callers meet it: its dynamic symbol table,
// and a foreign loader (Python's ctypes) calling every function.

#include "vexoTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// Runs the command through the shell and returns its standard output, read in pieces until end of
// file.
std::string output(const std::string& command)
{
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
            text.append(chunk, n);
        ::pclose(pipe);
    }
    return text;
}

// Comparing whole sets catches a missing export as well as an extra one, such as a C++ symbol that
// lost its hidden visibility. T marks a global symbol in the code section.
TEST(SetupaidLibrary, ExportsExactlyTheFiveFunctions)
{
    VEXO_REQUIRE_PROGRAM("/usr/bin/nm");
    std::istringstream lines(output("/usr/bin/nm -D --defined-only '" SETUPAID_LIBRARY "'"));
    std::set<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        // "<address> <type> <name>"
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        names.insert(name + " " + type);
    }
    EXPECT_EQ(names, (std::set<std::string>{"AddLocalUser T", "CalcMD5 T", "DelLocalUser T",
                                            "IsPortAvailable T", "VRand T"}));

    const std::string soname = output("/usr/bin/objdump -p '" SETUPAID_LIBRARY "' | grep SONAME");
    // Searches within the line because objdump pads it with spaces.
    EXPECT_NE(soname.find("libsetupaid.so.1"), std::string::npos) << soname;
}

// The buffer holds 40 X's. The digest takes 32 digits and a zero, bytes 0 to 32, so byte 33 must
// still be X; that shows nothing is written past the promised 33 bytes. The port belongs to a
// socket the script itself is listening on, hence 0.
TEST(SetupaidLibrary, LoadsAndAnswersThroughCtypes)
{
    VEXO_REQUIRE_PROGRAM("/usr/bin/python3");
    // Passed to the shell within single quotes, so the script must not contain one.
    const char* script = R"PY(
import ctypes, socket, sys
lib = ctypes.CDLL(sys.argv[1])
out = ctypes.create_string_buffer(b"X" * 40)
print("md5", lib.CalcMD5(b"abc", out), out.value.decode(), out.raw[33:34].decode())
print("md5null", lib.CalcMD5(None, out))
values = [lib.VRand() for _ in range(1000)]
print("rand", all(0 <= v <= 32767 for v in values), len(set(values)) > 1)
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0)); s.listen(1)
print("port", lib.IsPortAvailable(s.getsockname()[1]), lib.IsPortAvailable(0), lib.IsPortAvailable(65536))
print("users", lib.AddLocalUser(b"-x", b"pw"), lib.AddLocalUser(b"a" * 100, b"pw"), lib.DelLocalUser(None))
)PY";
    // Python's error output is merged in, so a failed load shows its message in the comparison.
    const std::string text = output("/usr/bin/python3 -c '" + std::string(script) + "' '" SETUPAID_LIBRARY "' 2>&1");
    EXPECT_EQ(text, "md5 0 900150983cd24fb0d6963f7d28e17f72 X\n"
                    "md5null -1\n"
                    "rand True True\n"
                    "port 0 -1 -1\n"
                    "users -1 -1 -1\n");
}

} // namespace
