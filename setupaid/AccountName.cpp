/*
 * Checks names and passwords byte by byte, with no locale involved, before they reach the account
 * tools.
 */
#include "AccountName.h"

namespace setupaid {

namespace {

// Unlike isalpha, plain ranges reject bytes above 0x7f in any locale.
bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

bool isPlainAccountName(std::string_view name)
{
    if (name.empty() || name.size() > 32)
        return false;
    if (!isLetter(name[0]) && name[0] != '_')
        return false;
    // For a one-character name the rest is empty and the loop accepts it.
    for (char c : name.substr(1)) {
        if (!isLetter(c) && !isDigit(c) && c != '_' && c != '.' && c != '-')
            return false;
    }
    return true;
}

bool isAcceptablePassword(std::string_view password)
{
    return password.size() <= maxPasswordLength && password.find('\n') == std::string_view::npos;
}

} // namespace setupaid
