// viewer.js - the kxgraph page: the chart list, and one chart as a display
// client of the chart server. Frames arrive as server-sent events and are
// drawn as SVG, the latest one per animation frame. window.kxgraphViewer
// exposes the drawn picture (for tests and for the curious).
'use strict';

(function () {
  const SVG = 'http://www.w3.org/2000/svg';
  const W = 960, H = 440;
  const M = { left: 64, right: 64, top: 14, bottom: 40 };
  const PW = W - M.left - M.right, PH = H - M.top - M.bottom;
  // Every colour comes from the colour table (KXGRAPH_COLOURS, bundled with
  // this script): the plots' own colours by position and the colour-limit
  // colours by number, each in a light and a dark variant for the scheme.
  const darkScheme = window.matchMedia('(prefers-color-scheme: dark)');
  const scheme = () => (darkScheme.matches ? 'dark' : 'light');
  const LIMIT_COLOURS = new Map(KXGRAPH_COLOURS.colours.map((c) => [c.number, c]));
  const DASHES = { 1: '', 2: '6 4', 3: '2 3', 4: '8 3 2 3', 5: '12 4' };

  const state = {
    display: null, chart: null, frame: null, pending: null,
    framesReceived: 0, framesDrawn: 0, drawMilliseconds: 0, live: true, drawn: null, source: null, closing: false,
  };
  window.kxgraphViewer = state;

  const $ = (id) => document.getElementById(id);

  function showError(text) {
    const e = $('error');
    e.textContent = text;
    e.hidden = !text;
  }

  async function api(method, path, body) {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    if (!res.ok) {
      let message = res.status + ' ' + res.statusText;
      try { message = (await res.json()).error || message; } catch (_) { /* not JSON */ }
      throw new Error(message);
    }
    return res.status === 204 ? null : res.json();
  }

  // ---- the chart list ----
  async function showList() {
    $('list-view').hidden = false;
    const charts = await api('GET', '/api/charts');
    const body = document.querySelector('#chart-list tbody');
    $('list-empty').hidden = charts.length > 0;
    for (const c of charts) {
      const tr = document.createElement('tr');
      const link = document.createElement('a');
      link.href = '/?chart=' + c.id;
      link.textContent = c.view;
      link.className = 'open-chart';
      const cells = [link, c.object, c.name || '(no chart)', c.plots.join(', '), String(c.divisions)];
      for (const v of cells) {
        const td = document.createElement('td');
        if (typeof v === 'string') td.textContent = v; else td.appendChild(v);
        tr.appendChild(td);
      }
      body.appendChild(tr);
    }
  }

  // ---- one chart ----
  function setConnection(text, cls) {
    const c = $('connection');
    c.textContent = text;
    c.className = 'state ' + (cls || '');
  }

  async function openDisplay() {
    const r = await api('POST', '/api/displays', { chart: state.chart });
    state.display = r.display;
    $('csv').href = '/api/displays/' + r.display + '/frame.csv';
    document.body.dataset.display = r.display;
    listen();
  }

  function listen() {
    const source = new EventSource('/api/displays/' + state.display + '/events');
    state.source = source;
    source.addEventListener('open', () => setConnection('connected', 'ok'));
    source.addEventListener('frame', (ev) => {
      state.framesReceived++;
      state.pending = JSON.parse(ev.data);
      requestAnimationFrame(drawPending);
    });
    source.addEventListener('closed', () => {
      source.close();
      if (!state.closing) reopen('the display was reset');
    });
    source.addEventListener('error', () => {
      if (state.closing) return;
      setConnection('reconnecting', 'lost');
      if (source.readyState === EventSource.CLOSED) reopen('the event stream ended');
    });
  }

  // The server resets a display whose stream stayed away; take a new one.
  function reopen(why) {
    setConnection(why + ', reopening', 'lost');
    setTimeout(() => openDisplay().catch((e) => showError(e.message)), 1000);
  }

  function closeDisplay() {
    if (!state.display || state.closing) return;
    state.closing = true;
    if (state.source) state.source.close();
    navigator.sendBeacon('/api/displays/' + state.display + '/close', '');
  }

  async function command(what, body) {
    try {
      showError('');
      await api('POST', '/api/displays/' + state.display + '/' + what, body);
    } catch (e) {
      showError(what + ': ' + e.message);
    }
  }

  function setMode(live) {
    state.live = live;
    const b = $('mode');
    b.textContent = live ? 'Hold' : 'Go live';
    b.classList.toggle('held', !live);
    b.dataset.mode = live ? 'live' : 'held';
  }

  function wireControls() {
    setMode(true);
    $('mode').addEventListener('click', () => {
      setMode(!state.live);
      command('mode', { live: state.live });
    });
    const zoom = (p) => { $('zoom-input').value = p; command('zoom', { percent: Number(p) }); };
    $('zoom-apply').addEventListener('click', () => zoom($('zoom-input').value));
    for (const b of document.querySelectorAll('.zoom-quick')) {
      b.addEventListener('click', () => zoom(b.dataset.percent));
    }
    const pan = (p) => {
      p = Math.max(0, Math.min(100, p));
      $('pan-input').value = p;
      command('pan', { percent: p });
    };
    $('pan-apply').addEventListener('click', () => pan(Number($('pan-input').value)));
    $('pan-left').addEventListener('click', () => pan(Number($('pan-input').value) - 10));
    $('pan-right').addEventListener('click', () => pan(Number($('pan-input').value) + 10));
    $('chart').addEventListener('mousemove', readout);
    $('csv').addEventListener('click', downloadCsv);
    window.addEventListener('pagehide', closeDisplay);
    window.addEventListener('beforeunload', closeDisplay);
  }

  // ---- drawing ----
  const el = (name, attrs, parent) => {
    const e = document.createElementNS(SVG, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  };
  const at = (column, k) => (Array.isArray(column) ? column[k] : column);
  const fmt = (v) => {
    if (v === null || v === undefined || !isFinite(v)) return '—';
    const a = Math.abs(v);
    if (a !== 0 && (a >= 1e6 || a < 1e-3)) return v.toExponential(3);
    return String(Number(v.toPrecision(6)));
  };

  function plotColor(p) {
    const plots = KXGRAPH_COLOURS.plots;
    return plots[p % plots.length][scheme()];
  }
  // Colour 0, and a number the table does not hold, is the plot's own colour.
  function pointColor(p, color) {
    const c = color ? LIMIT_COLOURS.get(color) : undefined;
    return c ? c[scheme()] : plotColor(p);
  }

  function xOf(frame, k) {
    const n = frame.points;
    if (frame.x && n > 1) return frame.x.min + (frame.x.max - frame.x.min) * k / (n - 1);
    return k;
  }

  function pixelX(frame, k) { return M.left + (frame.points > 1 ? PW * k / (frame.points - 1) : PW / 2); }

  function pixelY(plot, v) {
    const span = plot.yMax - plot.yMin;
    const f = span > 0 ? (v - plot.yMin) / span : 0.5;
    return M.top + PH * (1 - f);
  }

  function markerPath(type, x, y) {
    const r = 3.2;
    switch (type) {
      case 1: return `M${x - r},${y}a${r},${r} 0 1,0 ${2 * r},0a${r},${r} 0 1,0 ${-2 * r},0`;
      case 2: return `M${x - r},${y - r}h${2 * r}v${2 * r}h${-2 * r}z`;
      case 3: return `M${x},${y - r}l${r},${2 * r}h${-2 * r}z`;
      case 4: return `M${x},${y - r}l${r},${r}l${-r},${r}l${-r},${-r}z`;
      case 5: return `M${x - r},${y}h${2 * r}M${x},${y - r}v${2 * r}`;
      case 6: return `M${x - r},${y - r}l${2 * r},${2 * r}M${x - r},${y + r}l${2 * r},${-2 * r}`;
      case 7: return `M${x},${y + r}l${r},${-2 * r}h${-2 * r}z`;
      default: return `M${x - r},${y}h${2 * r}M${x},${y - r}v${2 * r}M${x - r},${y - r}l${2 * r},${2 * r}` +
        `M${x - r},${y + r}l${2 * r},${-2 * r}`;
    }
  }

  function ticks(lo, hi, count) {
    if (!isFinite(lo) || !isFinite(hi) || hi === lo) return [lo];
    const raw = (hi - lo) / count;
    const mag = Math.pow(10, Math.floor(Math.log10(Math.abs(raw))));
    const step = [1, 2, 2.5, 5, 10].map((m) => m * mag).find((s) => s >= Math.abs(raw)) || raw;
    const out = [];
    const a = Math.min(lo, hi), b = Math.max(lo, hi);
    for (let t = Math.ceil(a / step) * step; t <= b + step * 1e-9; t += step) out.push(Number(t.toPrecision(12)));
    return out;
  }

  function drawAxes(svg, frame) {
    el('rect', { x: M.left, y: M.top, width: PW, height: PH, class: 'axis' }, svg);
    const n = frame.points;
    const xlo = xOf(frame, 0), xhi = xOf(frame, Math.max(0, n - 1));
    for (const t of ticks(xlo, xhi, 8)) {
      const px = n > 1 && xhi !== xlo ? M.left + PW * (t - xlo) / (xhi - xlo) : M.left;
      el('line', { x1: px, x2: px, y1: M.top, y2: M.top + PH, class: 'grid' }, svg);
      el('text', { x: px, y: H - M.bottom + 16, 'text-anchor': 'middle' }, svg).textContent = fmt(t);
    }
    el('text', { x: M.left + PW / 2, y: H - 6, 'text-anchor': 'middle' }, svg).textContent =
      frame.x ? 'X' : 'point of the view';
    const first = frame.plots[0];
    if (first) {
      for (const t of ticks(first.yMin, first.yMax, 6)) {
        const py = pixelY(first, t);
        el('line', { x1: M.left, x2: M.left + PW, y1: py, y2: py, class: 'grid' }, svg);
        el('text', { x: M.left - 6, y: py + 4, 'text-anchor': 'end', style: 'fill:' + plotColor(0) }, svg).textContent = fmt(t);
      }
    }
    // The second plot's scale on the right when it differs from the first's.
    const second = frame.plots[1];
    if (first && second && (second.yMin !== first.yMin || second.yMax !== first.yMax)) {
      for (const t of ticks(second.yMin, second.yMax, 6)) {
        el('text', { x: M.left + PW + 6, y: pixelY(second, t) + 4, 'text-anchor': 'start', style: 'fill:' + plotColor(1) }, svg)
          .textContent = fmt(t);
      }
    }
  }

  function drawPlot(g, frame, plot, p) {
    const n = frame.points;
    const lines = new Map();   // "pen|colour" -> path data
    const markers = new Map(); // colour -> path data
    const add = (map, key, d) => map.set(key, (map.get(key) || '') + d);
    let drawnPoints = 0;
    for (let k = 0; k < n; k++) {
      const v = plot.values[k];
      if (v === null) continue;
      drawnPoints++;
      const x = pixelX(frame, k), y = pixelY(plot, v);
      const color = pointColor(p, at(plot.colors, k));
      const type = at(plot.markers, k) & 0x0f;
      if (type) add(markers, color, markerPath(type, x, y));
      if (k + 1 < n && plot.values[k + 1] !== null) {
        const pen = at(plot.pens, k) || at(plot.pens, k + 1);
        if (!pen) continue;
        const x2 = pixelX(frame, k + 1), y2 = pixelY(plot, plot.values[k + 1]);
        const seg = plot.hold ? `M${x},${y}H${x2}V${y2}` : `M${x},${y}L${x2},${y2}`;
        add(lines, pen + '|' + color, seg);
      }
    }
    for (const [key, d] of lines) {
      const [pen, color] = key.split('|');
      const style = Number(pen) & 0x0f;
      el('path', {
        d, stroke: color, fill: 'none', 'stroke-width': 1.6 + (Number(pen) >> 4),
        'stroke-dasharray': DASHES[style] || '', 'stroke-linejoin': 'round', class: 'curve', 'data-plot': p,
      }, g);
    }
    for (const [color, d] of markers) {
      el('path', { d, stroke: color, fill: color, 'fill-opacity': 0.35, 'stroke-width': 1.2, class: 'marker', 'data-plot': p }, g);
    }
    return drawnPoints;
  }

  function draw(frame) {
    const svg = $('chart');
    svg.replaceChildren();
    const defs = el('defs', {}, svg);
    const clip = el('clipPath', { id: 'plot-area' }, defs);
    el('rect', { x: M.left, y: M.top, width: PW, height: PH }, clip);
    if (!frame.points || frame.cleared) {
      drawAxes(svg, { points: 0, plots: frame.plots || [] });
      el('text', { x: M.left + PW / 2, y: M.top + PH / 2, 'text-anchor': 'middle', class: 'message' }, svg)
        .textContent = frame.waiting ? 'waiting for the chart server' : 'cleared';
      state.drawn = { sequence: frame.seq, viewWidth: frame.viewWidth || 0, points: 0, plots: [] };
      return;
    }
    drawAxes(svg, frame);
    const g = el('g', { 'clip-path': 'url(#plot-area)' }, svg);
    const drawn = { sequence: frame.seq, viewWidth: frame.viewWidth, points: frame.points, x: frame.x, plots: [] };
    frame.plots.forEach((plot, p) => {
      const count = drawPlot(g, frame, plot, p);
      drawn.plots.push({ name: plot.name, drawnPoints: count, values: plot.values });
    });
    el('line', { x1: -10, x2: -10, y1: M.top, y2: M.top + PH, class: 'cursor', id: 'cursor' }, svg);
    state.drawn = drawn;
  }

  function drawLegend(frame) {
    const legend = $('legend');
    legend.replaceChildren();
    (frame.plots || []).forEach((plot, p) => {
      const box = document.createElement('div');
      box.className = 'legend-plot';
      const sample = el('svg', { width: 40, height: 12 });
      el('line', {
        x1: 2, x2: 38, y1: 6, y2: 6, stroke: plotColor(p), 'stroke-width': 2,
        'stroke-dasharray': DASHES[plot.pen & 0x0f] || '',
      }, sample);
      if (plot.marker & 0x0f) el('path', { d: markerPath(plot.marker & 0x0f, 20, 6), stroke: plotColor(p), fill: plotColor(p) }, sample);
      box.appendChild(sample);
      const name = document.createElement('strong');
      name.textContent = ' ' + plot.name;
      box.appendChild(name);
      box.appendChild(document.createTextNode(
        ` Y ${fmt(plot.yMin)} … ${fmt(plot.yMax)}${plot.hold ? ', steps' : ''}`));
      if (plot.bands && plot.bands.length) {
        const bands = document.createElement('div');
        const sorted = plot.bands.slice().sort((a, b) => a.limit - b.limit);
        for (const b of sorted) {
          const span = document.createElement('span');
          span.className = 'band';
          const chip = document.createElement('span');
          chip.className = 'chip';
          chip.style.background = pointColor(p, b.color);
          span.appendChild(chip);
          span.appendChild(document.createTextNode('≥ ' + fmt(b.limit)));
          bands.appendChild(span);
        }
        box.appendChild(bands);
      }
      legend.appendChild(box);
    });
  }

  function drawPending() {
    const frame = state.pending;
    if (!frame) return;
    state.pending = null;
    state.frame = frame;
    const started = performance.now();
    draw(frame);
    drawLegend(frame);
    const x = frame.x ? `, X ${fmt(frame.x.min)} … ${fmt(frame.x.max)}` : '';
    $('info').textContent = frame.points
      ? `View: ${fmt(frame.viewWidth)} divisions, ${frame.points} points${x}, frame ${frame.seq}`
      : '';
    state.framesDrawn++;
    state.drawMilliseconds += performance.now() - started;
    $('chart').dataset.framesDrawn = state.framesDrawn;
    $('chart').dataset.viewWidth = frame.viewWidth || 0;
  }

  function readout(ev) {
    const frame = state.frame;
    if (!frame || !frame.points) return;
    const svg = $('chart');
    const box = svg.getBoundingClientRect();
    const sx = (ev.clientX - box.left) * W / box.width;
    const n = frame.points;
    const k = Math.max(0, Math.min(n - 1, Math.round(n > 1 ? (sx - M.left) / PW * (n - 1) : 0)));
    const cursor = $('cursor');
    if (cursor) { cursor.setAttribute('x1', pixelX(frame, k)); cursor.setAttribute('x2', pixelX(frame, k)); }
    const parts = [`X ${fmt(xOf(frame, k))}`];
    frame.plots.forEach((plot) => {
      const v = plot.values[k];
      let st = 'empty';
      if (v !== null) st = at(plot.pens, k) ? 'line' : 'marker';
      parts.push(`${plot.name}: ${fmt(v)} (${st})`);
    });
    $('readout').textContent = parts.join('   ');
  }

  // The frame on the screen as CSV: X, then one column per plot; empty points blank.
  function frameCsv(frame) {
    const field = (t) => (/[",\r\n]/.test(t) ? '"' + t.replace(/"/g, '""') + '"' : t);
    const rows = [['x', ...frame.plots.map((p) => field(p.name))].join(',')];
    for (let k = 0; k < frame.points; k++) {
      const cells = [String(xOf(frame, k))];
      for (const p of frame.plots) cells.push(p.values[k] === null ? '' : String(p.values[k]));
      rows.push(cells.join(','));
    }
    return rows.join('\r\n') + '\r\n';
  }

  function downloadCsv(ev) {
    const frame = state.frame;
    if (!frame || !frame.points) return;  // nothing drawn yet: the server's copy
    ev.preventDefault();
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([frameCsv(frame)], { type: 'text/csv' }));
    a.download = `${frame.view}-${frame.object}.csv`.replace(/[^A-Za-z0-9.-]/g, '_');
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  }

  async function showChart(chart) {
    state.chart = chart;
    const charts = await api('GET', '/api/charts');
    const c = charts.find((x) => x.id === chart);
    if (!c) throw new Error('no chart ' + chart);
    $('title').textContent = `${c.view} / ${c.object}${c.name ? ' — ' + c.name : ''}`;
    document.title = `${c.view} / ${c.object} - kxgraph`;
    $('chart-view').hidden = false;
    wireControls();
    draw({ points: 0, plots: [], waiting: true });
    await openDisplay();
  }

  document.documentElement.style.setProperty('--chart-light', KXGRAPH_COLOURS.background.light);
  document.documentElement.style.setProperty('--chart-dark', KXGRAPH_COLOURS.background.dark);
  // The picture follows a change of the system's colour scheme at once.
  darkScheme.addEventListener('change', () => {
    if (state.frame) { state.pending = state.pending || state.frame; requestAnimationFrame(drawPending); }
  });

  const params = new URLSearchParams(location.search);
  const start = params.has('chart') ? showChart(Number(params.get('chart'))) : showList();
  start.catch((e) => showError(e.message));
})();
