/*
 * Judges a restart request by checks in a fixed order, where a server name without "iis" is
 * allowed before the user is even looked at.
 */
#include "RestartPermission.h"

#include <algorithm>
#include <cctype>

namespace vexoutils {

namespace {

std::string lowered(std::string text)
{
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 may have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

} // namespace

RestartVerdict judgeRestart(const RestartRequest& request)
{
    if (!request.serverSoftware)
        return RestartVerdict::NoServerSoftware;
    if (lowered(*request.serverSoftware).find("iis") == std::string::npos)
        return RestartVerdict::Allowed;
    if (!request.impersonatedUser)
        return RestartVerdict::UnknownUser;
    const std::string user = lowered(*request.impersonatedUser);
    for (const std::string& permitted : {request.hostName + restartAccountSuffix, request.ownerDomain + restartAccountSuffix}) {
        // The whole name must match, so a longer account name that merely starts with a permitted
        // one is refused.
        if (user == lowered(permitted))
            return RestartVerdict::Allowed;
    }
    return RestartVerdict::PermissionDenied;
}

} // namespace vexoutils
