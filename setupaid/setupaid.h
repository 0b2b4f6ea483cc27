#ifndef SETUPAID_H
#define SETUPAID_H

/*
 * libsetupaid: helpers for the installer. Plain C linkage and the C calling
 * convention, 32-bit int results; no function keeps state between calls
 * except the per-thread generator behind VRand.
 */

#define SETUPAID_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when no TCP socket of this network namespace (IPv4 or IPv6, listener or
 * connection, in any state) has `port` as its local port; 0 when one does;
 * -1 when `port` is outside 1..65535 or the socket table cannot be read. */
SETUPAID_EXPORT int IsPortAvailable(int port);

/* Creates the local account `name` with `password` (needs root).
 * 0 created; 1 an account of that name already exists; -1 otherwise,
 * including a name that is not a plain account name
 * ([A-Za-z_][A-Za-z0-9_.-]{0,31}), a password over 99 bytes or holding a
 * newline, and a null pointer. An empty password leaves the account locked.
 * When the password cannot be set, the new account is removed again. */
SETUPAID_EXPORT int AddLocalUser(const char* name, const char* password);

/* Deletes the local account `name` (needs root).
 * 0 deleted; 1 no such account; -1 otherwise (refused name, null pointer,
 * the account still runs processes, the tool failed). */
SETUPAID_EXPORT int DelLocalUser(const char* name);

/* Writes the MD5 digest of the bytes of `text` (up to its terminating zero)
 * into `out` as 32 lower-case hexadecimal digits and a zero: `out` must hold
 * at least 33 bytes. 0 on success; -1 for a null pointer or when the digest
 * is unavailable. */
SETUPAID_EXPORT int CalcMD5(const char* text, char* out);

/* The next value, 0..32767, of the calling thread's pseudo-random generator,
 * seeded with the current time in seconds when the thread first calls it.
 * Predictable by design: never use it for passwords, keys or tokens. */
SETUPAID_EXPORT int VRand(void);

#ifdef __cplusplus
}
#endif

#endif
