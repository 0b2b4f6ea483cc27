#include "GathererIni.h"

std::string_view gathererToken(std::string_view text, std::string_view delimiters, std::size_t& pos)
{
    if (pos == std::string_view::npos || pos > text.size()) {
        pos = std::string_view::npos;
        return {};
    }
    const std::size_t start = text.find_first_not_of(delimiters, pos);
    if (start == std::string_view::npos) {
        pos = std::string_view::npos;
        return {};
    }
    std::size_t end = text.find_first_of(delimiters, start);
    if (end == std::string_view::npos)
        end = text.size();
    pos = end + 1;
    return text.substr(start, end - start);
}

GathererIniEntry parseGathererIniLine(std::string_view line)
{
    std::size_t pos = 0;
    GathererIniEntry entry;
    entry.key = gathererToken(line, "= ", pos);
    entry.value = gathererToken(line, "=", pos);
    return entry;
}

GathererCommandValue splitGathererCommand(std::string_view value)
{
    std::size_t pos = 0;
    GathererCommandValue command;
    command.commandLine = gathererToken(value, ">", pos);
    command.outputName = gathererToken(value, ">", pos);
    return command;
}

bool isGathererIniSkipped(std::string_view line)
{
    return line.empty() || line.front() == ';';
}
