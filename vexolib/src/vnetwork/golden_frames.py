#!/usr/bin/env python3
"""Builds message frames byte by byte with struct, independently of the C++
codec: a signed 32-bit body size, then the body as a byte array (its own
32-bit length and the bytes). The body holds the class name as a
zero-terminated string with a 32-bit length, then each property as a tagged
value: 32-bit type id (10 text, 2 integer), a null-flag byte and the value
(text as UTF-16BE with a 32-bit byte length, 0xFFFFFFFF for a null text;
integer as signed 32-bit). All big-endian.

VMessage_test.cpp holds the frames this script prints."""
import struct


def text(value):
    if value is None:
        return struct.pack(">IB", 10, 1) + struct.pack(">I", 0xFFFFFFFF)
    data = value.encode("utf-16-be")
    return struct.pack(">IBI", 10, 0, len(data)) + data


def frame(string_type, int_data, string_data):
    body = struct.pack(">I", 9) + b"VMessage\0"
    body += text(string_type) + struct.pack(">IBi", 2, 0, int_data) + text(string_data)
    return struct.pack(">iI", len(body), len(body)) + body


CASES = [
    ("ping", 7, ""),
    (None, 0, None),
    ("t\u00e9\u20ac", -5, "data with a \U0001F600"),
]

if __name__ == "__main__":
    for case in CASES:
        print(case, frame(*case).hex())
