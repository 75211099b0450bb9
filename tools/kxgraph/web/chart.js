// chart.js - one chart on the page as a display client of its own: it opens
// a display, takes the frames from the event stream (only the latest is
// drawn per animation frame), shows the chart's mode and how fresh its
// picture is, and turns buttons, wheel, drag, drag-box, double-click, keys
// and touch into the chart server's X zoom and X pan commands. Commands are
// coalesced: at most one is in flight per display and the latest wish wins.

// The operator token, from the address (#token=...) or this tab's earlier
// pages; kxgraph keeps it in a file its user alone can read.
const operatorToken = (() => {
  const m = /(?:^#|&)token=([0-9a-f]+)/.exec(location.hash);
  try {
    if (m) {
      sessionStorage.setItem('kxgraphToken', m[1]);
      history.replaceState(null, '', location.pathname + location.search);  // not left in the address bar
    }
    return sessionStorage.getItem('kxgraphToken') || '';
  } catch (_) {
    return m ? m[1] : '';
  }
})();

async function api(method, path, body) {
  const init = { method, headers: {} };
  if (operatorToken) init.headers['X-Operator-Token'] = operatorToken;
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

const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
// The chart server's rounding: truncate, then up from a half.
const roundHalfUp = (x) => { const n = Math.trunc(x); return x - n >= 0.5 ? n + 1 : n; };
const clock = (ms) => new Date(ms).toLocaleTimeString([], { hour12: false });
const stamp = (ms) => new Date(ms).toISOString().replace(/\.\d+Z$/, 'Z');

// After a command, the next one waits for the frame that follows it, or
// this long when no frame comes (a held chart, a window that did not change).
const SETTLE_MS = 400;

class ChartPanel {
  // INFO: the chart's entry of /api/charts; PAGE: the page (viewer.js) with
  // the stale age, the linked cursors and the panel template.
  constructor(page, info, index) {
    this.page = page;
    this.info = info;
    this.index = index;
    this.root = page.template.content.firstElementChild.cloneNode(true);
    this.q = (cls) => this.root.querySelector('.' + cls);
    this.svg = this.q('chart');
    this.canvas = this.q('curves');
    this.svg.dataset.panel = String(index);
    this.hidden = new Set();
    this.view = { width: null, offset: 0 };  // divisions in view and the first one, as wished
    this.serverView = null;                  // the same as the chart server has it after the commands sent
    this.expect = null;                      // the window the command in flight leads to
    this.wish = null;                        // {zoom, pan} percent: the latest wish not yet sent
    this.sent = { zoom: null, pan: null };   // the percents last sent
    this.inFlight = false;
    this.layout = null;
    this.state = {
      chart: info.id, display: null, secret: null, frame: null, pending: null, live: null,
      framesReceived: 0, framesDrawn: 0, drawMilliseconds: 0, drawn: null, source: null, closing: false,
      lastFrameAt: null, lostAt: null, stale: false, commandsSent: [],
    };
  }

  get divisions() { return Math.max(1, this.info.divisions || 1); }

  mount(parent) {
    const title = `${this.info.view} / ${this.info.object}${this.info.name ? ' — ' + this.info.name : ''}`;
    this.q('chart-title').textContent = title;
    this.root.dataset.chart = String(this.info.id);
    parent.appendChild(this.root);
    this.wire();
    this.draw({ points: 0, plots: [], waiting: true });
    new ResizeObserver(() => { if (this.state.frame) this.schedule(this.state.frame); }).observe(this.q('chart-box'));
  }

  // ---- the display and its event stream ----
  // A route of this display, with the secret that only this page knows.
  path(what) {
    return '/api/displays/' + this.state.display + '/' + what + '?secret=' + encodeURIComponent(this.state.secret);
  }

  async open() {
    const r = await api('POST', '/api/displays', { chart: this.info.id });
    this.state.display = r.display;
    this.state.secret = r.secret;
    this.divisor = r.divisor || 1;
    if (r.mode) this.takeMode(r.mode);
    this.q('csv').href = this.path('frame.csv');
    this.root.dataset.display = r.display;
    this.sent = { zoom: null, pan: null };
    this.listen();
    this.pump();
  }

  listen() {
    const source = new EventSource(this.path('events'));
    this.state.source = source;
    source.addEventListener('open', () => {
      this.state.lostAt = null;
      this.setConnection('connected', 'ok');
      this.tick();
    });
    source.addEventListener('frame', (ev) => {
      const frame = JSON.parse(ev.data);
      if (frame.seq > 0) {
        this.state.framesReceived++;
        this.state.lastFrameAt = frame.time || Date.now();
        this.tick();
      }
      if (frame.mode) this.takeMode(frame.mode);
      this.schedule(frame);
      this.state.latest = frame;
      if (this.matches(frame, this.expect)) this.settled();
    });
    source.addEventListener('state', (ev) => {
      const st = JSON.parse(ev.data);
      if (st.mode) this.takeMode(st.mode);
    });
    source.addEventListener('closed', () => {
      source.close();
      if (!this.state.closing) this.reopen('the display was reset');
    });
    source.addEventListener('error', () => {
      if (this.state.closing) return;
      if (this.state.lostAt === null) this.state.lostAt = Date.now();
      this.setConnection('reconnecting', 'lost');
      this.tick();
      if (source.readyState === EventSource.CLOSED) this.reopen('the event stream ended');
    });
  }

  // The server resets a display whose stream stayed away; take a new one.
  reopen(why) {
    if (this.state.lostAt === null) this.state.lostAt = Date.now();
    this.setConnection(why + ', reopening', 'lost');
    this.tick();
    setTimeout(() => this.open().catch((e) => { this.showError(e.message); this.reopen('no display'); }), 1000);
  }

  close() {
    if (!this.state.display || this.state.closing) return;
    this.state.closing = true;
    if (this.state.source) this.state.source.close();
    navigator.sendBeacon(this.path('close'), '');
  }

  setConnection(text, cls) {
    const c = this.q('connection');
    c.textContent = text;
    c.className = 'connection state ' + (cls || '');
  }

  showError(text) {
    const e = this.q('error');
    e.textContent = text;
    e.hidden = !text;
  }

  // ---- freshness: greyed when the last frame is older than the stale age
  // (live charts only: a held picture is old on purpose) or the stream is lost.
  tick() {
    const s = this.state;
    const now = Date.now();
    const age = this.page.staleSeconds * 1000;
    const old = s.lastFrameAt !== null && s.live !== false && age > 0 && now - s.lastFrameAt > age;
    const lost = s.lostAt !== null;
    const label = this.q('freshness');
    let text = s.lastFrameAt === null ? 'no frame yet' : 'frame ' + clock(s.lastFrameAt);
    if (lost) text = `stream lost since ${clock(s.lostAt)}` + (s.lastFrameAt !== null ? `, last frame ${clock(s.lastFrameAt)}` : '');
    else if (old) text = `no new frame since ${clock(s.lastFrameAt)}`;
    if (s.live === false && !lost) text += ', held';
    label.textContent = text;
    s.stale = lost || old;
    this.root.classList.toggle('stale', s.stale);
    this.root.dataset.stale = s.stale ? (lost ? 'lost' : 'old') : 'no';
  }

  // ---- mode ----
  setMode(live) {
    this.state.live = live;
    const b = this.q('mode');
    b.textContent = live ? 'Hold' : 'Go live';
    b.classList.toggle('held', !live);
    b.dataset.mode = live ? 'live' : 'held';
    this.root.classList.toggle('held', !live);
    this.tick();
  }

  // The chart's mode as kxgraph knows it ({live, version}); a report older
  // than this page's own last mode command is out of date.
  takeMode(mode) {
    if (typeof mode.live !== 'boolean') return;
    if ((mode.version || 0) < (this.modeVersion || 0)) return;
    this.modeVersion = mode.version || 0;
    this.setMode(mode.live);
  }

  async toggleMode() {
    const live = this.state.live === false;
    this.setMode(live);
    const r = await this.command('mode', { live });
    if (!r) this.setMode(!live);
    else if (r.mode) this.takeMode(r.mode);
  }

  // Posts a command; its answer, or null after showing the error.
  async command(what, body) {
    try {
      this.showError('');
      this.state.commandsSent.push({ what, ...body });
      if (this.state.commandsSent.length > 200) this.state.commandsSent.shift();
      return (await api('POST', this.path(what), body)) || {};
    } catch (e) {
      this.showError(what + ': ' + e.message);
      return null;
    }
  }

  // ---- X zoom and pan, as the chart server applies them ----
  quantize(percent) { return Math.round(clamp(percent, 0, 100) * this.divisor) / this.divisor; }

  // The window after a zoom of Z percent from WIDTH/OFFSET, then a pan of P percent.
  apply(z, p) {
    const n = this.divisions;
    let w = roundHalfUp(n * z / 100);
    if (z !== 0 && w === 0) w = 1;
    if (z === 0 || w >= n) w = n;
    const q = roundHalfUp(n * p / 100);
    const offset = q < 1 ? 0 : Math.min(q, n - w);
    return { width: w, offset };
  }

  // Wish for WIDTH divisions starting at OFFSET (both in divisions, not yet whole).
  wishWindow(width, offset) {
    const n = this.divisions;
    const z = this.quantize(100 * clamp(width, 1, n) / n);
    const w = this.apply(z, 0).width;
    const p = this.quantize(100 * clamp(offset, 0, n - w) / n);
    this.view = this.state.view = this.apply(z, p);
    this.wish = { zoom: z, pan: p };
    this.q('zoom-input').value = z;
    this.q('pan-input').value = p;
    this.pump();
  }

  wishPercent(zoom, pan) {
    const z = this.quantize(zoom), p = this.quantize(pan);
    this.view = this.state.view = this.apply(z, p);
    this.wish = { zoom: z, pan: p };
    this.q('zoom-input').value = z;
    this.q('pan-input').value = p;
    this.pump();
  }

  // Sends the next part of the latest wish unless a command is in flight.
  // The panel's data-commands says "busy" while a wish is not yet done.
  async pump() {
    this.root.dataset.commands = this.inFlight || this.wish ? 'busy' : 'idle';
    if (this.inFlight || !this.wish || !this.state.display) return;
    const w = this.wish;
    let what = null, percent = 0;
    if (w.zoom !== this.sent.zoom) { what = 'zoom'; percent = w.zoom; } else if (w.pan !== this.sent.pan) { what = 'pan'; percent = w.pan; }
    if (!what) {
      this.wish = null;
      this.root.dataset.commands = 'idle';
      return;
    }
    this.inFlight = 'request';
    this.sent[what] = percent;
    const n = this.divisions;
    const from = this.serverView || this.currentView();
    if (what === 'zoom') {
      const width = this.apply(percent, 0).width;
      this.expect = { width, offset: Math.min(from.offset, n - width) };
    } else {
      const q = roundHalfUp(n * percent / 100);
      this.expect = { width: from.width, offset: q < 1 ? 0 : Math.min(q, n - from.width) };
    }
    const ok = await this.command(what, { percent });
    if (!ok) {
      this.sent[what] = null;
      this.expect = null;
    } else {
      this.serverView = this.expect;
    }
    this.inFlight = 'settling';
    this.settleTimer = setTimeout(() => this.settled(), SETTLE_MS);
    // The frame of the command may have come before its answer.
    if (this.matches(this.state.latest, this.expect)) this.settled();
  }

  // True when FRAME shows the window VIEW (its offset is checked when the
  // chart's X axis is known, from the window tags).
  matches(frame, view) {
    if (!frame || !view || frame.viewWidth !== view.width) return false;
    const ax = this.info.xAxis;
    if (!ax || !frame.x) return true;
    const step = (ax.max - ax.min) / this.divisions;
    return Math.abs(frame.x.min - (ax.min + view.offset * step)) < Math.abs(step) / 2;
  }

  // The window FRAME shows, when it can be told: its width, and its first
  // division from the window tags and the chart's X axis.
  windowOf(frame) {
    if (!frame || !frame.viewWidth) return null;
    const ax = this.info.xAxis;
    let offset = null;
    if (ax && frame.x) {
      const step = (ax.max - ax.min) / this.divisions;
      const k = Math.round((frame.x.min - ax.min) / step);
      if (k >= 0 && k + frame.viewWidth <= this.divisions) offset = k;
    }
    return { width: frame.viewWidth, offset };
  }

  // A frame came (or the settle time passed) after the command's answer.
  settled() {
    if (this.inFlight !== 'settling') return;
    clearTimeout(this.settleTimer);
    this.inFlight = false;
    this.pump();
  }

  currentView() {
    const n = this.divisions;
    const width = this.view.width ?? (this.state.frame && this.state.frame.viewWidth) ?? n;
    return { n, width, offset: this.view.offset };
  }

  // Zoom by FACTOR (below 1 zooms in) around the fraction F of the picture.
  zoomAround(factor, f) {
    const { n, width, offset } = this.currentView();
    const w = clamp(Math.round(width * factor), 1, n);
    if (w === width && factor !== 1) return;
    const u = offset + f * width;
    this.wishWindow(w, u - f * w);
  }

  panBy(divisions) {
    const { width, offset } = this.currentView();
    this.wishWindow(width, offset + divisions);
  }

  reset() { this.wishPercent(100, 0); }

  // ---- drawing ----
  // Draws FRAME at the next animation frame. A frame still waiting for its
  // turn is drawn at once first, unless drawing takes so long (over 12 ms a
  // frame) that the page would fall behind: then only the latest is drawn.
  schedule(frame) {
    if (this.state.pending && this.state.pending !== frame && this.lastDrawMs < 12) this.drawPending();
    this.state.pending = frame;
    if (!this.rafPending) {
      this.rafPending = true;
      requestAnimationFrame(() => { this.rafPending = false; this.drawPending(); });
    }
  }

  drawPending() {
    const frame = this.state.pending;
    if (!frame) return;
    this.state.pending = null;
    const started = performance.now();
    this.draw(frame);
    if (frame.seq > 0) this.state.framesDrawn++;
    this.lastDrawMs = performance.now() - started;
    this.state.drawMilliseconds += this.lastDrawMs;
    this.svg.dataset.framesDrawn = this.state.framesDrawn;
    this.svg.dataset.viewWidth = frame.viewWidth || 0;
  }

  draw(frame) {
    const s = this.state;
    s.frame = frame;
    // A window changed elsewhere (another display, the zoom tags at activation)
    // becomes this page's window unless this page is changing it itself.
    const shown = this.windowOf(frame);
    if (shown && !this.inFlight && !this.wish &&
        (shown.width !== this.view.width || (shown.offset !== null && shown.offset !== this.view.offset))) {
      const offset = shown.offset ?? Math.min(this.view.offset, this.divisions - shown.width);
      this.view = this.state.view = { width: shown.width, offset };
      this.serverView = { ...this.view };
      this.q('zoom-input').value = Number((100 * shown.width / this.divisions).toPrecision(6));
      this.q('pan-input').value = Number((100 * offset / this.divisions).toPrecision(6));
    }
    const r = drawFrame(this.svg, this.canvas, frame, this.info.axes, this.hidden);
    this.layout = r.layout;
    this.shapes = r.shapes;
    s.drawn = r.drawn;
    drawLegend(this.q('legend'), frame, this.info.axes, this.hidden, (name) => this.togglePlot(name));
    const x = frame.x ? `, X ${fmt(frame.x.min)} … ${fmt(frame.x.max)}${this.info.axes && this.info.axes.x_unit ? ' ' + this.info.axes.x_unit : ''}` : '';
    this.q('info').textContent = frame.points && !frame.cleared
      ? `View: ${fmt(frame.viewWidth)} of ${this.divisions} divisions, ${frame.points} points${x}, frame ${frame.seq}`
      : '';
    if (this.cursorX !== undefined) this.showCursor(this.cursorX);
  }

  togglePlot(name) {
    if (this.hidden.has(name)) this.hidden.delete(name); else this.hidden.add(name);
    if (this.state.frame) this.draw(this.state.frame);
  }

  // ---- the cursor: X and every plot's value at the grid point nearest X ----
  pointAt(clientX) {
    const frame = this.state.frame, L = this.layout;
    if (!frame || !frame.points || !L) return null;
    const box = this.svg.getBoundingClientRect();
    const sx = (clientX - box.left) * L.width / box.width;
    const n = frame.points;
    return clamp(Math.round(n > 1 ? (sx - L.left) / L.pw * (n - 1) : 0), 0, n - 1);
  }

  fraction(clientX) {
    const L = this.layout;
    if (!L) return 0.5;
    const box = this.svg.getBoundingClientRect();
    return clamp(((clientX - box.left) * L.width / box.width - L.left) / L.pw, 0, 1);
  }

  // Shows the cursor at the X value X (the nearest grid point); null hides it.
  showCursor(x) {
    this.cursorX = x;
    const frame = this.state.frame, L = this.layout;
    const line = this.svg.querySelector('.cursor');
    if (!frame || !frame.points || !L || !line || x === null) {
      if (line) { line.setAttribute('x1', -10); line.setAttribute('x2', -10); }
      return;
    }
    const n = frame.points;
    const x0 = xOf(frame, 0), x1 = xOf(frame, n - 1);
    const k = clamp(Math.round(n > 1 && x1 !== x0 ? (x - x0) / (x1 - x0) * (n - 1) : 0), 0, n - 1);
    const px = pixelX(L, frame, k);
    line.setAttribute('x1', px);
    line.setAttribute('x2', px);
    const unit = (this.info.axes && this.info.axes.x_unit) || '';
    const parts = [`X ${fmt(xOf(frame, k))}${unit ? ' ' + unit : ''}`];
    frame.plots.forEach((plot, p) => {
      if (this.hidden.has(plot.name)) return;
      const v = plot.values[k];
      let st = 'empty';
      if (v !== null) st = at(plot.pens, k) ? 'line' : 'marker';
      const u = plotUnit(frame, this.info.axes, p);
      parts.push(`${plot.name}: ${fmt(v)}${u && v !== null ? ' ' + u : ''} (${st})`);
    });
    this.q('readout').textContent = parts.join('   ');
  }

  // ---- mouse, touch and keys ----
  wire() {
    const q = this.q;
    q('mode').addEventListener('click', () => this.toggleMode());
    q('zoom-apply').addEventListener('click', () => this.wishPercent(Number(q('zoom-input').value), this.currentPan()));
    for (const b of this.root.querySelectorAll('.zoom-quick')) {
      b.addEventListener('click', () => this.wishPercent(Number(b.dataset.percent), this.currentPan()));
    }
    q('pan-apply').addEventListener('click', () => this.wishPercent(this.currentZoom(), Number(q('pan-input').value)));
    q('pan-left').addEventListener('click', () => this.panBy(-0.1 * this.currentView().width));
    q('pan-right').addEventListener('click', () => this.panBy(0.1 * this.currentView().width));
    q('reset').addEventListener('click', () => this.reset());
    q('csv').addEventListener('click', (ev) => this.downloadCsv(ev));
    q('png').addEventListener('click', () => this.exportPng());
    q('svg').addEventListener('click', () => this.exportSvg());

    const svg = this.svg;
    svg.addEventListener('wheel', (ev) => {
      ev.preventDefault();
      const steps = clamp(ev.deltaY / 100, -4, 4) || Math.sign(ev.deltaY);
      this.zoomAround(Math.pow(1.25, steps), this.fraction(ev.clientX));
    }, { passive: false });
    svg.addEventListener('dblclick', (ev) => { ev.preventDefault(); this.reset(); });

    const pointers = new Map();
    let gesture = null;
    svg.addEventListener('pointerdown', (ev) => {
      if (ev.button !== 0) return;
      svg.setPointerCapture(ev.pointerId);
      pointers.set(ev.pointerId, ev.clientX);
      const view = this.currentView();
      if (pointers.size === 2) {
        const [a, b] = [...pointers.values()];
        gesture = { kind: 'pinch', distance: Math.abs(a - b) || 1, f: this.fraction((a + b) / 2), view };
      } else if (ev.shiftKey) {
        gesture = { kind: 'box', x: ev.clientX, view };
      } else {
        gesture = { kind: 'pan', x: ev.clientX, view, moved: false };
      }
    });
    svg.addEventListener('pointermove', (ev) => {
      if (pointers.has(ev.pointerId)) pointers.set(ev.pointerId, ev.clientX);
      if (!gesture) {
        const k = this.pointAt(ev.clientX);
        if (k !== null) this.page.cursorMoved(this, xOf(this.state.frame, k));
        return;
      }
      const L = this.layout;
      const box = svg.getBoundingClientRect();
      const scale = L ? L.width / box.width : 1;
      if (gesture.kind === 'pan' && L) {
        const dx = (ev.clientX - gesture.x) * scale;
        if (Math.abs(dx) < 3 && !gesture.moved) return;
        gesture.moved = true;
        const { width, offset } = gesture.view;
        this.wishWindow(width, offset - dx / L.pw * width);
      } else if (gesture.kind === 'box' && L) {
        const a = (gesture.x - box.left) * scale, b = (ev.clientX - box.left) * scale;
        const r = svg.querySelector('.zoom-box');
        const lo = clamp(Math.min(a, b), L.left, L.left + L.pw), hi = clamp(Math.max(a, b), L.left, L.left + L.pw);
        r.setAttribute('x', lo);
        r.setAttribute('width', hi - lo);
      } else if (gesture.kind === 'pinch' && pointers.size === 2) {
        const [a, b] = [...pointers.values()];
        const { width, offset } = gesture.view;
        const w = clamp(width * gesture.distance / (Math.abs(a - b) || 1), 1, this.divisions);
        this.wishWindow(w, offset + gesture.f * width - gesture.f * w);
      }
    });
    const end = (ev) => {
      pointers.delete(ev.pointerId);
      if (!gesture) return;
      if (gesture.kind === 'box') {
        const r = svg.querySelector('.zoom-box');
        r.setAttribute('width', 0);
        const f1 = this.fraction(gesture.x), f2 = this.fraction(ev.clientX);
        const { width, offset } = gesture.view;
        if (Math.abs(f2 - f1) * width >= 1) {
          this.wishWindow(Math.abs(f2 - f1) * width, offset + Math.min(f1, f2) * width);
        }
      }
      if (pointers.size === 0 || gesture.kind !== 'pinch') gesture = null;
    };
    svg.addEventListener('pointerup', end);
    svg.addEventListener('pointercancel', end);
    svg.addEventListener('pointerleave', () => { if (!gesture) this.page.cursorMoved(this, null); });

    this.root.addEventListener('keydown', (ev) => this.key(ev));
    this.root.addEventListener('pointerenter', () => { this.page.active = this; });
    this.root.addEventListener('focusin', () => { this.page.active = this; });
  }

  currentZoom() { return 100 * this.currentView().width / this.divisions; }
  currentPan() { return 100 * this.currentView().offset / this.divisions; }

  // Keys: h or space hold / go live; + and - zoom in and out by half; the
  // arrows pan a tenth of the view; 0 or Home resets to 100 % / 0.
  key(ev) {
    if (ev.target && /^(INPUT|SELECT|TEXTAREA)$/.test(ev.target.tagName)) return false;
    if (ev.ctrlKey || ev.metaKey || ev.altKey) return false;
    const { width } = this.currentView();
    switch (ev.key) {
      case 'h': case 'H': case ' ': this.toggleMode(); break;
      case '+': case '=': this.zoomAround(0.5, 0.5); break;
      case '-': case '_': this.zoomAround(2, 0.5); break;
      case 'ArrowLeft': this.panBy(-0.1 * width); break;
      case 'ArrowRight': this.panBy(0.1 * width); break;
      case '0': case 'Home': this.reset(); break;
      default: return false;
    }
    ev.preventDefault();
    ev.stopPropagation();
    return true;
  }

  // ---- export: CSV of the frame, SVG and PNG of the picture ----
  fileName(ext) {
    const t = stamp(this.state.lastFrameAt || Date.now()).replace(/[-:]/g, '');
    return `${this.info.view}-${this.info.object}-${t}.${ext}`.replace(/[^A-Za-z0-9.-]/g, '_');
  }

  save(blob, name) {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 1000);
  }

  frameCsv(frame) {
    const field = (t) => (/[",\r\n]/.test(t) ? '"' + t.replace(/"/g, '""') + '"' : t);
    const rows = [['x', ...frame.plots.map((p) => field(p.name))].join(',')];
    for (let k = 0; k < frame.points; k++) {
      const cells = [String(xOf(frame, k))];
      for (const p of frame.plots) cells.push(p.values[k] === null ? '' : String(p.values[k]));
      rows.push(cells.join(','));
    }
    return rows.join('\r\n') + '\r\n';
  }

  downloadCsv(ev) {
    const frame = this.state.frame;
    if (!frame || !frame.points) return;  // nothing drawn yet: the server's copy
    ev.preventDefault();
    this.save(new Blob([this.frameCsv(frame)], { type: 'text/csv' }), `${frame.view}-${frame.object}.csv`.replace(/[^A-Za-z0-9.-]/g, '_'));
  }

  // The picture as a standalone SVG: the chart's name and the time of its
  // frame above it, every colour resolved (no style sheet needed).
  pictureSvg() {
    const L = this.layout || { width: 960, height: 440 };
    const head = 2 * MIN_FONT + 10;
    const out = svgEl('svg', { xmlns: SVG_NS, width: L.width, height: L.height + head, viewBox: `0 0 ${L.width} ${L.height + head}` });
    const cs = getComputedStyle(this.root);
    const v = (name) => cs.getPropertyValue(name).trim();
    svgEl('rect', { x: 0, y: 0, width: L.width, height: L.height + head, fill: v('--chart') || '#fff' }, out);
    const title = this.q('chart-title').textContent;
    const time = this.state.lastFrameAt ? stamp(this.state.lastFrameAt) : 'no frame';
    svgEl('text', { x: 8, y: MIN_FONT + 6, fill: v('--fg'), 'font-size': MIN_FONT + 2, 'font-weight': 'bold', 'font-family': 'sans-serif' }, out)
      .textContent = title;
    svgEl('text', { x: L.width - 8, y: MIN_FONT + 6, fill: v('--muted'), 'font-size': MIN_FONT, 'text-anchor': 'end', 'font-family': 'sans-serif' }, out)
      .textContent = `frame ${this.state.frame ? this.state.frame.seq : 0}, ${time}${this.state.live === false ? ', held' : ''}`;
    const g = svgEl('g', { transform: `translate(0 ${head})` }, out);
    const copy = this.svg.cloneNode(true);
    copy.querySelectorAll('.cursor, .zoom-box').forEach((e) => e.remove());
    // The curves, drawn on the canvas on the screen, as SVG paths clipped to the plot area.
    const frame = this.state.frame;
    if (frame && this.shapes && this.layout && this.layout.pw) {
      const L = this.layout;
      const clip = svgEl('clipPath', { id: 'export-area' }, svgEl('defs', {}, copy));
      svgEl('rect', { x: L.left, y: L.top, width: L.pw, height: L.ph }, clip);
      const curves = svgEl('g', { 'clip-path': 'url(#export-area)', class: 'curves' }, copy);
      this.shapes.forEach((sh, p) => svgPlot(curves, sh, frame.plots[p] && frame.plots[p].hold, p));
    }
    for (const e of copy.querySelectorAll('.axis')) { if (!e.getAttribute('style')) e.setAttribute('stroke', v('--axis')); e.setAttribute('fill', 'none'); }
    for (const e of copy.querySelectorAll('.grid')) e.setAttribute('stroke', v('--grid'));
    for (const e of copy.querySelectorAll('text')) {
      if (!e.getAttribute('style')) e.setAttribute('fill', e.classList.contains('message') ? v('--muted') : v('--fg'));
      e.setAttribute('font-size', e.classList.contains('message') ? MIN_FONT + 4 : MIN_FONT);
      e.setAttribute('font-family', 'sans-serif');
    }
    for (const e of [...copy.childNodes]) g.appendChild(e);
    return new XMLSerializer().serializeToString(out);
  }

  exportSvg() {
    this.save(new Blob([this.pictureSvg()], { type: 'image/svg+xml' }), this.fileName('svg'));
  }

  exportPng() {
    const text = this.pictureSvg();
    const img = new Image();
    const url = URL.createObjectURL(new Blob([text], { type: 'image/svg+xml' }));
    img.onload = () => {
      const ratio = Math.max(1, Math.min(2, window.devicePixelRatio || 1));
      const canvas = document.createElement('canvas');
      canvas.width = img.width * ratio;
      canvas.height = img.height * ratio;
      const ctx = canvas.getContext('2d');
      ctx.scale(ratio, ratio);
      ctx.drawImage(img, 0, 0);
      URL.revokeObjectURL(url);
      canvas.toBlob((blob) => this.save(blob, this.fileName('png')), 'image/png');
    };
    img.onerror = () => { URL.revokeObjectURL(url); this.showError('PNG: the picture could not be rendered'); };
    img.src = url;
  }
}
