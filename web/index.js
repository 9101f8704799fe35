// The rigwarden dashboard. The page that rigwarden serves only loads this script, so it builds
// the whole document, styles included, and loads its helpers and uPlot from the same server.
// It shows the server's device list (/api/devices): the server reads and judges every device;
// this page orders, groups, counts and plots, with the history and events rigwarden keeps.
(function () {
  'use strict';

  // The refresh follows the snapshot's interval; a test may set a fixed one with the setting
  // rigwarden.refreshMs (a long one shows that only the stored history fills the plot).
  var REFRESH_OVERRIDE_MS = Number(safeStorage('rigwarden.refreshMs')) || 0;
  // A request in flight longer than this is shown with its age.
  var SLOW_REQUEST_MS = 15000;
  // Rows shown at first, problems first; a button shows more. A fleet of a thousand would
  // otherwise lay out a thousand rows on every refresh.
  var PAGE_ROWS = 100;
  var EVENTS_SHOWN = 100;
  var HOUR_MS = 3600e3;
  // The history kept: a day, the longest span the plot offers; the last hour at full detail.
  var DAY_MS = 24 * HOUR_MS;
  // The longer spans come from rigwarden's history store alone; the page keeps a day.
  var SPANS = [{ label: '1 h', ms: HOUR_MS }, { label: '6 h', ms: 6 * HOUR_MS }, { label: '24 h', ms: DAY_MS },
    { label: '7 d', ms: 7 * DAY_MS }];
  var DB_NAME = 'rigwarden-history';
  var DB_VERSION = 4;

  // Quirks mode (the fixed page has no doctype) gives table cells line-height: normal, which
  // engines size differently, and stops tables from inheriting the font: both are set on the
  // cells themselves.
  var CSS = [
    ':root{color-scheme:light dark;--bg:#f6f7f9;--fg:#1b1f24;--card:#fff;--muted:#5a6676;--line:#d9dee5;',
    '--ok:#146c34;--err:#b42318;--warn:#8a5a00;--deg:#a14d00;--accent:#1d4ed8;--shade:#8a8f9833;--dim:.45}',
    '@media (prefers-color-scheme:dark){:root{--bg:#0f1419;--fg:#e6e9ee;--card:#171d24;--muted:#9aa6b6;',
    '--line:#2a333e;--ok:#4ade80;--err:#f87171;--warn:#fbbf24;--deg:#fb923c;--accent:#93c5fd;--shade:#9aa6b633}}',
    '*{box-sizing:border-box}body{margin:0;font:15px/1.45 system-ui,sans-serif;background:var(--bg);color:var(--fg)}',
    'header{display:flex;flex-wrap:wrap;gap:.25rem 1.25rem;align-items:baseline;padding:.75rem 1rem;border-bottom:1px solid var(--line)}',
    'h1{font-size:1.25rem;margin:0}.muted{color:var(--muted)}main{padding:.75rem 1rem;max-width:1500px;margin:auto}',
    '.skip{position:absolute;left:-9999px;top:.5rem;background:var(--card);color:var(--accent);padding:.3rem .6rem;border-radius:6px;z-index:20}',
    '.skip:focus{left:.5rem}',
    '.fleet{font-size:1.05rem;margin:.25rem 0 .5rem}',
    '.counts{display:flex;flex-wrap:wrap;gap:.4rem;margin-bottom:.75rem}',
    '.banner{padding:.6rem .9rem;border-radius:8px;margin-bottom:.75rem;border:2px solid var(--err);background:var(--card);color:var(--err);font-weight:600}',
    '.notice{padding:.6rem .9rem;border-radius:8px;margin-bottom:.75rem;border:1px solid var(--warn);background:var(--card)}',
    '.card{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:.6rem;margin-bottom:.75rem}',
    '.card h2{font-size:.95rem;margin:.1rem .2rem .4rem;font-weight:600}',
    '.bar{display:flex;flex-wrap:wrap;gap:.5rem 1rem;align-items:center;margin-bottom:.5rem}',
    'button,input{font:inherit;color:inherit;background:var(--card);border:1px solid var(--line);border-radius:6px;padding:.2rem .5rem}',
    'button[aria-pressed=true]{border-color:var(--accent);color:var(--accent);font-weight:600}',
    ':focus-visible{outline:2px solid var(--accent);outline-offset:1px}',
    '.scroll{overflow-x:auto;background:var(--card);color-scheme:light dark}',
    'table{border-collapse:collapse;width:100%;font:inherit;font-size:.84rem;font-variant-numeric:tabular-nums;color:inherit}',
    'caption{text-align:left;font-weight:600;padding:.2rem .3rem;line-height:1.45}',
    'th,td{text-align:left;padding:.3rem .35rem;line-height:1.4;border-bottom:1px solid var(--line);white-space:nowrap;font:inherit}',
    'th{font-weight:600;color:var(--muted)}th button{border:0;padding:0;background:none;font-weight:600;color:inherit;cursor:pointer;line-height:1.4}',
    'td.num,th.num{text-align:right}',
    'td.name{position:sticky;left:0;background:var(--card);font-weight:600;max-width:12rem;overflow:hidden;text-overflow:ellipsis}',
    'td.pool{max-width:9rem;overflow:hidden;text-overflow:ellipsis}',
    'tr.dev{cursor:pointer}tr.dev:hover td,tr.dev:focus td{background:color-mix(in srgb,var(--accent) 10%,var(--card))}',
    'tr.group td{background:var(--bg);font-weight:600}tr.group button{border:0;background:none;font-weight:700;padding:0 .3rem 0 0;cursor:pointer}',
    'tr.rack td{padding-left:1.5rem}',
    '.st{font-weight:700}.st .why{font-weight:400;color:var(--muted);display:block;font-size:.78rem;white-space:normal;max-width:15rem}',
    '.s-ok{color:var(--ok)}.s-degraded{color:var(--deg)}.s-not-hashing{color:var(--warn)}.s-error{color:var(--err)}.s-unreachable{color:var(--err)}',
    '.s-not-polled{color:var(--muted)}',
    '.stale .fleet,.stale .counts,.stale .scroll,.stale .plot,.stale .events{opacity:var(--dim)}',
    'canvas.spark{width:90px;height:22px;display:block}',
    '.plot{min-height:240px}',
    '.events ol{margin:.2rem 0;padding-left:.2rem;list-style:none;font-size:.86rem;max-height:16rem;overflow:auto}',
    'dialog{max-width:min(60rem,94vw);max-height:90vh;overflow:auto;background:var(--card);color:var(--fg);',
    'border:1px solid var(--line);border-radius:10px;padding:1rem;box-shadow:0 8px 30px rgba(0,0,0,.35)}',
    'dialog::backdrop{background:rgba(0,0,0,.4)}dialog h2:focus{outline:2px solid var(--accent)}',
    '.detail dl{display:grid;grid-template-columns:max-content 1fr;gap:.15rem 1rem;font-size:.86rem}',
    '.detail dt{color:var(--muted)}.detail dd{margin:0;word-break:break-word}',
    '.detail h3{font-size:.9rem;margin:.8rem 0 .3rem}.detail table{width:auto}',
    '.help{font-size:.85rem}.help summary{cursor:pointer;color:var(--muted)}',
    '@media (max-width:700px){thead{display:none}table,tbody{display:block}',
    'tbody tr{display:flex;flex-wrap:wrap;border-bottom:2px solid var(--line);padding:.35rem 0}',
    'td{border:0;padding:.05rem .3rem;white-space:normal}td.st{order:-2;flex:1 1 55%}td.name{order:-3;position:static;max-width:none}',
    'td.wide,td.spark,td.empty,tr[data-state=unreachable] td:not(.name):not(.st):not(.last){display:none}',
    'tr.group td{width:100%}td.st .why{display:inline;margin-left:.5rem}td.num,td.last{font-size:.78rem;padding:0 .25rem}',
    'td[data-label]::before{content:attr(data-label) ": ";color:var(--muted)}td.name::before,td.st::before{content:none}}'
  ].join('');

  var core = null;
  var ui = {};
  var snap = null;            // the snapshot shown, as core.readSnapshot made it
  var arrivedAt = 0;          // when it arrived, on the page's clock
  var sortKey = null, sortDescending = false;
  var stateFilter = null;
  var collapsed = new Set();  // keys of the collapsed groups
  var spanIndex = 0;
  var failures = 0;
  var inFlightSince = null;
  var pageError = null;       // the message of a failure of this page's own code
  var badAnswer = null;       // what is wrong with the server's last answer, when it is no device list
  var rowsByKey = new Map();  // device key -> its row element, kept across refreshes
  var groupRowsByKey = new Map();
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
  var detailPlot = null;
  var detailKey = null;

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

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  function intervalMs() { return REFRESH_OVERRIDE_MS || (snap ? snap.interval * 1000 : 10000); }

  // ---- history: in memory for the page, in IndexedDB across reloads ----

  // Each point: time (ms), the list of device names, and per name its current hashrate
  // (packed in a Uint16Array with the point's scale, see core.packHashrates) and state code
  // (Uint8Array, index in core.STATES).
  // The names, and the states, which change seldom, are lists that many points share: each
  // is kept once, in memory and in its store under an id, and a stored point holds only its
  // hashrates and the two ids.
  var history = [];
  var slotCache = new WeakMap();  // names array -> Map name -> index

  function slotsOf(list) {
    var map = slotCache.get(list);
    if (!map) {
      map = new Map();
      list.forEach(function (n, i) { map.set(n, i); });
      slotCache.set(list, map);
    }
    return map;
  }

  function SharedLists(store) {
    this.store = store;
    this.current = null;
    this.nextId = 1;
  }

  // The shared list equal to list: the current one when they are the same, else list itself
  // under a new id, stored.
  SharedLists.prototype.intern = function (list) {
    var cur = this.current;
    var same = cur !== null && cur.length === list.length;
    for (var i = 0; same && i < list.length; i++) same = cur[i] === list[i];
    if (same) return cur;
    list.sharedId = this.nextId++;
    this.current = list;
    this.save(list);
    return list;
  };

  SharedLists.prototype.save = function (list) {
    if (!db) return;
    try {
      db.transaction(this.store, 'readwrite').objectStore(this.store).put(list, list.sharedId);
    } catch (e) {
      db = null;
    }
  };

  // The stored lists by id. The current list, made before the store was read, keeps its
  // place under an id above the stored ones, and is stored.
  SharedLists.prototype.adopt = function (read) {
    var lists = new Map();
    var self = this;
    read.keys.forEach(function (id, i) {
      var list = read.values[i];
      if (!list || typeof list.length !== 'number') return;
      list.sharedId = id;
      lists.set(id, list);
      if (id >= self.nextId) self.nextId = id + 1;
    });
    if (this.current) {
      if (lists.has(this.current.sharedId)) this.current.sharedId = this.nextId++;
      this.save(this.current);
    }
    return lists;
  };

  // Deletes the stored lists that no point uses any more.
  SharedLists.prototype.prune = function (lists, used) {
    var unused = Array.from(lists.keys()).filter(function (id) { return !used.has(id); });
    if (!unused.length || !db) return;
    var store = db.transaction(this.store, 'readwrite').objectStore(this.store);
    unused.forEach(function (id) { store.delete(id); });
  };

  var names = new SharedLists('names');
  var states = new SharedLists('states');

  function pointFrom(s, t) {
    var list = names.intern(s.rows.map(function (r) { return r.key; }));
    var values = new Array(list.length), st = new Uint8Array(list.length);
    s.rows.forEach(function (r, i) {
      values[i] = r.hashrate === null ? NaN : r.hashrate;
      st[i] = core.stateRank(r.state);
    });
    var packed = core.packHashrates(values);
    return { t: t, names: list, h: packed.codes, scale: packed.scale, s: states.intern(st), total: s.fleet.hashrate };
  }

  function addPoint(point) {
    var last = history[history.length - 1];
    if (last && point.t <= last.t) return false;
    history.push(point);
    // Thinning walks the whole history, so it runs once a minute, not on every refresh.
    if (!addPoint.thinnedAt || point.t - addPoint.thinnedAt >= 60e3) {
      history = core.thinHistory(history, point.t);
      addPoint.thinnedAt = point.t;
    }
    return true;
  }

  var db = null;

  function openDb() {
    return new Promise(function (resolve) {
      if (!window.indexedDB) return resolve(null);
      var req;
      try {
        req = indexedDB.open(DB_NAME, DB_VERSION);
      } catch (e) {
        return resolve(null);
      }
      req.onupgradeneeded = function () {
        var d = req.result;
        Array.from(d.objectStoreNames).forEach(function (s) { d.deleteObjectStore(s); });
        // "names" and "states" hold each shared list once; "recent" every point of the
        // last hour, "minutes" the last point of each minute.
        d.createObjectStore('names');
        d.createObjectStore('states');
        d.createObjectStore('recent');
        d.createObjectStore('minutes');
      };
      req.onsuccess = function () { resolve(req.result); };
      req.onerror = function () { resolve(null); };
    });
  }

  function recordOf(point) {
    return { t: point.t, n: point.names.sharedId, sid: point.s.sharedId, h: point.h, scale: point.scale, total: point.total };
  }

  // The point stored last. A minute's last point goes to "minutes" once the next minute's
  // first one comes: one write per minute there, not one per refresh that the next refresh
  // of the same minute would only overwrite, which a store keeps as garbage until compaction.
  var lastStored = null;

  function storePoint(point) {
    if (!db) return;
    try {
      var tx = db.transaction(['recent', 'minutes'], 'readwrite');
      // A point of more than an hour ago (a history laid down at once) has no place there.
      if (point.t >= Date.now() - HOUR_MS) tx.objectStore('recent').put(recordOf(point), point.t);
      var minute = Math.floor(point.t / 60e3);
      if (lastStored && Math.floor(lastStored.t / 60e3) !== minute) {
        tx.objectStore('minutes').put(recordOf(lastStored), Math.floor(lastStored.t / 60e3));
      }
      lastStored = point;
      tx.objectStore('recent').delete(IDBKeyRange.upperBound(point.t - HOUR_MS, true));
      tx.objectStore('minutes').delete(IDBKeyRange.upperBound(Math.floor((point.t - DAY_MS) / 60e3), true));
    } catch (e) {
      db = null;
    }
  }

  function readStore(store) {
    return new Promise(function (resolve) {
      var keys = [], values = [];
      var req = db.transaction(store).objectStore(store).openCursor();
      req.onsuccess = function () {
        var c = req.result;
        if (!c) return resolve({ keys: keys, values: values });
        keys.push(c.key);
        values.push(c.value);
        c.continue();
      };
      req.onerror = function () { resolve({ keys: keys, values: values }); };
    });
  }

  // Reads the stored day into the history, before the points this page has added meanwhile,
  // and drops the shared lists that no point uses any more.
  function loadHistory() {
    return openDb().then(function (opened) {
      db = opened;
      if (!db) return;
      var stores = ['names', 'states', 'minutes', 'recent'];
      return Promise.all(stores.map(readStore)).then(function (all) {
        var nameLists = names.adopt(all[0]), stateLists = states.adopt(all[1]);
        var recent = all[3].values;
        var firstRecent = recent.length ? recent[0].t : Infinity;
        var firstLive = history.length ? history[0].t : Infinity;
        var usedNames = new Set(), usedStates = new Set();
        var points = all[2].values.filter(function (p) { return p.t < firstRecent; }).concat(recent)
          .filter(function (p) { return p && p.t < firstLive && nameLists.has(p.n) && stateLists.has(p.sid); })
          .map(function (p) {
            usedNames.add(p.n);
            usedStates.add(p.sid);
            return { t: p.t, names: nameLists.get(p.n), h: p.h, scale: p.scale, s: stateLists.get(p.sid), total: p.total };
          });
        points.sort(function (a, b) { return a.t - b.t; });
        history = core.thinHistory(points.concat(history), Date.now());
        // What this page saw before the store was open is stored now, after the stored ones.
        lastStored = points.length ? points[points.length - 1] : null;
        history.forEach(function (p) { if (p.t >= firstLive) storePoint(p); });
        if (names.current) usedNames.add(names.current.sharedId);
        if (states.current) usedStates.add(states.current.sharedId);
        names.prune(nameLists, usedNames);
        states.prune(stateLists, usedStates);
      });
    });
  }

  // The current hashrate of each of the given devices since a time, read from the history in
  // one pass: times, and per key its values (NaN where it has none).
  function seriesOf(keys, since) {
    var times = [];
    var values = keys.map(function () { return []; });
    var lastNames = null, slots = null;
    for (var i = 0; i < history.length; i++) {
      var p = history[i];
      if (p.t < since) continue;
      if (p.names !== lastNames) {
        lastNames = p.names;
        var map = slotsOf(p.names);
        slots = keys.map(function (k) { return map.get(k); });
      }
      times.push(p.t);
      for (var j = 0; j < keys.length; j++) {
        var k = slots[j];
        values[j].push(k === undefined ? NaN : core.unpackHashrate(p.h, p.scale, k));
      }
    }
    return { times: times, values: values };
  }

  // ---- history and events from rigwarden's store ----

  // The store holds what rigwarden saw while no page was open: a fresh browser shows the
  // last hour, day and week at once. What this page gathers itself, finer, follows it, so a
  // span's series is asked again only once an hour (the page keeps a day of its own), or a
  // minute after a failure: a fleet's day of sums costs the server far more than a refresh.
  var SERVER_REFRESH_MS = 60e3;
  var serverFleet = null;  // the chosen span's: { spanMs, at, series }
  var serverFleets = {};  // by span
  var serverDevice = null;  // { name, at, series }
  var eventLog = { list: null, total: 0, next: null, at: 0, newest: null, busy: false };

  function fetchJson(path) {
    return fetch(path, { cache: 'no-store' }).then(function (res) { return res.json(); });
  }

  // Asks for the fleet's sums over the chosen span, once a minute at most.
  function refreshServerFleet() {
    var span = SPANS[spanIndex];
    var now = Date.now();
    if (!window.RigwardenHistory) return;
    var kept = serverFleets[span.ms];
    if (kept && now - kept.at < (kept.series ? HOUR_MS : SERVER_REFRESH_MS)) {
      serverFleet = kept;
      return;
    }
    serverFleet = serverFleets[span.ms] = { spanMs: span.ms, at: now, series: null };
    var mine = serverFleet;
    fetchJson('/api/history?from=-' + Math.round(span.ms / 1000)).then(function (doc) {
      mine.series = window.RigwardenHistory.seriesPoints(doc, 'hashrate');
      if (serverFleet === mine) safely(renderPlot);
    }).catch(function () {});
  }

  function refreshServerDevice(name) {
    var now = Date.now();
    if (!window.RigwardenHistory || serverDevice && serverDevice.name === name &&
      now - serverDevice.at < (serverDevice.series ? HOUR_MS : SERVER_REFRESH_MS)) return;
    serverDevice = { name: name, at: now, series: null };
    var mine = serverDevice;
    fetchJson('/api/history?device=' + encodeURIComponent(name) + '&from=-' + HOUR_MS / 1000).then(function (doc) {
      mine.series = window.RigwardenHistory.seriesPoints(doc, 'hashrate');
      if (serverDevice === mine && detailKey !== null) safely(renderDetail);
    }).catch(function () {});
  }

  function eventsPath(before) {
    return '/api/events?since=' + Math.floor((Date.now() - DAY_MS) / 1000) + '&limit=' + EVENTS_SHOWN +
      (before ? '&before=' + before : '');
  }

  // The first page of the event log, when the snapshot brought a newer event or a minute
  // passed; while the log cannot be read, the list shows the snapshot's events.
  function refreshEventLog(newest) {
    var now = Date.now();
    if (!window.RigwardenHistory || eventLog.busy || eventLog.newest === newest && now - eventLog.at < SERVER_REFRESH_MS) return;
    eventLog.busy = true;
    fetchJson(eventsPath()).then(function (doc) {
      if (!doc || !Array.isArray(doc.events)) throw new Error('no event log');
      var page = doc.events.map(window.RigwardenHistory.eventFromLog);
      eventLog.list = window.RigwardenHistory.mergeFirstPage(eventLog.list || [], page);
      eventLog.total = doc.total;
      if (eventLog.next === null || eventLog.list.length <= page.length) eventLog.next = doc.next;
      eventLog.newest = newest;
    }).catch(function () {
      eventLog.list = null;
    }).then(function () {
      eventLog.busy = false;
      eventLog.at = Date.now();
      ui.eventsSig = null;
      safely(renderEvents);
    });
  }

  function showMoreEvents() {
    if (eventLog.busy || eventLog.next === null) return;
    eventLog.busy = true;
    fetchJson(eventsPath(eventLog.next)).then(function (doc) {
      var page = doc.events.map(window.RigwardenHistory.eventFromLog);
      eventLog.list = (eventLog.list || []).concat(page);
      eventLog.next = doc.next;
    }).catch(function () {}).then(function () {
      eventLog.busy = false;
      ui.eventsSig = null;
      safely(renderEvents);
    });
  }

  // ---- the page ----

  function favicon(color) {
    if (ui.iconColor === color) return;
    ui.iconColor = color;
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
    favicon(core.faviconColor(0, true));

    var header = el('header');
    [['#plot', 'Skip to the plot'], ['#events', 'Skip to the events']].forEach(function (s) {
      var a = el('a', { href: s[0], 'class': 'skip' }, s[1]);
      // The target takes the focus, so that the next Tab goes on from there.
      a.addEventListener('click', function (e) {
        e.preventDefault();
        var target = document.querySelector(s[0]);
        target.focus();
        target.scrollIntoView();
      });
      header.appendChild(a);
    });
    header.appendChild(el('h1', {}, 'rigwarden'));
    ui.status = el('span', { 'class': 'muted', id: 'status', role: 'status' }, 'waiting for the first update…');
    header.appendChild(ui.status);
    ui.main = el('main', { 'class': 'stale' });
    ui.banner = el('div', { 'class': 'banner', id: 'stale', role: 'alert', hidden: '' });
    ui.notice = el('div', { 'class': 'notice', id: 'notice', hidden: '' });
    ui.fleet = el('p', { 'class': 'fleet', id: 'fleet' });
    ui.counts = el('div', { 'class': 'counts', id: 'counts', role: 'group', 'aria-label': 'Devices by state (a button shows only those)' });

    ui.tableCard = el('section', { 'class': 'card', 'aria-label': 'Devices' });
    var bar = el('div', { 'class': 'bar' });
    var label = el('label', { 'for': 'filter' }, 'Filter devices ');
    ui.filter = el('input', { id: 'filter', type: 'search', placeholder: 'name, state, reason, site, rack' });
    ui.filter.addEventListener('input', function () { ui.rowLimit = PAGE_ROWS; safely(renderTable); });
    label.appendChild(ui.filter);
    bar.appendChild(label);
    ui.help = el('details', { 'class': 'help' });
    ui.help.appendChild(el('summary', {}, 'What the states mean'));
    ui.helpStates = el('p', {}, 'unreachable: no reply (the reason says why). error: the device answered with an error, ' +
      'or with nothing that can be read. not hashing: answers, but its current hashrate is 0. degraded: answers and ' +
      'hashes, but one of the limits below is passed. ok: none of these. not polled: its type is not one rigwarden ' +
      'knows. pending: not asked yet since rigwarden started (or since its description changed). Devices that need attention come first, worst first.');
    ui.help.appendChild(ui.helpStates);
    ui.thresholds = el('ul', { id: 'thresholds' });
    ui.help.appendChild(ui.thresholds);
    bar.appendChild(ui.help);
    ui.tableCard.appendChild(bar);
    ui.scroll = el('div', { 'class': 'scroll', tabindex: '0', role: 'region', 'aria-label': 'Device table' });
    ui.table = el('table', { id: 'devices' });
    ui.table.appendChild(el('caption', {}, 'Devices'));
    ui.head = el('tr');
    ui.table.appendChild(el('thead')).appendChild(ui.head);
    ui.body = ui.table.appendChild(el('tbody'));
    ui.scroll.appendChild(ui.table);
    ui.tableCard.appendChild(ui.scroll);
    ui.rowLimit = PAGE_ROWS;
    ui.more = el('button', { type: 'button', id: 'more', hidden: '' });
    ui.more.addEventListener('click', function () { ui.rowLimit += PAGE_ROWS; safely(renderTable); });
    ui.tableCard.appendChild(ui.more);

    ui.plotCard = el('section', { 'class': 'card plot', id: 'plot', tabindex: '-1', 'aria-labelledby': 'plot-title' });
    var plotBar = el('div', { 'class': 'bar' });
    ui.plotTitle = el('h2', { id: 'plot-title' }, 'Fleet hashrate');
    plotBar.appendChild(ui.plotTitle);
    ui.spanButtons = SPANS.map(function (s, i) {
      var b = el('button', { type: 'button', 'aria-pressed': String(i === spanIndex) }, s.label);
      b.addEventListener('click', function () { spanIndex = i; updateSpanButtons(); refreshServerFleet(); safely(renderPlot); });
      plotBar.appendChild(b);
      return b;
    });
    ui.plotCard.appendChild(plotBar);
    ui.plotBox = el('div', { role: 'img', 'aria-label': 'Fleet hashrate over time; shaded spans had no data' });
    ui.plotCard.appendChild(ui.plotBox);

    ui.eventsCard = el('section', { 'class': 'card events', id: 'events', tabindex: '-1', 'aria-labelledby': 'events-title' });
    ui.eventsCard.appendChild(el('h2', { id: 'events-title' }, 'State changes'));
    ui.eventsSince = el('p', { id: 'events-since', 'class': 'muted' });
    ui.eventsCard.appendChild(ui.eventsSince);
    // It scrolls, so it takes the focus, for the keyboard to scroll it.
    ui.eventList = el('ol', { id: 'event-list', tabindex: '0', 'aria-labelledby': 'events-title' });
    ui.eventsCard.appendChild(ui.eventList);
    ui.eventsCut = el('p', { id: 'events-cut', 'class': 'muted', hidden: '' });
    ui.eventsCutText = el('span');
    ui.eventsMore = el('button', { type: 'button', id: 'events-more' }, 'show more');
    ui.eventsMore.addEventListener('click', showMoreEvents);
    ui.eventsCut.appendChild(ui.eventsCutText);
    ui.eventsCut.appendChild(ui.eventsMore);
    ui.eventsCard.appendChild(ui.eventsCut);

    [ui.banner, ui.notice, ui.fleet, ui.counts, ui.tableCard, ui.plotCard, ui.eventsCard].forEach(function (n) {
      ui.main.appendChild(n);
    });
    buildDetail();
    document.body.appendChild(header);
    document.body.appendChild(ui.main);
    document.body.appendChild(ui.detail);
    renderHead();
  }

  function updateSpanButtons() {
    ui.spanButtons.forEach(function (b, i) { b.setAttribute('aria-pressed', String(i === spanIndex)); });
  }

  // ---- counts and thresholds ----

  function renderCounts() {
    var counts = snap.counts;
    var wanted = core.STATES.filter(function (s) { return counts[s] > 0 || s === stateFilter; });
    var sig = wanted.map(function (s) { return s + counts[s]; }).join('|') + '|' + stateFilter;
    if (ui.countsSig === sig) return;
    ui.countsSig = sig;
    var focused = document.activeElement && document.activeElement.parentNode === ui.counts ?
      document.activeElement.getAttribute('data-state') : null;
    ui.counts.textContent = '';
    wanted.forEach(function (s, i) {
      var b = el('button', { type: 'button', 'data-state': s, 'class': stateClass(s), 'aria-pressed': String(stateFilter === s) },
        counts[s] + ' ' + s);
      b.addEventListener('click', function () {
        stateFilter = stateFilter === s ? null : s;
        ui.rowLimit = PAGE_ROWS;
        safely(function () { renderCounts(); renderTable(); });
      });
      if (i > 0) ui.counts.appendChild(document.createTextNode(' · '));
      ui.counts.appendChild(b);
      if (focused === s) b.focus();
    });
  }

  function renderThresholds() {
    var sig = JSON.stringify(snap.thresholds);
    if (ui.thresholdsSig === sig) return;
    ui.thresholdsSig = sig;
    ui.thresholds.textContent = '';
    snap.thresholds.forEach(function (t) { ui.thresholds.appendChild(el('li', {}, core.thresholdText(t))); });
  }

  // ---- the table ----

  function unitFor(rows) {
    var max = 0;
    rows.forEach(function (r) { max = Math.max(max, r.hashrate || 0, r.average || 0); });
    return core.chooseUnit(max);
  }

  var f = function (v, digits) { return core.formatValue(v, '', digits); };
  // The columns; "wide" ones are left out of the phone cards. The average, the counters and
  // the hardware errors are in the detail: the table fits a laptop's width.
  var COLUMNS = [
    { key: 'name', label: 'Device', cls: 'name', cell: function (r) { return r.name; } },
    { key: 'state', label: 'State', cls: 'st' },
    { key: 'hashrate', label: 'Hashrate', cls: 'num', unit: true, cell: function (r, u) { return core.formatIn(r.hashrate, u); } },
    { key: 'temperature', label: 'TMax °C', cls: 'num', cell: function (r) { return f(r.temperature.max); } },
    { key: 'fans', label: 'Fans rpm', cls: 'num', cell: function (r) { return r.fanMin === null ? '—' : 'min ' + r.fanMin; } },
    { key: 'boards', label: 'Boards', cls: 'num', cell: function (r) {
      return r.boardsWorking === null ? '—' : r.boardsWorking + '/' + (r.boardsExpected === null ? '?' : r.boardsExpected);
    } },
    { key: 'pool', label: 'Pool', cls: 'pool wide', cell: function (r) {
      if (r.pool) return core.poolHost(r.pool.url);
      return r.pools.length ? 'none alive' : '—';
    } },
    { key: 'power', label: 'Power W', cls: 'num wide', cell: function (r) { return f(r.power.watts); } },
    { key: 'efficiency', label: 'J/TH', cls: 'num wide', cell: function (r) { return f(r.efficiency, 1); } },
    { key: 'rejected', label: 'Rejected', cls: 'num wide', cell: function (r) { return core.formatValue(r.rejectedPercent, '%', 2); } },
    { key: 'uptime', label: 'Uptime', cls: 'num wide', cell: function (r) { return core.formatDuration(r.uptime); } },
    { key: 'lastReply', label: 'Last reply', cls: 'last', cell: function (r) {
      return r.lastReply === null ? 'never' : core.formatAgo(Date.now() - r.lastReply * 1000);
    } },
    { key: null, label: 'Last hour', cls: 'spark' }
  ];

  function headLabel(c, unit) { return c.unit ? c.label + ' ' + unit.name : c.label; }

  // The header is built once and only its texts change, so that a focused sort button keeps
  // the focus when the order changes.
  function renderHead(unit) {
    unit = unit || core.chooseUnit(0);
    if (!ui.headCells) {
      ui.headCells = COLUMNS.map(function (c) {
        var th = el('th', { scope: 'col', 'class': /num/.test(c.cls) ? 'num' : '' });
        if (c.key) {
          var b = el('button', { type: 'button', 'data-sort': c.key });
          b.addEventListener('click', function () {
            var active = sortKey === c.key || (!sortKey && c.key === 'state');
            if (active) sortDescending = !sortDescending;
            else { sortKey = c.key; sortDescending = /num/.test(c.cls); }
            safely(renderTable);
          });
          th.appendChild(b);
          th.button = b;
        }
        ui.head.appendChild(th);
        return th;
      });
    }
    COLUMNS.forEach(function (c, i) {
      var th = ui.headCells[i];
      if (!th.button) return setText(th, c.label);
      var active = sortKey === c.key || (!sortKey && c.key === 'state');
      if (active) th.setAttribute('aria-sort', sortDescending ? 'descending' : 'ascending');
      else th.removeAttribute('aria-sort');
      setText(th.button, headLabel(c, unit) + (active ? (sortDescending ? ' ▼' : ' ▲') : ''));
    });
  }

  function sparkline(canvas, series, color) {
    var w = 90, h = 22, ratio = window.devicePixelRatio || 1;
    if (canvas.width !== w * ratio) { canvas.width = w * ratio; canvas.height = h * ratio; }
    var ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    var ys = series.ys, xs = series.xs;
    var max = 0;
    ys.forEach(function (v) { if (v > max) max = v; });
    if (ys.length < 1) return;
    // A device that answers but does not hash draws its line at the bottom.
    if (max <= 0) max = 1;
    var t0 = series.from, span = series.to - series.from;
    ctx.strokeStyle = color;
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    var drawing = false;
    for (var i = 0; i < ys.length; i++) {
      var v = ys[i];
      if (v === null) { drawing = false; continue; }
      var x = 1 + ((xs[i] - t0) / span) * (w - 2);
      var y = h - 2 - (v / max) * (h - 4);
      if (drawing) ctx.lineTo(x, y); else ctx.moveTo(x, y);
      drawing = true;
    }
    ctx.stroke();
  }

  function stateClass(state) { return 's-' + state.replace(' ', '-'); }

  function openOnKey(e, key) {
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); openDetail(key); }
  }

  // The row of a device, created once and kept, with one cell per column: a refresh only
  // changes the texts that changed.
  function rowFor(r) {
    var tr = rowsByKey.get(r.key);
    if (tr) return tr;
    tr = el('tr', { tabindex: '0', 'class': 'dev', 'data-device': r.key });
    tr.addEventListener('click', function () { openDetail(r.key); });
    tr.addEventListener('keydown', function (e) { openOnKey(e, r.key); });
    tr.cells2 = COLUMNS.map(function (c) {
      var td = el('td', { 'class': c.cls });
      if (c.cls === 'spark') {
        tr.canvas = el('canvas', { 'class': 'spark', 'aria-hidden': 'true' });
        td.appendChild(tr.canvas);
      }
      tr.appendChild(td);
      return td;
    });
    rowsByKey.set(r.key, tr);
    if (visibility) visibility.observe(tr); else tr.visible = true;
    return tr;
  }

  function fillRow(tr, r, unit) {
    var sig = r.state + '\n' + r.reasons.join('\n');
    if (tr.stateSig !== sig) {
      tr.stateSig = sig;
      tr.setAttribute('data-state', r.state);
      tr.setAttribute('aria-label', r.name + ', ' + r.state + (r.reasons.length ? ', ' + r.reasons.join('; ') : ''));
    }
    tr.row = r;
    COLUMNS.forEach(function (c, i) {
      var td = tr.cells2[i];
      if (c.cls === 'st') {
        if (td.stateSig !== sig) {
          td.stateSig = sig;
          td.className = 'st ' + stateClass(r.state);
          td.textContent = r.state;
          if (r.reasons.length) td.appendChild(el('span', { 'class': 'why' }, r.reasons.join('; ')));
        }
      } else if (c.cell) {
        var text = c.cell(r, unit);
        setText(td, text);
        // The phone cards have no header: each figure carries its label and unit.
        if (c.cls !== 'name') {
          var label = headLabel(c, unit);
          if (td.getAttribute('data-label') !== label) td.setAttribute('data-label', label);
        }
        var cls = c.cls + (text === '—' ? ' empty' : '');
        if (td.className !== cls) td.className = cls;
      }
    });
  }

  // A row that the page cannot fill shows as an error of its own.
  function fillRowSafely(tr, r, unit) {
    try {
      fillRow(tr, r, unit);
    } catch (e) {
      var broken = core.readDevice({ name: r.name, state: 'error', reasons: ['dashboard error: ' + e.message] });
      broken.key = r.key;
      fillRow(tr, broken, unit);
    }
  }

  function groupRowFor(g, level) {
    var tr = groupRowsByKey.get(g.key);
    if (!tr) {
      tr = el('tr', { 'class': 'group ' + level, 'data-group': g.key.replace(/\n/g, '/') });
      var td = el('td', { colspan: String(COLUMNS.length) });
      tr.button = el('button', { type: 'button' });
      tr.button.addEventListener('click', function () {
        if (collapsed.has(g.key)) collapsed.delete(g.key); else collapsed.add(g.key);
        safely(renderTable);
      });
      tr.summary = el('span', { 'class': 'muted' });
      td.appendChild(tr.button);
      td.appendChild(tr.summary);
      tr.appendChild(td);
      groupRowsByKey.set(g.key, tr);
    }
    var open = !collapsed.has(g.key);
    tr.button.setAttribute('aria-expanded', String(open));
    setText(tr.button, (open ? '▾ ' : '▸ ') + (level === 'site' ? 'site ' : 'rack ') + g.label);
    setText(tr.summary, core.groupText(g));
    return tr;
  }

  // What the body shows, in order: group headers and device rows, at most limit devices.
  function layout(rows, limit) {
    var out = [], devices = [];
    var push = function (r) {
      if (devices.length >= limit) return;
      devices.push(r);
      out.push({ row: r });
    };
    var groups = core.groupRows(rows);
    if (!groups) {
      rows.forEach(push);
      return { items: out, devices: devices };
    }
    groups.forEach(function (site) {
      if (devices.length >= limit) return;
      out.push({ group: site, level: 'site' });
      if (collapsed.has(site.key)) return;
      site.racks.forEach(function (rack) {
        if (devices.length >= limit) return;
        out.push({ group: rack, level: 'rack' });
        if (!collapsed.has(rack.key)) rack.rows.forEach(push);
      });
    });
    return { items: out, devices: devices };
  }

  function renderTable() {
    if (!snap) return;
    var unit = unitFor(snap.rows);
    renderHead(unit);
    var query = ui.filter.value.trim();
    var rows = sortKey ? core.sortRows(snap.rows, sortKey, sortDescending) :
      sortDescending ? core.sortRows(snap.rows, 'state', true) : snap.rows;
    var matching = rows.filter(function (r) {
      return (stateFilter === null || r.state === stateFilter) && (query === '' || core.matches(r, query));
    });
    var plan = layout(matching, ui.rowLimit);
    // Sparklines only for the rows shown, from one pass over the history.
    var now = Date.now();
    var since = now - HOUR_MS;
    var series = seriesOf(plan.devices.map(function (r) { return r.key; }), since);
    var colors = stateColors();
    var maxGap = 2 * snap.interval * 1000;
    var k = 0;
    var wanted = plan.items.map(function (item) {
      if (item.group) return groupRowFor(item.group, item.level);
      var r = item.row;
      var tr = rowFor(r);
      fillRowSafely(tr, r, unit);
      var gapped = core.withGaps(series.times, series.values[k++], maxGap);
      gapped.from = since;
      gapped.to = now;
      tr.series = gapped;
      tr.color = colors[r.state];
      if (tr.visible) sparkline(tr.canvas, tr.series, tr.color);
      return tr;
    });
    placeRows(wanted);
    var more = matching.length - plan.devices.length;
    ui.more.hidden = more <= 0;
    ui.more.textContent = 'Show ' + Math.min(more, PAGE_ROWS) + ' more of ' + matching.length + ' devices';
    // Rows of devices that left the configuration go with it.
    rowsByKey.forEach(function (tr, key) {
      if (snap.keys.has(key)) return;
      if (visibility) visibility.unobserve(tr);
      rowsByKey.delete(key);
    });
  }

  // The rows move only when the order changed: moving all of them would lay out all again.
  // A moved element loses the focus, so the focused row (or group button) gets it back.
  function placeRows(wanted) {
    var current = ui.body.children;
    var same = current.length === wanted.length && wanted.every(function (tr, i) { return current[i] === tr; });
    if (same) return;
    var active = document.activeElement;
    var focusedRow = active && ui.body.contains(active) ? active : null;
    var fragment = document.createDocumentFragment();
    wanted.forEach(function (tr) { fragment.appendChild(tr); });
    ui.body.textContent = '';
    ui.body.appendChild(fragment);
    if (focusedRow && ui.body.contains(focusedRow)) focusedRow.focus({ preventScroll: true });
  }

  function stateColors() {
    var colors = {};
    var style = getComputedStyle(document.documentElement);
    var vars = { ok: '--ok', degraded: '--deg', 'not hashing': '--warn', 'not polled': '--muted', pending: '--muted' };
    core.STATES.forEach(function (st) { colors[st] = style.getPropertyValue(vars[st] || '--err').trim(); });
    return colors;
  }

  // ---- events ----

  function renderEvents() {
    var now = Date.now();
    var fromSnapshot = core.recentEvents(snap.events, now);
    refreshEventLog(fromSnapshot.length ? fromSnapshot[0].time + fromSnapshot[0].device : '');
    // The store's log when it could be read: it survives restarts and knows how many there are.
    var logged = eventLog.list !== null;
    var recent = logged ? eventLog.list : fromSnapshot;
    var total = logged ? Math.max(eventLog.total, recent.length) : recent.length;
    var sig = recent.length + '|' + total + '|' + (recent.length ? recent[0].time + recent[0].device : '') + '|' + Math.floor(now / 60e3);
    if (ui.eventsSig === sig) return;
    ui.eventsSig = sig;
    setText(ui.eventsSince, recent.length ? 'since ' + core.formatClock(now - DAY_MS, now) + ':' :
      'No state change since ' + core.formatClock(now - DAY_MS, now) + '.');
    ui.eventList.textContent = '';
    var shown = logged ? recent : recent.slice(0, EVENTS_SHOWN);
    shown.forEach(function (e) {
      var text = window.RigwardenHistory ? window.RigwardenHistory.eventLine(e, now, core) : core.eventText(e, now);
      ui.eventList.appendChild(el('li', { 'class': e.record ? '' : stateClass(e.to) }, text));
    });
    var cut = total > shown.length && window.RigwardenHistory ? window.RigwardenHistory.cutText(shown.length, total) : '';
    setText(ui.eventsCutText, cut ? cut + ': ' : '');
    if (cut) ui.eventsCut.removeAttribute('hidden');
    else ui.eventsCut.setAttribute('hidden', '');
    // Without the log there are no more pages to ask for.
    if (logged && eventLog.next !== null) ui.eventsMore.removeAttribute('hidden');
    else ui.eventsMore.setAttribute('hidden', '');
  }

  // ---- the per-device detail ----

  function buildDetail() {
    ui.detail = el('dialog', { 'class': 'detail', id: 'detail', 'aria-labelledby': 'detail-title' });
    ui.detailTitle = el('h2', { id: 'detail-title', tabindex: '-1' });
    ui.detailBody = el('div');
    ui.detailPlotTitle = el('h3', { id: 'detail-plot-title' }, 'Hashrate, last hour');
    ui.detailPlot = el('div', { role: 'img', 'aria-labelledby': 'detail-plot-title' });
    ui.detailClose = el('button', { type: 'button' }, 'Close');
    ui.detailClose.addEventListener('click', closeDetail);
    [ui.detailTitle, ui.detailClose, ui.detailBody, ui.detailPlotTitle, ui.detailPlot].forEach(function (n) {
      ui.detail.appendChild(n);
    });
    ui.detail.addEventListener('cancel', function (e) { e.preventDefault(); closeDetail(); });
    // The focus stays inside while it is open: Tab from the last control goes to the first.
    ui.detail.addEventListener('keydown', function (e) {
      if (e.key !== 'Tab') return;
      var focusable = Array.from(ui.detail.querySelectorAll('button,[href],input,[tabindex="0"]'));
      if (!focusable.length) return;
      var first = focusable[0], last = focusable[focusable.length - 1];
      var at = document.activeElement;
      if (e.shiftKey && (at === first || at === ui.detailTitle)) { e.preventDefault(); last.focus(); }
      else if (!e.shiftKey && at === last) { e.preventDefault(); first.focus(); }
    });
  }

  function table(caption, head, rows) {
    var t = el('table');
    t.appendChild(el('caption', {}, caption));
    var tr = el('tr');
    head.forEach(function (h) { tr.appendChild(el('th', { scope: 'col' }, h)); });
    t.appendChild(el('thead')).appendChild(tr);
    var body = t.appendChild(el('tbody'));
    rows.forEach(function (cells) {
      var row = el('tr');
      cells.forEach(function (c) { row.appendChild(el('td', {}, c)); });
      body.appendChild(row);
    });
    return t;
  }

  function detailFacts(r, now) {
    var dl = el('dl');
    var add = function (k, v) {
      if (v === null || v === '' || v === '—') return;
      dl.appendChild(el('dt', {}, k));
      dl.appendChild(el('dd', {}, v));
    };
    var n = function (v) { return v === null ? null : String(v); };
    add('State', r.state + (r.reasons.length ? ': ' + r.reasons.join('; ') : ''));
    add('Last reply', core.lastReplyText(r.lastReply, now));
    add('Address', r.address);
    add('Type', r.typeName || r.type);
    add('Site', r.site);
    add('Rack', r.rack);
    add('Status', r.status ? r.status + (r.message ? ' (' + r.message + ')' : '') : null);
    add('Poll took', r.pollSeconds === null ? null : (r.pollSeconds * 1000).toFixed(0) + ' ms');
    add('Hashrate', core.formatHashrate(r.hashrate));
    add('Average', core.formatHashrate(r.average));
    add('Efficiency', core.formatValue(r.efficiency, 'J/TH', 1));
    add('Uptime', core.formatDuration(r.uptime));
    add('Accepted shares', n(r.accepted));
    add('Rejected shares', n(r.rejected));
    add('Rejected', core.formatValue(r.rejectedPercent, '%', 2));
    add('Hardware errors', r.hardwareErrors === null ? null : r.hardwareErrors +
      (r.hardwarePercent === null ? '' : ' (' + r.hardwarePercent.toFixed(4) + ' %)'));
    add('Temperatures', ['inlet', 'max', 'avg'].filter(function (k) { return r.temperature[k] !== null; }).map(function (k) {
      return k + ' ' + r.temperature[k] + ' °C';
    }).join(', '));
    add('Fans', r.fans.map(function (fan) { return 'fan ' + fan.index + ' ' + fan.rpm + ' rpm'; }).join(', ') +
      (r.fanDuty === null ? '' : ' (duty ' + Math.round(r.fanDuty * 100) + ' %)'));
    add('Boards working', r.boardsWorking === null ? null : r.boardsWorking + ' of ' + (r.boardsExpected === null ? '?' : r.boardsExpected));
    add('Power supply', r.power.watts === null && r.power.fault === null ? null :
      [core.formatValue(r.power.watts, 'W'), r.power.fault === null ? '' : r.power.fault === 0 ? 'no fault' : 'fault code ' + r.power.fault]
        .filter(function (x) { return x !== '' && x !== '—'; }).join(', '));
    add('Firmware', r.firmware);
    add('Model', r.model);
    add('Program', r.program);
    return dl;
  }

  function renderDetailBody(r) {
    var now = Date.now();
    var body = ui.detailBody;
    body.textContent = '';
    body.appendChild(detailFacts(r, now));
    if (r.windows.length) {
      body.appendChild(table('Hashrate windows', ['Window', 'Hashrate'], r.windows.map(function (w) {
        return [w.window === 'av' ? 'average' : w.window, core.formatHashrate(w.hashrate)];
      })));
    }
    if (r.boards.length) {
      body.appendChild(table('Hash boards', ['Board', 'Hashrate', 'Max °C', 'Avg °C'], r.boards.map(function (b) {
        return [String(b.index), core.formatHashrate(b.hashrate), f(b.max), f(b.avg)];
      })));
    }
    if (r.pools.length) {
      body.appendChild(table('Pools', ['Pool', 'URL', 'User', 'Status', 'Active', 'Last share'], r.pools.map(function (p) {
        return [String(p.index), p.url, p.user, p.status, p.active ? 'yes' : 'no',
          p.lastShare === null ? '—' : core.formatClock(p.lastShare * 1000, now) + ' (' + core.formatAgo(now - p.lastShare * 1000) + ')'];
      })));
    }
    var events = core.recentEvents(snap.events, now, r.name);
    body.appendChild(el('h3', {}, 'State changes, last 24 h'));
    if (!events.length) body.appendChild(el('p', { 'class': 'muted' }, 'none'));
    else {
      var ol = el('ol', { 'class': 'device-events' });
      events.forEach(function (e) { ol.appendChild(el('li', {}, core.eventText(e, now))); });
      body.appendChild(ol);
    }
  }

  function renderDetail() {
    if (detailKey === null || !snap) return;
    var r = snap.rows.filter(function (x) { return x.key === detailKey; })[0];
    if (!r) {
      setText(ui.detailTitle, detailKey + ': no longer configured');
      ui.detailBody.textContent = '';
      return;
    }
    setText(ui.detailTitle, r.name + ': ' + r.state);
    renderDetailBody(r);
    renderDetailPlot(r);
  }

  function openDetail(key) {
    if (!ui.detail.open) {
      ui.detailOpener = document.activeElement;
      ui.detail.showModal();
    }
    detailKey = key;
    safely(renderDetail);
    ui.detail.scrollTop = 0;
    ui.detailTitle.focus();
  }

  function closeDetail() {
    if (!ui.detail.open) return;
    ui.detail.close();
    detailKey = null;
    if (detailPlot) { detailPlot.destroy(); detailPlot = null; }
    var opener = ui.detailOpener;
    if (opener && opener.getAttribute && opener.getAttribute('data-device') !== null) {
      opener = rowsByKey.get(opener.getAttribute('data-device')) || opener;
    }
    if (opener && document.contains(opener)) opener.focus();
  }

  // ---- plots ----

  // Shades the spans without data: the gaps of the series, and the time since the last point
  // when that is longer than a gap.
  function shadeHook(gaps) {
    return function (u) {
      var ctx = u.ctx;
      ctx.save();
      ctx.fillStyle = getComputedStyle(document.documentElement).getPropertyValue('--shade').trim() || 'rgba(128,128,128,.2)';
      gaps.forEach(function (g) {
        var x0 = u.valToPos(g[0] / 1000, 'x', true), x1 = u.valToPos(g[1] / 1000, 'x', true);
        var left = Math.max(u.bbox.left, x0), right = Math.min(u.bbox.left + u.bbox.width, x1);
        if (right > left) ctx.fillRect(left, u.bbox.top, right - left, u.bbox.height);
      });
      ctx.restore();
    };
  }

  // The plot's points and the spans without data; server, when given, is the store's series
  // that the page's own points follow.
  function plotData(times, values, spanMs, server) {
    var now = Date.now();
    var maxGap = 2 * (snap ? snap.interval : 10) * 1000;
    var g = server ? window.RigwardenHistory.joinSeries(server, { times: times, values: values }, maxGap, core.withGaps)
      : core.withGaps(times, values, maxGap);
    times = server ? g.xs.filter(function (t, i) { return g.ys[i] !== null; }) : times;
    var gaps = g.gaps.slice();
    var from = now - spanMs;
    if (!times.length) gaps.push([from, now]);
    else {
      if (times[0] - from > maxGap) gaps.unshift([from, times[0]]);
      if (now - times[times.length - 1] > maxGap) gaps.push([times[times.length - 1], now]);
    }
    return { data: [g.xs.map(function (t) { return t / 1000; }), g.ys], gaps: gaps, from: from / 1000, to: now / 1000 };
  }

  // A uPlot chart of one series in box, made again when its unit or width changes.
  function drawPlot(old, box, width, height, d, unit, label) {
    var style = getComputedStyle(document.body);
    var fg = style.color;
    var grid = style.getPropertyValue('--line').trim() || '#8884';
    var key = unit.name + ':' + width + ':' + height;
    var scaled = [d.data[0], d.data[1].map(function (v) { return v === null ? null : v / unit.div; })];
    if (old && old.rigwardenKey === key) {
      old.rigwardenGaps.length = 0;
      Array.prototype.push.apply(old.rigwardenGaps, d.gaps);
      old.rigwardenRange = [d.from, d.to];
      old.setData(scaled);
      return old;
    }
    if (old) old.destroy();
    var gaps = d.gaps.slice();
    var p = new window.uPlot({
      width: width,
      height: height,
      // The time axis spans the whole chosen period, so that missing data at either end shows.
      scales: { x: { time: true, range: function (u) { return u.rigwardenRange || [d.from, d.to]; } },
        y: { range: function (u, lo, hi) { return [0, Math.max((hi || 0) * 1.1, 1e-9)]; } } },
      axes: [
        { stroke: fg, grid: { stroke: grid }, ticks: { stroke: grid } },
        { stroke: fg, grid: { stroke: grid }, ticks: { stroke: grid }, size: 90,
          values: function (u, vals) { return vals.map(function (v) { return v.toFixed(1) + ' ' + unit.name; }); } }
      ],
      series: [{ label: 'time' }, { label: label, stroke: style.getPropertyValue('--accent').trim() || '#1d4ed8', width: 2,
        spanGaps: false,
        value: function (u, v) { return v === null || v === undefined ? '—' : v.toFixed(2) + ' ' + unit.name; } }],
      hooks: { drawClear: [shadeHook(gaps)] }
    }, scaled, box);
    p.rigwardenKey = key;
    p.rigwardenGaps = gaps;
    return p;
  }

  function renderPlot() {
    var span = SPANS[spanIndex];
    setText(ui.plotTitle, 'Fleet hashrate, last ' + span.label);
    if (typeof window.uPlot !== 'function') return;
    var since = Date.now() - span.ms;
    var times = [], totals = [], max = 0;
    history.forEach(function (p) {
      if (p.t < since) return;
      times.push(p.t);
      totals.push(p.total);
      if (p.total > max) max = p.total;
    });
    refreshServerFleet();
    var server = serverFleet && serverFleet.spanMs === span.ms ? serverFleet.series : null;
    if (server) server.values.forEach(function (v) { if (v > max) max = v; });
    // The width is measured on resize only: reading it here would force a layout of the
    // table that this refresh has just changed.
    if (!ui.plotWidth) ui.plotWidth = ui.plotCard.clientWidth - 20;
    var d = plotData(times, totals, span.ms, server);
    plot = drawPlot(plot, ui.plotBox, Math.max(260, ui.plotWidth), 220, d, core.chooseUnit(max), 'fleet');
  }

  function renderDetailPlot(r) {
    if (typeof window.uPlot !== 'function') return;
    var s = seriesOf([r.key], Date.now() - HOUR_MS);
    var values = Array.from(s.values[0]);
    var max = 0;
    values.forEach(function (v) { if (v > max) max = v; });
    refreshServerDevice(r.name);
    var server = serverDevice && serverDevice.name === r.name ? serverDevice.series : null;
    if (server) server.values.forEach(function (v) { if (v > max) max = v; });
    var d = plotData(s.times, values, HOUR_MS, server);
    var width = Math.min(800, Math.max(260, (window.innerWidth || 800) - 80));
    detailPlot = drawPlot(detailPlot, ui.detailPlot, width, 180, d, core.chooseUnit(max), r.name);
  }

  // ---- refreshes ----

  // Runs a part of the page; a failure of the page's own code is shown as such.
  function safely(fn) {
    try {
      fn();
      return true;
    } catch (e) {
      pageError = (e && e.message) || String(e);
      if (window.console) console.error(e);
      showFreshness();
      return false;
    }
  }

  // Shows one answer of /api/devices; returns what is wrong with it when it is no device
  // list, else null.
  function render(doc, now) {
    var s = core.readSnapshot(doc);
    if (s.kind !== 'ok') return s.message;
    s.keys = new Set(s.rows.map(function (r) { return r.key; }));
    var fresh = !snap || s.time !== snap.time;
    snap = s;
    if (fresh) arrivedAt = now;
    var notice = core.configNotice(s.config, s.rows.length > 0);
    if (notice) {
      ui.notice.textContent = notice;
      ui.notice.removeAttribute('hidden');
    } else {
      ui.notice.setAttribute('hidden', '');
    }
    if (fresh && s.time > 0) {
      var point = pointFrom(s, s.time * 1000);
      if (addPoint(point)) storePoint(point);
    }
    setText(ui.fleet, s.time > 0 || s.rows.length ? core.fleetText(s.fleet) : '');
    renderCounts();
    renderThresholds();
    renderTable();
    renderEvents();
    renderPlot();
    if (ui.detail.open) renderDetail();
    pageError = null;
    return null;
  }

  // The banner, title, favicon and status line: how old the figures are, counting on
  // between refreshes.
  function showFreshness() {
    var now = Date.now();
    var attention = snap ? snap.fleet.attention.length : 0;
    var age = snap && snap.time > 0 ? core.snapshotAge(now, arrivedAt, snap.time, snap.interval) : null;
    var stale = pageError !== null || badAnswer !== null || failures > 0 && age === null ||
      (age !== null ? core.isStale(age, snap.interval, snap.pollSeconds) : inFlightSince !== null && now - inFlightSince > 20000);
    if (stale && age !== null) {
      setText(ui.banner, 'Stale: no update for ' + core.formatDuration(age / 1000) + '; the figures below may be out of date.');
      ui.banner.removeAttribute('hidden');
    } else {
      ui.banner.setAttribute('hidden', '');
    }
    ui.main.classList.toggle('stale', stale || age === null);
    var title = pageError !== null ? 'dashboard error · rigwarden' : core.pageTitle(attention, stale);
    if (document.title !== title) document.title = title;
    favicon(core.faviconColor(attention, stale || age === null || failures > 0));
    var text;
    if (pageError !== null) {
      text = 'dashboard error: ' + pageError;
    } else if (badAnswer !== null) {
      text = badAnswer;
    } else if (inFlightSince !== null && now - inFlightSince > SLOW_REQUEST_MS) {
      text = 'waiting for rigwarden for ' + Math.round((now - inFlightSince) / 1000) + ' s';
    } else if (failures > 0) {
      text = 'rigwarden cannot be reached; retrying in ' + Math.round(core.retryDelay(failures, intervalMs()) / 1000) + ' s';
    } else if (snap && snap.time === 0) {
      text = 'waiting for the first poll of the devices…';
    } else if (age !== null) {
      text = 'snapshot ' + (age < 5000 ? 'just now' : core.formatAgo(age)) + ' · every ' + snap.interval + ' s';
    } else {
      text = 'waiting for the first update…';
    }
    setText(ui.status, text);
  }

  // "Last reply" counts on between refreshes.
  function tickLastReplies() {
    var now = Date.now();
    var col = COLUMNS.map(function (c) { return c.key; }).indexOf('lastReply');
    rowsByKey.forEach(function (tr) {
      if (!tr.row || !tr.parentNode) return;
      setText(tr.cells2[col], tr.row.lastReply === null ? 'never' : core.formatAgo(now - tr.row.lastReply * 1000));
    });
  }

  function fetchText(path) {
    return fetch(path, { cache: 'no-store' }).then(function (res) { return res.text(); });
  }

  // One request at a time: the next one is planned only once this one has ended. A failed
  // request is the server's; a failure while drawing is this page's, and says so.
  function poll() {
    inFlightSince = Date.now();
    fetchText('/api/devices').then(function (text) {
      var doc;
      try {
        doc = JSON.parse(text);
      } catch (e) {
        doc = undefined;
      }
      failures = 0;
      inFlightSince = null;
      badAnswer = null;
      safely(function () { badAnswer = render(doc, Date.now()); });
    }).catch(function () {
      failures++;
      inFlightSince = null;
    }).then(function () {
      showFreshness();
      setTimeout(poll, core.retryDelay(failures, intervalMs()));
    });
  }

  function start() {
    core = window.RigwardenCore;
    buildPage();
    window.RigwardenDashboard = {
      // For the benchmark: one refresh from a document.
      render: function (doc, now) { return render(doc, now || Date.now()); },
      // For the benchmark: a device list as the page reads it, and what one refresh with
      // it adds to the history, stored, at a made-up time.
      read: function (doc) { return core.readSnapshot(doc); },
      // Stored whatever the order: the page's first refresh has already added a newer point.
      rememberSnapshot: function (s, t) {
        var point = pointFrom(s, t);
        addPoint(point);
        storePoint(point);
      },
      // Resolves once every point stored so far is written: a transaction over every store
      // runs after those before it.
      flush: function () {
        return new Promise(function (resolve) {
          if (!db) return resolve();
          var tx = db.transaction(['names', 'recent', 'minutes'], 'readwrite');
          tx.oncomplete = tx.onerror = tx.onabort = function () { resolve(); };
        });
      },
      historyPoints: function () { return history.length; },
      // For the tests: the points of the fleet plot that came from rigwarden's store.
      serverPoints: function () { return serverFleet && serverFleet.series ? serverFleet.series.times.length : 0; },
      // For the tests: the spans the fleet plot shades as without data, in ms.
      plotGaps: function () { return plot ? plot.rigwardenGaps.slice() : []; },
      historyLoaded: null
    };
    setInterval(function () {
      showFreshness();
      tickLastReplies();
      if (snap) safely(renderEvents);
    }, 1000);
    window.addEventListener('resize', function () {
      ui.plotWidth = 0;
      if (plot) { plot.destroy(); plot = null; }
      safely(renderPlot);
    });
    // A reload shows the kept history as soon as it is read; the first refresh does not wait
    // for it.
    window.RigwardenDashboard.historyLoaded = loadHistory().then(function () {
      safely(function () {
        renderPlot();
        if (snap) renderTable();
      });
      return history.length;
    });
    showFreshness();
    poll();
  }

  // The helpers and uPlot load in parallel; the page starts once all have arrived (or
  // failed: without uPlot the page works, only the plot is missing).
  var pending = ['/rigwarden-core.js', '/rigwarden-history.js', '/uplot.css.js', '/uplot.js', '/actions.js'];
  var left = pending.length;
  pending.forEach(function (src) {
    var script = document.createElement('script');
    script.src = src;
    script.async = false;
    script.onload = script.onerror = function () { if (--left === 0) start(); };
    document.head.appendChild(script);
  });
})();
