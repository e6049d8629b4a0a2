// The PACSAT directory, read again every five seconds. Names and titles come from the air: set
// as text only.
'use strict';

(() => {
  const body = document.querySelector('#files tbody');

  async function refresh() {
    try {
      const d = await satcon.json('/api/directory');
      const rows = document.createDocumentFragment();
      for (const f of d.files) {
        const tr = document.createElement('tr');
        const name = f.name + (f.ext ? '.' + f.ext : '');
        for (const text of [f.satellite, f.file_number.toString(16), name, f.size === null ? '?' : f.size,
                            f.bytes_held, f.state, f.source, f.destination, f.title, satcon.time(f.heard)]) {
          tr.appendChild(satcon.el('td', text));
        }
        const td = document.createElement('td');
        if (f.download) {
          const a = satcon.el('a', 'download');
          a.href = f.download;
          td.appendChild(a);
        }
        tr.appendChild(td);
        rows.appendChild(tr);
      }
      body.replaceChildren(rows);
      satcon.state(d.files.length + ' files');
    } catch (e) {
      satcon.state(e.message);
    }
  }

  satcon.nav().catch(() => {});
  refresh();
  setInterval(refresh, 5000);
})();
