#pragma once

// Scratch folders and small file helpers for the gatherer's tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

// A fresh folder below the temporary directory, removed with everything in it.
class GathererScratch {
public:
    GathererScratch()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "gatherer_test.XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            _path = pattern;
    }
    ~GathererScratch()
    {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    GathererScratch(const GathererScratch&) = delete;
    GathererScratch& operator=(const GathererScratch&) = delete;

    const std::string& path() const { return _path; }
    std::string operator/(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

inline void gathererWriteFile(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string gathererReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Runs a shell command line; gives its standard output and sets `status`
// to its exit status.
inline std::string gathererShell(const std::string& command, int& status)
{
    std::string output;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return output;
    }
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    const int raw = ::pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

// Quotes `text` for a POSIX shell.
inline std::string gathererQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}
