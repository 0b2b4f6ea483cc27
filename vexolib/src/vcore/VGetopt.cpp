/*
 * Scans a command line one option character per call. `vexo_optind` names the current argument and
 * `position` the character within it, and both persist between calls. An argument is left, with
 * `position` back at 1, once its last character or its attached value has been used, and -1 is
 * answered just from that starting position.
 */
#include "VGetopt.h"

#include <cstdio>
#include <cstring>

extern "C" {
int vexo_optind = 1;
int vexo_opterr = 1;
char* vexo_optarg = nullptr;
}

namespace {

// Position of the next option character inside argv[vexo_optind].
int position = 1;

void report(const char* program, const char* text, char option)
{
    if (vexo_opterr)
        std::fprintf(stderr, "%s%s%c\n", program ? program : "", text, option);
}

} // namespace

extern "C" int vexo_getopt(int argc, char* const argv[], const char* optstring)
{
    const char* program = argc > 0 ? argv[0] : nullptr;

    // A caller that moved vexo_optind in the middle of a grouped argument
    // may leave the position past the end of the argument now current.
    if (position > 1 && (vexo_optind >= argc
                         || std::strlen(argv[vexo_optind]) <= static_cast<size_t>(position)))
        position = 1;

    if (position == 1) {
        // Checked just at the start of an argument, since inside a group such as "-a-" a dash is
        // an ordinary character.
        if (vexo_optind >= argc || argv[vexo_optind][0] != '-' || argv[vexo_optind][1] == '\0')
            return -1;
        if (std::strcmp(argv[vexo_optind], "--") == 0) {
            ++vexo_optind;
            return -1;
        }
    }

    const char* argument = argv[vexo_optind];
    const char c = argument[position];
    const bool isLast = argument[position + 1] == '\0';
    const char* entry = c == ':' ? nullptr : std::strchr(optstring, c);

    if (!entry) {
        report(program, ": illegal option -- ", c);
        if (isLast) {
            ++vexo_optind;
            position = 1;
        } else {
            ++position;
        }
        return '?';
    }

    // For "-b value" with "-b" at index 1, the index goes to 2 to pick up the value and then to 3.
    // For "-bvalue" the value starts two characters in and the index moves on by one.
    if (entry[1] == ':') {
        if (!isLast) {
            vexo_optarg = const_cast<char*>(argument + position + 1);
        } else if (++vexo_optind >= argc) {
            report(program, ": option requires an argument -- ", c);
            position = 1;
            return '?';
        } else {
            vexo_optarg = argv[vexo_optind];
        }
        ++vexo_optind;
        position = 1;
        return c;
    }

    vexo_optarg = nullptr;
    if (isLast) {
        ++vexo_optind;
        position = 1;
    } else {
        ++position;
    }
    return c;
}
