/*
 * Builds a 256-entry permutation from the password and draws from it a key stream that is XORed
 * into the data in place. Successive rc4() calls continue one stream: two calls of 4 bytes give
 * the same result as one of 8. Constructors and setPassword() go through reset(), which starts
 * again from the stored password.
 */
#include "VRc4.h"

#include <cstdio>
#include <cstring>
#include <utility>

VRc4::VRc4()
{
    reset();
}

VRc4::VRc4(const QByteArray& password)
    : _password(password)
{
    reset();
}

VRc4::VRc4(const VRc4& other)
    : _password(other._password)
{
    reset();
}

VRc4& VRc4::operator=(const VRc4& other)
{
    if (this != &other) {
        // Table and indices together are the stream position; the password goes along so that a
        // later reset() uses the source's key.
        std::memcpy(_state, other._state, sizeof _state);
        _i = other._i;
        _j = other._j;
        _password = other._password;
    }
    return *this;
}

VRc4::~VRc4() = default;

void VRc4::setPassword(const QByteArray& password)
{
    _password = password;
    reset();
}

void VRc4::reset()
{
    for (quint32 p = 0; p < 256; ++p)
        _state[p] = p;
    _i = 0;
    _j = 0;

    const qsizetype n = _password.size();
    qsizetype k = 0;
    quint32 j = 0;
    for (quint32 p = 0; p < 256; ++p) {
        const quint32 keyByte = n > 0 ? static_cast<unsigned char>(_password.at(k)) : 0;
        // With key bytes 1 and 35, step 0 gives j = 1 and swaps entries 0 and 1; step 1 gives j =
        // 1 + 0 + 35 = 36.
        j = (j + _state[p] + keyByte) & 0xff;
        std::swap(_state[p], _state[j]);
        if (++k >= n)
            k = 0;
    }
}

void VRc4::rc4(unsigned char* data, long length)
{
    if (!data)
        return;
    for (long n = 0; n < length; ++n) {
        _i = (_i + 1) & 0xff;
        _j = (_j + _state[_i]) & 0xff;
        // The output byte is looked up after this swap; the reverse order would change the key
        // stream.
        std::swap(_state[_i], _state[_j]);
        data[n] ^= static_cast<unsigned char>(_state[(_state[_i] + _state[_j]) & 0xff]);
    }
}

extern "C" int arc4_self_test()
{
    static const unsigned char keys[3][8] = {
        {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
        {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    };
    static const unsigned char plain[3][8] = {
        {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    };
    static const unsigned char cipher[3][8] = {
        {0x75, 0xb7, 0x87, 0x80, 0x99, 0xe0, 0xc5, 0x96},
        {0x74, 0x94, 0xc2, 0xe7, 0x10, 0x4b, 0x08, 0x79},
        {0xde, 0x18, 0x89, 0x41, 0xa3, 0x37, 0x5d, 0x3a},
    };

    for (int t = 0; t < 3; ++t) {
        std::printf("  ARC4 test #%d: ", t + 1);
        unsigned char buffer[8];
        std::memcpy(buffer, plain[t], sizeof buffer);
        // A new object per case starts each key stream from its beginning.
        VRc4 cipherState(QByteArray(reinterpret_cast<const char*>(keys[t]), 8));
        cipherState.rc4(buffer, sizeof buffer);
        if (std::memcmp(buffer, cipher[t], sizeof buffer) != 0) {
            std::printf("failed\n");
            return 1;
        }
        std::printf("passed\n");
    }
    std::printf("\n");
    return 0;
}
