#pragma once

#include "VexoLibExport.h"

#include <QByteArray>
#include <QtGlobal>

// The ARC4 stream cipher. ARC4 is broken (RFC 7465) and takes no nonce: the
// same password always gives the same key stream. It is kept for the
// programs that already use this interface; do not use it for new data.
//
// Encryption and decryption are the same call. Copy construction starts a
// new key stream from the password; assignment continues the source's key
// stream where it stands. One object belongs to one thread at a time.
class VEXOLIB_EXPORT VRc4
{
public:
    // An empty password schedules as the single byte 0.
    VRc4();
    explicit VRc4(const QByteArray& password);
    VRc4(const VRc4& other);
    VRc4& operator=(const VRc4& other);
    ~VRc4();

    void setPassword(const QByteArray& password);
    // Runs the key schedule again: the key stream starts from its beginning.
    void reset();
    // XORs the next `length` bytes of the key stream into `data` and
    // advances the state. A null `data` or a length below 1 does nothing.
    void rc4(unsigned char* data, long length);

private:
    quint32 _state[256];
    quint32 _i = 0;
    quint32 _j = 0;
    QByteArray _password;
};

// Runs the three ARC4 known-answer tests, printing each outcome on standard
// output; 0 when all passed, 1 at the first failure.
extern "C" VEXOLIB_EXPORT int arc4_self_test();
