#!/usr/bin/env python3
"""The small Squish netmail area of the demo, and a listing of such a base.

    python3 demo/squish_base.py make demo/squish/netmail   writes netmail.sqd/.sqi
    python3 demo/squish_base.py show path/to/netmail       lists the messages

The base is laid out byte for byte: a 256-byte base header, then one frame
per message (a 28-byte frame header, the 238-byte message header, the control
information and the text), and an index of 12-byte records.
"""
import struct
import sys

FRAME_ID = 0xAFAE4453
PVT, CRASH, SENT, FILE_ATT, KILL, LOCAL = 0x1, 0x2, 0x8, 0x10, 0x80, 0x100
SCANNED = 0x10000

MESSAGES = [
    # attr, to, subject, destination node, control lines, text
    (PVT | LOCAL, "Bob Node", "Meeting on Friday", 1, ["MSGID: 2:280/5@fidonet 6b3a0001"],
     "Hi Bob,\r\rthe net meeting is on Friday at eight.\r\rJoe\r"),
    (PVT | CRASH | KILL | LOCAL, "Bob Node", "Link down", 1, ["MSGID: 2:280/5@fidonet 6b3a0002"],
     "Bob, your link to 280/7 is down. Please call.\r"),
    (PVT | FILE_ATT | LOCAL, "Bob Node", "^files/report.txt", 1,
     ["MSGID: 2:280/5@fidonet 6b3a0003"], "The weekly report is attached.\r"),
    (PVT | LOCAL, "Carol Point", "Not for Bob", 2, ["MSGID: 2:280/5@fidonet 6b3a0004"],
     "Carol, this one stays in the area.\r"),
]


def name_hash(name):
    h = 0
    for c in name.encode():
        h = ((h << 4) + (c | 0x20 if 65 <= c <= 90 else c)) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h |= (g >> 24) | g
    return h & 0x7FFFFFFF


def field(text, size):
    return text.encode()[: size - 1].ljust(size, b"\0")


def make(base):
    frames, index = b"", b""
    offsets = []
    at = 256
    bodies = []
    for attr, to, subject, node, ctrl, text in MESSAGES:
        header = struct.pack("<I", attr) + field("Joe Sysop", 36) + field(to, 36)
        header += field(subject, 72) + struct.pack("<4H4H", 2, 280, 5, 0, 2, 280, node, 0)
        header += struct.pack("<IIHI", 0, 0, 0, 0) + b"\0" * 40 + field("21 Dec 26  09:15:00", 20)
        control = b"".join(b"\x01" + c.encode() for c in ctrl) + b"\0"
        body = header + control + text.encode() + b"\0"
        bodies.append((body, len(control), to))
        offsets.append(at)
        at += 28 + len(body)
    for i, (body, clen, to) in enumerate(bodies):
        prev = offsets[i - 1] if i else 0
        nxt = offsets[i + 1] if i + 1 < len(offsets) else 0
        frames += struct.pack("<IIIIIIHH", FRAME_ID, nxt, prev, len(body), len(body), clen, 0, 0)
        frames += body
        index += struct.pack("<III", offsets[i], i + 1, name_hash(to))
    n = len(MESSAGES)
    head = struct.pack("<HHIIIII", 256, 0, n, n, 0, 0, n + 1) + field("NETMAIL", 80)
    head += struct.pack("<IIIIIIHH", offsets[0], offsets[-1], 0, 0, at, 0, 0, 28)
    head = head.ljust(256, b"\0")
    with open(base + ".sqd", "wb") as f:
        f.write(head + frames)
    with open(base + ".sqi", "wb") as f:
        f.write(index)


def show(base):
    data = open(base + ".sqd", "rb").read()
    fhs = struct.unpack_from("<H", data, 130)[0]
    count, = struct.unpack_from("<I", data, 4)
    first, last, free = struct.unpack_from("<III", data, 104)
    print("%d messages; free frames: %s" % (count, "yes" if free else "none"))
    at, n = first, 0
    while at and n < 1000:
        _, nxt, _, _, mlen, clen, _, _ = struct.unpack_from("<IIIIIIHH", data, at)
        d = at + fhs
        attr, = struct.unpack_from("<I", data, d)
        to = data[d + 40 : d + 76].split(b"\0")[0].decode()
        subject = data[d + 76 : d + 148].split(b"\0")[0].decode()
        dest = struct.unpack_from("<4H", data, d + 156)
        flags = [w for b, w in ((SENT, "Sent"), (KILL, "Kill/Sent"), (CRASH, "Crash"),
                                (FILE_ATT, "File")) if attr & b]
        if not attr & SCANNED:
            flags.append("pending")
        print("  at %5d  to %-12s %d:%d/%d  %-20s %s" % (at, to, dest[0], dest[1], dest[2],
                                                        subject, " ".join(flags)))
        at, n = nxt, n + 1


if __name__ == "__main__":
    {"make": make, "show": show}[sys.argv[1]](sys.argv[2])
