// Each satellite's telemetry as last heard: the T view's grid, its uptime, totals and status
// lines, read again every two seconds.
'use strict';

(() => {
  const kChannels = 80;
  const params = new URLSearchParams(location.search);
  let current = params.get('satellite');
  const body = document.querySelector('#grid tbody');
  const cells = [];
  for (let row = 0; row * 3 < kChannels; ++row) {
    const tr = document.createElement('tr');
    for (let col = 0; col < 3 && row * 3 + col < kChannels; ++col) {
      const td = satcon.el('td', '');
      td.dataset.channel = row * 3 + col;
      cells.push(td);
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }

  function tabs(names, heard) {
    const box = document.getElementById('satellites');
    box.replaceChildren();
    for (const name of names) {
      const b = satcon.el('button', name + (heard[name] ? '' : ' (not heard)'));
      b.type = 'button';
      b.dataset.satellite = name;
      if (name === current) b.className = 'current';
      b.addEventListener('click', () => { current = name; refresh(); });
      box.appendChild(b);
    }
  }

  function line(id, part) {
    document.getElementById(id).textContent = part.text === null ? '' : part.text;
    document.getElementById(id + '-time').textContent = part.time === null ? '' : satcon.time(part.time);
  }

  async function refresh() {
    try {
      const st = await satcon.json('/api/station');
      // The satellites as the station names them, in its order.
      const names = st.satellites.map((s) => s.name);
      const heard = {};
      for (const s of st.satellites) heard[s.name] = s.telemetry !== null || s.status !== null || s.uptime !== null;
      if (!names.includes(current)) current = names.find((n) => heard[n]) || names[1];
      tabs(names, heard);
      const t = await satcon.json('/api/telemetry/' + current);
      document.getElementById('satellite-name').textContent = t.satellite;
      for (const td of cells) { td.textContent = ''; td.title = ''; }
      for (const c of t.telemetry.channels) {
        const td = cells[c.channel];
        td.textContent = c.cell;
        td.title = 'channel ' + c.channel + ', raw ' + c.raw + ', ' + satcon.time(c.time);
      }
      line('uptime', t.uptime);
      line('totals', t.totals);
      line('status', t.status);
      document.getElementById('telemetry-time').textContent = satcon.time(t.telemetry.time);
      satcon.state('updated ' + new Date().toLocaleTimeString());
    } catch (e) {
      satcon.state('cannot read the station: ' + e.message);
    }
  }

  satcon.nav().catch(() => {});
  refresh();
  setInterval(refresh, 2000);
})();
