#!/usr/bin/python3
"""Compares the orbit module (through orbit_probe) with Debian's python3-sgp4.

States: 1,000 random times over the element sets of oracle.tle (the four satellites and near-
Earth and deep-space verification sets), SGP4 in the same model (WGS-72, improved mode, as
Satrec.twoline2rv gives it): position within 1 mm, velocity within 1 um/s, same error codes.
Look angles and passes: python3-sgp4's TEME states, a plain GMST rotation and the station's
geometry written here anew; passes found by stepping each second: AOS, LOS and the time of the
highest point within 2 s, the highest elevation within 0.1 degree, for a day of the four
satellites over a station, at two minimum elevations.
"""
import calendar
import math
import os
import random
import subprocess
import sys

from sgp4.api import Satrec

probe, data = sys.argv[1], sys.argv[2]
decode = sys.argv[3] if len(sys.argv) > 3 else None  # satcon-decode: its --passes too
failures = []


def fail(text):
    failures.append(text)
    if len(failures) <= 20:
        print('FAIL', text)


def read_sets(path):
    lines = [l.rstrip() for l in open(path) if l.strip()]
    sets = []
    i = 0
    while i < len(lines):
        if lines[i].startswith('1 '):
            sets.append(Satrec.twoline2rv(lines[i], lines[i + 1]))
            i += 2
        else:
            sets.append(Satrec.twoline2rv(lines[i + 1], lines[i + 2]))
            i += 3
    return sets


def run_probe(args, stdin=''):
    out = subprocess.run([probe] + args, input=stdin, capture_output=True, text=True, check=True)
    return [l.split() for l in out.stdout.splitlines()]


# --- states -----------------------------------------------------------------------------------
oracle_tle = os.path.join(data, 'oracle.tle')
sats = read_sets(oracle_tle)
rng = random.Random(26)
# 1,000 times at which python3-sgp4 gives a state, and some at which it gives an error code
# (two of the verification sets decay within the ten days), for the codes to agree too.
queries, failing = [], []
while len(queries) < 1000:
    q = (rng.randrange(len(sats)), rng.uniform(-3 * 1440.0, 10 * 1440.0))
    e = sats[q[0]].sgp4_tsince(q[1])[0]
    (queries if e == 0 else failing).append(q)
queries += failing[:50]
ours = run_probe(['states', oracle_tle], ''.join('%d %.17g\n' % q for q in queries))
assert len(ours) == len(queries), 'the probe answered %d of %d' % (len(ours), len(queries))
worst_r = worst_v = 0.0
compared = 0
for (index, t), row in zip(queries, ours):
    e, r, v = sats[index].sgp4_tsince(t)
    code = int(row[0])
    if e != code:
        fail('set %d at %.3f min: error %d, python3-sgp4 %d' % (sats[index].satnum, t, code, e))
        continue
    if e != 0 and e != 6:
        continue
    values = [float(x) for x in row[1:]]
    dr = max(abs(a - b) for a, b in zip(values[:3], r))
    dv = max(abs(a - b) for a, b in zip(values[3:], v))
    worst_r, worst_v = max(worst_r, dr), max(worst_v, dv)
    compared += 1
    if dr > 1e-6 or dv > 1e-9:
        fail('set %d at %.3f min: position off by %.3g km, velocity by %.3g km/s'
             % (sats[index].satnum, t, dr, dv))
print('states: %d compared, worst %.3g km, %.3g km/s; %d error codes agree'
      % (compared, worst_r, worst_v, len(failing[:50])))
if compared < 1000 or not failing:
    fail('%d states compared, %d error codes' % (compared, len(failing[:50])))

# --- the station's view, written independently ------------------------------------------------
STATION = (52.01, 4.35, 30.0)  # degrees, degrees, metres
FROM = calendar.timegm((2026, 12, 21, 0, 0, 0))


def gmst(jd):
    t = (jd - 2451545.0) / 36525.0
    seconds = 67310.54841 + (876600.0 * 3600 + 8640184.812866) * t + 0.093104 * t * t - 6.2e-6 * t ** 3
    return math.radians((seconds % 86400.0) / 240.0)


def station_ecef(lat, lon, alt):
    a, f = 6378.137, 1 / 298.257223563
    e2 = f * (2 - f)
    phi, lam = math.radians(lat), math.radians(lon)
    n = a / math.sqrt(1 - e2 * math.sin(phi) ** 2)
    h = alt / 1000.0
    return ((n + h) * math.cos(phi) * math.cos(lam), (n + h) * math.cos(phi) * math.sin(lam),
            (n * (1 - e2) + h) * math.sin(phi))


SITE = station_ecef(*STATION)


def look(sat, unix):
    jd = unix / 86400.0 + 2440587.5
    whole = math.floor(jd)
    e, r, v = sat.sgp4(whole, jd - whole)
    if e != 0:
        return None
    th = gmst(jd)
    c, s = math.cos(th), math.sin(th)
    x, y, z = c * r[0] + s * r[1], -s * r[0] + c * r[1], r[2]
    w = 7.29211514670698e-5
    vx = c * v[0] + s * v[1] + w * y
    vy = -s * v[0] + c * v[1] - w * x
    vz = v[2]
    dx, dy, dz = x - SITE[0], y - SITE[1], z - SITE[2]
    phi, lam = math.radians(STATION[0]), math.radians(STATION[1])
    east = -math.sin(lam) * dx + math.cos(lam) * dy
    north = (-math.sin(phi) * math.cos(lam) * dx - math.sin(phi) * math.sin(lam) * dy
             + math.cos(phi) * dz)
    up = math.cos(phi) * math.cos(lam) * dx + math.cos(phi) * math.sin(lam) * dy + math.sin(phi) * dz
    rng_ = math.sqrt(dx * dx + dy * dy + dz * dz)
    az = math.degrees(math.atan2(east, north)) % 360.0
    el = math.degrees(math.asin(up / rng_))
    return az, el, rng_, (dx * vx + dy * vy + dz * vz) / rng_


