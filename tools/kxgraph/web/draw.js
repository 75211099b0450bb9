// draw.js - one frame of a chart as SVG: the layout from the picture's real
// size (text never shrinks below MIN_FONT pixels), a Y scale for every group
// of plots that share a visible Y range, the X axis in the chart's units,
// every plot's curve with its colour bands, gaps, pens, markers and hold
// steps, and the legend. Pure functions of the frame, the chart's axis titles
// and the colour scheme; the panel (chart.js) owns the state.

const SVG_NS = 'http://www.w3.org/2000/svg';
const MIN_FONT = 12;
const DASHES = { 1: '', 2: '6 4', 3: '2 3', 4: '8 3 2 3', 5: '12 4' };

// Every colour comes from the colour table (KXGRAPH_COLOURS, bundled with
// the script): the plots' own colours by position, the colour-limit colours
// by number, each in a light and a dark variant for the colour scheme.
const darkScheme = window.matchMedia('(prefers-color-scheme: dark)');
const scheme = () => (darkScheme.matches ? 'dark' : 'light');
const LIMIT_COLOURS = new Map(KXGRAPH_COLOURS.colours.map((c) => [c.number, c]));

function plotColor(p) {
  const plots = KXGRAPH_COLOURS.plots;
  return plots[p % plots.length][scheme()];
}
// Colour 0, and a number the table does not hold, is the plot's own colour.
function pointColor(p, color) {
  const c = color ? LIMIT_COLOURS.get(color) : undefined;
  return c ? c[scheme()] : plotColor(p);
}

