// The monitor: the frames held, then new ones as the server streams them (at most ten batches a
// second). A frame's text is the console's, shown as text.
'use strict';

(() => {
  const kKeep = 500;
  const box = document.getElementById('frames');
  let count = 0;

  function add(frames) {
    const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
    const part = document.createDocumentFragment();
    for (const f of frames) {
      const d = satcon.el('div', f.text, 'frame');
      d.dataset.seq = f.seq;
      d.title = f.time || '';
      part.appendChild(d);
    }
    box.appendChild(part);
    while (box.childElementCount > kKeep) box.firstElementChild.remove();
    count += frames.length;
    if (atEnd) box.scrollTop = box.scrollHeight;
  }

  satcon.nav().catch(() => {});
  const events = new EventSource('/api/events');
  events.addEventListener('open', () => satcon.state('live'));
  events.addEventListener('error', () => satcon.state('reconnecting'));
  events.addEventListener('frames', (e) => {
    add(JSON.parse(e.data));
    satcon.state('live, ' + count + ' frames');
  });
  events.addEventListener('gap', (e) => {
    const g = JSON.parse(e.data);
    box.appendChild(satcon.el('div', '(' + g.missed + ' frames not shown: too many at once)', 'frame note'));
  });
})();
