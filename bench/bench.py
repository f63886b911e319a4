#!/usr/bin/env python3
"""Times tote as a sysop runs it against the plain tools doing the same job.

Every job is run at a size N and at 2N. For each size the fixture is made
once; then, five times, the baseline runs and tote runs, one after the
other, each on the fixture brought back to its starting state (outside the
time taken). Printed: the median of the five runs with their minimum and
maximum, the ratio of the medians (tote / baseline), how much longer tote
took for 2N than for N, and tote's peak memory as the kernel counted it
(its maximum resident set size, as /usr/bin/time
reports it from the kernel). See bench/README.md for the jobs.

    python3 bench/bench.py --tote build-release/tote [--runs 5] [--scale 1.0]
                           [--only WORD] [--dir DIR]
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

# The Squish name hash, as the demo's base writer has it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo"))
from squish_base import name_hash as squish_hash  # noqa: E402

OWN = (2, 280, 5)  # the system's own address
NET = 280

# ---------------------------------------------------------------- helpers


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def config(root, lines):
    """tote.ctl of the job, with a Log line as sysops run it."""
    text = "Address %d:%d/%d@fidonet\n%sLog %s\n" % (OWN + ("".join(l + "\n" for l in lines),
                                                     os.path.join(root, "tote.log")))
    write(os.path.join(root, "tote.ctl"), text.encode())


def timed(argv, cwd, env=None):
    """Runs a program to its end under /usr/bin/time, which reports the
    program's own peak memory (a process forked from this one would carry
    this harness's memory into the count): (seconds, peak resident KiB,
    status, standard error)."""
    fd, report = tempfile.mkstemp(prefix="tote-bench-rss.")
    os.close(fd)
    try:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + argv, cwd=cwd,
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        with open(report) as f:
            lines = f.read().split()
        rss = int(lines[-1]) if lines and lines[-1].isdigit() else 0
    finally:
        os.remove(report)
    return elapsed, rss, proc.returncode, proc.stderr.decode(errors="replace")


def settle():
    """Writes out what bringing a fixture back left in the page cache, so that
    a timed run's own flush to disk is not charged with it."""
    os.sync()


def shell(script, cwd):
    return timed(["sh", "-c", script], cwd)


# ---------------------------------------------------------------- Static jobs


class StaticCopy:
    """A flow file of `count` files of `size` bytes each for one node."""

    def __init__(self, count, size):
        self.count, self.size = count, size
        self.name = "Static, %s files of %s" % (count, human(size))
        self.key = "static-%s" % ("large" if size >= 65536 else "small")

    def make(self, root):
        self.root = root
        self.files = os.path.join(root, "files")
        self.out = os.path.join(root, "outbound")
        os.makedirs(self.files)
        os.makedirs(self.out)
        block = os.urandom(self.size)
        self.names = ["f%06d.dat" % i for i in range(self.count)]
        for n in self.names:
            write(os.path.join(self.files, n), block)
        # Plain lines: the files stay where they are, the flow file goes.
        self.flow = "".join(os.path.join(self.files, n) + "\r\n" for n in self.names).encode()
        config(root, ["Mode Static", "Outpath fidonet %s" % self.out])

    def reset_tote(self):
        fresh_dir(os.path.join(self.root, "dest"))
        write(os.path.join(self.out, "01180001.FLO"), self.flow)

    def tote_args(self):
        return ["2:280/1", os.path.join(self.root, "dest")]

    def check(self):
        got = len(os.listdir(os.path.join(self.root, "dest")))
        return got == self.count, "%d of %d files copied" % (got, self.count)

    def reset_baseline(self):
        fresh_dir(os.path.join(self.root, "copy"))

    def baseline(self):
        return shell("cp --preserve=timestamps -t ../copy -- *.dat && sync -f ../copy",
                     self.files)


