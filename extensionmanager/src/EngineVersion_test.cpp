/*
 * Pins down the directory names and the rules for accepting an engine, with tables of inputs and
 * expected answers. The acceptance cases are compared with one fixed non-thread-safe, non-debug
 * build, so each refusal shows a part that has to match.
 */
#include "EngineVersion.h"

#include <gtest/gtest.h>

namespace {

TEST(EngineVersionTest, VersionDirectoryNames)
{
    const struct
    {
        int api;
        const char* name; // null: unknown
    } cases[] = {
        {20001224, "4.0.6"}, {20010710, "4.1.x"}, {220060519, "5.2.x"}, {220090626, "5.3.x"},
        {220100525, "5.4.x"}, {320190902, "7.4.x"}, {420200930, "8.0.x"}, {420220829, "8.2.x"},
        {420240924, "8.4.x"}, {0, nullptr}, {420220830, nullptr}, {-1, nullptr},
    };
    // 420220830 is one above a known number and must stay unknown, which shows that the lookup
    // does not round to a neighbour.
    for (const auto& c : cases) {
        const auto name = vem::versionDirectoryName(c.api);
        // For a known number, value_or() turns a missing answer into a plain mismatch instead of
        // reading an empty optional.
        if (c.name)
            EXPECT_EQ(name.value_or("<none>"), c.name) << c.api;
        else
            EXPECT_FALSE(name.has_value()) << c.api;
    }
}

TEST(EngineVersionTest, OnlyTheCompiledEngineIsAccepted)
{
    EXPECT_TRUE(vem::apiNumberAccepted(420220829, 420220829));
    EXPECT_FALSE(vem::apiNumberAccepted(420230831, 420220829));
    EXPECT_FALSE(vem::apiNumberAccepted(0, 420220829));

    const struct
    {
        const char* engine;
        bool accepted;
    } cases[] = {
        {"API420220829,NTS", true},
        {"API420220829,NTS,VC15", true},     // a compiler tag changes no layout
        {"API420220829,TS", false},          // thread-safe engine
        {"API420220829,NTS,debug", false},   // debug engine
        {"API420230831,NTS", false},         // other engine version
        {"API220090626,NTS,VC9", false},
        {"420220829,NTS", false},
        {"API420220829", false},             // no thread-safety part
        {"", false},
    };
    // The compiled id is valid here, so the ids without a prefix, number or thread-safety part are
    // refused for their own form.
    for (const auto& c : cases)
        EXPECT_EQ(vem::buildIdAccepted(c.engine, "API420220829,NTS"), c.accepted) << c.engine;
    // Thread-safe and debug builds are not refused as such; they only have to agree on both sides.
    EXPECT_TRUE(vem::buildIdAccepted("API420220829,TS,debug", "API420220829,TS,debug"));
}

} // namespace
