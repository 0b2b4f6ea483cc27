#pragma once

namespace setupaid {

// Writes the MD5 digest of `text`'s bytes (up to its terminating zero) into
// `out` as 32 lower-case hex digits and a zero; `out` holds at least 33
// bytes. False, with `out` untouched, for a null pointer or when the digest
// cannot be computed (e.g. MD5 disabled by the crypto library's policy).
bool md5Text(const char* text, char* out);

} // namespace setupaid
