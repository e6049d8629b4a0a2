#!/usr/bin/env python3
"""Golden outputs of satcon-decode: every command written once, recorded or checked.

  golden.py inputs --build DIR   makes inputs/sim.kiss (satcon-sim) and inputs/edge.kiss
  golden.py record --build DIR   runs every command and rewrites decode/
  golden.py check  --build DIR   runs every command into a temp dir and compares with decode/
  golden.py unpack --to DIR      writes the simulated stream to DIR/sim.kiss
  golden.py archive --db FILE --fixture PATH [--untimed] [--write]
                                 an archive's rows compared with (or written to) a fixture, for
                                 the console's golden test

DIR is the build tree with satcon-decode and satcon-sim. check prints, for each output that
differs, its name and the first differing line and byte offset, and exits 1.
"""

import argparse
import concurrent.futures
import lzma
import http.server
import os
import re
import select
import shutil
import pty
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
INPUTS = os.path.join(HERE, "inputs")
FIXTURES = os.path.join(HERE, "decode")
CAL_DIR = os.path.join(SOURCE, "examples")

# Outputs larger than this are stored xz-compressed (whole, so a difference can still be shown).
COMPRESS_OVER = 64 * 1024
# A limit on each run, far above what one takes even under the sanitizers.
RUN_TIMEOUT = 120

# The environment every command gets: nothing of the caller's leaks in. A zone east of UTC
# without a tzdata file, so that a time written in local time instead of UTC shows.
BASE_ENV = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "TZ": "GLD-3"}

# --- inputs ------------------------------------------------------------------------------------

# The simulated stream, kept compressed.
SIM_PACKED = os.path.join(INPUTS, "sim.kiss.xz")

FEND, FESC, TFEND, TFESC = 0xC0, 0xDB, 0xDC, 0xDD


def address(call, ssid, last, repeated=False):
    out = bytes((ord(c) << 1) for c in call.ljust(6)[:6])
    return out + bytes([0x60 | (0x80 if repeated else 0) | ((ssid & 15) << 1) | (1 if last else 0)])


def frame(dst, src, control=0x03, pid=0xF0, info=b"", digis=()):
    path = [dst, src] + list(digis)
    out = b""
    for i, a in enumerate(path):
        out += address(a[0], a[1], i == len(path) - 1, len(a) > 2 and a[2])
    out += bytes([control])
    if pid is not None:
        out += bytes([pid])
    return out + info


def escape(data):
    out = bytearray()
    for b in data:
        if b == FEND:
            out += bytes([FESC, TFEND])
        elif b == FESC:
            out += bytes([FESC, TFESC])
        else:
            out.append(b)
    return bytes(out)


def kiss(data, command=0):
    return bytes([FEND, command]) + escape(data) + bytes([FEND])


def stamp(ms):
    return kiss(struct.pack(">Q", ms), 0x09)


def i_control(nr, pf, ns):
    return ((nr & 7) << 5) | (0x10 if pf else 0) | ((ns & 7) << 1)


def s_control(kind, nr, pf):
    return ((nr & 7) << 5) | (0x10 if pf else 0) | kind


