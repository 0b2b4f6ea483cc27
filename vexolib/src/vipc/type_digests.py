#!/usr/bin/env python3
"""Recomputes record type digests from the layout feed rules, independently of
the C++ code: MD5 over the type name, then for each field (in the order it was
added, the three internal ones last) its name followed by type, size,
properties and order as 32-bit big-endian numbers; upper-case hexadecimal.

VTypeInfo_test.cpp holds the digests this script prints."""
import hashlib
import struct

FT = {"FT_8": (1, 1), "FT_16": (2, 2), "FT_32": (3, 4), "FT_64": (4, 8)}


def digest(type_name, fields):
    """fields: (name, kind, size) in the order they are added."""
    md5 = hashlib.md5(type_name.encode())
    order = 3
    for name, kind, size in fields:
        md5.update(name.encode() + struct.pack(">IIII", kind, size, 0, order))
        order += 1
    count = len(fields)
    md5.update(b"ContentDigest" + struct.pack(">IIII", 3, 4, 1, 0))
    md5.update(b"TypeDigest" + struct.pack(">IIII", 101, 32, 1, 1))
    md5.update(b"Offsets" + struct.pack(">IIII", 101, 8 * (count + 2) + 16, 1, 2))
    return md5.hexdigest().upper()


CASES = [
    ("Empty", []),
    ("Point", [("x", 3, 4), ("y", 3, 4)]),
    ("Point", [("y", 3, 4), ("x", 3, 4)]),
    ("Record", [("a", 1, 1), ("b", 2, 2), ("c", 4, 8), ("blob", 101, 16), ("tail", 102, 0)]),
    ("Tx", [("y", 1, 1)]),
    ("T", [("xy", 1, 1)]),
]

if __name__ == "__main__":
    for name, fields in CASES:
        print(name, [f[0] for f in fields], digest(name, fields))
