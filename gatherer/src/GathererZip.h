#pragma once

// Writes the support archive.

#include <string>

// Writes a new ZIP archive at `archivePath` holding every file and folder
// below `root` (folders included, sorted by name), named relative to `root`
// with "/" between names. Files are deflated unless storing them is smaller
// (empty and very small ones); they keep their modification times (never
// before 1980, which ZIP cannot express). `archivePath` must not be below
// `root`'s listed contents when the walk happens, and must not exist.
// Gives an empty string when done, else the error text naming the archive
// or the file at fault.
std::string gathererWriteZip(const std::string& archivePath, const std::string& root);
