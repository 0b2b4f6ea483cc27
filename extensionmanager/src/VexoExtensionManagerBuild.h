#pragma once

#include <cstdint>

// Build constants of the extension manager: the texts of its entry record
// and the family signature shared by every engine extension of the system.
namespace vem {

inline constexpr const char* extensionName = "Vexo Extension Manager";
inline constexpr const char* extensionVersion = "5.1";
inline constexpr const char* makerName = "Vexo Server Project";
inline constexpr const char* makerUrl = "https://vexo-server.invalid/";
inline constexpr const char* makerCopyright = "Copyright (c) 2026 Vexo Server Project";

// Value of the family signature record ("VEXO" in ASCII) and its version.
inline constexpr std::uint32_t familySignature = 0x5645584F;
inline constexpr std::uint32_t familySignatureVersion = 1;

// Carried by every engine extension of the system through its entry
// record's last reserved pointer.
struct FamilySignature
{
    std::uint32_t signature;
    const char* name;
    std::uint32_t version;
};

} // namespace vem
