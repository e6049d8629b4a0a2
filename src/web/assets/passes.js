// The next passes of the four satellites over the station, from the orbits of --tle, read
// again every minute.
'use strict';

(() => {
  const body = document.querySelector('#passes tbody');
  const deg = (v) => v.toFixed(1) + '\u00b0';

  async function refresh() {
    try {
      const p = await satcon.json('/api/passes');
      document.getElementById('where').textContent = 'Seen from ' + p.station.lat + ', ' + p.station.lon + ', ' +
          p.station.alt + ' m, above ' + p.min_elevation + '\u00b0, over the next ' + p.hours + ' hours.';
      const rows = [];
      for (const s of p.satellites) {
        if (!s.orbit) rows.push([null, [s.name, 'no element set', '', '', '', '', '', '']]);
        for (const x of s.passes) {
          rows.push([x.aos, [s.name, satcon.time(x.aos * 1000), satcon.time(x.los * 1000),
                             ((x.los - x.aos) / 60).toFixed(0), deg(x.max_elevation), deg(x.max_azimuth),
                             deg(x.aos_azimuth), deg(x.los_azimuth)]]);
        }
        if (s.error) rows.push([null, [s.name, s.error, '', '', '', '', '', '']]);
      }
      rows.sort((a, b) => (a[0] === null) - (b[0] === null) || a[0] - b[0]);
      const part = document.createDocumentFragment();
      for (const [, cells] of rows) {
        const tr = document.createElement('tr');
        for (const c of cells) tr.appendChild(satcon.el('td', c));
        part.appendChild(tr);
      }
      body.replaceChildren(part);
      satcon.state('updated ' + new Date().toLocaleTimeString());
    } catch (e) {
      satcon.state(e.message);
    }
  }

  satcon.nav().catch(() => {});
  refresh();
  setInterval(refresh, 60000);
})();
