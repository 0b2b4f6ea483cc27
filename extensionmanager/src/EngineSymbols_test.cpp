/*
 * Runs the symbol check against a made-up lookup, so no engine is needed, and the process lookup
 * against the test program itself.
 */
#include "EngineSymbols.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Answers a non-null address for every name except the ones in `missing`.
vem::SymbolLookup lookupWithout(std::set<std::string> missing)
{
    // Static, so that its address stays valid after the function returns; it is never read.
    static int somewhere;
    return [missing](const char* name) -> void* { return missing.count(name) ? nullptr : &somewhere; };
}

TEST(EngineSymbolsTest, AllSymbolsPresentChoosesTheVersionDirectory)
{
    // Capturing starts before the calls, so the last check proves that success prints nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vem::bindEngine(420220829, lookupWithout({})).value_or("<none>"), "8.2.x");
    EXPECT_EQ(vem::bindEngine(220060519, lookupWithout({})).value_or("<none>"), "5.2.x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EngineSymbolsTest, AMissingSymbolIsReportedAndLeavesNoVersionDirectory)
{
    // Both are missing, and zend_extensions comes first in checking order.
    EXPECT_STREQ(vem::firstMissingEngineSymbol(lookupWithout({"zend_extensions", "php_ini_opened_path"})),
                 "zend_extensions");
    testing::internal::CaptureStderr();
    // The API number is a known one, so the empty answer can come only from the missing symbol.
    // The real reportToUser() runs, so the system log gets the line too.
    EXPECT_FALSE(vem::bindEngine(420220829, lookupWithout({"php_ini_opened_path"})).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Vexo Extension Manager: Cannot load PHP symbols!\n");
}

TEST(EngineSymbolsTest, TheProcessLookupFindsRealSymbols)
{
    EXPECT_NE(vem::processSymbolLookup()("malloc"), nullptr);
    EXPECT_EQ(vem::processSymbolLookup()("zend_extensions"), nullptr); // no engine in a test program
}

} // namespace
