#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace setupaid {

// Absolute paths of the account tools; tests replace one to make it fail.
struct AccountTools
{
    std::string useradd = "/usr/sbin/useradd";
    std::string userdel = "/usr/sbin/userdel";
    std::string chpasswd = "/usr/sbin/chpasswd";
};

// Creates and deletes local accounts with the system's own account tools
// (useradd, chpasswd, userdel), which take the account database's locks and
// keep its files consistent. Needs root.
//
// Results follow the installer's contract: 0 done; 1 the account already
// exists (add) or does not exist (remove); -1 for everything else.
class LocalAccounts
{
public:
    // `rootDir` empty: this machine's accounts. Otherwise the tools work on
    // the account files below that directory (their chroot option), which
    // lets tests run the real tools without touching the machine's accounts.
    explicit LocalAccounts(std::string rootDir = {}, AccountTools tools = {});

    // A system account with its own group, no home directory and no login
    // shell; `password` is set through chpasswd's standard input. An empty
    // password leaves the account locked. If the password cannot be set,
    // the account is deleted again and the result is -1.
    int add(const char* name, const char* password) const;
    int remove(const char* name) const;

    // Whether the account database below the root lists `name`.
    bool exists(const std::string& name) const;

private:
    std::string file(const char* relative) const;
    bool hasPasswordHash(const std::string& name) const;
    // The tool's argv: its path, the root option when set, the arguments.
    std::vector<std::string> command(const std::string& tool,
                                     std::initializer_list<std::string> arguments) const;

    std::string _rootDir;
    AccountTools _tools;
};

} // namespace setupaid
