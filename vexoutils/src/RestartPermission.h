#pragma once

#include <optional>
#include <string>

// Who may restart every PHP process of the machine. Under a server whose
// software names "IIS" only the dedicated local account, "<host>\VexoUser"
// or "<owner domain>\VexoUser", may; under any other server every script
// may. The decision is engine-free; RestartPermissionUnix.cpp finds what
// the platform can tell about the caller.
namespace vexoutils {

struct RestartRequest
{
    std::optional<std::string> serverSoftware; // the SAPI's SERVER_SOFTWARE
    std::optional<std::string> impersonatedUser; // "DOMAIN\account" of the calling thread
    std::string hostName;
    std::string ownerDomain; // of the account owning this process; may be empty
};

enum class RestartVerdict {
    Allowed,
    NoServerSoftware, // refused: the server software is unknown
    UnknownUser,      // refused: the caller's account cannot be found
    PermissionDenied, // refused: the caller is not the restart account
};

inline constexpr const char* restartAccountSuffix = "\\VexoUser";

RestartVerdict judgeRestart(const RestartRequest& request);

// The account the calling thread acts for. Unix threads impersonate
// nobody, so there is none.
std::optional<std::string> impersonatedUser();
// The domain part of the account that owns this process; Unix accounts
// have no domain, so it is empty.
std::string ownerDomain();
std::string localHostName();

} // namespace vexoutils
