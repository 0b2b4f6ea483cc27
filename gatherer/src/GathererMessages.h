#pragma once

// The texts the gatherer shows and logs.

namespace GathererText {
inline constexpr const char* kCaption = "Vexo Server Gatherer";
inline constexpr const char* kIllegalPath = "Please enter llegal path";
inline constexpr const char* kFailed = "Failed to create an Archive";
inline constexpr const char* kSucceeded = "Archive successfully created.";
inline constexpr const char* kIniCorrupted = "Gatherer.ini is corrupted";
inline constexpr const char* kNoProcess = "Could not create process";

inline constexpr const char* kCopying = "Copying ";
inline constexpr const char* kRunning = "Running: ";
inline constexpr const char* kNoVexoPath = "Can't find Vexo directory ";
inline constexpr const char* kNoWindowsPath = "Can't find windows path ";
inline constexpr const char* kNoApachePath = "Can't find apache path ";
} // namespace GathererText