def edge_capture():
    """Frames the simulator does not make, each after a timestamp (so every time is fixed)."""
    t = 1766311200000  # 2025-12-21 10:00:00 UTC
    out = bytearray()

    def add(data, dt=1250, command=0):
        nonlocal t
        t += dt
        out.extend(stamp(t))
        out.extend(kiss(data, command))

    sat = ("PACSAT", 11)
    tlm = ("TLM", 0)
    # Telemetry whose text holds 0Dh, bytes 80h-FFh and 01h-1Fh and no 00h, so the text
    # formatting's CR to LF reaches the channel pairs.
    pairs = bytes([1, 0x0D, 2, 0x80, 3, 0xFF, 4, 0x01, 5, 0x1F, 6, 0x0A, 0x0D, 0x0D, 7, 0x9B, 8, 0x1B])
    add(frame(tlm, sat, info=b"T\x0d\x80\x1f" + pairs))
    # The same pairs after a 00h: the text stops there, the pairs do not.
    add(frame(tlm, sat, info=b"T00\x00" + pairs + bytes([9, 0x00, 10, 0x0D])))
    # Telemetry of each other satellite, one through digipeaters, one with an odd length.
    add(frame(tlm, ("DOVE", 1), info=b"T01\x00" + bytes(range(1, 40))))
    add(frame(tlm, ("WEBER", 11), info=b"T02\x00" + bytes([0, 5, 1, 250, 2]),
              digis=[("RELAY", 1, True), ("WIDE2", 2)]))
    add(frame(tlm, ("LUSAT", 11), info=b"T03\x00" + bytes([0x2E, 0x80, 0x2F, 0x7F])))
    # Status: PACSAT's binary form and the text form, one with a CR inside.
    add(frame(("STATUS", 0), sat, info=bytes.fromhex("533738 00a932a940304bec02d506f1030f063e09501670ba")))
    add(frame(("STATUS", 0), ("DOVE", 1), info=b"BCR CNT: 40 TXPWR:09 02 SB=80 BATT OK"))
    add(frame(("STATUS", 0), ("WEBER", 11), info=b"BCR CNT: 0D TXPWR:0F\r00 SB=00 BATT\x85OK"))
    # uptime: in a beacon, longer than its line, and in a frame of another station.
    add(frame(("BEACON", 0), ("LUSAT", 11),
              info=b"x uptime is 1/02:03:04.  Resets: 2  Mode: A  Wdog: 6E  Chksum: OK and more text\r2nd"))
    add(frame(("CQ", 0), ("N0CALL", 7), info=b"my uptime is long"))
    # A satellite's name in another station's text, and an unknown satellite.
    add(frame(("CQ", 0), ("N0CALL", 0), info=b"listening for DOVE and LUSAT tonight"))
    add(frame(tlm, ("OSCAR", 7), info=b"T99\x00" + bytes([0, 10, 1, 20])))
    add(frame(("STATUS", 0), ("OSCAR", 7), info=b"BCR CNT: 40 TXPWR:09 02 SB=80"))
    # I and S frames with digipeaters, and every U kind, with P/F set and not.
    via = [("RELAY", 1, True), ("WIDE2", 2), ("WIDE1", 15)]
    add(frame(sat, ("N0CALL", 3), control=i_control(5, True, 3), info=b"hello\rworld\x80\x1b\x7f", digis=via))
    add(frame(("N0CALL", 3), sat, control=i_control(7, False, 6), pid=0xCF, info=b"DIR\r", digis=via[:1]))
    for kind in (0x01, 0x05, 0x09, 0x0D):
        add(frame(sat, ("N0CALL", 3), control=s_control(kind, 6, kind == 0x05), pid=None, digis=via[:2]))
    for control in (0x2F, 0x3F, 0x43, 0x53, 0x63, 0x73, 0x0F, 0x1F, 0xAF, 0xE3):
        add(frame(sat, ("N0CALL", 3), control=control, pid=None))
    add(frame(sat, ("N0CALL", 3), control=0x87, pid=None, info=bytes([0x01, 0x22, 0x33])))
    # A UI frame with no information field, one without a PID, and the 14 address bytes alone.
    add(frame(("CQ", 0), sat))
    add(frame(("CQ", 0), sat, pid=None))
    add(frame(("CQ", 0), sat)[:14])
    # Too short (13 bytes) and too long (300 bytes) are dropped; 299 is kept.
    add(frame(("CQ", 0), sat)[:13])
    long_head = frame(("QST", 1), sat)
    add(long_head + bytes((i % 95) + 32 for i in range(300 - len(long_head))))
    add(long_head + bytes((i % 95) + 32 for i in range(299 - len(long_head))))
    # One address only (its last-address bit set), then control, PID and text.
    add(address("PACSAT", 11, True) + bytes([0x03, 0xF0]) + b"one address only, padded out")
    # FEND and FESC in the data, a FESC before the closing FEND, a bad escape.
    add(frame(("CQ", 0), sat, info=b"fend \xc0 fesc \xdb end"))
    t += 1000
    out.extend(stamp(t))
    out.extend(bytes([FEND, 0]) + frame(("CQ", 0), sat, info=b"cut by fesc") + bytes([FESC, FEND]))
    out.extend(stamp(t + 10))
    out.extend(bytes([FEND, 0]) + frame(("CQ", 0), sat, info=b"bad \xdbx escape") + bytes([FEND]))
    # Frames and timestamps sharing one FEND each, then idle FENDs, a KISS command that is not
    # data, port 1.
    t += 1000
    out.extend(bytes([FEND, 9]) + escape(struct.pack(">Q", t)))
    out.extend(bytes([FEND, 0]) + escape(frame(("CQ", 0), ("N0CALL", 1), info=b"shared one")))
    out.extend(bytes([FEND, 9]) + escape(struct.pack(">Q", t + 10)))
    out.extend(bytes([FEND, 0]) + escape(frame(("CQ", 0), ("N0CALL", 2), info=b"shared two")))
    out.extend(bytes([FEND, FEND, FEND]))
    add(frame(("CQ", 0), ("N0CALL", 4), info=b"txdelay command"), command=0x01)
    add(frame(("CQ", 0), ("N0CALL", 5), info=b"port one data"), command=0x10)
    # PACSAT broadcasts that do not read: too short, bad CRC, from another station.
    add(frame(("QST", 1), sat, pid=0xBB, info=b"\x00\x01"))
    add(frame(("QST", 1), sat, pid=0xBD, info=bytes(range(40))))
    add(frame(("QST", 1), ("N0CALL", 0), pid=0xBB, info=bytes(range(40))))
    # Two timestamps before one frame (the second counts), and a time past the year 9999.
    out.extend(stamp(t + 777777))
    add(frame(tlm, ("DOVE", 1), info=b"T04\x00" + bytes([0, 1, 1, 2])), dt=500)
    out.extend(stamp(253402300800000))
    out.extend(kiss(frame(("CQ", 0), sat, info=b"far future")))
    add(frame(("CQ", 0), sat, info=b"last\r\r\n"))
    return bytes(out)


