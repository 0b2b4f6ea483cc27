#pragma once

// The gatherer's INI file: a header line, then one entry a line.

#include <string>
#include <string_view>

// The line the file must begin with (compared exactly).
inline constexpr std::string_view kGathererIniHeader = "[Vexo.Gatherer]";

struct GathererIniEntry {
    std::string key;
    std::string value;
};

// A command entry's value split at ">": the command line and the name of the
// file that receives its standard output (empty when there is no ">").
struct GathererCommandValue {
    std::string commandLine;
    std::string outputName;
};

// Splits one entry line. The key is the first token when "=" and the blank
// both end it (leading delimiters skipped); the value is the next token when
// only "=" ends it, read from just after the key's delimiter. So "cmd = x"
// gives the value " x" and "cmd==x" gives "x"; a value stops at the next "=".
GathererIniEntry parseGathererIniLine(std::string_view line);

// Splits a `cmd` or `vexocmd` value at ">" the same way.
GathererCommandValue splitGathererCommand(std::string_view value);

// True for lines that carry no entry: empty ones and comments (";" first).
bool isGathererIniSkipped(std::string_view line);

// One token of `text`: leading delimiters are skipped and the token ends at
// the next delimiter; `pos` moves one past that delimiter, or to npos when
// nothing is left.
std::string_view gathererToken(std::string_view text, std::string_view delimiters, std::size_t& pos);
