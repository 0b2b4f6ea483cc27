#pragma once

#include "VexoLibExport.h"

// A small POSIX-style command-line option scanner: single-character options,
// grouped ("-ab") or apart, with an argument either attached ("-bvalue") or
// in the next argument ("-b value"). Scanning stops at the first argument
// that is not an option, at "-" alone (not skipped) and at "--" (skipped);
// arguments are never reordered.
//
// The names carry a "vexo_" prefix so that they cannot clash with the C
// library's getopt, optind, optarg and opterr, which every program already
// links against.
//
// The scan state is process-wide and not locked: one thread scans one
// argument vector from start to end. To scan again after a finished scan
// (the function answered -1), set vexo_optind back to 1.
extern "C" {

// Index in the argument vector of the next argument to scan; starts at 1.
VEXOLIB_EXPORT extern int vexo_optind;
// Non-zero (the default): problems are reported on standard error.
VEXOLIB_EXPORT extern int vexo_opterr;
// The argument of the option just returned, or null.
VEXOLIB_EXPORT extern char* vexo_optarg;

// Answers the next option character, '?' for an unknown option or a missing
// argument, or -1 when the options are over. In `optstring` a character
// followed by ':' takes an argument; ':' itself is never an option.
VEXOLIB_EXPORT int vexo_getopt(int argc, char* const argv[], const char* optstring);

}