class StaticScan:
    """A zone directory of `entries` files of many nodes, `nodes` of them the
    nodes sought, each with one packet."""

    def __init__(self, entries, nodes):
        self.entries, self.nodes = entries, nodes
        if nodes == 1:
            self.name = "Static, 1 file for the node among %s" % entries
            self.key = "static-one"
        else:
            self.name = "Static, %d nodes in a zone dir of %s files" % (nodes, entries)
            self.key = "static-zone"

    def make(self, root):
        self.root = root
        self.out = os.path.join(root, "outbound")
        os.makedirs(self.out)
        kinds = ["OUT", "CUT", "HUT", "FLO", "CLO", "HLO", "REQ", "MO0", "TU1", "WE2"]
        made = 0
        other = 0
        while made < self.entries - self.nodes:
            net, node = 0x1000 + other // 500, other % 500 + 1
            for kind in kinds[: min(len(kinds), self.entries - self.nodes - made)]:
                write(os.path.join(self.out, "%04X%04X.%s" % (net, node, kind)), b"other node")
                made += 1
            other += 1
        self.packets = {}
        for n in range(101, self.nodes + 101):
            name = "%04X%04X.OUT" % (NET, n)
            self.packets[name] = os.urandom(16384)
        config(root, ["Mode Static", "Outpath fidonet %s" % self.out])
        self.put_packets()

    def put_packets(self):
        for name, data in self.packets.items():
            write(os.path.join(self.out, name), data)

    def reset_tote(self):
        fresh_dir(os.path.join(self.root, "dest"))
        self.put_packets()

    def tote_args(self):
        nodes = ["2:%d/%d" % (NET, n) for n in range(101, self.nodes + 101)]
        return nodes + [os.path.join(self.root, "dest")]

    def check(self):
        got = len(os.listdir(os.path.join(self.root, "dest")))
        left = len(os.listdir(self.out))
        want = self.entries - self.nodes
        return got == self.nodes and left == want, "%d packets copied, %d entries left" % (got,
                                                                                          left)

    def reset_baseline(self):
        fresh_dir(os.path.join(self.root, "copy"))
        self.put_packets()

    def baseline(self):
        finds = "find outbound -maxdepth 1 > /dev/null; " * self.nodes
        names = " ".join("outbound/" + n for n in sorted(self.packets))
        return shell(finds + "cp --preserve=timestamps -t copy -- %s && sync -f copy" % names,
                     self.root)


# ---------------------------------------------------------------- Dynamic jobs

PVT, CRASH, FILE_ATT, KILL, LOCAL = 0x1, 0x2, 0x10, 0x80, 0x100


def messages(count):
    """The same messages for every format: (to node, text). One in a hundred
    is for 2:280/1, the others for nodes of other nets. Texts fit one Hudson
    text record."""
    out = []
    for i in range(count):
        node = (NET, 1) if i % 100 == 0 else (NET + 1 + i % 50, 1 + i % 400)
        text = ("\x01INTL 2:%d/%d 2:%d/%d\r\x01MSGID: 2:280/5 %08x\r"
                "Netmail number %d of the benchmark.\rA second line of text.\r"
                % (node[0], node[1], NET, OWN[2], i, i))
        out.append((node, text.encode()))
    return out


def cstring(text, size):
    return text.encode()[: size - 1].ljust(size, b"\0")


def msg_file(node, text):
    head = cstring("Sysop", 36) + cstring("Someone", 36) + cstring("Benchmark", 72)
    head += cstring("01 Dec 26  12:00:00", 20)
    head += struct.pack("<HHHHHHIIHHH", 0, node[1], OWN[2], 0, NET, node[0], 0, 0, 0,
                        PVT | LOCAL, 0)
    return head + text + b"\0"


def squish_base(base, msgs):
    frames, index = [], []
    at = 256
    offsets, bodies = [], []
    for node, text in msgs:
        header = struct.pack("<I", PVT | LOCAL) + cstring("Sysop", 36) + cstring("Someone", 36)
        header += cstring("Benchmark", 72)
        header += struct.pack("<4H4H", 2, NET, OWN[2], 0, 2, node[0], node[1], 0)
        header += struct.pack("<IIHI", 0, 0, 0, 0) + b"\0" * 40
        header += cstring("01 Dec 26  12:00:00", 20)
        # The control lines go in the control information, the text after.
        lines = text.split(b"\r")
        control = b"".join(l for l in lines if l.startswith(b"\x01")) + b"\0"
        body_text = b"".join(l + b"\r" for l in lines if l and not l.startswith(b"\x01"))
        body = header + control + body_text + b"\0"
        bodies.append((body, len(control)))
        offsets.append(at)
        at += 28 + len(body)
    for i, (body, clen) in enumerate(bodies):
        prev = offsets[i - 1] if i else 0
        nxt = offsets[i + 1] if i + 1 < len(offsets) else 0
        frames.append(struct.pack("<IIIIIIHH", 0xAFAE4453, nxt, prev, len(body), len(body),
                                  clen, 0, 0) + body)
        index.append(struct.pack("<III", offsets[i], i + 1, squish_hash("Someone")))
    n = len(msgs)
    head = struct.pack("<HHIIIII", 256, 0, n, n, 0, 0, n + 1) + cstring("NETMAIL", 80)
    head += struct.pack("<IIIIIIHH", offsets[0], offsets[-1], 0, 0, at, 0, 0, 28)
    write(base + ".sqd", head.ljust(256, b"\0") + b"".join(frames))
    write(base + ".sqi", b"".join(index))