const svgEl = (name, attrs, parent) => {
  const e = document.createElementNS(SVG_NS, name);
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
const withUnit = (title, unit) => (unit ? `${title} (${unit})` : title);

// The X value of point K of the frame (the view's points, lowest first).
function xOf(frame, k) {
  const n = frame.points;
  if (frame.x && n > 1) return frame.x.min + (frame.x.max - frame.x.min) * k / (n - 1);
  return k;
}

function ticks(lo, hi, count) {
  if (!isFinite(lo) || !isFinite(hi) || hi === lo) return [lo];
  const raw = (hi - lo) / Math.max(1, count);
  const mag = Math.pow(10, Math.floor(Math.log10(Math.abs(raw))));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * mag).find((s) => s >= Math.abs(raw)) || raw;
  const a = Math.min(lo, hi), b = Math.max(lo, hi);
  // Counted in steps from the first tick: a step below the spacing of the
  // doubles near A (a narrow range of large values) would not move a running
  // sum. Such ticks fall together and are given once; a tick is shown rounded
  // to 12 digits only where that keeps it inside the range.
  const base = Math.ceil(a / step) * step;
  const steps = Math.floor((b - base) / step + 1e-9);
  if (!isFinite(base) || !(steps >= 0)) return [];
  const out = [];
  for (let k = 0; k <= Math.min(steps, 4 * Math.max(1, count) + 1); k++) {
    let t = base + k * step;
    const shown = Number(t.toPrecision(12));
    if (shown >= a - step * 1e-9 && shown <= b + step * 1e-9) t = shown;
    if (out.length === 0 || out[out.length - 1] !== t) out.push(t);
  }
  return out;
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

// The plots grouped by their visible Y range: one scale per group, in the
// order of the group's first plot. AXES gives the titles and units.
function scaleGroups(frame, axes) {
  const groups = [];
  (frame.plots || []).forEach((plot, p) => {
    let g = groups.find((x) => x.yMin === plot.yMin && x.yMax === plot.yMax);
    if (!g) groups.push(g = { yMin: plot.yMin, yMax: plot.yMax, plots: [] });
    g.plots.push(p);
  });
  for (const g of groups) {
    const names = g.plots.map((p) => plotTitle(frame, axes, p));
    const units = [...new Set(g.plots.map((p) => plotUnit(frame, axes, p)).filter(Boolean))];
    g.title = withUnit(names.join(', '), units.join(', '));
    g.color = plotColor(g.plots[0]);
    g.labels = ticks(g.yMin, g.yMax, 6).map(fmt);
  }
  return groups;
}
function plotAxes(frame, axes, p) {
  const plots = axes && axes.plots;
  const name = frame.plots[p].name;
  return (plots && plots[name]) || {};
}
const plotTitle = (frame, axes, p) => plotAxes(frame, axes, p).title || frame.plots[p].name;
const plotUnit = (frame, axes, p) => plotAxes(frame, axes, p).unit || '';
function xTitle(frame, axes) {
  if (!frame.x) return 'point of the view';
  return withUnit((axes && axes.x_title) || 'X', (axes && axes.x_unit) || '');
}

// Where everything goes in a picture of WIDTH x HEIGHT pixels: scales
// alternate left and right, each as wide as its labels and its title.
function layout(width, height, groups) {
  const charWidth = MIN_FONT * 0.62;
  const axisWidth = (g) => Math.ceil(Math.max(3, ...g.labels.map((t) => t.length)) * charWidth) + 10 + MIN_FONT + 6;
  let left = 8, right = 8;
  const placed = groups.map((g, i) => {
    const w = axisWidth(g);
    const side = i % 2 === 0 ? 'left' : 'right';
    const offset = side === 'left' ? left : right;
    if (side === 'left') left += w; else right += w;
    return { ...g, side, offset, width: w };
  });
  left = Math.max(left, 40);
  right = Math.max(right, 24);
  const top = 12, bottom = MIN_FONT * 2 + 22;
  const pw = Math.max(20, width - left - right), ph = Math.max(20, height - top - bottom);
  return { width, height, left, right, top, bottom, pw, ph, axes: placed };
}

const pixelX = (L, frame, k) => L.left + (frame.points > 1 ? L.pw * k / (frame.points - 1) : L.pw / 2);
function pixelY(L, plot, v) {
  const span = plot.yMax - plot.yMin;
  const f = span > 0 ? (v - plot.yMin) / span : 0.5;
  return L.top + L.ph * (1 - f);
}

function drawAxes(svg, L, frame, axes) {
  svgEl('rect', { x: L.left, y: L.top, width: L.pw, height: L.ph, class: 'axis' }, svg);
  const n = frame.points;
  const xlo = xOf(frame, 0), xhi = xOf(frame, Math.max(0, n - 1));
  const xTicks = ticks(xlo, xhi, Math.max(2, Math.floor(L.pw / 90)));
  for (const t of xTicks) {
    const px = n > 1 && xhi !== xlo ? L.left + L.pw * (t - xlo) / (xhi - xlo) : L.left;
    svgEl('line', { x1: px, x2: px, y1: L.top, y2: L.top + L.ph, class: 'grid' }, svg);
    svgEl('text', { x: px, y: L.top + L.ph + MIN_FONT + 6, 'text-anchor': 'middle', class: 'tick x-tick' }, svg)
      .textContent = fmt(t);
  }
  svgEl('text', { x: L.left + L.pw / 2, y: L.height - 6, 'text-anchor': 'middle', class: 'axis-title x-title' }, svg)
    .textContent = xTitle(frame, axes);
  // Each scale is a column outward from the plot area: ticks at its inner
  // edge, its title (rotated) at the outer edge, all in its first plot's colour.
  L.axes.forEach((a, i) => {
    const g = svgEl('g', { class: 'y-axis', 'data-plots': a.plots.join(' ') }, svg);
    const left = a.side === 'left';
    const inner = left ? L.left - (a.offset - 8) : L.left + L.pw + (a.offset - 8);
    const outer = left ? inner - a.width : inner + a.width;
    if (i > 1) svgEl('line', { x1: inner, x2: inner, y1: L.top, y2: L.top + L.ph, class: 'axis', style: 'stroke:' + a.color }, g);
    for (const t of ticks(a.yMin, a.yMax, Math.max(2, Math.floor(L.ph / 45)))) {
      const py = pixelY(L, a, t);
      if (i === 0) svgEl('line', { x1: L.left, x2: L.left + L.pw, y1: py, y2: py, class: 'grid' }, svg);
      svgEl('text', {
        x: left ? inner - 6 : inner + 6, y: py + 4, 'text-anchor': left ? 'end' : 'start', style: 'fill:' + a.color, class: 'tick y-tick',
      }, g).textContent = fmt(t);
    }
    const ty = L.top + L.ph / 2;
    const tx = left ? outer + MIN_FONT : outer - MIN_FONT;
    svgEl('text', {
      x: tx, y: ty, 'text-anchor': 'middle', style: 'fill:' + a.color, class: 'axis-title y-title',
      transform: `rotate(${left ? -90 : 90} ${tx} ${ty})`,
    }, g).textContent = a.title;
  });
}

// Which points of plot P carry its line when more points than pixel
// columns fall on it (null: all of them). Within one column (of a picture
// drawn at up to twice the CSS pixels) a run of line through many points
// shows only as its first and last point and its lowest and highest: the
// points between add nothing to the picture and are left out (for hold
// steps too: their corners within one column do not show either). Points
// where the pen or the colour changes, and points next to gaps, always
// stay; markers are drawn at every point whatever this says.
function linePoints(L, frame, plot, penAt, colourAt, xOfPoint) {
  const n = frame.points, values = plot.values;
  if (n - 1 <= 2 * L.pw) return null;
  const keep = new Uint8Array(n);
  const keyOf = (j) => (penAt(j) || (j + 1 < n ? penAt(j + 1) : 0)) * 4096 + (colourAt(j) | 0);
  let open = false, column = 0, first = 0, low = 0, high = 0, prev = 0;
  const close = (lastK) => { keep[first] = keep[low] = keep[high] = keep[lastK] = 1; open = false; };
  const take = (k) => {
    if (values[k] < values[low]) low = k;
    if (values[k] > values[high]) high = k;
  };
  for (let k = 0; k < n; k++) {
    if (values[k] === null) {
      if (open) close(prev);
      continue;
    }
    const c = Math.floor(2 * xOfPoint(k));
    if (open && keyOf(prev) !== keyOf(k)) {
      take(k);
      close(k);  // the end of the old pen or colour, the start of the new
    } else if (open && c !== column) {
      close(prev);
    }
    if (!open) {
      open = true;
      column = c;
      first = low = high = k;
    } else {
      take(k);
    }
    prev = k;
  }
  if (open) close(prev);
  return keep;
}

// The curve of plot P: line pieces by pen and colour ("pen|colour" -> the
// pieces' end points x1, y1, x2, y2 one after the other, drawn as steps for
// the hold methods), marker positions by colour (type, x, y one after the
// other), and the number of points drawn. One pass over the points, without
// an allocation per point (the pieces of one pen and colour follow each
// other, so the list is looked up only where they change); the canvas and
// the SVG export draw from it.
function plotShapes(L, frame, plot, p) {
  const n = frame.points;
  const values = plot.values, colors = plot.colors, pens = plot.pens, markers = plot.markers;
  const lines = new Map(), marks = new Map();
  const colourOf = new Map();  // colour number -> the colour of this plot and scheme
  const colour = (number) => {
    let c = colourOf.get(number);
    if (c === undefined) colourOf.set(number, c = pointColor(p, number));
    return c;
  };
  const penAt = Array.isArray(pens) ? (k) => pens[k] : () => pens;
  const colourAt = Array.isArray(colors) ? (k) => colors[k] : () => colors;
  const x0 = L.left, pw = L.pw, last = n - 1, xMid = L.left + L.pw / 2;
  const span = plot.yMax - plot.yMin, top = L.top, ph = L.ph;
  const yOf = span > 0 ? (v) => top + ph * (1 - (v - plot.yMin) / span) : () => top + ph * 0.5;  // as pixelY
  const xOfPoint = n > 1 ? (k) => x0 + pw * k / last : () => xMid;  // as pixelX
  let lastPen = -1, lastColour = -1, list = null;
  // The piece from point A to point B, in the pen and colour of A's piece.
  const piece = (a, b) => {
    const pen = penAt(a) || penAt(a + 1);
    if (!pen) return;
    const number = colourAt(a);
    if (pen !== lastPen || number !== lastColour) {
      const key = pen + '|' + colour(number);
      list = lines.get(key);
      if (!list) lines.set(key, list = []);
      lastPen = pen;
      lastColour = number;
    }
    list.push(xOfPoint(a), yOf(values[a]), xOfPoint(b), yOf(values[b]));
  };
  const keep = linePoints(L, frame, plot, penAt, colourAt, xOfPoint);
  let drawnPoints = 0, kept = -1;
  for (let k = 0; k < n; k++) {
    const v = values[k];
    if (v === null) continue;
    drawnPoints++;
    const type = (Array.isArray(markers) ? markers[k] : markers) & 0x0f;
    if (type) {
      const c = colour(colourAt(k));
      let m = marks.get(c);
      if (!m) marks.set(c, m = []);
      m.push(type, xOfPoint(k), yOf(v));
    }
    if (!keep) {
      if (k + 1 < n && values[k + 1] !== null) piece(k, k + 1);
    } else if (keep[k]) {
      // Points next to a gap stay, so the point after the last one kept
      // tells whether a gap lies between them.
      if (kept >= 0 && values[kept + 1] !== null) piece(kept, k);
      kept = k;
    }
  }
  return { lines, markers: marks, drawnPoints };
}

const dashArray = (pen) => (DASHES[pen & 0x0f] || '').split(' ').filter(Boolean).map(Number);

// Draws the shapes of plot P on the canvas context CTX.
function paintPlot(ctx, shapes, hold) {
  for (const [key, pieces] of shapes.lines) {
    const [pen, color] = key.split('|');
    ctx.beginPath();
    let lx = NaN, ly = NaN;
    for (let i = 0; i < pieces.length; i += 4) {
      const x1 = pieces[i], y1 = pieces[i + 1], x2 = pieces[i + 2], y2 = pieces[i + 3];
      if (x1 !== lx || y1 !== ly) ctx.moveTo(x1, y1);
      if (hold) { ctx.lineTo(x2, y1); ctx.lineTo(x2, y2); } else ctx.lineTo(x2, y2);
      lx = x2; ly = y2;
    }
    ctx.strokeStyle = color;
    ctx.lineWidth = 1.6 + (Number(pen) >> 4);
    ctx.setLineDash(dashArray(Number(pen)));
    ctx.lineJoin = 'round';
    ctx.stroke();
  }
  ctx.setLineDash([]);
  for (const [color, list] of shapes.markers) {
    const path = new Path2D(markerPaths(list));
    ctx.strokeStyle = color;
    ctx.fillStyle = color;
    ctx.lineWidth = 1.2;
    ctx.globalAlpha = 0.35;
    ctx.fill(path);
    ctx.globalAlpha = 1;
    ctx.stroke(path);
  }
}

// The path text of the markers in LIST (type, x, y one after the other).
function markerPaths(list) {
  let d = '';
  for (let i = 0; i < list.length; i += 3) d += markerPath(list[i], list[i + 1], list[i + 2]);
  return d;
}

// The same shapes as SVG paths into G (the export).
function svgPlot(g, shapes, hold, p) {
  for (const [key, pieces] of shapes.lines) {
    const [pen, color] = key.split('|');
    let d = '';
    for (let i = 0; i < pieces.length; i += 4) {
      const x1 = pieces[i], y1 = pieces[i + 1], x2 = pieces[i + 2], y2 = pieces[i + 3];
      d += hold ? `M${x1},${y1}H${x2}V${y2}` : `M${x1},${y1}L${x2},${y2}`;
    }
    svgEl('path', {
      d, stroke: color, fill: 'none', 'stroke-width': 1.6 + (Number(pen) >> 4),
      'stroke-dasharray': DASHES[Number(pen) & 0x0f] || '', 'stroke-linejoin': 'round', class: 'curve', 'data-plot': p,
    }, g);
  }
  for (const [color, list] of shapes.markers) {
    svgEl('path', { d: markerPaths(list), stroke: color, fill: color, 'fill-opacity': 0.35, 'stroke-width': 1.2, class: 'marker', 'data-plot': p }, g);
  }
}

// Draws FRAME at the picture's current size: axes, grid and texts into SVG,
// the curves and markers onto CANVAS (laid over the SVG, the same size);
// HIDDEN holds the plots the operator hid in the legend. Returns the layout,
// what was drawn, and the shapes of every plot (for the SVG export).
function drawFrame(svg, canvas, frame, axes, hidden) {
  const box = svg.getBoundingClientRect();
  const width = Math.max(160, Math.round(box.width) || 960), height = Math.max(120, Math.round(box.height) || 440);
  const empty = !frame.points || frame.cleared;
  const shown = empty ? { points: 0, plots: frame.plots || [], x: null } : frame;
  const L = layout(width, height, scaleGroups(shown, axes));
  // The SVG (axes, grid, texts) is built again only when it would change:
  // most frames change only the curves.
  const key = JSON.stringify([width, height, scheme(), empty, frame.waiting, shown.points, shown.x,
    L.axes.map((a) => [a.yMin, a.yMax, a.title, a.color]), xTitle(shown, axes)]);
  if (svg.kxKey !== key) {
    svg.kxKey = key;
    svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
    svg.setAttribute('width', width);
    svg.setAttribute('height', height);
    svg.replaceChildren();
    drawAxes(svg, L, shown, axes);
    if (empty) {
      svgEl('text', { x: L.left + L.pw / 2, y: L.top + L.ph / 2, 'text-anchor': 'middle', class: 'message' }, svg)
        .textContent = frame.waiting ? 'waiting for the chart server' : 'cleared';
    }
    svgEl('line', { x1: -10, x2: -10, y1: L.top, y2: L.top + L.ph, class: 'cursor' }, svg);
    svgEl('rect', { x: -10, y: L.top, width: 0, height: L.ph, class: 'zoom-box' }, svg);
  }
  const drawn = { sequence: frame.seq, viewWidth: frame.viewWidth || 0, points: empty ? 0 : frame.points, x: frame.x, plots: [] };
  const ratio = Math.max(1, Math.min(2, window.devicePixelRatio || 1));
  if (canvas.width !== width * ratio || canvas.height !== height * ratio) {
    canvas.width = width * ratio;
    canvas.height = height * ratio;
    canvas.style.width = width + 'px';
    canvas.style.height = height + 'px';
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  const shapes = [];
  if (!empty) {
    ctx.save();
    ctx.beginPath();
    ctx.rect(L.left, L.top, L.pw, L.ph);
    ctx.clip();
    frame.plots.forEach((plot, p) => {
      const off = hidden.has(plot.name);
      const sh = off ? { lines: new Map(), markers: new Map(), drawnPoints: 0 } : plotShapes(L, frame, plot, p);
      if (!off) paintPlot(ctx, sh, plot.hold);
      shapes.push(sh);
      let pieces = 0, marks = 0;
      for (const v of sh.lines.values()) pieces += v.length / 4;
      for (const v of sh.markers.values()) marks += v.length / 3;
      drawn.plots.push({ name: plot.name, drawnPoints: sh.drawnPoints, hidden: off, lines: pieces, markers: marks, values: plot.values });
    });
    ctx.restore();
  }
  drawn.yScales = L.axes.map((a) => ({ plots: a.plots.map((p) => shown.plots[p].name), title: a.title, side: a.side }));
  drawn.xTitle = xTitle(shown, axes);
  return { layout: L, drawn, shapes };
}

// The legend: every plot with its line style, Y range and colour bands; a
// click on a plot hides or shows it (ONTOGGLE with the plot's name).
function drawLegend(legend, frame, axes, hidden, onToggle) {
  const key = JSON.stringify([scheme(), [...hidden], (frame.plots || []).map((p) =>
    [p.name, p.pen, p.marker, p.yMin, p.yMax, p.hold, p.bands])]);
  if (legend.kxKey === key) return;  // nothing in it changed
  legend.kxKey = key;
  legend.replaceChildren();
  (frame.plots || []).forEach((plot, p) => {
    const box = document.createElement('button');
    box.type = 'button';
    box.className = 'legend-plot' + (hidden.has(plot.name) ? ' hidden-plot' : '');
    box.title = hidden.has(plot.name) ? 'Show this plot' : 'Hide this plot (on this page only)';
    box.setAttribute('aria-pressed', hidden.has(plot.name) ? 'false' : 'true');
    box.dataset.plot = plot.name;
    const sample = svgEl('svg', { width: 40, height: 12 });
    svgEl('line', {
      x1: 2, x2: 38, y1: 6, y2: 6, stroke: plotColor(p), 'stroke-width': 2, 'stroke-dasharray': DASHES[plot.pen & 0x0f] || '',
    }, sample);
    if (plot.marker & 0x0f) svgEl('path', { d: markerPath(plot.marker & 0x0f, 20, 6), stroke: plotColor(p), fill: plotColor(p) }, sample);
    box.appendChild(sample);
    const name = document.createElement('strong');
    name.textContent = ' ' + plot.name;
    box.appendChild(name);
    const unit = plotUnit(frame, axes, p);
    box.appendChild(document.createTextNode(
      ` Y ${fmt(plot.yMin)} … ${fmt(plot.yMax)}${unit ? ' ' + unit : ''}${plot.hold ? ', steps' : ''}`));
    if (plot.bands && plot.bands.length) {
      const bands = document.createElement('div');
      for (const b of plot.bands.slice().sort((x, y) => x.limit - y.limit)) {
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
    box.addEventListener('click', () => onToggle(plot.name));
    legend.appendChild(box);
  });
}