sat_tle = os.path.join(data, 'satellites.tle')
four = read_sets(sat_tle)
station_args = ['%.6f' % STATION[0], '%.6f' % STATION[1], '%.3f' % STATION[2]]
times = [(rng.randrange(4), FROM + rng.uniform(0, 86400.0)) for _ in range(200)]
rows = run_probe(['looks', sat_tle] + station_args, ''.join('%d %.6f\n' % q for q in times))
for (index, t), row in zip(times, rows):
    want = look(four[index], t)
    got = [float(x) for x in row[1:]]
    daz = abs((got[0] - want[0] + 180.0) % 360.0 - 180.0)
    # Julian dates split differently give microseconds of difference: far below these bounds.
    if daz > 1e-4 or abs(got[1] - want[1]) > 1e-4 or abs(got[2] - want[2]) > 1e-3 or \
            abs(got[3] - want[3]) > 1e-5:
        fail('look at set %d, %.3f: ours %s, here %s' % (index, t, got, want))


# --- passes, by stepping each second --------------------------------------------------------
def passes_by_seconds(sat, start, hours, min_el):
    found = []
    t, end = start, start + int(hours * 3600)
    el = look(sat, t)[1]
    while el >= min_el:  # a pass under way at the start is taken whole
        t -= 1
        el = look(sat, t)[1]
    while t < end:
        el = look(sat, t)[1]
        if el < min_el - 8.0:  # far below: rises no faster than this step allows
            t += 60
            continue
        if el < min_el:
            t += 1
            continue
        aos, best, best_t = t, el, t
        while el >= min_el:
            if el > best:
                best, best_t = el, t
            t += 1
            el = look(sat, t)[1]
        found.append((aos, t - 1, best_t, best))
    return found


worst_t = worst_el = 0.0
for min_el in (0.0, 10.0):
    rows = run_probe(['passes', sat_tle] + station_args + ['%d' % FROM, '24', '%g' % min_el])
    ours = {}
    for row in rows:
        ours.setdefault(int(row[0]), []).append((int(row[1]), int(row[2]), int(row[3]), float(row[6])))
    total = 0
    for index, sat in enumerate(four):
        want = passes_by_seconds(sat, FROM, 24, min_el)
        got = ours.get(index, [])
        total += len(want)
        if len(got) != len(want):
            fail('set %d, min %g: %d passes, here %d: %s / %s' % (index, min_el, len(got), len(want), got, want))
            continue
        for g, w in zip(got, want):
            worst_t = max(worst_t, abs(g[0] - w[0]), abs(g[1] - w[1]), abs(g[2] - w[2]))
            worst_el = max(worst_el, abs(g[3] - w[3]))
            if abs(g[0] - w[0]) > 2 or abs(g[1] - w[1]) > 2 or abs(g[2] - w[2]) > 2 or abs(g[3] - w[3]) > 0.1:
                fail('set %d, min %g: pass %s, here %s' % (index, min_el, g, w))
    print('passes above %g degrees: %d over a day; worst %.0f s, %.4f degrees' % (min_el, total, worst_t, worst_el))
    if total < 12:
        fail('too few passes to say anything: %d' % total)

# --- the same through satcon-decode --passes --format json ----------------------------------
if decode:
    import json
    out = subprocess.run([decode, '--passes', '--tle', sat_tle, '--lat', station_args[0], '--lon', station_args[1],
                          '--alt', station_args[2], '--from', '2026-12-21T00:00:00Z', '--hours', '24',
                          '--format', 'json'], capture_output=True, text=True, check=True).stdout
    got = {}
    for line in out.splitlines():
        p = json.loads(line)
        t = lambda s: calendar.timegm((int(s[0:4]), int(s[5:7]), int(s[8:10]), int(s[11:13]), int(s[14:16]), int(s[17:19])))
        got.setdefault(p['norad'], []).append((t(p['aos']), t(p['los']), t(p['max']), p['max_elevation']))
    for sat in four:
        want = passes_by_seconds(sat, FROM, 24, 0.0)
        mine = got.get(sat.satnum, [])
        if len(mine) != len(want):
            fail('satcon-decode, %d: %d passes, here %d' % (sat.satnum, len(mine), len(want)))
            continue
        for g, w in zip(mine, want):
            # The elevation is printed to 0.1 degree.
            if abs(g[0] - w[0]) > 2 or abs(g[1] - w[1]) > 2 or abs(g[2] - w[2]) > 2 or abs(g[3] - w[3]) > 0.1 + 0.05:
                fail('satcon-decode, %d: pass %s, here %s' % (sat.satnum, g, w))
    print('satcon-decode --passes: %d passes compared' % sum(len(v) for v in got.values()))

if failures:
    print('%d failures' % len(failures))
    sys.exit(1)
print('all agree')
