// The rigwarden dashboard. The page that rigwarden serves only loads this script, so it builds
// the whole document, styles included, and loads its helpers and uPlot from the same server.
(function () {
  'use strict';

  // The refresh interval; a test may shorten it with the setting rigwarden.refreshMs.
  var REFRESH_MS = Number(safeStorage('rigwarden.refreshMs')) || 10000;
  // A request in flight longer than this is shown with its age; it is still waited for, since
  // a poll behind hung devices can legitimately take this long.
  var SLOW_REQUEST_MS = 15000;
  // Rows shown at first, problems first; a button shows more. A fleet of a thousand would
  // otherwise lay out a thousand rows on every refresh.
  var PAGE_ROWS = 100;
  var SPANS = [{ label: '1 h', ms: 3600e3 }, { label: '6 h', ms: 6 * 3600e3 }, { label: '24 h', ms: 24 * 3600e3 }];
  var DB_NAME = 'rigwarden-history';
  var STATE_CODES = ['unreachable', 'error', 'not hashing', 'degraded', 'ok'];

  // Quirks mode (the fixed page has no doctype) gives table cells line-height: normal, which
  // engines size differently, and stops tables from inheriting the font: both are set on the
  // cells themselves.
  var CSS = [
    ':root{color-scheme:light dark;--bg:#f6f7f9;--fg:#1b1f24;--card:#fff;--muted:#5a6676;--line:#d9dee5;',
    '--ok:#146c34;--err:#b42318;--warn:#8a5a00;--deg:#a14d00;--accent:#1d4ed8;--dim:.45}',
    '@media (prefers-color-scheme:dark){:root{--bg:#0f1419;--fg:#e6e9ee;--card:#171d24;--muted:#9aa6b6;',
    '--line:#2a333e;--ok:#4ade80;--err:#f87171;--warn:#fbbf24;--deg:#fb923c;--accent:#93c5fd}}',
    '*{box-sizing:border-box}body{margin:0;font:15px/1.45 system-ui,sans-serif;background:var(--bg);color:var(--fg)}',
    'header{display:flex;flex-wrap:wrap;gap:.25rem 1.25rem;align-items:baseline;padding:.75rem 1rem;border-bottom:1px solid var(--line)}',
    'h1{font-size:1.25rem;margin:0}.muted{color:var(--muted)}main{padding:.75rem 1rem;max-width:1500px;margin:auto}',
    '.fleet{font-size:1.05rem;margin:.25rem 0 .75rem}',
    '.banner{padding:.6rem .9rem;border-radius:8px;margin-bottom:.75rem;border:2px solid var(--err);background:var(--card);color:var(--err);font-weight:600}',
    '.notice{padding:.6rem .9rem;border-radius:8px;margin-bottom:.75rem;border:1px solid var(--warn);background:var(--card)}',
    '.card{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:.6rem;margin-bottom:.75rem}',
    '.bar{display:flex;flex-wrap:wrap;gap:.5rem 1rem;align-items:center;margin-bottom:.5rem}',
    'button,input{font:inherit;color:inherit;background:var(--card);border:1px solid var(--line);border-radius:6px;padding:.2rem .5rem}',
    'button[aria-pressed=true]{border-color:var(--accent);color:var(--accent);font-weight:600}',
    ':focus-visible{outline:2px solid var(--accent);outline-offset:1px}',
    '.scroll{overflow-x:auto;background:var(--card);color-scheme:light dark}',
    'table{border-collapse:collapse;width:100%;font:inherit;font-size:.86rem;font-variant-numeric:tabular-nums;color:inherit}',
    'caption{text-align:left;font-weight:600;padding:.2rem .3rem;line-height:1.45}',
    'th,td{text-align:left;padding:.3rem .4rem;line-height:1.4;border-bottom:1px solid var(--line);white-space:nowrap;font:inherit}',
    'th{font-weight:600;color:var(--muted)}th button{border:0;padding:0;background:none;font-weight:600;color:inherit;cursor:pointer;line-height:1.4}',
    'td.num,th.num{text-align:right}',
    'td.name{position:sticky;left:0;background:var(--card);font-weight:600;max-width:14rem;overflow:hidden;text-overflow:ellipsis}',
    'tbody tr{cursor:pointer}tbody tr:hover td,tbody tr:focus td{background:color-mix(in srgb,var(--accent) 10%,var(--card))}',
    '.st{font-weight:700}.st .why{font-weight:400;color:var(--muted);display:block;font-size:.8rem;white-space:normal;max-width:16rem}',
    '.s-ok{color:var(--ok)}.s-degraded{color:var(--deg)}.s-not-hashing{color:var(--warn)}.s-error{color:var(--err)}.s-unreachable{color:var(--err)}',
    '.stale .scroll,.stale .plot{opacity:var(--dim)}',
    'canvas.spark{width:90px;height:22px;display:block}',
    '.plot{min-height:240px}.plot h2{font-size:.95rem;margin:.1rem .2rem .4rem;font-weight:600}',
    '.detail{position:fixed;inset:5vh 5vw auto;max-height:88vh;overflow:auto;background:var(--card);color:var(--fg);',
    'border:1px solid var(--line);border-radius:10px;padding:1rem;box-shadow:0 8px 30px rgba(0,0,0,.35);z-index:10}',
    '.detail dl{display:grid;grid-template-columns:max-content 1fr;gap:.15rem 1rem;font-size:.85rem}',
    '.detail dt{color:var(--muted)}.detail dd{margin:0;word-break:break-all}',
    '.detail pre{white-space:pre-wrap;word-break:break-all;font-size:.8rem;background:var(--bg);padding:.5rem;border-radius:6px}',
    '.help{font-size:.85rem}.help summary{cursor:pointer;color:var(--muted)}',
    '@media (max-width:700px){thead{display:none}table,tbody{display:block}',
    'tbody tr{display:flex;flex-wrap:wrap;border-bottom:2px solid var(--line);padding:.4rem 0}',
    'td{border:0;padding:.1rem .3rem;white-space:normal}td.st{order:-2;width:100%}td.name{order:-3;position:static;width:100%;max-width:none}',
    'td[data-label]::before{content:attr(data-label) ": ";color:var(--muted)}td.name::before,td.st::before{content:none}}'
  ].join('');

  var core = null;
  var ui = {};
  var catalog = null;
  var view = null;
  var sortKey = null, sortDescending = false;
  var spanIndex = 0;
  var failures = 0;
  var inFlightSince = null;
  var lastSuccess = null;
  var rowsByName = {};
  // Sparklines are drawn only for rows on screen: a fleet of a thousand would otherwise spend
  // its refresh drawing canvases that nobody sees.
  var visibility = typeof IntersectionObserver === 'function' ? new IntersectionObserver(function (entries) {
    entries.forEach(function (e) {
      var tr = e.target;
      tr.visible = e.isIntersecting;
      if (tr.visible && tr.series && tr.canvas) sparkline(tr.canvas, tr.series, tr.color);
    });
  }) : null;
  var plot = null;
  var detailFor = null;

  function safeStorage(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // ---- history: in memory for the page, in IndexedDB across reloads ----

  // Each point: time, the device names (one shared list while the fleet stays the same),
  // current hashrates and state codes in typed arrays, and the fleet's current total.
  var history = [];
  var namesCache = null;
  var indexCache = typeof WeakMap === 'function' ? new WeakMap() : null;

  function sharedNames(names) {
    if (namesCache && namesCache.length === names.length && namesCache.every(function (n, i) { return n === names[i]; })) {
      return namesCache;
    }
    namesCache = names;
    return names;
  }

  function indexOf(point, name) {
    var map = indexCache && indexCache.get(point.names);
    if (!map) {
      map = {};
      point.names.forEach(function (n, i) { map[n] = i; });
      if (indexCache) indexCache.set(point.names, map);
    }
    return map[name];
  }

  function pointFrom(v, t) {
    var names = sharedNames(v.rows.map(function (r) { return r.name; }).sort());
    var mhs = new Float32Array(names.length), state = new Uint8Array(names.length);
    var byName = {};
    v.rows.forEach(function (r) { byName[r.name] = r; });
    names.forEach(function (n, i) {
      var r = byName[n];
      mhs[i] = isFinite(r.current) ? r.current : NaN;
      state[i] = Math.max(0, STATE_CODES.indexOf(r.state));
    });
    return { t: t, names: names, mhs: mhs, state: state, total: v.fleet.currentMhs };
  }

  function addPoint(point) {
    history.push(point);
    // Thinning walks the whole history, so it runs once a minute, not on every refresh.
    if (!addPoint.thinnedAt || point.t - addPoint.thinnedAt >= 60e3) {
      history = core.thinHistory(history, point.t);
      addPoint.thinnedAt = point.t;
    }
  }

  // When each device last answered, from the newest history point back.
  function lastAnswersOf(names) {
    var found = {};
    var pending = names.slice();
    for (var i = history.length - 1; i >= 0 && pending.length > 0; i--) {
      var p = history[i];
      pending = pending.filter(function (n) {
        var k = indexOf(p, n);
        if (k !== undefined && p.state[k] !== 0) {
          found[n] = p.t;
          return false;
        }
        return true;
      });
    }
    return found;
  }

  var db = null;

  function openDb() {
    return new Promise(function (resolve) {
      if (!window.indexedDB) return resolve(null);
      var req;
      try {
        req = indexedDB.open(DB_NAME, 1);
      } catch (e) {
        return resolve(null);
      }
      req.onupgradeneeded = function () {
        // "recent" keeps every refresh of the last hour, "minutes" the last one of each minute.
        req.result.createObjectStore('recent');
        req.result.createObjectStore('minutes');
      };
      req.onsuccess = function () { resolve(req.result); };
      req.onerror = function () { resolve(null); };
    });
  }

  function storePoint(point) {
    if (!db) return;
    try {
      var tx = db.transaction(['recent', 'minutes'], 'readwrite');
      var record = { t: point.t, names: point.names, mhs: point.mhs, state: point.state, total: point.total };
      tx.objectStore('recent').put(record, point.t);
      tx.objectStore('minutes').put(record, Math.floor(point.t / 60e3));
      tx.objectStore('recent').delete(IDBKeyRange.upperBound(point.t - 3600e3, true));
      tx.objectStore('minutes').delete(IDBKeyRange.upperBound(Math.floor((point.t - 24 * 3600e3) / 60e3), true));
    } catch (e) {
      db = null;
    }
  }

  function loadHistory() {
    return openDb().then(function (opened) {
      db = opened;
      if (!db) return;
      var read = function (store) {
        return new Promise(function (resolve) {
          var out = [];
          var req = db.transaction(store).objectStore(store).openCursor();
          req.onsuccess = function () {
            var c = req.result;
            if (!c) return resolve(out);
            out.push(c.value);
            c.continue();
          };
          req.onerror = function () { resolve(out); };
        });
      };
      return Promise.all([read('minutes'), read('recent')]).then(function (both) {
        var recent = both[1];
        var firstRecent = recent.length ? recent[0].t : Infinity;
        var points = both[0].filter(function (p) { return p.t < firstRecent; }).concat(recent);
        // Points of this page that arrived while the store was read stay after the kept ones.
        var firstLive = history.length ? history[0].t : Infinity;
        points = points.filter(function (p) { return p.t < firstLive; });
        points.sort(function (a, b) { return a.t - b.t; });
        history = core.thinHistory(points.concat(history), Date.now());
      });
    });
  }

  // ---- the page ----

  function favicon(trouble) {
    var color = trouble ? '#dc2626' : '#16a34a';
    var svg = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><circle cx='8' cy='8' r='7' fill='" + color + "'/></svg>";
    ui.icon.setAttribute('href', 'data:image/svg+xml,' + encodeURIComponent(svg));
  }

  function buildPage() {
    document.documentElement.setAttribute('lang', 'en');
    document.title = 'rigwarden';
    document.head.appendChild(el('meta', { name: 'viewport', content: 'width=device-width, initial-scale=1' }));
    document.head.appendChild(el('style', {}, CSS + (window.UPLOT_CSS || '')));
    ui.icon = el('link', { rel: 'icon' });
    document.head.appendChild(ui.icon);
    favicon(false);

    var header = el('header');
    header.appendChild(el('h1', {}, 'rigwarden'));
    ui.status = el('span', { 'class': 'muted', id: 'status', role: 'status', 'aria-live': 'polite' }, 'waiting for the first update…');
    header.appendChild(ui.status);
    ui.main = el('main');
    ui.banner = el('div', { 'class': 'banner', id: 'stale', role: 'alert', hidden: '' });
    ui.notice = el('div', { 'class': 'notice', id: 'notice', hidden: '' });
    ui.fleet = el('p', { 'class': 'fleet', id: 'fleet' });

    ui.plotCard = el('section', { 'class': 'card plot', id: 'plot' });
    var plotBar = el('div', { 'class': 'bar' });
    ui.plotTitle = el('h2', { id: 'plot-title' }, 'Fleet hashrate');
    plotBar.appendChild(ui.plotTitle);
    ui.spanButtons = SPANS.map(function (s, i) {
      var b = el('button', { type: 'button', 'aria-pressed': String(i === spanIndex) }, s.label);
      b.addEventListener('click', function () { spanIndex = i; updateSpanButtons(); renderPlot(); });
      plotBar.appendChild(b);
      return b;
    });
    ui.plotCard.appendChild(plotBar);
    ui.plotBox = el('div', { role: 'img', 'aria-labelledby': 'plot-title fleet' });
    ui.plotCard.appendChild(ui.plotBox);

    ui.tableCard = el('section', { 'class': 'card' });
    var bar = el('div', { 'class': 'bar' });
    var label = el('label', { 'for': 'filter' }, 'Filter devices ');
    ui.filter = el('input', { id: 'filter', type: 'search', placeholder: 'name' });
    ui.filter.addEventListener('input', function () { renderTable(); });
    label.appendChild(ui.filter);
    bar.appendChild(label);
    var help = el('details', { 'class': 'help' });
    help.appendChild(el('summary', {}, 'What the states mean'));
    help.appendChild(el('p', {}, 'unreachable: no reply. error: an error status, or no summary that can be read. ' +
      'not hashing: answers, but its current hashrate (its shortest window) is 0 or missing. degraded: current ' +
      'hashrate below ' + Math.round(core.THRESHOLDS.degradedHashrateRatio * 100) + ' % of its own average, rejects above ' +
      core.THRESHOLDS.rejectPercent + ' % of shares, or hardware errors above ' + core.THRESHOLDS.hardwareErrorPercent +
      ' %. ok: none of these. Devices that need attention come first, worst first.'));
    bar.appendChild(help);
    ui.tableCard.appendChild(bar);
    ui.scroll = el('div', { 'class': 'scroll', tabindex: '0', role: 'region', 'aria-label': 'Devices' });
    ui.table = el('table', { id: 'devices' });
    ui.table.appendChild(el('caption', {}, 'Devices'));
    ui.head = el('tr');
    ui.table.appendChild(el('thead')).appendChild(ui.head);
    ui.body = ui.table.appendChild(el('tbody'));
    ui.scroll.appendChild(ui.table);
    ui.tableCard.appendChild(ui.scroll);
    ui.rowLimit = PAGE_ROWS;
    ui.more = el('button', { type: 'button', id: 'more', hidden: '' });
    ui.more.addEventListener('click', function () { ui.rowLimit += PAGE_ROWS; renderTable(); });
    ui.tableCard.appendChild(ui.more);

    [ui.banner, ui.notice, ui.fleet, ui.tableCard, ui.plotCard].forEach(function (n) { ui.main.appendChild(n); });
    document.body.appendChild(header);
    document.body.appendChild(ui.main);
    document.addEventListener('keydown', function (e) { if (e.key === 'Escape') closeDetail(); });
  }

  function updateSpanButtons() {
    ui.spanButtons.forEach(function (b, i) { b.setAttribute('aria-pressed', String(i === spanIndex)); });
  }

  // ---- the table ----

  function columns(v) {
    var unit = core.chooseUnit(Math.max.apply(null, [0].concat(v.rows.map(function (r) {
      return Math.max(isFinite(r.current) ? r.current : 0, isFinite(r.mhsAv) ? r.mhsAv : 0);
    }))));
    var cols = [
      { key: 'name', label: 'Device', cls: 'name', cell: function (r) { return r.name; } },
      { key: 'state', label: 'State', cls: 'st', cell: null },
      { key: 'current', label: 'Current ' + unit.name, cls: 'num', cell: function (r) { return core.formatIn(r.current, unit); } }
    ];
    v.windows.forEach(function (w) {
      cols.push({ key: 'w:' + w, label: w, cls: 'num', cell: function (r) { return core.formatIn(r.windows[w], unit); } });
    });
    cols.push(
      { key: 'mhsAv', label: 'Average', cls: 'num', cell: function (r) { return core.formatIn(r.mhsAv, unit); } },
      { key: 'rejectPct', label: 'Rejects', cls: 'num', cell: function (r) {
        return isFinite(r.accepted) ? r.rejectPct.toFixed(2) + ' %' : '—';
      } },
      { key: 'hwErrors', label: 'HW err', cls: 'num', cell: function (r) { return isFinite(r.hwErrors) ? String(r.hwErrors) : '—'; } },
      { key: 'elapsed', label: 'Uptime', cls: 'num', cell: function (r) { return core.formatUptime(r.elapsed); } },
      { key: 'lastAnswer', label: 'Last answer', cls: '', cell: function (r) {
        return core.formatAgo(r.lastAnswer === undefined ? undefined : Date.now() - r.lastAnswer);
      } },
      { key: null, label: 'Last hour', cls: 'spark', cell: null }
    );
    return cols;
  }

  function renderHead(cols) {
    // Rebuilt only when the columns or the sort change, so that a focused header button stays.
    var signature = cols.map(function (c) { return c.label; }).join('|') + '|' + sortKey + '|' + sortDescending;
    if (ui.headSignature === signature) return;
    ui.headSignature = signature;
    ui.head.textContent = '';
    cols.forEach(function (c) {
      var th = el('th', { scope: 'col', 'class': c.cls === 'num' ? 'num' : '' });
      if (c.key) {
        var active = sortKey === c.key || (!sortKey && c.key === 'state');
        if (active) th.setAttribute('aria-sort', sortDescending ? 'descending' : 'ascending');
        var b = el('button', { type: 'button' }, c.label + (active ? (sortDescending ? ' ▼' : ' ▲') : ''));
        b.addEventListener('click', function () {
          if (sortKey === c.key || (!sortKey && c.key === 'state')) sortDescending = !sortDescending;
          else { sortKey = c.key; sortDescending = c.cls === 'num'; }
          renderTable();
        });
        th.appendChild(b);
      } else {
        th.textContent = c.label;
      }
      ui.head.appendChild(th);
    });
  }

  // The last hour of every device's current hashrate, read from the history in one pass.
  function lastHourSeries(names) {
    var since = Date.now() - 3600e3;
    var series = {};
    names.forEach(function (n) { series[n] = []; });
    var lastNames = null, slots = null;
    for (var i = 0; i < history.length; i++) {
      var p = history[i];
      if (p.t < since) continue;
      if (p.names !== lastNames) {
        lastNames = p.names;
        slots = names.map(function (n) { return indexOf(p, n); });
      }
      for (var j = 0; j < names.length; j++) {
        var k = slots[j];
        series[names[j]].push(k === undefined ? NaN : p.mhs[k]);
      }
    }
    return series;
  }

  function sparkline(canvas, values, color) {
    var w = 90, h = 22, ratio = window.devicePixelRatio || 1;
    if (canvas.width !== w * ratio) { canvas.width = w * ratio; canvas.height = h * ratio; }
    var ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    var max = 0;
    values.forEach(function (v) { if (v > max) max = v; });
    if (values.length < 1 || max <= 0) return;
    ctx.strokeStyle = color;
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    var drawing = false;
    values.forEach(function (v, i) {
      var x = values.length === 1 ? w - 2 : 1 + (i / (values.length - 1)) * (w - 2);
      if (!isFinite(v)) { drawing = false; return; }
      var y = h - 2 - (v / max) * (h - 4);
      if (drawing) ctx.lineTo(x, y); else ctx.moveTo(x, y);
      drawing = true;
    });
    ctx.stroke();
  }

  function stateClass(state) { return 's-' + state.replace(' ', '-'); }

  // The row of a device, created once and kept, with one cell per column: a refresh only
  // changes the texts that changed.
  function rowFor(r, cols, signature) {
    var tr = rowsByName[r.name];
    if (!tr) {
      tr = el('tr', { tabindex: '0', 'data-device': r.name });
      tr.addEventListener('click', function () { openDetail(r.name); });
      tr.addEventListener('keydown', function (e) {
        if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); openDetail(r.name); }
      });
      rowsByName[r.name] = tr;
      if (visibility) visibility.observe(tr); else tr.visible = true;
    }
    if (tr.signature !== signature) {
      tr.signature = signature;
      tr.textContent = '';
      tr.cellsByKey = [];
      cols.forEach(function (c) {
        var td = el('td', { 'class': c.cls });
        if (c.cls !== 'name' && c.cls !== 'st' && c.cls !== 'spark') td.setAttribute('data-label', c.label);
        if (c.cls === 'spark') {
          tr.canvas = el('canvas', { 'class': 'spark', 'aria-hidden': 'true' });
          td.appendChild(tr.canvas);
        }
        if (c.key === 'lastAnswer') tr.lastAnswerCell = td;
        tr.appendChild(td);
        tr.cellsByKey.push(td);
      });
    }
    return tr;
  }

  function setText(td, text) {
    if (td.textContent !== text) td.textContent = text;
  }

  function fillRow(tr, r, cols) {
    if (tr.state !== r.state || tr.reason !== r.reason) {
      tr.state = r.state;
      tr.reason = r.reason;
      tr.setAttribute('data-state', r.state);
      tr.setAttribute('aria-label', r.name + ', ' + r.state + (r.reason ? ', ' + r.reason : ''));
    }
    tr.lastAnswer = r.lastAnswer;
    cols.forEach(function (c, i) {
      var td = tr.cellsByKey[i];
      if (c.cls === 'st') {
        var cls = 'st ' + stateClass(r.state);
        if (td.className !== cls || td.stateText !== r.state + r.reason) {
          td.className = cls;
          td.stateText = r.state + r.reason;
          td.textContent = r.state;
          if (r.reason) td.appendChild(el('span', { 'class': 'why' }, r.reason));
        }
      } else if (c.cls !== 'spark') {
        setText(td, c.cell(r));
      }
    });
  }

  function renderTable() {
    if (!view) return;
    var cols = columns(view);
    renderHead(cols);
    var signature = cols.map(function (c) { return c.label; }).join('|');
    var filter = ui.filter.value.trim().toLowerCase();
    var names = view.rows.map(function (r) { return r.name; });
    var series = lastHourSeries(names);
    var lastAnswers = lastAnswersOf(names);
    var windowKey = sortKey && sortKey.indexOf('w:') === 0 ? sortKey.slice(2) : null;
    view.rows.forEach(function (r) {
      r.lastAnswer = lastAnswers[r.name];
      if (windowKey) r.sortValue = r.windows[windowKey];
    });
    // The summary comes problems first already; only another order needs a sort.
    var rows = !sortKey && !sortDescending ? view.rows :
      core.sortRows(view.rows, windowKey ? 'sortValue' : sortKey, sortDescending);
    // The stroke of each state's sparkline, read once per refresh rather than once per row.
    var colors = {};
    var style = getComputedStyle(document.documentElement);
    core.STATES.forEach(function (st) {
      colors[st] = style.getPropertyValue({ ok: '--ok', degraded: '--deg', 'not hashing': '--warn' }[st] || '--err').trim();
    });
    var matching = rows.filter(function (r) { return filter === '' || r.name.toLowerCase().indexOf(filter) >= 0; });
    var shown = matching.slice(0, ui.rowLimit);
    var wanted = shown.map(function (r) {
      var tr = rowFor(r, cols, signature);
      fillRow(tr, r, cols);
      tr.series = series[r.name];
      tr.color = colors[r.state];
      if (tr.visible) sparkline(tr.canvas, tr.series, tr.color);
      return tr;
    });
    // The rows move only when the order changed: moving all of them would lay out all again.
    var current = ui.body.children;
    var same = current.length === wanted.length && wanted.every(function (tr, i) { return current[i] === tr; });
    if (!same) {
      var fragment = document.createDocumentFragment();
      wanted.forEach(function (tr) { fragment.appendChild(tr); });
      ui.body.textContent = '';
      ui.body.appendChild(fragment);
    }
    var more = matching.length - shown.length;
    ui.more.hidden = more <= 0;
    ui.more.textContent = 'Show ' + Math.min(more, PAGE_ROWS) + ' more of ' + matching.length + ' devices';
    // Rows of devices that left the configuration go with it.
    Object.keys(rowsByName).forEach(function (n) {
      if (series[n]) return;
      if (visibility) visibility.unobserve(rowsByName[n]);
      delete rowsByName[n];
    });
  }

  // ---- the per-device detail ----

  function openDetail(name) {
    closeDetail();
    var r = view && view.rows.filter(function (x) { return x.name === name; })[0];
    if (!r) return;
    detailFor = name;
    var box = el('div', { 'class': 'detail', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'detail-title', id: 'detail' });
    var title = el('h2', { id: 'detail-title' }, r.name + ': ' + r.state + (r.reason ? ' (' + r.reason + ')' : ''));
    var close = el('button', { type: 'button' }, 'Close');
    close.addEventListener('click', closeDetail);
    box.appendChild(title);
    box.appendChild(el('p', { 'class': 'muted' }, 'Reply arrived ' + new Date(lastSuccess).toLocaleTimeString() +
      '; type ' + r.type + (r.firmware ? ', firmware ' + r.firmware : '')));
    var dl = el('dl');
    Object.keys(r.sections).forEach(function (section) {
      r.sections[section].forEach(function (fields) {
        Object.keys(fields).forEach(function (k) {
          dl.appendChild(el('dt', {}, section + ' · ' + k));
          dl.appendChild(el('dd', {}, fields[k]));
        });
      });
    });
    box.appendChild(dl);
    box.appendChild(el('h3', {}, 'Raw reply'));
    box.appendChild(el('pre', {}, r.reply || '(empty)'));
    box.appendChild(close);
    document.body.appendChild(box);
    ui.detail = box;
    close.focus();
  }

  function closeDetail() {
    if (!ui.detail) return;
    ui.detail.remove();
    ui.detail = null;
    var row = detailFor && rowsByName[detailFor];
    detailFor = null;
    if (row) row.focus();
  }

  // ---- the fleet plot ----

  function renderPlot() {
    var span = SPANS[spanIndex];
    ui.plotTitle.textContent = 'Fleet hashrate, last ' + span.label;
    if (typeof window.uPlot !== 'function') return;
    var since = Date.now() - span.ms;
    var points = history.filter(function (p) { return p.t >= since; });
    var max = 0;
    points.forEach(function (p) { if (p.total > max) max = p.total; });
    var unit = core.chooseUnit(max);
    var data = [points.map(function (p) { return p.t / 1000; }), points.map(function (p) { return p.total / unit.div; })];
    // The width is measured on resize only: reading it here would force a layout of the
    // table that this refresh has just changed.
    if (!ui.plotWidth) ui.plotWidth = ui.plotCard.clientWidth - 20;
    var width = Math.max(280, ui.plotWidth);
    var style = getComputedStyle(document.body);
    var fg = style.color;
    var grid = style.getPropertyValue('--line').trim() || '#8884';
    var key = unit.name + ':' + width;
    if (!plot || plot.rigwardenKey !== key) {
      if (plot) plot.destroy();
      plot = new window.uPlot({
        width: width,
        height: 220,
        scales: { y: { range: function (u, lo, hi) { return [0, Math.max(hi * 1.1, 1e-9)]; } } },
        axes: [
          { stroke: fg, grid: { stroke: grid }, ticks: { stroke: grid } },
          { stroke: fg, grid: { stroke: grid }, ticks: { stroke: grid }, size: 90,
            values: function (u, vals) { return vals.map(function (v) { return v.toFixed(1) + ' ' + unit.name; }); } }
        ],
        series: [{ label: 'time' }, { label: 'fleet', stroke: style.getPropertyValue('--accent').trim() || '#1d4ed8', width: 2,
          value: function (u, v) { return v === null || v === undefined ? '—' : v.toFixed(2) + ' ' + unit.name; } }]
      }, data, ui.plotBox);
      plot.rigwardenKey = key;
    } else {
      plot.setData(data);
    }
  }

  // ---- refreshes ----

  function render(doc, now) {
    var v = core.summarize(doc, catalog || []);
    if (v.kind !== 'ok') {
      ui.notice.textContent = v.message;
      ui.notice.removeAttribute('hidden');
      ui.fleet.textContent = '';
      view = null;
      ui.body.textContent = '';
      document.title = core.pageTitle(0);
      favicon(v.kind === 'error');
      return;
    }
    ui.notice.setAttribute('hidden', '');
    view = v;
    var point = pointFrom(v, now);
    addPoint(point);
    storePoint(point);
    ui.fleet.textContent = core.fleetText(v.fleet);
    document.title = core.pageTitle(v.fleet.attention.length);
    favicon(v.fleet.attention.length > 0);
    renderTable();
    renderPlot();
  }

  // "Last answer" counts on between refreshes.
  function tickLastAnswers() {
    var now = Date.now();
    Object.keys(rowsByName).forEach(function (name) {
      var tr = rowsByName[name];
      if (!tr.lastAnswerCell) return;
      var text = core.formatAgo(tr.lastAnswer === undefined ? undefined : now - tr.lastAnswer);
      if (tr.lastAnswerCell.textContent !== text) tr.lastAnswerCell.textContent = text;
    });
  }

  function showFreshness() {
    var now = Date.now();
    var stale = lastSuccess !== null ? now - lastSuccess > 2 * REFRESH_MS : inFlightSince !== null && now - inFlightSince > 2 * REFRESH_MS;
    if (stale) {
      ui.banner.textContent = lastSuccess !== null ?
        'Stale: no update since ' + new Date(lastSuccess).toLocaleTimeString() + '; the figures below may be out of date.' :
        'No update has arrived yet.';
      ui.banner.removeAttribute('hidden');
      ui.main.classList.add('stale');
    } else {
      ui.banner.setAttribute('hidden', '');
      ui.main.classList.remove('stale');
    }
    var text;
    if (inFlightSince !== null && now - inFlightSince > SLOW_REQUEST_MS) {
      text = 'waiting for rigwarden for ' + Math.round((now - inFlightSince) / 1000) + ' s';
    } else if (failures > 0) {
      text = 'rigwarden cannot be reached; retrying in ' + Math.round(core.retryDelay(failures, REFRESH_MS) / 1000) + ' s';
    } else if (lastSuccess !== null) {
      text = 'updated ' + new Date(lastSuccess).toLocaleTimeString();
    } else {
      text = 'waiting for the first update…';
    }
    if (ui.status.textContent !== text) ui.status.textContent = text;
  }

  function fetchJson(path) {
    return fetch(path, { cache: 'no-store' }).then(function (res) { return res.text(); }).then(function (text) {
      return JSON.parse(text);
    });
  }

  // One request at a time: the next one is planned only once this one has ended.
  function poll() {
    inFlightSince = Date.now();
    var loadCatalog = catalog ? Promise.resolve() : fetchJson('/api/asictypes').then(function (c) {
      if (Array.isArray(c)) catalog = c;
    });
    loadCatalog.then(function () { return fetchJson('/api/getstats'); }).then(function (doc) {
      lastSuccess = Date.now();
      failures = 0;
      inFlightSince = null;
      render(doc, lastSuccess);
    }).catch(function () {
      failures++;
      inFlightSince = null;
    }).then(function () {
      showFreshness();
      setTimeout(poll, core.retryDelay(failures, REFRESH_MS));
    });
  }

  function start() {
    core = window.RigwardenCore;
    buildPage();
    window.RigwardenDashboard = {
      // For the benchmark: one refresh from a document, and the history's size.
      render: function (doc, now) { render(doc, now || Date.now()); },
      // For the benchmark: what one refresh adds to the history, at a made-up time.
      remember: function (doc, now) {
        var v = core.summarize(doc, catalog || []);
        if (v.kind === 'ok') addPoint(pointFrom(v, now));
      },
      historyPoints: function () { return history.length; }
    };
    setInterval(function () {
      showFreshness();
      tickLastAnswers();
    }, 1000);
    window.addEventListener('resize', function () {
      ui.plotWidth = 0;
      if (plot) { plot.destroy(); plot = null; }
      renderPlot();
    });
    // A reload shows the kept history as soon as it is read; the first refresh does not wait
    // for it.
    loadHistory().then(function () {
      renderPlot();
      if (view) renderTable();
    });
    poll();
  }

  // The helpers and uPlot load in parallel; the page starts once all have arrived (or
  // failed: without uPlot the page works, only the plot is missing).
  var pending = ['/rigwarden-core.js', '/uplot.css.js', '/uplot.js'];
  var left = pending.length;
  pending.forEach(function (src) {
    var script = document.createElement('script');
    script.src = src;
    script.async = false;
    script.onload = script.onerror = function () { if (--left === 0) start(); };
    document.head.appendChild(script);
  });
})();
