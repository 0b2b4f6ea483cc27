// The exported C functions as a C caller sees them: argument checks that
// come before any outside call, and the results of the five functions.

#include "setupaid.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

// 70000 cut down to 16 bits would be 4464, a valid port, so the range has to be checked before the
// value is narrowed.
TEST(SetupaidExports, RefusesPortsOutsideTheTcpRange)
{
    for (int port : {INT_MIN, -1, 0, 65536, 70000, INT_MAX})
        EXPECT_EQ(IsPortAvailable(port), -1) << port;
    // The ends of the range are accepted. Whether they are free depends on the machine, so only -1
    // is ruled out.
    EXPECT_NE(IsPortAvailable(1), -1);
    EXPECT_NE(IsPortAvailable(65535), -1);
}

TEST(SetupaidExports, RefusesBadAccountArgumentsWithoutCallingTheTools)
{
    // Both are 100 characters: far over the 32 allowed for a name, and one over the 99 allowed for
    // a password.
    const std::string longName(100, 'a');
    const std::string longPassword(100, 'p');
    EXPECT_EQ(AddLocalUser(nullptr, "pw"), -1);
    EXPECT_EQ(AddLocalUser("setupaid_test", nullptr), -1);
    EXPECT_EQ(AddLocalUser(longName.c_str(), "pw"), -1);
    EXPECT_EQ(AddLocalUser("setupaid_test", longPassword.c_str()), -1);
    EXPECT_EQ(AddLocalUser("setupaid_test", "pw\nroot:x"), -1);
    EXPECT_EQ(AddLocalUser("-oroot", "pw"), -1);
    EXPECT_EQ(DelLocalUser(nullptr), -1);
    EXPECT_EQ(DelLocalUser(longName.c_str()), -1);
    EXPECT_EQ(DelLocalUser("root:x"), -1);
}

TEST(SetupaidExports, CalcMd5AndVRand)
{
    // Exactly the 32 digits and the terminating zero.
    char out[33];
    EXPECT_EQ(CalcMD5("message digest", out), 0);
    EXPECT_STREQ(out, "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(CalcMD5(nullptr, out), -1);
    EXPECT_EQ(CalcMD5("x", nullptr), -1);

    // The range checks alone would also pass for a generator stuck on one value.
    bool varied = false;
    const int first = VRand();
    for (int i = 0; i < 1000; ++i) {
        const int v = VRand();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
        varied = varied || v != first;
    }
    EXPECT_TRUE(varied);
}

} // namespace
