/*
 * Compares md5Text with known digests and checks the limits of what it writes: 33 bytes on
 * success, none when a pointer is null.
 */
#include "Md5Text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Vector
{
    const char* text;
    // Lower case, since the comparison is by exact string.
    const char* digest;
};

// The test suite of RFC 1321 (A.5), plus bytes above 0x7f, which must be
// hashed as they are (no sign extension, no re-encoding).
const Vector vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"\x80\xff\xc3\xa9\x7f\x01", "c2f856f4191696dddf4019efa8f7278f"},
};

TEST(Md5Text, WritesLowerCaseDigestAndZeroWithinThirtyThreeBytes)
{
    for (const Vector& v : vectors) {
        char out[40];
        // The filler makes any stray write visible. Digits take bytes 0 to 31 and the zero byte
        // 32, so byte 33 is the first that must still hold 'X'.
        std::memset(out, 'X', sizeof out);
        ASSERT_TRUE(setupaid::md5Text(v.text, out)) << v.text;
        EXPECT_STREQ(out, v.digest) << '"' << v.text << '"';
        EXPECT_EQ(out[33], 'X') << "wrote past the 33 bytes";
    }
}

TEST(Md5Text, RefusesNullPointers)
{
    // Known contents show that a refused call left the buffer alone.
    char out[33] = "untouched";
    EXPECT_FALSE(setupaid::md5Text(nullptr, out));
    EXPECT_STREQ(out, "untouched");
    EXPECT_FALSE(setupaid::md5Text("abc", nullptr));
}

} // namespace
