#!/usr/bin/env python3
"""Writes the small Hudson base of the demo into demo/hudson/base: board 1
holds an echomail message, board 2 is the netmail board with a message and a
crash message with Kill/Sent for 2:280/1 and a message for 2:280/2.

    python3 demo/hudson/make_base.py demo/hudson/base
"""
import os
import struct
import sys


def pstring(text, size):
    data = text.encode("ascii")[:size]
    return bytes([len(data)]) + data + bytes(size - len(data))


def header(number, start, blocks, dest, orig, msg_attr, net_attr, board, to, frm, subject):
    return (struct.pack("<hHHHHHHHHHBBHBBB", number, 0, 0, 0, start, blocks,
                        dest[1], dest[2], orig[1], orig[2], dest[0], orig[0], 0,
                        msg_attr, net_attr, board)
            + pstring("10:20", 5) + pstring("12-21-26", 8) + pstring(to, 35)
            + pstring(frm, 35) + pstring(subject, 72))


def text_records(text):
    out = b""
    data = text.encode("ascii")
    for at in range(0, len(data), 255):
        part = data[at:at + 255]
        out += bytes([len(part)]) + part + bytes(255 - len(part))
    return out


PRIVATE, LOCAL, NETMAIL, NETPEND = 0x08, 0x40, 0x04, 0x02
KILL, CRASH = 0x01, 0x08
ME, BOB, CAROL = (2, 280, 5), (2, 280, 1), (2, 280, 2)

MESSAGES = [
    # board, to, from, subject, dest, msg attr, net attr, text
    (1, "All", "Joe Sysop", "Welcome", (0, 0, 0), LOCAL, 0,
     "Echomail on board 1: Tote leaves it alone.\r"),
    (2, "Bob Node", "Joe Sysop", "Hello", BOB, PRIVATE | LOCAL | NETMAIL | NETPEND, 0,
     "\x01MSGID: 2:280/5@fidonet 1a2b3c4d\rHello Bob, see you at the meeting.\r"),
    (2, "Bob Node", "Joe Sysop", "Urgent", BOB, PRIVATE | LOCAL | NETMAIL | NETPEND, KILL | CRASH,
     "Quick: the link is down.\r"),
    (2, "Carol Point", "Joe Sysop", "Not for Bob", CAROL, PRIVATE | LOCAL | NETMAIL | NETPEND, 0,
     "Carol's mail stays queued.\r"),
]


def main(target):
    os.makedirs(target, exist_ok=True)
    idx = hdr = txt = toidx = b""
    active = [0] * 200
    for number, (board, to, frm, subject, dest, msg_attr, net_attr, text) in enumerate(MESSAGES, 1):
        records = text_records(text)
        hdr += header(number, len(txt) // 256, len(records) // 256, dest,
                      ME if dest[1] else (0, 0, 0), msg_attr, net_attr, board, to, frm, subject)
        txt += records
        idx += struct.pack("<hB", number, board)
        toidx += pstring(to, 35)
        active[board - 1] += 1
    info = struct.pack("<HHH", 1, len(MESSAGES), len(MESSAGES)) + struct.pack("<200H", *active)
    for name, data in (("MSGINFO.BBS", info), ("MSGIDX.BBS", idx), ("MSGHDR.BBS", hdr),
                       ("MSGTXT.BBS", txt), ("MSGTOIDX.BBS", toidx)):
        with open(os.path.join(target, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "base"))