def make_inputs(build):
    os.makedirs(INPUTS, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        sim = os.path.join(tmp, "sim.kiss")
        subprocess.run([os.path.join(build, "satcon-sim"), "--out", sim, "--fast", "--timestamps", "--broadcasts",
                        "--seed", "20", "--frames", "3000"], check=True, env=BASE_ENV)
        with open(sim, "rb") as f, open(SIM_PACKED, "wb") as out:
            out.write(lzma.compress(f.read(), preset=9 | lzma.PRESET_EXTREME))
    with open(os.path.join(INPUTS, "edge.kiss"), "wb") as f:
        f.write(edge_capture())


# --- what is recorded --------------------------------------------------------------------------

# The example pass without timestamps: its frames get the time they are decoded.
UNTIMED = {"pass"}
CAPTURES = {
    "pass": os.path.join(SOURCE, "examples", "pass.kiss"),
    "pass-ts": os.path.join(SOURCE, "examples", "pass-timestamps.kiss"),
    "sim": None,  # unpacked from SIM_PACKED into the run's temp dir
    "edge": os.path.join(INPUTS, "edge.kiss"),
}
FORMATS = ["text", "json", "csv", "hex", "none"]
TLE = os.path.join(INPUTS, "satellites.tle")
STATION = ["--callsign", "n0call-7", "--lat", "52.01", "--lon", "4.35"]

# The wall-clock time a frame without a recorded time gets, as each format writes it.
CLOCK_PATTERNS = [
    re.compile(rb"(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}"),
    re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"),
    re.compile(rb"(?<=timestamp=)\d{4}-\d\d-\d\dT\d\d%3A\d\d%3A\d\d\.\d{3}Z"),
]


def mask_clock(data):
    for p in CLOCK_PATTERNS:
        data = p.sub(lambda m: b"#" * len(m.group(0)), data)
    return data


class Run:
    """One command: its outputs by name, relative to the fixtures' folder."""

    def __init__(self, tmp, bin_dir):
        self.tmp = tmp
        self.bin = os.path.join(bin_dir, "satcon-decode")
        self.outputs = {}

    def decode(self, name, args, untimed=False, env=None, stdin=None):
        work = os.path.join(self.tmp, name)
        os.makedirs(work, exist_ok=True)
        e = dict(BASE_ENV, HOME=work, XDG_STATE_HOME=os.path.join(work, "state"))
        e.update(env or {})
        r = subprocess.run([self.bin] + args, cwd=work, env=e, capture_output=True, timeout=RUN_TIMEOUT,
                           input=stdin)
        # Messages that name a file name it in this run's temp dir.
        out, err = r.stdout.replace(self.tmp.encode(), b"$TMP"), r.stderr.replace(self.tmp.encode(), b"$TMP")
        if untimed:
            out, err = mask_clock(out), mask_clock(err)
        self.outputs[name + ".out"] = out
        self.outputs[name + ".err"] = err + b"exit status %d\n" % r.returncode
        return work


def dump_archive(path, untimed=False, only=None):
    """Every table's rows (or those of `only`) in a stable order, as text."""
    db = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
    lines = ["user_version %d" % db.execute("PRAGMA user_version").fetchone()[0]]

    def cell(v, column):
        if untimed and column in ("time_ms", "first_ms", "last_ms", "heard_ms"):
            return "#"
        if isinstance(v, bytes):
            return "x'" + v.hex() + "'"
        return repr(v)

    tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
    if only:
        tables = [t for t in tables if t in only]
    for table in tables:
        if table == "samples":
            # Which values share a row depends on how many frames each write transaction took,
            # which the writer thread's timing decides: the values are compared one by one.
            cols = ["channel", "time_ms", "frame", "seq", "raw", "value"]
            rows = db.execute(
                "SELECT s.channel, s.first_ms + json_extract(p.value, '$[0]'), s.first_frame + "
                "json_extract(p.value, '$[1]'), json_extract(p.value, '$[2]'), json_extract(p.value, '$[3]'), "
                "json_extract(p.value, '$[4]') FROM samples AS s, json_each(s.data) AS p ORDER BY 3, 4, 1").fetchall()
            lines.append("table samples (as values): " + ", ".join(cols))
        else:
            cols = [r[1] for r in db.execute("PRAGMA table_info(%s)" % table)]
            order = ", ".join(str(i + 1) for i in range(len(cols)))
            rows = db.execute("SELECT * FROM %s ORDER BY %s" % (table, order)).fetchall()
            lines.append("table %s: %s" % (table, ", ".join(cols)))
        for row in rows:
            lines.append("  " + " | ".join(cell(v, c) for v, c in zip(row, cols)))
    db.close()
    return ("\n".join(lines) + "\n").encode()


def collected_files(root):
    """Each file under root, by its path, with its bytes."""
    files = {}
    for base, dirs, names in os.walk(root):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(base, n)
            with open(p, "rb") as f:
                files[os.path.relpath(p, root)] = f.read()
    return files


class Recorder(http.server.BaseHTTPRequestHandler):
    """A telemetry server that takes every POST and keeps what the client chose of it."""
    protocol_version = "HTTP/1.1"
    # Headers and body in separate writes would otherwise wait for delayed ACKs.
    disable_nagle_algorithm = True

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        # Host names the ephemeral port; the rest is the client's own.
        headers = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items() if k.lower() != "host")
        self.server.posts.append(("POST %s\n%s%s\n" % (self.path, headers, body.decode("latin-1"))).encode("latin-1"))
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"OK")

    def log_message(self, *args):
        pass


