// A channel's chart from the archive over the G view's windows, drawn with dygraphs.
'use strict';

(() => {
  const kLine = '#d4007a';  // the tests look for this colour in the chart's area
  const params = new URLSearchParams(location.search);
  const satSel = document.getElementById('satellite');
  const chSel = document.getElementById('channel');
  const winSel = document.getElementById('window');
  const title = document.getElementById('chart-title');
  const area = document.getElementById('chart');
  let graph = null;

  if (params.get('window')) winSel.value = params.get('window');

  async function channels() {
    chSel.replaceChildren();
    try {
      const c = await satcon.json('/api/channels/' + satSel.value);
      for (const ch of c.channels) {
        const o = satcon.el('option', ch.channel + ' ' + (ch.name || '(no name)'));
        o.value = ch.channel;
        chSel.appendChild(o);
      }
      const want = params.get('channel');
      if (want !== null && [...chSel.options].some((o) => o.value === want)) chSel.value = want;
    } catch (e) {
      title.textContent = e.message;
    }
    draw();
  }

  async function draw() {
    if (chSel.value === '') {
      title.textContent = 'The archive holds no channel of ' + satSel.value + '.';
      area.dataset.points = 0;
      return;
    }
    try {
      const s = await satcon.json('/api/series/' + satSel.value + '/' + chSel.value + '?window=' + winSel.value);
      const data = s.points.map((p) => [new Date(p[0]), p[1]]);
      const label = s.name + (s.units ? ' (' + s.units + ')' : '');
      title.textContent = s.satellite + ' channel ' + s.channel + ' ' + label + ', ' + data.length + ' points, ' +
                          s.window + (s.from === null ? '' : ': ' + satcon.time(s.from) + ' to ' + satcon.time(s.to));
      if (graph) { graph.destroy(); graph = null; }
      area.replaceChildren();
      if (data.length > 0) {
        graph = new Dygraph(area, data, {
          labels: ['time', label], colors: [kLine], strokeWidth: 2, drawPoints: true, pointSize: 3,
          labelsUTC: true, legend: 'follow',
        });
      }
      area.dataset.points = data.length;
      satcon.state('drawn ' + new Date().toLocaleTimeString());
    } catch (e) {
      title.textContent = e.message;
      area.dataset.points = 0;
    }
  }

  satSel.addEventListener('change', channels);
  chSel.addEventListener('change', draw);
  winSel.addEventListener('change', draw);
  // The satellites as the station names them, in its order.
  satcon.nav().then((st) => {
    for (const sat of st.satellites) satSel.appendChild(satcon.el('option', sat.name));
    if (st.satellites.some((sat) => sat.name === params.get('satellite'))) satSel.value = params.get('satellite');
    channels();
  }).catch((e) => { title.textContent = e.message; });
})();
