/*
 * Runs the verdict rule over a table of server names and users against one fixed host and domain,
 * then checks what the Unix functions answer on the machine running the test.
 */
#include "RestartPermission.h"

#include <gtest/gtest.h>

namespace {

using vexoutils::RestartVerdict;

TEST(RestartPermissionTest, OnlyTheRestartAccountMayRestartUnderIis)
{
    // The rows also pin the order of the checks: Apache and an empty server name are allowed with
    // no user at all, while an IIS name without a user gives UnknownUser and not PermissionDenied.
    const struct
    {
        std::optional<std::string> software;
        std::optional<std::string> user;
        RestartVerdict verdict;
    } cases[] = {
        {std::nullopt, std::nullopt, RestartVerdict::NoServerSoftware},
        {"Apache/2.4.57 (Debian)", std::nullopt, RestartVerdict::Allowed},
        {"", std::nullopt, RestartVerdict::Allowed},
        {"Microsoft-IIS/10.0", std::nullopt, RestartVerdict::UnknownUser},
        {"microsoft-iis/7.5", std::nullopt, RestartVerdict::UnknownUser},
        {"Microsoft-IIS/10.0", "WEBHOST\\VexoUser", RestartVerdict::Allowed},
        {"Microsoft-IIS/10.0", "webhost\\vexouser", RestartVerdict::Allowed}, // case is ignored
        {"Microsoft-IIS/10.0", "CORP\\VexoUser", RestartVerdict::Allowed},    // the owner's domain
        {"Microsoft-IIS/10.0", "OTHER\\VexoUser", RestartVerdict::PermissionDenied},
        {"Microsoft-IIS/10.0", "WEBHOST\\Administrator", RestartVerdict::PermissionDenied},
        {"Microsoft-IIS/10.0", "WEBHOST\\VexoUserX", RestartVerdict::PermissionDenied},
    };
    for (const auto& c : cases) {
        vexoutils::RestartRequest request;
        request.serverSoftware = c.software;
        request.impersonatedUser = c.user;
        // The host is lower case here but WEBHOST in most rows, so those match only because
        // judgeRestart lowers both sides.
        request.hostName = "webhost";
        request.ownerDomain = "CORP";
        EXPECT_EQ(vexoutils::judgeRestart(request), c.verdict)
            << c.software.value_or("(none)") << " / " << c.user.value_or("(none)");
    }
}

TEST(RestartPermissionTest, UnixThreadsActForNoAccount)
{
    EXPECT_FALSE(vexoutils::impersonatedUser());
    EXPECT_EQ(vexoutils::ownerDomain(), "");
    // An empty name would mean that gethostname failed.
    EXPECT_FALSE(vexoutils::localHostName().empty());
}

} // namespace
