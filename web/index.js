// The rigwarden dashboard. The page that rigwarden serves only loads this script, so it builds
// the whole document, styles included, and loads its helpers from the same server.
(function () {
  'use strict';

  var REFRESH_MS = 10000;
  var HISTORY_POINTS = 1440;
  var CSS = [
    ':root{color-scheme:light dark;--bg:#f6f7f9;--fg:#1b1f24;--card:#fff;--muted:#5f6b7a;--line:#d9dee5;',
    '--ok:#16803c;--err:#b42318;--warn:#9a6700;--accent:#2563eb}',
    '@media (prefers-color-scheme:dark){:root{--bg:#0f1419;--fg:#e6e9ee;--card:#171d24;--muted:#97a3b3;',
    '--line:#2a333e;--ok:#4ade80;--err:#f87171;--warn:#fbbf24;--accent:#60a5fa}}',
    '*{box-sizing:border-box}body{margin:0;font:15px/1.45 system-ui,sans-serif;background:var(--bg);color:var(--fg)}',
    'header{display:flex;flex-wrap:wrap;gap:.5rem 1.5rem;align-items:baseline;padding:1rem 1.25rem;border-bottom:1px solid var(--line)}',
    'h1{font-size:1.25rem;margin:0}.muted{color:var(--muted)}main{padding:1rem 1.25rem;max-width:1400px;margin:auto}',
    '.fleet{font-size:1.1rem;margin:.25rem 0 1rem}.fleet b{font-variant-numeric:tabular-nums}',
    '.notice{padding:.75rem 1rem;border-radius:8px;margin-bottom:1rem;border:1px solid var(--line);background:var(--card)}',
    '.notice.error{border-color:var(--err);color:var(--err)}.notice.empty{border-color:var(--warn)}',
    '.card{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:.75rem;margin-bottom:1rem;overflow-x:auto}',
    'table{border-collapse:collapse;width:100%;font-variant-numeric:tabular-nums}',
    'th,td{text-align:left;padding:.4rem .45rem;font-size:.9rem;border-bottom:1px solid var(--line);white-space:nowrap}',
    'th{font-weight:600;color:var(--muted);font-size:.85rem}',
    '.st{font-weight:600}.st.ok{color:var(--ok)}.st.error{color:var(--warn)}.st.unreachable{color:var(--err)}',
    'svg{width:100%;height:220px;display:block}.legend{display:flex;flex-wrap:wrap;gap:.25rem 1rem;font-size:.85rem}',
    '.legend i{display:inline-block;width:.8rem;height:.8rem;border-radius:2px;margin-right:.3rem;vertical-align:-1px}',
    '@media (max-width:700px){thead{display:none}table,tbody,tr,td{display:block;width:100%}',
    'tr{border-bottom:2px solid var(--line);padding:.4rem 0}td{border:0;padding:.15rem .25rem;white-space:normal}',
    'td::before{content:attr(data-label) ": ";color:var(--muted);font-size:.85rem}}'
  ].join('');
  var COLUMNS = ['Device', 'Type', 'Status', 'Hashrate (av)', '5s / 1m / 5m / 15m',
    'Shares accepted / rejected', 'HW errors', 'Uptime', 'Firmware', 'Last answer'];
  var PALETTE = ['#2563eb', '#16a34a', '#d97706', '#9333ea', '#0891b2', '#db2777', '#65a30d', '#dc2626'];

  var core = null;
  var catalog = null;
  var history = [];
  var lastAnswer = {};
  var ui = {};

  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function buildPage() {
    document.title = 'rigwarden';
    var meta = el('meta', { name: 'viewport', content: 'width=device-width, initial-scale=1' });
    document.head.appendChild(meta);
    document.head.appendChild(el('style', {}, CSS));
    var header = el('header');
    header.appendChild(el('h1', {}, 'rigwarden'));
    ui.updated = el('span', { 'class': 'muted', id: 'updated' }, 'waiting for the first update…');
    header.appendChild(ui.updated);
    var main = el('main');
    ui.notice = el('div', { id: 'notice', hidden: '' });
    ui.fleet = el('div', { 'class': 'fleet', id: 'fleet' });
    ui.tableCard = el('div', { 'class': 'card' });
    var table = el('table', { id: 'devices' });
    var headRow = el('tr');
    COLUMNS.forEach(function (c) { headRow.appendChild(el('th', {}, c)); });
    table.appendChild(el('thead')).appendChild(headRow);
    ui.body = table.appendChild(el('tbody'));
    ui.tableCard.appendChild(table);
    ui.chartCard = el('div', { 'class': 'card', id: 'chart' });
    [ui.notice, ui.fleet, ui.tableCard, ui.chartCard].forEach(function (n) { main.appendChild(n); });
    document.body.appendChild(header);
    document.body.appendChild(main);
  }

  function showNotice(kind, text) {
    ui.notice.className = 'notice ' + kind;
    ui.notice.textContent = text;
    if (text) ui.notice.removeAttribute('hidden');
    else ui.notice.setAttribute('hidden', '');
  }

  function fmtCount(n) { return isFinite(n) ? String(n) : '—'; }

  function renderRows(rows, now) {
    ui.body.textContent = '';
    rows.forEach(function (r) {
      if (r.status !== 'unreachable') lastAnswer[r.name] = now;
      var statusText = r.status === 'ok' ? 'answering' :
        r.status === 'error' ? 'error status' + (r.message ? ' (' + r.message + ')' : '') : 'unreachable';
      var cells = [r.name, r.type, statusText, core.formatHashrate(r.mhsAv), core.formatHashrateList([r.mhs5s, r.mhs1m, r.mhs5m, r.mhs15m]),
        isFinite(r.accepted) ? r.accepted + ' / ' + fmtCount(r.rejected) + ' (' + r.rejectPct.toFixed(2) + ' %)' : '—',
        fmtCount(r.hwErrors),
        core.formatUptime(r.elapsed), r.firmware || '—',
        core.formatAgo(lastAnswer[r.name] === undefined ? undefined : now - lastAnswer[r.name])];
      var tr = el('tr', { 'data-device': r.name, 'data-status': r.status });
      cells.forEach(function (text, i) {
        var td = el('td', { 'data-label': COLUMNS[i] }, text);
        if (i === 2) td.className = 'st ' + r.status;
        tr.appendChild(td);
      });
      ui.body.appendChild(tr);
    });
  }

  function renderChart() {
    ui.chartCard.textContent = '';
    ui.chartCard.appendChild(el('div', { 'class': 'muted' }, 'Hashrate since this page was opened'));
    if (history.length < 1) return;
    var peak = 0;
    history.forEach(function (p) { if (p.total > peak) peak = p.total; });
    ui.chartCard.appendChild(el('div', { 'class': 'muted' }, 'scale: 0 to ' + core.formatHashrate(peak)));
    var names = {};
    history.forEach(function (p) { Object.keys(p.devices).forEach(function (n) { names[n] = true; }); });
    var series = [{ name: 'fleet total', pick: function (p) { return p.total; } }].concat(
      Object.keys(names).sort().map(function (n) {
        return { name: n, pick: function (p) { return p.devices[n]; } };
      }));
    var max = 0;
    history.forEach(function (p) { if (p.total > max) max = p.total; });
    if (max <= 0) max = 1;
    var W = 1000, H = 220, pad = 4;
    var t0 = history[0].t, t1 = history[history.length - 1].t;
    var span = Math.max(1, t1 - t0);
    var svgNs = 'http://www.w3.org/2000/svg';
    var svg = document.createElementNS(svgNs, 'svg');
    svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
    svg.setAttribute('preserveAspectRatio', 'none');
    var legend = el('div', { 'class': 'legend' });
    series.forEach(function (s, i) {
      var color = i === 0 ? 'currentColor' : PALETTE[(i - 1) % PALETTE.length];
      var pts = history.filter(function (p) { return isFinite(s.pick(p)); }).map(function (p) {
        var x = pad + ((p.t - t0) / span) * (W - 2 * pad);
        var y = H - pad - (s.pick(p) / max) * (H - 2 * pad);
        return x.toFixed(1) + ',' + y.toFixed(1);
      });
      var line = document.createElementNS(svgNs, 'polyline');
      line.setAttribute('points', pts.length === 1 ? pts[0] + ' ' + pts[0] : pts.join(' '));
      line.setAttribute('fill', 'none');
      line.setAttribute('stroke', color);
      line.setAttribute('stroke-width', i === 0 ? '2.5' : '1.5');
      line.setAttribute('vector-effect', 'non-scaling-stroke');
      svg.appendChild(line);
      if (pts.length === 1) {
        var dot = document.createElementNS(svgNs, 'circle');
        var xy = pts[0].split(',');
        dot.setAttribute('cx', xy[0]);
        dot.setAttribute('cy', xy[1]);
        dot.setAttribute('r', '4');
        dot.setAttribute('fill', color);
        svg.appendChild(dot);
      }
      var item = el('span');
      var swatch = el('i');
      swatch.style.background = color;
      item.appendChild(swatch);
      var last = s.pick(history[history.length - 1]);
      item.appendChild(document.createTextNode(s.name + ' ' + core.formatHashrate(last)));
      legend.appendChild(item);
    });
    ui.chartCard.appendChild(svg);
    ui.chartCard.appendChild(legend);
  }

  function render(doc) {
    var now = Date.now();
    var view = core.summarize(doc, catalog || []);
    ui.updated.textContent = 'updated ' + new Date(now).toLocaleTimeString();
    if (view.kind !== 'ok') {
      showNotice(view.kind, view.message);
      ui.fleet.textContent = '';
      ui.body.textContent = '';
      return;
    }
    showNotice('', '');
    ui.fleet.innerHTML = '';
    ui.fleet.appendChild(document.createTextNode('Devices answering: '));
    ui.fleet.appendChild(el('b', {}, view.fleet.answering + ' of ' + view.fleet.configured));
    ui.fleet.appendChild(document.createTextNode(' · total hashrate: '));
    ui.fleet.appendChild(el('b', {}, core.formatHashrate(view.fleet.totalMhs)));
    renderRows(view.rows, now);
    var point = { t: now, total: view.fleet.totalMhs, devices: {} };
    view.rows.forEach(function (r) { if (isFinite(r.mhsAv)) point.devices[r.name] = r.mhsAv; });
    history.push(point);
    if (history.length > HISTORY_POINTS) history.shift();
    renderChart();
  }

  function fetchJson(path) {
    return fetch(path, { cache: 'no-store' }).then(function (res) {
      return res.text();
    }).then(function (text) {
      try {
        return { ok: true, value: JSON.parse(text) };
      } catch (e) {
        return { ok: false };
      }
    });
  }

  // One request at a time: the next poll is planned only once this one has ended.
  function poll() {
    var loadCatalog = catalog ? Promise.resolve() : fetchJson('/api/asictypes').then(function (r) {
      if (r.ok && Array.isArray(r.value)) catalog = r.value;
    });
    loadCatalog.then(function () { return fetchJson('/api/getstats'); }).then(function (r) {
      if (r.ok) render(r.value);
      else showNotice('error', 'rigwarden sent an unreadable answer.');
    }).catch(function () {
      showNotice('error', 'rigwarden cannot be reached; retrying every ' + REFRESH_MS / 1000 + ' s.');
    }).then(function () {
      setTimeout(poll, REFRESH_MS);
    });
  }

  function start() {
    core = window.RigwardenCore;
    buildPage();
    poll();
  }

  var script = document.createElement('script');
  script.src = '/rigwarden-core.js';
  script.onload = start;
  document.head.appendChild(script);
})();