def pstring(text, size):
    data = text.encode()[:size]
    return bytes([len(data)]) + data + bytes(size - len(data))


def hudson_base(target, msgs, board=2):
    hdr, idx, txt, toidx = [], [], [], []
    for number, (node, text) in enumerate(msgs, 1):
        assert len(text) <= 255
        record = bytes([len(text)]) + text + bytes(255 - len(text))
        hdr.append(struct.pack("<HHHHHHHHHHBBHBBB", number, 0, 0, 0, number - 1, 1,
                               node[0], node[1], NET, OWN[2], 2, 2, 0,
                               0x08 | 0x40 | 0x04 | 0x02, 0, board)
                   + pstring("10:20", 5) + pstring("12-01-26", 8) + pstring("Someone", 35)
                   + pstring("Sysop", 35) + pstring("Benchmark", 72))
        txt.append(record)
        idx.append(struct.pack("<HB", number, board))
        toidx.append(pstring("Someone", 35))
    active = [0] * 200
    active[board - 1] = len(msgs)
    info = struct.pack("<HHH", 1, len(msgs), len(msgs)) + struct.pack("<200H", *active)
    for name, parts in (("MSGINFO.BBS", [info]), ("MSGIDX.BBS", idx), ("MSGHDR.BBS", hdr),
                        ("MSGTXT.BBS", txt), ("MSGTOIDX.BBS", toidx)):
        write(os.path.join(target, name), b"".join(parts))


