/*
 * Gives the extension's strings as inline constexpr pointers, so sources that include the header
 * share one definition; the php-cgi tests expect the name and version again as literals, here
 * "Vexo Utils" and "1.0".
 */
#pragma once

// Build constants of the utilities extension's entry records.
namespace vexoutils {

inline constexpr const char* extensionName = "Vexo Utils";
inline constexpr const char* extensionVersion = "1.0";
inline constexpr const char* makerName = "Vexo Server Project";
inline constexpr const char* makerUrl = "https://vexo-server.invalid/";
inline constexpr const char* makerCopyright = "Copyright (c) 2026 Vexo Server Project";

inline constexpr const char* managerName = "Vexo Extension Manager";
inline constexpr const char* logStreamName = ":: VexoUtils ::";
inline constexpr const char* logFileName = "utils.log";

} // namespace vexoutils
