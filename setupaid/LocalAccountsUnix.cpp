#include "LocalAccounts.h"

#include "AccountName.h"
#include "ToolRunner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <pwd.h>
#include <shadow.h>
#include <string.h>

namespace setupaid {

namespace {

// Documented exit codes of the account tools.
constexpr int useraddNameInUse = 9;
constexpr int userdelNoSuchUser = 6;

// A buffer wiped before it is released, for the password line.
class SecretLine
{
public:
    SecretLine(std::string_view name, std::string_view password)
    {
        _text.reserve(name.size() + password.size() + 2);
        _text.append(name).append(1, ':').append(password).append(1, '\n');
    }
    ~SecretLine() { explicit_bzero(_text.data(), _text.size()); }
    SecretLine(const SecretLine&) = delete;
    SecretLine& operator=(const SecretLine&) = delete;
    std::string_view text() const { return _text; }

private:
    std::string _text;
};

class File
{
public:
    explicit File(const std::string& path) : _file(std::fopen(path.c_str(), "re")) {}
    ~File()
    {
        if (_file)
            std::fclose(_file);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    FILE* get() const { return _file; }

private:
    FILE* _file;
};

bool knownToNameService(const std::string& name)
{
    passwd entry;
    passwd* result = nullptr;
    std::vector<char> buffer(4096);
    while (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) == ERANGE)
        buffer.resize(buffer.size() * 2);
    return result != nullptr;
}

} // namespace

LocalAccounts::LocalAccounts(std::string rootDir, AccountTools tools)
    : _rootDir(std::move(rootDir)), _tools(std::move(tools))
{
}

std::string LocalAccounts::file(const char* relative) const
{
    return _rootDir + relative;
}

std::vector<std::string> LocalAccounts::command(const std::string& tool,
                                                std::initializer_list<std::string> arguments) const
{
    std::vector<std::string> argv{tool};
    if (!_rootDir.empty())
        argv.insert(argv.end(), {"--root", _rootDir});
    argv.insert(argv.end(), arguments);
    return argv;
}

bool LocalAccounts::exists(const std::string& name) const
{
    File passwdFile(file("/etc/passwd"));
    if (!passwdFile.get())
        return false;
    passwd entry;
    passwd* result = nullptr;
    std::vector<char> buffer(4096);
    for (;;) {
        int error = fgetpwent_r(passwdFile.get(), &entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE) {
            // The line did not fit: the stream has moved past it, so start over.
            buffer.resize(buffer.size() * 2);
            std::rewind(passwdFile.get());
            continue;
        }
        if (error != 0 || !result)
            return false;
        if (name == entry.pw_name)
            return true;
    }
}

bool LocalAccounts::hasPasswordHash(const std::string& name) const
{
    File shadowFile(file("/etc/shadow"));
    if (!shadowFile.get())
        return false;
    spwd entry;
    spwd* result = nullptr;
    std::vector<char> buffer(4096);
    bool hashed = false;
    for (;;) {
        int error = fgetspent_r(shadowFile.get(), &entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE) {
            buffer.resize(buffer.size() * 2);
            std::rewind(shadowFile.get());
            continue;
        }
        if (error != 0 || !result)
            break;
        if (name == entry.sp_namp) {
            hashed = entry.sp_pwdp && entry.sp_pwdp[0] == '$';
            break;
        }
    }
    explicit_bzero(buffer.data(), buffer.size());
    return hashed;
}

int LocalAccounts::add(const char* name, const char* password) const
{
    if (!name || !password || !isPlainAccountName(name) || !isAcceptablePassword(password))
        return -1;
    const std::string account(name);
    if (exists(account))
        return 1;

    ToolStatus created = runTool(command(_tools.useradd, {"--system", "--no-create-home", "--home-dir",
                                                          "/nonexistent", "--shell", "/usr/sbin/nologin",
                                                          "--user-group", "--", account}));
    if (created.statusKnown && created.exitCode == useraddNameInUse)
        // Also the answer when only a group of that name exists; the name
        // may also belong to an account of a network directory.
        return exists(account) || (_rootDir.empty() && knownToNameService(account)) ? 1 : -1;
    if (!created.started || (created.statusKnown && created.exitCode != 0) || !exists(account))
        return -1;

    // useradd leaves the password field locked ("!"); so does an empty
    // password, since an empty hash would let anyone log in.
    if (*password == '\0')
        return 0;

    // An explicit method: the tool hashes the password itself (yescrypt,
    // as the system's default), independent of the PAM stack.
    ToolStatus set;
    {
        SecretLine line(account, password);
        set = runTool(command(_tools.chpasswd, {"--crypt-method", "YESCRYPT"}), line.text());
    }
    bool passwordSet = set.statusKnown ? set.exitCode == 0 : set.started && hasPasswordHash(account);
    if (passwordSet)
        return 0;

    runTool(command(_tools.userdel, {"--", account}));
    return -1;
}

int LocalAccounts::remove(const char* name) const
{
    if (!name || !isPlainAccountName(name))
        return -1;
    const std::string account(name);
    const bool existed = exists(account);

    // Never --force: it would also remove a group that is another user's
    // primary group, and delete an account whose processes still run.
    ToolStatus deleted = runTool(command(_tools.userdel, {"--", account}));
    if (!deleted.started)
        return -1;
    if (deleted.statusKnown) {
        if (deleted.exitCode == 0)
            return 0;
        return deleted.exitCode == userdelNoSuchUser ? 1 : -1;
    }
    if (exists(account))
        return -1;
    return existed ? 0 : 1;
}

} // namespace setupaid
