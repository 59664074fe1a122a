#!/usr/bin/env python3
"""Independent peer for the 24-byte "#time" clock datagram, written from its
layout alone (struct, socket): the 6-byte key "#time\\0", a kind byte (1
request, 0 reply), a zero byte, then tags A and B as big-endian unsigned
64-bit seconds * 2^32, kept within 1 .. 2^64-2.

  time_peer.py master PORT SECONDS   answer requests on 127.0.0.1:PORT for
                                     SECONDS with CLOCK_MONOTONIC seconds
  time_peer.py follower PORT COUNT   send COUNT requests to 127.0.0.1:PORT,
                                     check each reply, print a summary

Loopback only: it never sends anywhere but 127.0.0.1.
"""
import socket
import struct
import sys
import time

KEY = b"#time\x00"
LAYOUT = ">6sBBQQ"
LOW, HIGH = 1, 2**64 - 2


def clamp(tag):
    return min(max(tag, LOW), HIGH)


def encode(kind, a, b):
    return struct.pack(LAYOUT, KEY, kind, 0, clamp(a), clamp(b))


def decode(data):
    if len(data) != 24:
        return None
    key, kind, zero, a, b = struct.unpack(LAYOUT, data)
    if key != KEY:
        return None
    return kind, clamp(a), clamp(b)


def to_tag(seconds):
    return clamp(int(seconds * 2**32))


def master(port, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    s.settimeout(0.1)
    answered = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            data, sender = s.recvfrom(64)
        except socket.timeout:
            continue
        if sender[0] != "127.0.0.1":
            continue
        d = decode(data)
        if d is None or d[0] != 1:
            continue
        s.sendto(encode(0, d[1], to_tag(time.monotonic())), sender)
        answered += 1
    print("answered %d" % answered)
    return 0 if answered > 0 else 1


def follower(port, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1.0)
    replies, errors, last_b = 0, 0, 0
    for i in range(count):
        a = to_tag(1000.0 + i)
        s.sendto(encode(1, a, 0), ("127.0.0.1", port))
        try:
            data, _ = s.recvfrom(64)
        except socket.timeout:
            errors += 1
            continue
        d = decode(data)
        if d is None or d[0] != 0 or d[1] != a or d[2] < last_b:
            errors += 1
            continue
        last_b = d[2]
        replies += 1
        time.sleep(0.02)
    print("replies %d errors %d last %.6f" % (replies, errors, last_b / 2**32))
    return 0 if replies == count and errors == 0 else 1


if __name__ == "__main__":
    role, port, amount = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if not 0 < port < 65536:
        sys.exit(2)
    sys.exit(master(port, float(amount)) if role == "master" else follower(port, int(amount)))
