/*
 * Pins down which names and passwords are accepted, with values on both sides of each length limit
 * and characters that have a meaning to shells, paths or account files.
 */
#include "AccountName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AccountName, AcceptsPlainNamesOnly)
{
    const struct
    {
        std::string name;
        bool plain;
    } cases[] = {
        {"vexo", true},
        {"VexoUser", true},
        {"_vexo-php.1", true},
        {std::string(32, 'a'), true},
        {std::string(33, 'a'), false},
        {std::string(100, 'a'), false},
        {"", false},
        {"-r", false},
        {"1abc", false},
        {".hidden", false},
        {"a:b", false},
        {"a,b", false},
        {"a/b", false},
        {"a b", false},
        {"a\tb", false},
        {"a\nb", false},
        {"root\n", false},
        {"a$", false},
        {"caf\xc3\xa9", false},
    };
    // The name is printed in quotes so that a failing empty name or trailing white space shows up.
    for (const auto& c : cases)
        EXPECT_EQ(setupaid::isPlainAccountName(c.name), c.plain) << '"' << c.name << '"';
}

TEST(AccountName, PasswordsUpToNinetyNineBytesWithoutNewline)
{
    EXPECT_TRUE(setupaid::isAcceptablePassword(""));
    // Colons are fine in a password; only a newline would end its line.
    EXPECT_TRUE(setupaid::isAcceptablePassword("pass: with colon and spaces"));
    EXPECT_TRUE(setupaid::isAcceptablePassword(std::string(99, 'p')));
    EXPECT_FALSE(setupaid::isAcceptablePassword(std::string(100, 'p')));
    // Unrefused, the text after the newline would be a second "name:password" line, for root.
    EXPECT_FALSE(setupaid::isAcceptablePassword("x\nroot:owned"));
}

} // namespace
