#!/usr/bin/env python3
"""The web view in a real browser: Debian's chromium, driven through chromedriver by selenium,
against satcon-decode --http fed satcon-sim's frames over a KISS TCP port this test serves.

Checks that frames arrive live on the monitor, that the telemetry grid holds what the T view
shows for the frames satcon-decode decoded (its own JSON output), that the chart draws points of
the archive (pixels of the line's colour in a screenshot of the chart), and that hostile frames
show as text with no script run and no element injected; that the directory page lists the
broadcasts collected, its downloads being the complete files, and the passes page the passes
satcon-decode --passes predicts. Screenshots of each page are left in
the build directory (web-*.png).

Usage: browser_test.py BUILD_DIR SOURCE_DIR. Exits 77 (skipped) only when chromium,
chromedriver or python3-selenium is missing.
"""
import calendar
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

SKIP = 77


def skip(why):
    print("SKIPPED: " + why + " (scripts/deps.sh installs it)")
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    skip("python3-selenium is missing")

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if CHROMIUM is None:
    skip("chromium is missing")
if DRIVER is None:
    skip("chromedriver (chromium-driver) is missing")

BUILD, SOURCE = sys.argv[1], sys.argv[2]
WAIT = 30  # seconds any one condition may take
LINE = (0xD4, 0x00, 0x7A)  # the chart's line colour, chart.js's kLine
TLE = os.path.join(SOURCE, "tests", "orbit", "data", "satellites.tle")
HOSTILE = [
    "<script>window.__pwned=1;alert(1)</script>",
    "\"><img src=x onerror=\"window.__pwned=2;alert(2)\">",
    "</div><b id=injected>bold</b>&lt;",
]


def unkiss(body):
    return body.replace(b"\xdb\xdc", b"\xc0").replace(b"\xdb\xdd", b"\xdb")


def kiss(frame):
    body = frame.replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")
    return b"\xc0\x00" + body + b"\xc0"


def address(call, ssid, last):
    c = call.ljust(6)[:6].encode()
    return bytes(b << 1 for b in c) + bytes([0x60 | (ssid << 1) | (1 if last else 0)])


def ui(src, dst, info):
    return address(dst, 0, False) + address(src, 0, True) + b"\x03\xf0" + info.encode()


def png_pixels(png):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG, not interlaced."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    pos, data, width, height, channels = 8, b"", 0, 0, 0
    while pos < len(png):
        n, kind = struct.unpack(">I4s", png[pos:pos + 8])
        chunk = png[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            data += chunk
        pos += 12 + n
    raw = zlib.decompress(data)
    stride = width * channels
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        f, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, channels)])
        prev = line
    return width, height, rows


def wait_for(what, cond, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.05)  # polling a condition, with a deadline
    raise AssertionError("timed out waiting for " + what)


