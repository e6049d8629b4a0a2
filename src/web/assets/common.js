// Shared by the pages: the navigation, JSON fetches, times. Every text from the station is set
// with textContent, never as markup.
'use strict';

const satcon = {
  el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (cls) e.className = cls;
    return e;
  },
  async json(url) {
    const r = await fetch(url, {cache: 'no-store'});
    if (!r.ok) throw new Error((await r.text()).trim() || r.statusText);
    return r.json();
  },
  time(ms) {
    if (ms === null || ms === undefined) return 'never';
    return new Date(ms).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
  },
  state(text) { document.getElementById('state').textContent = text; },
  async nav() {
    const st = await satcon.json('/api/station');
    document.getElementById('station').textContent = st.program + ' ' + st.version;
    const nav = document.getElementById('pages');
    nav.replaceChildren();
    for (const p of st.pages) {
      const a = satcon.el('a', p.title);
      a.href = p.path;
      if (p.path === location.pathname) a.className = 'current';
      nav.appendChild(a);
    }
    return st;
  },
};
