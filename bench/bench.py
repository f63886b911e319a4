#!/usr/bin/env python3
"""Times tote against a plain copy of the same bytes.

Generates a large Static outbound (a packet, ARCmail bundles and a flow file
listing many files) and a large Msg netmail area for one node, then runs tote
on each and copies the same files with cp.  Prints the time of each and the
ratio tote / copy.  Every timed run starts from a freshly generated tree.

    bench/bench.py [--tote build/tote] [--files N] [--size BYTES] [--msgs N]
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

NODE = "2:280/1"


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def make_static(root, files, size):
    """Outbound for 2:280/1 (main address 2:280/5): returns the queued paths."""
    out = os.path.join(root, "outbound")
    src = os.path.join(root, "files")
    os.makedirs(out)
    os.makedirs(src)
    block = os.urandom(size)
    queued = []
    lines = []
    for i in range(files):
        p = os.path.join(src, "file%05d.dat" % i)
        write(p, block)
        queued.append(p)
        lines.append(("^" if i % 2 else "") + p)
    write(os.path.join(out, "01180001.FLO"), ("\r\n".join(lines) + "\r\n").encode())
    pkt = os.path.join(out, "01180001.OUT")
    write(pkt, os.urandom(8 * size))
    queued.append(pkt)
    for day in ("MO0", "TU0", "WE0"):
        p = os.path.join(out, "00000004." + day)
        write(p, os.urandom(4 * size))
        queued.append(p)
    write(os.path.join(root, "tote.ctl"),
          ("Address 2:280/5\nMode Static\nOutpath * %s\n" % out).encode())
    return queued


def msg_file(frm, to, subj, attr, text, onode, onet, dnode, dnet):
    def field(s, n):
        b = s.encode()[: n - 1]
        return b + b"\0" * (n - len(b))
    hdr = field(frm, 36) + field(to, 36) + field(subj, 72) + field("01 Dec 26  12:00:00", 20)
    hdr += struct.pack("<HHHHHHIIHHH", 0, dnode, onode, 0, onet, dnet, 0, 0, 0, attr, 0)
    assert len(hdr) == 190
    return hdr + text + b"\0"


def make_dynamic(root, msgs):
    area = os.path.join(root, "netmail")
    os.makedirs(area)
    queued = []
    body = (b"Line of netmail text for the benchmark.\r" * 40)
    for i in range(msgs):
        text = b"\x01INTL 2:280/1 2:280/5\r\x01MSGID: 2:280/5 %08x\r" % i + body
        p = os.path.join(area, "%d.msg" % (i + 2))
        write(p, msg_file("Sysop", "Someone", "Subject %d" % i, 0x0100, text, 5, 280, 1, 280))
        queued.append(p)
    write(os.path.join(root, "tote.ctl"),
          ("Address 2:280/5\nMode Dynamic\nOutpath Msg %s\n" % area).encode())
    return queued


def run_tote(tote, root):
    dest = os.path.join(root, "dest")
    env = dict(os.environ, TZ="UTC0", TOTECTL=os.path.join(root, "tote.ctl"))
    t = time.perf_counter()
    r = subprocess.run([tote, NODE, dest], cwd=root, env=env, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - t
    if r.returncode != 0:
        sys.exit("tote failed with status %d" % r.returncode)
    return elapsed


def run_copy(paths, root):
    dest = os.path.join(root, "copy")
    os.makedirs(dest)
    t = time.perf_counter()
    subprocess.run(["cp", "--preserve=timestamps"] + paths + [dest], check=True)
    # Make the copies durable, as tote does for every file it copies.
    copies = [os.path.join(dest, os.path.basename(p)) for p in paths]
    subprocess.run(["sync"] + copies, check=True)
    return time.perf_counter() - t


def measure(label, make, tote, repeat):
    best_tote = best_copy = None
    for _ in range(repeat):
        with tempfile.TemporaryDirectory(prefix="tote-bench.") as root:
            paths = make(root)
            c = run_copy(paths, root)
            t = run_tote(tote, root)
        best_tote = t if best_tote is None else min(best_tote, t)
        best_copy = c if best_copy is None else min(best_copy, c)
    print("%-8s tote %8.3f s   copy %8.3f s   ratio %6.2f"
          % (label, best_tote, best_copy, best_tote / best_copy))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tote", default=os.path.join(os.path.dirname(__file__), "..", "build", "tote"))
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--size", type=int, default=64 * 1024)
    ap.add_argument("--msgs", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    tote = os.path.abspath(a.tote)
    measure("static", lambda r: make_static(r, a.files, a.size), tote, a.repeat)
    measure("dynamic", lambda r: make_dynamic(r, a.msgs), tote, a.repeat)


if __name__ == "__main__":
    main()
