#!/usr/bin/env python3
"""Makes the seed corpora of the fuzz targets under fuzz/corpus/<target>/.

The netmail areas are the demo's bundled ones (demo/dynamic/netmail,
demo/squish, demo/hudson/base); with --tote PATH, Tote is also run once on a
copy of each, and the area as the run left it (messages marked sent, killed,
queued again) and the packet it made become seeds as well. The other seeds
are small texts written here.

    python3 fuzz/make_seeds.py [--tote build/tote]

An input of several files is packed as the targets split it: every file but
the last is a 16-bit little-endian length and its bytes; the last file is
whatever follows.
"""
import argparse
import glob
import os
import shutil
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")

HUDSON_FILES = ["MSGINFO.BBS", "MSGIDX.BBS", "MSGHDR.BBS", "MSGTXT.BBS", "MSGTOIDX.BBS"]


def pack(parts):
    out = b""
    for part in parts[:-1]:
        if len(part) > 0xFFFF:
            raise SystemExit("a part is too long for its 16-bit length")
        out += struct.pack("<H", len(part)) + part
    return out + parts[-1]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write_seeds(target, seeds):
    folder = os.path.join(CORPUS, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def demo_msgs():
    return [read(p) for p in sorted(glob.glob(os.path.join(ROOT, "demo/dynamic/netmail/*.msg")))]


def msg_area_seed(folder):
    """The first four *.msg files of a folder by number, as the Msg target's parts."""
    names = sorted(glob.glob(os.path.join(folder, "*.msg")),
                   key=lambda p: int(os.path.basename(p).split(".")[0]))
    parts = [read(p) for p in names[:4]]
    return pack(parts + [b""] * (4 - len(parts)))


def squish_seed(base):
    return pack([read(base + ".sqd"), read(base + ".sqi")])


def hudson_seed(folder):
    return pack([read(os.path.join(folder, n)) for n in HUDSON_FILES])


def packet(messages):
    """A type 2+ packet from 2:280/5 to 2:280/1 holding `messages`
    (to, from, subject, text, attr)."""
    header = struct.pack("<HHHHHHHHHHHHBB8sHHHHBBHHHHH4s",
                         5, 1, 2026, 11, 21, 9, 15, 0, 0, 2, 280, 280, 0xFE, 1,
                         b"", 2, 2, 0, 0x0100, 0, 10, 0x0001, 2, 2, 0, 0, b"")
    assert len(header) == 58
    body = b""
    for to, frm, subject, text, attr in messages:
        body += struct.pack("<HHHHHHH20s", 2, 5, 1, 280, 280, attr, 0, b"21 Dec 26  09:15:00")
        body += to + b"\0" + frm + b"\0" + subject + b"\0" + text + b"\0"
    return header + body + b"\0\0"


def run_tote(tote, kind, make_area, area_arg, extra=""):
    """Runs Tote once on an area that make_area(dir) lays out in a scratch
    directory; returns (dir, packets made) with the scratch directory kept
    for the caller to read and remove."""
    work = tempfile.mkdtemp(prefix="tote-seeds-")
    make_area(work)
    with open(os.path.join(work, "tote.ctl"), "w") as f:
        f.write("Address 2:280/5@fidonet\nMode Dynamic\nOutpath %s %s\n%s" %
                (kind, os.path.join(work, area_arg), extra))
    os.makedirs(os.path.join(work, "files"), exist_ok=True)
    with open(os.path.join(work, "files/report.txt"), "w") as f:
        f.write("The weekly report.\n")
    env = dict(os.environ, TZ="UTC0")
    subprocess.run([tote, "-q", "2:280/1@fidonet", "to-node"], cwd=work, env=env,
                   stdout=subprocess.DEVNULL, check=False)
    packets = [read(p) for p in sorted(glob.glob(os.path.join(work, "to-node/*.PKT")))]
    return work, packets


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tote", help="the tote binary, to add the areas a run leaves")
    args = parser.parse_args()

    msgs = demo_msgs()
    write_seeds("msg", dict(
        [("demo_area", pack(msgs + [b""] * (4 - len(msgs))))] +
        [("demo_%d" % (i + 2), pack([m, b"", b"", b""])) for i, m in enumerate(msgs)]))

    squish = {"demo_base": squish_seed(os.path.join(ROOT, "demo/squish/netmail"))}
    hudson = {"demo_base": hudson_seed(os.path.join(ROOT, "demo/hudson/base"))}
    msg_after = {}
    packets = {}
    if args.tote:
        tote = os.path.abspath(args.tote)

        def copy_msg(work):
            shutil.copytree(os.path.join(ROOT, "demo/dynamic/netmail"),
                            os.path.join(work, "netmail"))

        def copy_squish(work):
            for ext in (".sqd", ".sqi"):
                shutil.copy(os.path.join(ROOT, "demo/squish/netmail" + ext), work)

        def copy_hudson(work):
            shutil.copytree(os.path.join(ROOT, "demo/hudson/base"), os.path.join(work, "base"))

        work, made = run_tote(tote, "Msg", copy_msg, "netmail")
        msg_after["demo_area_after_run"] = msg_area_seed(os.path.join(work, "netmail"))
        packets.update(("run_msg_%d" % i, b"\0" + p) for i, p in enumerate(made))
        shutil.rmtree(work)
        work, made = run_tote(tote, "Squish", copy_squish, "netmail")
        squish["demo_base_after_run"] = squish_seed(os.path.join(work, "netmail"))
        shutil.rmtree(work)
        work, made = run_tote(tote, "Hudson", copy_hudson, "base", "Board 2\n")
        hudson["demo_base_after_run"] = hudson_seed(os.path.join(work, "base"))
        packets.update(("run_hudson_%d" % i, b"\0" + p) for i, p in enumerate(made))
        shutil.rmtree(work)
    if msg_after:
        folder = os.path.join(CORPUS, "msg")
        for name, data in msg_after.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    write_seeds("squish", squish)
    write_seeds("hudson", hudson)

    texts = [m[190:].split(b"\0")[0] for m in msgs]
    packets["two_messages"] = b"\0" + packet([
        (b"Bob Node", b"Joe Sysop", b"Meeting", texts[0], 0x0101),
        (b"Bob Node", b"Joe Sysop", b"files/report.txt", b"\x01INTL 2:280/1 2:280/5\r"
         b"\x01FMPT 3\r\x01MSGID: 2:280/5.3 6b3a0001\rHello.\r", 0x0111),
    ])
    packets["cut_short"] = b"\0" + packet([(b"Bob", b"Joe", b"Hi", b"text", 0)])[:90]
    packets["stored_message"] = b"\x01" + msgs[0]
    write_seeds("pktlist", packets)

    control = b"\x01\x01\x02\x00\x00\x00\x02"  # Pvt Local; netmail; zone 2
    rich = (b"AREA:NETMAIL\r\x01INTL 1:105/42 2:280/5\r\x01FMPT 3\r\x01TOPT 1\r"
            b"\x01MSGID: 2:280/5.3@fidonet 6b3a0001\r\x01REPLY: 1:105/42 12345678\r"
            b"\x01DOMAIN fidonet 1:105/42 fidonet 2:280/5\r\x01FLAGS DIR KFS\r"
            b"\x01PID: x\rHello,\r\n\tsoft\x8d return\x1a\rSEEN-BY: 280/1\r\x01PATH: 280/5\r")
    write_seeds("control", dict(
        [("rich", control + rich),
         ("stamped", b"\x01\x01\x02\x60\x00\x00\x01" + b"Text only.\n")] +
        [("demo_%d" % (i + 2), control + t) for i, t in enumerate(texts)]))

    write_seeds("config", {
        "sample": read(os.path.join(ROOT, "tote.ctl.sample")),
        "static": b"; Static outbound\nAddress  2:280/5@fidonet\nMode     Static\n"
                  b"Outpath  fidonet bt\\outbound ; note\nOutpath othernet /o/../out\n"
                  b"Log      tote.log\nNames Lower\nPassword 2:280/1 SECRET\n",
        "dynamic": b"Address 2:280/5@fidonet\r\nAddress 280/6\r\nMode Dynamic\r\n"
                   b"Outpath Hudson c:\\a\\;b\r\nBoard 2\r\n\x1a\r\nBogus\r\n",
        "errors": b"\tMode\tSt\nOutpath Jam x\nAdress 1:2/3\n",
    })

    write_seeds("flow", {
        "flow": b"\0files/report.txt\r\n#files/nodelist.z26\r\n^files/missing.zip\r\n"
                b"~files/skipped.zip\r\n;comment\r\n/abs/../path with blank\r\n",
        "request": b"\x01NODELIST.Z26 !secret +1234\r\nFILES -100\r\nALLFILES\r\n\x1a",
    })

    write_seeds("address", {
        "whole": b"2:280/1.7@fidonet",
        "point_only": b".5@fsxnet.org",
        "net_node": b"280/1",
        "odd": b" 65535:65536/-1.2@a.b-c_d",
        "zone_gate": b"1:1/2",
    })

    write_seeds("date", {
        "fts": b"\x95\x5d\xe0\x49" + b"05 Jan 93  14:02:33",
        "seadog": b"\x21\x00\x00\x00" + b"Tue 5 Jan 93 14:02",
        "bad": b"\xff\xff\xff\xff" + b"31 Feb 99 25:61:61",
    })

    write_seeds("tz", {
        "cet": b"CET-1",
        "dst": b"EST5EDT",
        "quoted": b"\"UTC0\"",
        "offsets": b"XXX-12:30:15YYY-13",
    })


if __name__ == "__main__":
    main()