def sids_case(run, name, capture, untimed):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    server.posts = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        url = "http://127.0.0.1:%d/telemetry" % server.server_address[1]
        run.decode(name, ["--quiet", "--format", "none", "--sids", url] + STATION + [capture], untimed)
    finally:
        server.shutdown()
        server.server_close()
    posts = b"".join(server.posts)
    run.outputs[name + ".posts"] = mask_clock(posts) if untimed else posts


def unpack(folder):
    """The simulated stream as a file in `folder`; its path."""
    path = os.path.join(folder, "sim.kiss")
    with open(SIM_PACKED, "rb") as f, open(path, "wb") as out:
        out.write(lzma.decompress(f.read()))
    return path


# The frame that ends a live line's stream: once its text is out, everything before it is.
LIVE_END = stamp(1766400000000) + kiss(frame(("MARK", 0), ("GOLDEN", 0), info=b"end of stream"))


def live_case(run, name, capture, fmt, line):
    """satcon-decode on a live line that carries the capture, until SIGINT: a KISS TCP port of
    127.0.0.1 (line "tcp") or a pseudo-terminal (line "pty"). The format must show the text of
    the frame that ends the stream (text or json)."""
    with open(capture, "rb") as f:
        data = f.read() + LIVE_END
    done = threading.Event()
    if line == "tcp":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(RUN_TIMEOUT)
        where = ["--kiss-tcp", "127.0.0.1:%d" % listener.getsockname()[1]]

        def serve():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.sendall(data)
                done.wait(RUN_TIMEOUT)  # the line stays up until the client has everything

        def close():
            listener.close()
    else:
        master, slave = pty.openpty()
        tty.setraw(slave)  # the TNC's side: bytes pass as they are
        where = ["--device", os.ttyname(slave)]

        def serve():
            os.write(master, data)  # blocks while the pty is full, until the reader takes it

        def close():
            # The slave stays open to the end, so the line never hangs up while it is read.
            os.close(master)
            os.close(slave)
    server = threading.Thread(target=serve, daemon=True)
    server.start()
    work = os.path.join(run.tmp, name)
    os.makedirs(work, exist_ok=True)
    env = dict(BASE_ENV, HOME=work, XDG_STATE_HOME=os.path.join(work, "state"))
    p = subprocess.Popen([run.bin, "--format", fmt, "--cal-dir", CAL_DIR] + where, cwd=work, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = b""
    try:
        # Read until the last frame's text is out, the program ends or the time is up.
        deadline = time.monotonic() + RUN_TIMEOUT
        while b"end of stream" not in out:
            ready, _, _ = select.select([p.stdout], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(p.stdout.fileno(), 65536) if ready else b""
            if not chunk:
                break
            out += chunk
        p.send_signal(signal.SIGINT)
        rest, err = p.communicate(timeout=RUN_TIMEOUT)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        done.set()
        server.join(RUN_TIMEOUT)
        close()
    run.outputs[name + ".out"] = out + rest
    run.outputs[name + ".err"] = err.replace(run.tmp.encode(), b"$TMP") + b"exit status %d\n" % p.returncode


def record_all(bin_dir, tmp):
    CAPTURES["sim"] = unpack(tmp)
    run = Run(tmp, bin_dir)
    jobs = []
    cal = ["--cal-dir", CAL_DIR]

    def formats(capture_name):
        for fmt in FORMATS:
            jobs.append(lambda fmt=fmt: run.decode(
                "%s.%s" % (capture_name, fmt), ["--quiet", "--format", fmt] + cal + [CAPTURES[capture_name]],
                capture_name in UNTIMED))

    for c in CAPTURES:
        formats(c)
    # Standard input and two files in a row, and a missing calibration folder.
    jobs.append(lambda: run.decode("stdin-two.text", ["--quiet"] + cal + ["-", CAPTURES["pass-ts"]],
                                   stdin=open(CAPTURES["edge"], "rb").read()))
    jobs.append(lambda: run.decode("nocal.json", ["--quiet", "--format", "json", "--cal-dir", "/nonexistent",
                                                  CAPTURES["edge"]]))

    def archive(c):
        def job():
            name = "archive-" + c
            work = run.decode(name, ["--quiet", "--format", "none", "--archive", "a.db"] + cal + [CAPTURES[c]],
                              c in UNTIMED)
            db = os.path.join(work, "a.db")
            if c == "pass-ts":
                # The same capture again adds nothing: its frames were recorded with their times.
                again = Run(tmp, bin_dir)
                again.tmp = work
                again.decode("again", ["--quiet", "--format", "none", "--archive", db] + cal + [CAPTURES[c]])
                run.outputs[name + ".again.err"] = again.outputs["again.err"]
            run.outputs[name + ".db.txt"] = dump_archive(db, c in UNTIMED)
            if c == "sim":
                # A queue far smaller than the import, which then waits for the writer: the same rows.
                small = Run(tmp, bin_dir)
                small.tmp = work
                small.decode("queue", ["--quiet", "--format", "none", "--archive", "q.db", "--archive-queue", "64"] +
                             cal + [CAPTURES[c]])
                run.outputs[name + ".queue64.err"] = small.outputs["queue.err"]
                rows = dump_archive(os.path.join(work, "queue", "q.db"))
                run.outputs[name + ".queue64.db.txt"] = (b"the rows of %s.db.txt\n" % name.encode()
                                                         if rows == run.outputs[name + ".db.txt"] else rows)
            if c in ("sim", "pass-ts"):
                for sat, channel, window in (("DOVE", "0", "all"), ("PACSAT", "bat", "last-pass"),
                                             ("weber", "23h", "6h"), ("LUSAT", "0x1", "day"),
                                             ("DOVE", "9", "week"), ("DOVE", "TXA", "all")):
                    run.decode("%s.chart-%s-%s-%s" % (name, sat, channel, window),
                               ["--archive", db, "--chart", channel, "--satellite", sat, "--window", window])
        jobs.append(job)

    for c in CAPTURES:
        archive(c)

    def pacsat():
        name = "pacsat-sim"
        work = run.decode(name, ["--quiet", "--format", "none", "--pacsat-dir", "dl", "--archive", "a.db"] + cal +
                          [CAPTURES["sim"], CAPTURES["edge"]])
        for path, data in collected_files(os.path.join(work, "dl")).items():
            run.outputs["%s.dir/%s" % (name, path)] = data
        # The telemetry of this run is that of archive-sim and archive-edge.
        run.outputs[name + ".db.txt"] = dump_archive(os.path.join(work, "a.db"), only=("pacsat_files",))
        for fmt in ("text", "json"):
            run.decode("%s.list-%s" % (name, fmt), ["--archive", os.path.join(work, "a.db"), "--pacsat-list",
                                                    "--format", fmt])
    jobs.append(pacsat)

    def passes():
        base = ["--passes", "--tle", TLE, "--lat", "52.01", "--lon", "4.35", "--from", "2026-12-21T00:00:00Z"]
        for fmt in ("text", "json", "csv"):
            run.decode("passes." + fmt, base + ["--format", fmt])
        work = run.decode("passes-archive", base + ["--hours", "12", "--alt", "30", "--min-elevation", "10",
                                                    "--downlink", "DOVE=145.9", "--archive", "a.db"])
        run.outputs["passes-archive.db.txt"] = dump_archive(os.path.join(work, "a.db"))
    jobs.append(passes)

    for c in CAPTURES:
        jobs.append(lambda c=c: sids_case(run, "sids-" + c, CAPTURES[c], c in UNTIMED))

    # A live line: the same decoding as from a file, written as the frames come.
    jobs.append(lambda: live_case(run, "live-edge.text", CAPTURES["edge"], "text", "tcp"))
    jobs.append(lambda: live_case(run, "live-sim.text", CAPTURES["sim"], "text", "tcp"))
    jobs.append(lambda: live_case(run, "live-pty-edge.text", CAPTURES["edge"], "text", "pty"))
    jobs.append(lambda: live_case(run, "live-pty-pass-ts.json", CAPTURES["pass-ts"], "json", "pty"))

    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        for f in [pool.submit(j) for j in jobs]:
            f.result()
    return run.outputs


# --- storing and comparing ---------------------------------------------------------------------

def stored_name(name, data):
    return name + ".xz" if len(data) > COMPRESS_OVER else name


def write_fixtures(outputs, folder):
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    for name, data in sorted(outputs.items()):
        path = os.path.join(folder, stored_name(name, data))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(lzma.compress(data, preset=9 | lzma.PRESET_EXTREME) if path.endswith(".xz") else data)


def read_fixtures(folder):
    fixtures = {}
    for path, data in collected_files(folder).items():
        if path.endswith(".xz"):
            fixtures[path[:-3]] = lzma.decompress(data)
        else:
            fixtures[path] = data
    return fixtures


def first_difference(want, got):
    n = min(len(want), len(got))
    at = next((i for i in range(n) if want[i] != got[i]), n)
    line = want.count(b"\n", 0, at) + 1
    column = at - (want.rfind(b"\n", 0, at) + 1) + 1
    # The bytes around it, up to 60 either side.
    lo = max(0, at - 60)
    return ("first difference at byte %d (line %d, column %d; %d bytes recorded, %d now):\n"
            "    recorded: %r\n    now:      %r" % (at, line, column, len(want), len(got),
                                                 want[lo:at + 60], got[lo:at + 60]))


def compare(want, got):
    failures = []
    for name in sorted(set(want) | set(got)):
        if name not in got:
            failures.append("%s: recorded but not made now" % name)
        elif name not in want:
            failures.append("%s: made now but never recorded" % name)
        elif want[name] != got[name]:
            failures.append("%s: %s" % (name, first_difference(want[name], got[name])))
    return failures


def archive_mode(a):
    got = dump_archive(a.db, a.untimed)
    folder, name = os.path.split(a.fixture)
    if a.write:
        for old in (a.fixture, a.fixture + ".xz"):
            if os.path.exists(old):
                os.remove(old)
        path = os.path.join(folder, stored_name(name, got))
        with open(path, "wb") as f:
            f.write(lzma.compress(got, preset=9 | lzma.PRESET_EXTREME) if path.endswith(".xz") else got)
        return 0
    want = read_fixtures(folder).get(name)
    if want is None:
        print("golden: %s: never recorded" % a.fixture)
        return 1
    if want != got:
        print("golden: %s: %s" % (a.fixture, first_difference(want, got)))
        return 1
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("mode", choices=["inputs", "record", "check", "archive", "unpack"])
    ap.add_argument("--to", help="unpack: the folder")
    ap.add_argument("--build", help="the build tree with satcon-decode and satcon-sim")
    ap.add_argument("--keep", help="check: keep what was made in this folder")
    ap.add_argument("--db", help="archive: the archive")
    ap.add_argument("--fixture", help="archive: its recorded rows")
    ap.add_argument("--untimed", action="store_true", help="archive: its frames' times are the wall clock's")
    ap.add_argument("--write", action="store_true", help="archive: record the rows instead of comparing")
    a = ap.parse_args()
    if a.mode == "archive":
        return archive_mode(a)
    if a.mode == "unpack":
        unpack(a.to)
        return 0
    if not a.build:
        ap.error("--build is needed")
    build = os.path.abspath(a.build)
    if a.mode == "inputs":
        make_inputs(build)
        return 0
    with tempfile.TemporaryDirectory(prefix="satcon-golden-") as tmp:
        outputs = record_all(build, tmp)
    if a.mode == "record":
        write_fixtures(outputs, FIXTURES)
        print("recorded %d outputs in %s" % (len(outputs), FIXTURES))
        return 0
    if a.keep:
        write_fixtures(outputs, os.path.abspath(a.keep))
    failures = compare(read_fixtures(FIXTURES), outputs)
    for f in failures:
        print("golden: " + f)
    if failures:
        print("golden: %d of %d outputs differ from the recorded ones" % (len(failures), len(outputs)))
        return 1
    print("golden: %d outputs as recorded" % len(outputs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