def main():
    tmp = tempfile.mkdtemp(prefix="satcon-web-")
    procs = []
    driver = None
    try:
        capture = os.path.join(tmp, "sim.kiss")
        subprocess.run([os.path.join(BUILD, "satcon-sim"), "--fast", "--frames", "260", "--seed", "3",
                        "--sats", "DOVE,WEBER", "--out", capture], check=True)
        stream = open(capture, "rb").read()
        frames = [kiss(unkiss(f[1:])) for f in stream.split(b"\xc0") if len(f) > 1 and f[0] == 0]
        assert len(frames) == 260, len(frames)

        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        kiss_port = listener.getsockname()[1]
        out = open(os.path.join(tmp, "decode.json"), "wb")
        err = open(os.path.join(tmp, "decode.err"), "w+b")
        decode = subprocess.Popen(
            [os.path.join(BUILD, "satcon-decode"), "--kiss-tcp", "127.0.0.1:%d" % kiss_port, "--format", "json",
             "--cal-dir", os.path.join(SOURCE, "examples"), "--archive", os.path.join(tmp, "a.sqlite"),
             "--pacsat-dir", os.path.join(tmp, "pacsat"), "--tle", TLE, "--lat", "52.01", "--lon", "4.35",
             "--http", ":0"], stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        procs.append(decode)
        listener.settimeout(WAIT)
        tnc, _ = listener.accept()

        def said():
            err.seek(0)
            return err.read().decode(errors="replace")

        line = wait_for("the web view's address", lambda: [l for l in said().splitlines() if "http://" in l])
        base = line[0].split("web view on ")[1].rstrip("/")
        assert base.startswith("http://127.0.0.1:"), base

        def send(fs):
            for f in fs:
                tnc.sendall(f)

        # Most of the pass before the pages open: the archive and the grids have something.
        send(frames[:200])

        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                  "--window-size=1280,1000", "--user-data-dir=" + os.path.join(tmp, "profile")):
            opts.add_argument(a)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = webdriver.Chrome(service=Service(DRIVER), options=opts)
        driver.set_page_load_timeout(WAIT)

        def count(css):
            return len(driver.find_elements(By.CSS_SELECTOR, css))

        def no_script_ran():
            assert driver.execute_script("return window.__pwned === undefined"), "a frame's script ran"
            try:
                driver.switch_to.alert
                raise AssertionError("a frame raised an alert")
            except NoAlertPresentException:
                pass

        # The monitor: the frames held, then new ones live, hostile ones as text.
        driver.get(base + "/")
        wait_for("the first 200 frames", lambda: count("#frames .frame") >= 200)
        send(frames[200:230])
        wait_for("frames sent while the page is open", lambda: count("#frames .frame") >= 230)
        send([kiss(ui("N0EVIL", "CQ", h)) for h in HOSTILE])
        wait_for("the hostile frames", lambda: count("#frames .frame") >= 233)
        texts = driver.execute_script(
            "return [...document.querySelectorAll('#frames .frame')].slice(-3).map(e => e.textContent)")
        for h, t in zip(HOSTILE, texts):
            assert h in t, (h, t)
        assert count("#frames img") == 0 and count("#frames script") == 0 and count("#injected") == 0, \
            "a frame's markup became elements"
        no_script_ran()
        seqs = driver.execute_script("return [...document.querySelectorAll('#frames .frame')].map(e => +e.dataset.seq)")
        assert seqs == list(range(1, 234)), seqs[:5]
        driver.save_screenshot(os.path.join(BUILD, "web-monitor.png"))

        # The grid: what satcon-decode's own decoding of the same frames gives, cell by cell as
        # the T view draws it ("%-14.14s %7.3f %c" of name, value and the units' first letter).
        send(frames[230:])
        wait_for("every frame decoded", lambda: len(open(out.name, "rb").read().splitlines()) >= 263)
        latest = {}
        for rec in map(json.loads, open(out.name, "rb").read().splitlines()):
            if rec.get("channels") is not None and rec.get("satellite"):
                for c in rec["channels"]:
                    if c["name"] is not None and c["channel"] < 80:
                        latest.setdefault(rec["satellite"], {})[c["channel"]] = c
        for sat in ("DOVE", "WEBER"):
            driver.get(base + "/telemetry?satellite=" + sat)
            want = {ch: ("%-14.14s %7.3f %s" % (c["name"], c["value"], (c["units"] or " ")[0]))[:25].rstrip()
                    for ch, c in latest[sat].items()}

            def grid():
                cells = driver.execute_script(
                    "return [...document.querySelectorAll('#grid td')].map(e => e.textContent)")
                return cells if all(cells[ch] == w for ch, w in want.items()) else None

            try:
                wait_for(sat + "'s grid", grid)
            except AssertionError:
                got = driver.execute_script("return [...document.querySelectorAll('#grid td')].map(e => e.textContent)")
                bad = {ch: (w, got[ch]) for ch, w in want.items() if got[ch] != w}
                raise AssertionError("grid differs from the decoded values: %r" % bad)
            assert len(want) >= 20, len(want)
            assert driver.find_element(By.ID, "status").text.startswith("TXA:"), "no status line"
            driver.save_screenshot(os.path.join(BUILD, "web-telemetry-%s.png" % sat.lower()))

        # The chart of a channel from the archive: points drawn in the line's colour.
        driver.get(base + "/chart?satellite=DOVE&channel=0&window=all")
        wait_for("the chart's points", lambda: driver.execute_script(
            "const c = document.getElementById('chart'); return +c.dataset.points > 0 && c.querySelector('canvas') !== null"))
        area = driver.find_element(By.ID, "chart")

        def line_pixels():
            png = area.screenshot_as_png
            w, h, rows = png_pixels(png)
            n = sum(1 for row in rows for p in row if all(abs(p[i] - LINE[i]) <= 24 for i in range(3)))
            return (n, png) if n >= 20 else None

        try:
            near, png = wait_for("pixels of the line's colour in the chart", line_pixels)
        finally:
            driver.save_screenshot(os.path.join(BUILD, "web-chart.png"))
        open(os.path.join(BUILD, "web-chart-area.png"), "wb").write(png)
        points = int(area.get_attribute("data-points"))
        assert points >= 10, points

        # The directory: WEBER's broadcasts collected as they come, complete files downloadable as
        # attachments whose bytes are the files' collected on disk.
        broadcasts = os.path.join(tmp, "broadcasts.kiss")
        subprocess.run([os.path.join(BUILD, "satcon-sim"), "--fast", "--broadcasts", "--frames", "400", "--seed", "4",
                        "--sats", "WEBER", "--out", broadcasts], check=True)
        driver.get(base + "/directory")
        tnc.sendall(open(broadcasts, "rb").read())  # a KISS stream already

        def rows():
            got = driver.execute_script(
                "return [...document.querySelectorAll('#files tbody tr')].map(r => [...r.cells].map(c => c.textContent))")
            complete = [r for r in got if r[0] == "WEBER" and r[5] == "complete"]
            return got if len(complete) >= 3 else None

        try:
            table = wait_for("WEBER's complete files on the directory page", rows)
        except AssertionError:
            driver.save_screenshot(os.path.join(BUILD, "web-directory.png"))
            raise AssertionError("the directory page shows %r; the API gives %r" % (
                driver.execute_script("return document.querySelector('#files').textContent"),
                urllib.request.urlopen(base + "/api/directory", timeout=WAIT).read()[:300]))
        links = driver.execute_script("return [...document.querySelectorAll('#files a')].map(a => a.href)")
        assert len(links) >= 3, links
        for link in links:
            with urllib.request.urlopen(link, timeout=WAIT) as r:
                body = r.read()
                assert r.headers["Content-Type"] == "application/octet-stream", r.headers["Content-Type"]
                assert r.headers["Content-Disposition"].startswith("attachment"), r.headers["Content-Disposition"]
                assert r.headers["X-Content-Type-Options"] == "nosniff"
            number = link.rstrip("/").split("/")[-1]
            on_disk = open(os.path.join(tmp, "pacsat", "WEBER", number.lower() + ".dl"), "rb").read()
            assert body == on_disk, link
        driver.save_screenshot(os.path.join(BUILD, "web-directory.png"))

        # The passes: each of the four satellites with its coming passes, as the API gives them,
        # which satcon-decode --passes finds too from the same sets and place.
        driver.get(base + "/passes")
        api = json.loads(urllib.request.urlopen(base + "/api/passes", timeout=WAIT).read())
        want = sum(len(x["passes"]) for x in api["satellites"])
        assert want >= 4, api
        shown = wait_for("the passes table", lambda: driver.execute_script(
            "return [...document.querySelectorAll('#passes tbody tr')].map(r => r.cells[0].textContent)") or None)
        assert len(shown) == want and set(shown) == {"PACSAT", "DOVE", "WEBER", "LUSAT"}, shown
        predicted = subprocess.run(
            [os.path.join(BUILD, "satcon-decode"), "--passes", "--tle", TLE, "--lat", "52.01", "--lon", "4.35",
             "--hours", "49", "--from", time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 3600)),
             "--format", "json"], check=True, capture_output=True).stdout
        aos = {(p["satellite"], calendar.timegm(time.strptime(p["aos"], "%Y-%m-%dT%H:%M:%SZ")))
               for p in map(json.loads, predicted.splitlines())}
        for x in api["satellites"]:
            for p in x["passes"]:
                assert any(sat == x["name"] and abs(t - p["aos"]) <= 1 for sat, t in aos), (x["name"], p)
        driver.save_screenshot(os.path.join(BUILD, "web-passes.png"))

        # The pages ran under the policy without a violation.
        bad = [e["message"] for e in driver.get_log("browser") if "Content Security Policy" in e["message"]]
        assert not bad, bad
        no_script_ran()
        print("ok: %d frames live, grids of DOVE and WEBER, chart of %d points (%d line pixels), %d files "
              "listed, %d passes" % (len(seqs), points, near, len(table), want))
        return 0
    finally:
        if driver is not None:
            driver.quit()
        for p in procs:
            p.terminate()
            try:
                p.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
