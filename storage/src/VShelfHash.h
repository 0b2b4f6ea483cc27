#pragma once

#include <QByteArray>

#include <cstdint>

// The byte-string hash that decides the directories of hashed entries. Every
// process sharing a store must compute the same value, so it is spelled out
// here rather than taken from a library whose hash may change: per unsigned
// byte b, h = (h << 4) + b; the top four bits are folded in at bit 5 and
// cleared, which keeps h below 2^28.
inline std::uint32_t shelfByteHash(const QByteArray& bytes)
{
    std::uint32_t h = 0;
    for (const char c : bytes) {
        h = (h << 4) + static_cast<unsigned char>(c);
        h ^= (h & 0xf0000000u) >> 23;
        h &= 0x0fffffffu;
    }
    return h;
}
