#pragma once

#include <cstddef>
#include <string_view>

namespace setupaid {

// The longest password accepted; longer ones are refused, never truncated.
constexpr std::size_t maxPasswordLength = 99;

// A plain local account name: [A-Za-z_][A-Za-z0-9_.-]{0,31}. Anything else
// (a leading '-', ':', ',', '/', white space, control characters, more than
// 32 characters) could be read as an option or a field separator by the
// account tools, or name a different account once truncated.
bool isPlainAccountName(std::string_view name);

// At most maxPasswordLength bytes and no newline, which would end the
// "name:password" line handed to the password tool.
bool isAcceptablePassword(std::string_view password);

} // namespace setupaid