class Dynamic:
    """A netmail area of `count` messages, one in a hundred for the node."""

    def __init__(self, kind, count):
        self.kind, self.count = kind, count
        self.name = "Dynamic %s, %s messages, %d for the node" % (kind, count, count // 100)
        self.key = "dynamic-" + kind.lower()

    def make(self, root):
        self.root = root
        self.area = os.path.join(root, "area")
        self.pristine = os.path.join(root, "pristine")
        os.makedirs(self.pristine)
        msgs = messages(self.count)
        if self.kind == "Msg":
            self.node_files = {}
            for i, (node, text) in enumerate(msgs):
                data = msg_file(node, text)
                name = "%d.msg" % (i + 2)
                write(os.path.join(self.pristine, name), data)
                if node == (NET, 1):
                    self.node_files[name] = data
            shutil.copytree(self.pristine, self.area)
            config(root, ["Mode Dynamic", "Outpath Msg %s" % self.area])
        elif self.kind == "Squish":
            squish_base(os.path.join(self.pristine, "netmail"), msgs)
            config(root, ["Mode Dynamic", "Outpath Squish %s" % os.path.join(self.area,
                                                                             "netmail")])
        else:
            hudson_base(self.pristine, msgs)
            config(root, ["Mode Dynamic", "Outpath Hudson %s" % self.area, "Board 2"])
        os.makedirs(os.path.join(root, "work"))
        self.packet = None

    def restore_area(self):
        if self.kind == "Msg":
            # Only the node's messages change (marked sent): they are written
            # back; anything else in the area goes.
            for name in os.listdir(self.area):
                if not os.path.exists(os.path.join(self.pristine, name)):
                    os.remove(os.path.join(self.area, name))
            for name, data in self.node_files.items():
                write(os.path.join(self.area, name), data)
        else:
            fresh_dir(self.area)
            for name in os.listdir(self.pristine):
                shutil.copyfile(os.path.join(self.pristine, name), os.path.join(self.area, name))

    def reset_tote(self):
        fresh_dir(os.path.join(self.root, "dest"))
        self.restore_area()

    def tote_args(self):
        return ["2:280/1", os.path.join(self.root, "dest")]

    def check(self):
        dest = os.path.join(self.root, "dest")
        got = os.listdir(dest)
        if len(got) != 1:
            return False, "%d files in the destination" % len(got)
        # The packet tote wrote is what the baseline writes.
        with open(os.path.join(dest, got[0]), "rb") as f:
            data = f.read()
        if self.packet is None:
            self.packet = data
            write(os.path.join(self.root, "packet.bin"), data)
        return True, "packet of %d bytes" % len(data)

    def reset_baseline(self):
        fresh_dir(os.path.join(self.root, "copy"))

    def baseline(self):
        return shell("cat * > /dev/null && cat ../packet.bin > ../copy/packet.pkt && "
                     "sync -f ../copy", self.area)


def human(size):
    return "%d KiB" % (size // 1024) if size >= 1024 else "%d B" % size


# ---------------------------------------------------------------- the runs


def run_job(job, tote, runs, base_dir, made):
    """One size of one job: (tote times, baseline times, tote peak KiB).

    The fixture's directory is added to `made` and stays until every job has
    run: a file system that has just freed tens of thousands of inodes (a
    fixture removed) takes longer to give out new ones for a while, which
    would charge the next job for the last one's clean-up."""
    root = tempfile.mkdtemp(prefix="tote-bench.", dir=base_dir)
    made.append(root)
    job.make(root)
    env = dict(os.environ, TOTECTL=os.path.join(root, "tote.ctl"))
    cwd = os.path.join(root, "work") if os.path.isdir(os.path.join(root, "work")) else root
    # One run first, untimed: the packet a Dynamic baseline writes, and
    # a check that the job does what it should.
    job.reset_tote()
    _, _, status, err = timed([tote] + job.tote_args(), cwd, env)
    ok, what = job.check()
    if status != 0 or not ok:
        sys.exit("%s: tote ended with status %d (%s) %s" % (job.name, status, what, err))
    tote_times, base_times, peak = [], [], 0
    for _ in range(runs):
        job.reset_baseline()
        settle()
        t, _, status, err = job.baseline()
        if status != 0:
            sys.exit("%s: the baseline failed: %s" % (job.name, err))
        base_times.append(t)
        job.reset_tote()
        settle()
        t, rss, status, err = timed([tote] + job.tote_args(), cwd, env)
        ok, what = job.check()
        if status != 0 or not ok:
            sys.exit("%s: tote ended with status %d (%s) %s" % (job.name, status, what, err))
        tote_times.append(t)
        peak = max(peak, rss)
    return tote_times, base_times, peak


BASELINES = {
    "static-large": "cp --preserve=timestamps, then sync -f",
    "static-small": "cp --preserve=timestamps, then sync -f",
    "static-zone": "find -maxdepth 1 x10, cp, sync -f",
    "static-one": "find -maxdepth 1, cp, sync -f",
    "dynamic-msg": "cat of every message, packet written, sync -f",
    "dynamic-squish": "cat of the base, packet written, sync -f",
    "dynamic-hudson": "cat of the base, packet written, sync -f",
}


def jobs(scale):
    def n(x):
        return max(1, int(x * scale))
    return [
        (StaticCopy(n(2000), 256 * 1024), StaticCopy(n(4000), 256 * 1024)),
        (StaticCopy(n(10000), 1024), StaticCopy(n(20000), 1024)),
        (StaticScan(n(20000), 10), StaticScan(n(40000), 10)),
        (StaticScan(n(50000), 1), StaticScan(n(100000), 1)),
        (Dynamic("Msg", n(20000)), Dynamic("Msg", n(40000))),
        (Dynamic("Squish", n(20000)), Dynamic("Squish", n(40000))),
        (Dynamic("Hudson", n(20000)), Dynamic("Hudson", n(40000))),
    ]


def spread(times):
    return "%.3f (%.3f-%.3f)" % (statistics.median(times), min(times), max(times))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tote", default=os.path.join(os.path.dirname(__file__), "..",
                                                   "build-release", "tote"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--scale", type=float, default=1.0, help="fraction of the sizes")
    ap.add_argument("--only", default="", help="only the jobs whose key holds this word")
    ap.add_argument("--dir", default=None, help="where the fixtures are made")
    a = ap.parse_args()
    tote = os.path.abspath(a.tote)
    rows = []
    made = []
    try:
        run_all(a, tote, rows, made)
    finally:
        for root in made:
            shutil.rmtree(root, ignore_errors=True)
    head = ("job", "tote s: median (min-max)", "baseline s: median (min-max)", "ratio",
            "2N/N", "baseline 2N/N", "peak MiB")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
    print("(%d runs of each; ratio = tote median / baseline median; 2N/N = tote median at "
          "2N / at N; baseline 2N/N the same for the baseline; peak = tote's maximum "
          "resident set size)" % a.runs)


def run_all(a, tote, rows, made):
    """Runs every job asked for, adding its rows."""
    for pair in jobs(a.scale):
        if a.only and a.only not in pair[0].key:
            continue
        medians, base_medians = [], []
        for job in pair:
            t, b, peak = run_job(job, tote, a.runs, a.dir, made)
            medians.append(statistics.median(t))
            base_medians.append(statistics.median(b))
            doubling, base_doubling = "", ""
            if len(medians) == 2:
                doubling = "%.2f" % (medians[1] / medians[0])
                base_doubling = "%.2f" % (base_medians[1] / base_medians[0])
            rows.append((job.name, spread(t), spread(b), "%.2f" % (statistics.median(t) /
                                                                   statistics.median(b)),
                         doubling, base_doubling, "%.1f" % (peak / 1024.0)))
            print("  done: %s" % job.name, file=sys.stderr, flush=True)
        rows.append(("  baseline: " + BASELINES[pair[0].key], "", "", "", "", "", ""))


if __name__ == "__main__":
    main()
