// viewer.js - the kxgraph page: the chart list, and one chart or a dashboard
// of several (?chart=N, ?charts=N,M,...), each its own display client
// (chart.js). Cursors are linked across the charts that show the same X
// range. ?stale=S sets the age in seconds after which a live chart's picture
// counts as old (default 5, 0 never). window.kxgraphViewer is the first
// chart's state and window.kxgraphPanels every chart's (for tests and for
// the curious).

const $ = (id) => document.getElementById(id);

function showError(text) {
  const e = $('error');
  e.textContent = text;
  e.hidden = !text;
}

const page = {
  template: $('panel-template'),
  panels: [],
  active: null,
  staleSeconds: 5,
  // The cursor of SOURCE is at X (null: gone); charts with the same X range follow.
  cursorMoved(source, x) {
    const f = source.state.frame;
    for (const p of this.panels) {
      const g = p.state.frame;
      const same = p === source || (x !== null && f && g && f.x && g.x && f.x.min === g.x.min && f.x.max === g.x.max);
      p.showCursor(same ? x : null);
      p.root.classList.toggle('linked', same && p !== source && x !== null);
    }
  },
};

async function showList() {
  $('list-view').hidden = false;
  const charts = await api('GET', '/api/charts');
  const body = document.querySelector('#chart-list tbody');
  $('list-empty').hidden = charts.length > 0;
  $('dashboard-open').hidden = charts.length < 2;
  for (const c of charts) {
    const tr = document.createElement('tr');
    const pick = document.createElement('input');
    pick.type = 'checkbox';
    pick.className = 'pick';
    pick.value = c.id;
    pick.setAttribute('aria-label', 'show ' + c.view + ' on the dashboard');
    const link = document.createElement('a');
    link.href = '/?chart=' + c.id;
    link.textContent = c.view;
    link.className = 'open-chart';
    const cells = [pick, link, c.object, c.name || '(no chart)', c.plots.join(', '), String(c.divisions)];
    for (const v of cells) {
      const td = document.createElement('td');
      if (typeof v === 'string') td.textContent = v; else td.appendChild(v);
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
  $('dashboard-open').addEventListener('click', () => {
    const ids = [...document.querySelectorAll('.pick:checked')].map((b) => b.value);
    location.href = '/?charts=' + (ids.length ? ids : charts.map((c) => c.id)).join(',');
  });
}

async function showCharts(ids) {
  const charts = await api('GET', '/api/charts');
  const infos = ids.map((id) => {
    const c = charts.find((x) => x.id === id);
    if (!c) throw new Error('no chart ' + id);
    return c;
  });
  const grid = $('charts');
  grid.hidden = false;
  grid.classList.toggle('dashboard', infos.length > 1);
  if (infos.length === 1) {
    const c = infos[0];
    $('title').textContent = `${c.view} / ${c.object}${c.name ? ' — ' + c.name : ''}`;
    document.title = `${c.view} / ${c.object} - kxgraph`;
  } else {
    $('title').textContent = 'Dashboard: ' + infos.map((c) => c.view).join(', ');
    document.title = 'Dashboard - kxgraph';
  }
  page.panels = infos.map((c, i) => new ChartPanel(page, c, i));
  window.kxgraphPanels = page.panels.map((p) => p.state);
  window.kxgraphViewer = page.panels[0].state;
  for (const p of page.panels) p.mount(grid);
  page.active = page.panels[0];
  // Keys go to the chart under the pointer or with the focus.
  document.addEventListener('keydown', (ev) => { if (page.active && ev.target === document.body) page.active.key(ev); });
  const closeAll = () => page.panels.forEach((p) => p.close());
  window.addEventListener('pagehide', closeAll);
  window.addEventListener('beforeunload', closeAll);
  setInterval(() => page.panels.forEach((p) => p.tick()), 500);
  // The picture follows a change of the system's colour scheme at once.
  darkScheme.addEventListener('change', () => page.panels.forEach((p) => p.state.frame && p.schedule(p.state.frame)));
  await Promise.all(page.panels.map((p) => p.open().catch((e) => p.showError(e.message))));
}

document.documentElement.style.setProperty('--chart-light', KXGRAPH_COLOURS.background.light);
document.documentElement.style.setProperty('--chart-dark', KXGRAPH_COLOURS.background.dark);
const params = new URLSearchParams(location.search);
if (params.has('stale')) {
  const s = Number(params.get('stale'));
  if (isFinite(s) && s >= 0) page.staleSeconds = s;
}
const wanted = [...params.getAll('chart'), ...params.getAll('charts')].join(',').split(',').filter((t) => t !== '');
const start = wanted.length ? showCharts(wanted.map(Number)) : showList();
start.catch((e) => showError(e.message));
