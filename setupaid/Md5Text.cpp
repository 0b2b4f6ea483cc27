/*
 * Hashes the text with a single OpenSSL call and spells the digest in hex; nothing is written to
 * the output until hashing has succeeded.
 */
#include "Md5Text.h"

#include <openssl/evp.h>

#include <cstring>

namespace setupaid {

bool md5Text(const char* text, char* out)
{
    if (!text || !out)
        return false;

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text, std::strlen(text), digest, &length, EVP_md5(), nullptr) != 1 || length != 16)
        return false;

    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xd4 becomes 'd', then '4'.
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    out[2 * length] = '\0';
    return true;
}

} // namespace setupaid
