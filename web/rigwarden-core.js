// What the rigwarden dashboard computes from the server's device list: plain functions without
// the DOM, so that node's test runner can check them. Loaded by index.js in the browser, by
// require in node. The server reads every device reply and judges it; the page only checks
// the shapes it is handed, orders, groups, counts and formats.
(function (root) {
  'use strict';

  // The states, worst first, as the server names them. The history in IndexedDB keeps each
  // device's state as its index in this list, and index.js takes it from here, so the order
  // is fixed for good: a new state goes at the end, never in between.
  var STATES = ['unreachable', 'error', 'not hashing', 'degraded', 'ok', 'not polled', 'pending'];
  // The stored code of a device that a point does not have.
  var NO_STATE = 255;
  var PROBLEMS = ['unreachable', 'error', 'not hashing', 'degraded'];

  var UNITS = [
    { name: 'GH/s', div: 1e9 },
    { name: 'TH/s', div: 1e12 },
    { name: 'PH/s', div: 1e15 },
    { name: 'EH/s', div: 1e18 }
  ];

  // The page's durations, here once for every script of the dashboard.
  var MINUTE_MS = 60e3, HOUR_MS = 3600e3, DAY_MS = 24 * HOUR_MS;

  function isNumber(v) { return typeof v === 'number' && isFinite(v); }
  function num(v) { return isNumber(v) ? v : null; }
  function str(v) { return typeof v === 'string' ? v : ''; }
  function list(v) { return Array.isArray(v) ? v : []; }
  function obj(v) { return v && typeof v === 'object' && !Array.isArray(v) ? v : null; }

  function stateRank(state) {
    var i = STATES.indexOf(state);
    return i < 0 ? STATES.length : i;
  }
  function isProblem(state) { return PROBLEMS.indexOf(state) >= 0; }

  // The states of a snapshot, worst first: its own "states" when it names them, so that a
  // state the server adds is shown in its place without a new page; else the page's list.
  function stateOrder(v) {
    var given = list(v).filter(function (s) { return typeof s === 'string' && s !== ''; });
    return given.length ? given : STATES;
  }

  // Whether a state needs attention: those the order puts before "ok" (the page's own list
  // when the order has no "ok").
  function problemTest(order) {
    var ok = order.indexOf('ok');
    if (ok < 0) return isProblem;
    return function (state) { var i = order.indexOf(state); return i >= 0 && i < ok; };
  }

  function readWindows(v) {
    return list(v).map(obj).filter(Boolean).map(function (w) {
      return { window: str(w.window), seconds: num(w.seconds), hashrate: num(w.hashrate) };
    });
  }

  function readBoards(v) {
    return list(v).map(obj).filter(Boolean).map(function (b) {
      return { index: num(b.index), hashrate: num(b.hashrate), max: num(b.max), avg: num(b.avg),
        chips: num(b.chips), failedChips: num(b.failedChips) };
    });
  }

  function readFans(v) {
    return list(v).map(obj).filter(function (f) { return f && isNumber(f.rpm); }).map(function (f) {
      return { index: num(f.index), rpm: f.rpm, place: str(f.place) };
    });
  }

  function readPools(v) {
    return list(v).map(obj).filter(Boolean).map(function (p) {
      return { index: num(p.index), url: str(p.url), user: str(p.user), status: str(p.status),
        alive: p.alive === true, active: p.active === true, priority: num(p.priority), lastShare: num(p.lastShare) };
    });
  }

  // "stratum+tcp://pool.example:3333" -> "pool.example:3333": the part an operator tells
  // pools apart by, short enough for a column.
  function poolHost(url) {
    var m = /^[a-z+]+:\/\/([^/]*)/i.exec(url);
    return m ? m[1] : url;
  }

  // The pool a device works for: the active one, else the first alive one.
  function mainPool(pools) {
    var active = pools.filter(function (p) { return p.active; })[0];
    return active || pools.filter(function (p) { return p.alive; })[0] || null;
  }

  // Joules per terahash: the figure operators compare devices by.
  // The hashrate as a share of the device's nominal one, in %, when the server gives either
  // the share or the nominal hashrate; null otherwise.
  // The hashrate in % of the nominal rate: the device's own figure, else worked out from the
  // nominal rate when both are known.
  function nominalPercent(d) {
    if (isNumber(d.ofNominal)) return d.ofNominal;
    if (isNumber(d.nominal) && d.nominal > 0 && isNumber(d.hashrate)) return 100 * d.hashrate / d.nominal;
    return null;
  }

  function efficiency(watts, hashrate) {
    if (!isNumber(watts) || !isNumber(hashrate) || hashrate <= 0) return null;
    return watts / (hashrate / 1e12);
  }

  // The strings of a list, the list itself when it holds nothing else (as a server's does).
  function strings(v) {
    if (!Array.isArray(v)) return [];
    for (var i = 0; i < v.length; i++) if (typeof v[i] !== 'string') return v.filter(function (x) { return typeof x === 'string'; });
    return v;
  }

  // The slowest fan's rpm, without making the list of fans.
  function slowestFan(v) {
    if (!Array.isArray(v)) return null;
    var min = null;
    for (var i = 0; i < v.length; i++) {
      var f = v[i];
      if (f && typeof f === 'object' && isNumber(f.rpm) && (min === null || f.rpm < min)) min = f.rpm;
    }
    return min;
  }

  // One element of "devices" as the page uses it: the figures the table, the counts and the
  // farm need for every device are read at once; the lists and the rest, which only the rows
  // in view and the detail need, when first asked for. A fleet of ten thousand would otherwise
  // make some hundred thousand small objects on every refresh only to drop them at the next.
  function Row(d, order) {
    var t = obj(d.temperature), power = obj(d.power);
    this.raw = d;
    this.name = d.name;
    this.address = str(d.address);
    this.type = str(d.type);
    this.typeName = str(d.typeName);
    this.site = str(d.site);
    this.rack = str(d.rack);
    this.state = d.state;
    this.reasons = strings(d.reasons);
    this.failure = str(d.failure) || null;
    this.status = str(d.status) || null;
    this.message = str(d.message) || null;
    this.lastReply = num(d.lastReply);
    this.pollSeconds = num(d.pollSeconds);
    this.inFlightSince = num(d.inFlightSince);
    this.hashrate = num(d.hashrate);
    this.average = num(d.average);
    this.accepted = num(d.accepted);
    this.rejected = num(d.rejected);
    this.hardwareErrors = num(d.hardwareErrors);
    this.difficultyAccepted = num(d.difficultyAccepted);
    this.difficultyRejected = num(d.difficultyRejected);
    this.hardwarePercent = num(d.hardwarePercent);
    this.rejectedPercent = num(d.rejectedPercent);
    this.uptime = num(d.uptime);
    this.tmax = t ? num(t.max) : null;
    this.watts = power ? num(power.watts) : null;
    this.boardsWorking = num(d.boardsWorking);
    this.boardsExpected = num(d.boardsExpected);
    this.fanDuty = num(d.fanDuty);
    this.fanMin = slowestFan(d.fans);
    this.firmware = str(d.firmware);
    this.model = str(d.model);
    this.program = str(d.program);
    this.mac = str(d.mac);
    // Only what the rows read, from the page's reader of the device list: the detail asks
    // for the whole device.
    this.partial = d.partial === true;
    // The parts read when first asked for (below), declared here so that every row has one
    // shape, which the engine handles fastest.
    this._windows = this._boards = this._fans = this._pools = this._pool = undefined;
    this._temperature = this._power = this._search = undefined;
    this.cols = null;
    this.at = -1;
    // Given by readSnapshot: its place in the document, its key and place among the names,
    // and whether it needs attention.
    this.place = -1;
    this.key = this.ord = undefined;
    this.problem = false;
    this.item = null;
    this.rank = order.indexOf(d.state);
    this.nominal = num(d.nominal);
    this.ofNominal = nominalPercent(d);
    this.efficiency = efficiency(this.watts, this.hashrate);
  }

  // A row from the columns of the page's reader of the device list (web/devices-worker.js):
  // the same members as a Row, in the same order, from the numbers and texts of device i.
  var C = { lastReply: 0, hashrate: 1, average: 2, rejectedPercent: 3, uptime: 4, boardsWorking: 5, boardsExpected: 6,
    nominal: 7, ofNominal: 8, tmax: 9, watts: 10, fanMin: 11, windowSeconds: 12, windowHashrate: 13, pool: 14,
    inFlightSince: 15 };
  var COLUMN_NUMBERS = Object.keys(C);
  // The figures of a column row are read from the columns when asked for, not copied: a
  // figure held in an object is a number object of its own in the engine, and ten thousand
  // rows of a dozen figures each would be made and collected on every refresh, on both sides
  // of the worker, where most are never read (only the rows in view show them).
  function ColumnRow(c, i, order) {
    var t = c.texts;
    this.raw = null;
    this.name = t.name[i];
    this.address = t.address[i];
    this.type = t.type[i];
    this.typeName = t.typeName[i];
    this.site = t.site[i];
    this.rack = t.rack[i];
    this.state = t.state[i];
    this.reasons = t.reasons[i] === '' ? NO_REASONS : t.reasons[i].split('\u001f');
    this.failure = t.failure[i] || null;
    this.status = t.status[i] || null;
    this.message = t.message[i] || null;
    this.pollSeconds = null;
    this.accepted = this.rejected = this.hardwareErrors = this.difficultyAccepted = this.difficultyRejected = null;
    this.hardwarePercent = null;
    this.fanDuty = null;
    this.firmware = this.model = this.program = this.mac = '';
    this.partial = true;
    this._windows = this._boards = this._fans = this._pools = this._pool = undefined;
    this._temperature = this._power = this._search = undefined;
    this.cols = c;
    this.at = i;
    this.base = i * c.names.length;
    // Given by readSnapshot: its place in the document, its key and place among the names,
    // and whether it needs attention.
    this.place = -1;
    this.key = this.ord = undefined;
    this.problem = false;
    if (this.item === undefined) this.item = null;
    this.rank = order.indexOf(this.state);
  }
  // Shared by every row without reasons, which nothing changes.
  var NO_REASONS = Object.freeze([]);
  ColumnRow.prototype = Object.create(Row.prototype);
  ['lastReply', 'inFlightSince', 'hashrate', 'average', 'rejectedPercent', 'uptime', 'tmax', 'watts', 'boardsWorking',
    'boardsExpected', 'fanMin', 'nominal'].forEach(function (k) {
    var offset = C[k];
    Object.defineProperty(ColumnRow.prototype, k, { get: function () {
      var v = this.cols.numbers[this.base + offset];
      return v === v ? v : null;
    } });
  });
  Object.defineProperty(ColumnRow.prototype, 'ofNominal', { get: function () {
    var of = this.cols.numbers[this.base + C.ofNominal];
    if (of === of) return of;
    var nominal = this.nominal, hashrate = this.hashrate;
    return nominal !== null && nominal > 0 && hashrate !== null ? 100 * hashrate / nominal : null;
  } });
  Object.defineProperty(ColumnRow.prototype, 'efficiency', { get: function () { return efficiency(this.watts, this.hashrate); } });

  // What the lists of a column row hold: the window, pool and fan that the table shows.
  function columnRaw(c, i) {
    var x = c.numbers, at = i * c.names.length, t = c.texts;
    var n = function (k) { var v = x[at + C[k]]; return v === v ? v : null; };
    var pool = n('pool');
    return {
      windows: n('windowSeconds') === null ? [] : [{ window: t.window[i], seconds: n('windowSeconds'), hashrate: n('windowHashrate') }],
      pools: pool === null ? [] : [{ url: t.poolUrl[i], active: (pool & 1) === 1, alive: (pool & 2) === 2 }],
      fans: n('fanMin') === null ? [] : [{ rpm: n('fanMin') }],
      temperature: { max: n('tmax') },
      power: { watts: n('watts') }
    };
  }

  // The rows of the reader's columns; an element the reader passed on as it was, or a state
  // the order does not know, is read as readDevice reads it: an error row of its own. The
  // column rows of the last columns read are filled again rather than made anew: ten
  // thousand objects a refresh would otherwise be made and collected. A snapshot's rows are
  // thus valid until the next columns are read, which only the page's refresh does.
  // Texts change seldom, figures on every poll: columns that say which rows' texts changed
  // since the texts the last columns read had (changedRows, since) leave every other row its
  // texts, reasons and filter key, and give it only the new figures.
  var lastColumnRows = [], lastColumns = null, lastOrder = null;
  function readColumns(c, order) {
    var odd = new Map(c.odd);
    var rows = new Array(c.n);
    var quick = c.changedRows !== undefined && lastColumns !== null && c.since === lastColumns.texts &&
      c.n === lastColumns.n && c.names.length === lastColumns.names.length && sameList(order, lastOrder);
    var changed = null;
    if (quick) {
      changed = new Uint8Array(c.n);
      for (var k = 0; k < c.changedRows.length; k++) changed[c.changedRows[k]] = 1;
    }
    var kept = 0;
    for (var i = 0; i < c.n; i++) {
      var before = lastColumnRows[i];
      // (An element passed on as it was has no texts where a device had its name: a change.)
      if (quick && !changed[i] && before && before.cols === lastColumns) {
        kept++;
        rows[i] = before;
        before.cols = c;
        before.raw = null;
        before._windows = before._boards = before._fans = before._pools = before._pool = undefined;
        before._temperature = before._power = undefined;
        continue;
      }
      var st = c.texts.state[i];
      if (odd.has(i)) rows[i] = readDevice(odd.get(i), i, order);
      else if (order.indexOf(st) < 0) rows[i] = readDevice({ name: c.texts.name[i], address: c.texts.address[i], state: st }, i, order);
      else if (before && before.cols !== null) ColumnRow.call(rows[i] = before, c, i, order);
      else rows[i] = new ColumnRow(c, i, order);
    }
    lastColumnRows = rows;
    lastColumns = c;
    lastOrder = order;
    // Every row kept its texts: their keys, places among the names and problems still hold.
    rows.allKept = kept === c.n;
    return rows;
  }

  function sameList(a, b) {
    if (!a || !b || a.length !== b.length) return false;
    for (var i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  // The rows whose texts changed, of text columns in the form they are sent (each null, the
  // changes, or whole); undefined when one is sent whole, so that nothing is known of it.
  function changedTextRows(sentTexts) {
    var rows = [];
    var keys = Object.keys(sentTexts);
    for (var k = 0; k < keys.length; k++) {
      var v = sentTexts[keys[k]];
      if (v === null) continue;
      if (!v || !Array.isArray(v.changes)) return undefined;
      for (var i = 0; i < v.changes.length; i += 2) rows.push(v.changes[i]);
    }
    return rows;
  }

  function text0(v) { return typeof v === 'string' ? v : ''; }
  function numberOr(v) { return isNumber(v) ? v : NaN; }

  // The shortest window that has a length: the one the hashrate column names; null for none.
  // These three run for every device of every document the worker reads: they make nothing.
  function shortestWindowOf(v) {
    if (!Array.isArray(v)) return null;
    var best = null;
    for (var i = 0; i < v.length; i++) {
      var w = obj(v[i]);
      if (w && typeof w.seconds === 'number' && w.seconds > 0 && (!best || w.seconds < best.seconds)) best = w;
    }
    return best;
  }

  // The pool the device works for (the active one, else the first alive one); a pool that is
  // neither stands for "none alive", so that the column tells that from "no pool at all"
  // (null).
  var NONE_ALIVE = { url: '', active: false, alive: false };
  function mainPoolOf(v) {
    if (!Array.isArray(v) || !v.length) return null;
    var active = null, alive = null;
    for (var i = 0; i < v.length; i++) {
      var p = obj(v[i]);
      if (!p) continue;
      if (p.active === true && !active) active = p;
      if (p.alive === true && !alive) alive = p;
    }
    return active || alive || NONE_ALIVE;
  }

  // The slowest fan's rpm, null when no fan gives one.
  function slowestFanOf(v) {
    if (!Array.isArray(v)) return null;
    var min = null;
    for (var i = 0; i < v.length; i++) {
      var f = obj(v[i]);
      if (f && typeof f.rpm === 'number' && isFinite(f.rpm) && (min === null || f.rpm < min)) min = f.rpm;
    }
    return min;
  }

  // The figures of every device as columns: one Float64Array of numbers (NaN for a figure the
  // device does not give) handed over without a copy, and columns of texts sent only where they
  // changed since the last document (texts change seldom, figures on every poll). Taking in
  // ten thousand objects from a message costs the page about what parsing them would; typed
  // arrays and a few changed texts cost it almost nothing. An element the page cannot read
  // (not an object, no name, a state that is no text) is passed on as it is, for the page to
  // show as such.
  var COLUMN_TEXTS = ['name', 'address', 'type', 'typeName', 'site', 'rack', 'state', 'failure', 'status', 'message', 'reasons',
    'poolUrl', 'window'];

  // The columns of devices; sent, the texts of the last columns made, gives the texts that
  // did not change as null and the few that did as [index, text, ...].
  function deviceColumns(devices, sent) {
    var n = devices.length, nn = COLUMN_NUMBERS.length;
    var numbers = new Float64Array(n * nn);
    var texts = {};
    COLUMN_TEXTS.forEach(function (k) { texts[k] = new Array(n); });
    var odd = [];
    for (var i = 0; i < n; i++) {
      var d = devices[i];
      var at = i * nn;
      if (!obj(d) || typeof d.name !== 'string' || d.name === '' || typeof d.state !== 'string') {
        odd.push([i, d]);
        numbers.fill(NaN, at, at + nn);
        COLUMN_TEXTS.forEach(function (k) { texts[k][i] = ''; });
        continue;
      }
      var t = obj(d.temperature), p = obj(d.power);
      var w = shortestWindowOf(d.windows);
      var pool = mainPoolOf(d.pools);
      numbers[at + C.lastReply] = numberOr(d.lastReply);
      numbers[at + C.hashrate] = numberOr(d.hashrate);
      numbers[at + C.average] = numberOr(d.average);
      numbers[at + C.rejectedPercent] = numberOr(d.rejectedPercent);
      numbers[at + C.uptime] = numberOr(d.uptime);
      numbers[at + C.boardsWorking] = numberOr(d.boardsWorking);
      numbers[at + C.boardsExpected] = numberOr(d.boardsExpected);
      numbers[at + C.nominal] = numberOr(d.nominal);
      numbers[at + C.ofNominal] = numberOr(d.ofNominal);
      numbers[at + C.tmax] = t ? numberOr(t.max) : NaN;
      numbers[at + C.watts] = p ? numberOr(p.watts) : NaN;
      var fan = slowestFanOf(d.fans);
      numbers[at + C.fanMin] = fan === null ? NaN : fan;
      numbers[at + C.windowSeconds] = w ? numberOr(w.seconds) : NaN;
      numbers[at + C.windowHashrate] = w ? numberOr(w.hashrate) : NaN;
      // No pool: NaN; else 1 for the active one, 2 for an alive one, 0 for none alive.
      numbers[at + C.pool] = pool ? (pool.active === true ? 1 : 0) + (pool.alive === true ? 2 : 0) : NaN;
      numbers[at + C.inFlightSince] = numberOr(d.inFlightSince);
      texts.name[i] = d.name;
      texts.address[i] = text0(d.address);
      texts.type[i] = text0(d.type);
      texts.typeName[i] = text0(d.typeName);
      texts.site[i] = text0(d.site);
      texts.rack[i] = text0(d.rack);
      texts.state[i] = d.state;
      texts.failure[i] = text0(d.failure);
      texts.status[i] = text0(d.status);
      texts.message[i] = text0(d.message);
      texts.reasons[i] = Array.isArray(d.reasons) ? (d.reasons.length ? strings(d.reasons).join('\u001f') : '') : '';
      texts.poolUrl[i] = pool ? text0(pool.url) : '';
      texts.window[i] = w ? text0(w.window) : '';
    }
    // Per text column: null when it is as last sent, the changes [index, text, ...] when few
    // changed, else the whole column.
    var out = {};
    COLUMN_TEXTS.forEach(function (k) {
      var now = texts[k], before = sent && sent[k];
      if (!before || before.length !== n) { out[k] = now; return; }
      var changes = [];
      for (var i = 0; i < n && changes.length < n / 4; i++) if (now[i] !== before[i]) changes.push(i, now[i]);
      out[k] = changes.length >= n / 4 ? now : changes.length ? { changes: changes } : null;
    });
    return { columns: { n: n, numbers: numbers, names: COLUMN_NUMBERS, texts: out, odd: odd }, texts: texts };
  }

  // Completes the text columns of columns from kept, the texts of the columns taken before
  // (the same array, changed in place): a column sent as null is kept's, one sent as changes
  // is kept's with them. Returns the texts, to keep for the next columns.
  function takeColumnTexts(columns, kept) {
    // Which rows' texts changed since kept, for readColumns; said before the columns are
    // completed, while they are still in the form they were sent.
    columns.changedRows = kept ? changedTextRows(columns.texts) : undefined;
    columns.since = kept;
    Object.keys(columns.texts).forEach(function (k) {
      var v = columns.texts[k], before = kept && kept[k];
      if (v !== null && Array.isArray(v)) return;
      if (!before) throw new Error('the reader of the device list sent a change of texts the page does not have');
      if (v !== null) for (var i = 0; i < v.changes.length; i += 2) before[v.changes[i]] = v.changes[i + 1];
      columns.texts[k] = before;
    });
    return columns.texts;
  }

  // The parts read when first asked for, each once.
  function lazy(name, read) {
    var key = '_' + name;
    Object.defineProperty(Row.prototype, name, {
      get: function () {
        var v = this[key];
        if (v === undefined) v = this[key] = read(this.raw || this.cols && (this.raw = columnRaw(this.cols, this.at)), this);
        return v;
      }
    });
  }
  lazy('windows', function (d) { return readWindows(d.windows); });
  lazy('boards', function (d) { return readBoards(d.boards); });
  lazy('fans', function (d) { return readFans(d.fans); });
  lazy('pools', function (d) { return readPools(d.pools); });
  lazy('pool', function (d, row) { return mainPool(row.pools); });
  lazy('temperature', function (d) {
    var t = obj(d.temperature) || {};
    return { inlet: num(t.inlet), max: num(t.max), avg: num(t.avg), environment: num(t.environment) };
  });
  lazy('power', function (d) {
    var p = obj(d.power) || {};
    return { fault: num(p.fault), watts: num(p.watts) };
  });
  // The filter's key, made from the row alone (a column row's lists are not made for it).
  Object.defineProperty(Row.prototype, 'search', {
    get: function () {
      var v = this._search;
      if (v === undefined) v = this._search = searchKey(this);
      return v;
    }
  });
  function searchKey(row) {
    return (row.name + '\n' + row.state + '\n' + row.site + '\n' + row.rack + '\n' + row.reasons.join('\n')).toLowerCase();
  }

  // Throws when the element is not an object with a name and a state of the order:
  // readDevice turns that into an "error" row.
  function deviceRow(d, order) {
    order = order || STATES;
    if (!obj(d)) throw new Error('not an object');
    if (typeof d.name !== 'string' || d.name === '') throw new Error('no name');
    if (order.indexOf(d.state) < 0) throw new Error('unknown state ' + JSON.stringify(String(d.state)).slice(0, 40));
    return new Row(d, order);
  }

  // A row for any element of "devices": one the page cannot read is an "error" row of its
  // own, so that it never hides the others.
  function readDevice(d, i, order) {
    try {
      return deviceRow(d, order);
    } catch (e) {
      var name = d && typeof d.name === 'string' && d.name !== '' ? d.name : 'device ' + (i + 1);
      var row = deviceRow({ name: name, state: 'error', reasons: ['dashboard cannot show this device: ' + e.message] },
        order && order.indexOf('error') >= 0 ? order : STATES);
      row.address = d && typeof d.address === 'string' ? d.address : '';
      return row;
    }
  }

  // Per state its device count; a Map, since the states come from outside.
  function countStates(rows) {
    // Counted by the state's place in the order, a number, then named: far cheaper per row
    // than a Map's update.
    var byRank = [], names = [], counts = new Map();
    for (var i = 0; i < rows.length; i++) {
      var r = rows[i];
      if (r.rank >= 0) {
        byRank[r.rank] = (byRank[r.rank] || 0) + 1;
        names[r.rank] = r.state;
      } else {
        counts.set(r.state, (counts.get(r.state) || 0) + 1);
      }
    }
    for (var k = 0; k < byRank.length; k++) if (byRank[k]) counts.set(names[k], byRank[k]);
    return counts;
  }

  // "20 unreachable · 17 not hashing · 50 degraded · 913 ok": the states that have devices,
  // in the given order.
  function countsText(counts, order) {
    return (order || STATES).filter(function (s) { return counts.get(s) > 0; }).map(function (s) {
      return counts.get(s) + ' ' + s;
    }).join(' · ');
  }

  // The body of /api/devices as the page shows it. Never throws: a document that is not one
  // gives kind "error" with the message to show.
  function readSnapshot(doc) {
    var columns = obj(doc) && obj(doc.columns);
    if (!obj(doc) || !Array.isArray(doc.devices) && !columns) {
      return { kind: 'error', message: 'rigwarden sent an answer that is not a device list.' };
    }
    var order = stateOrder(doc.states);
    var rows = columns ? readColumns(columns, order) : doc.devices.map(function (d, i) { return readDevice(d, i, order); });
    if (!rows.allKept) {
      rowKeys(rows);
      naturalOrdinals(rows);
      var problem = problemTest(order);
      for (var i = 0; i < rows.length; i++) {
        rows[i].problem = problem(rows[i].state);
        rows[i].place = i;
      }
    }
    var listed = rows;
    // The page's reader of the device list orders, counts and filters the fleet itself, and
    // hands the page its summary: the page's rows stay in the document's order.
    var given = obj(doc.summary);
    if (!given) rows = defaultOrder(rows);
    var config = obj(doc.config) || {};
    var interval = num(doc.interval);
    return {
      kind: 'ok',
      time: num(doc.time) || 0,
      interval: interval !== null && interval >= 1 ? interval : 10,
      pollSeconds: num(doc.pollSeconds) || 0,
      lastSuccess: num(doc.lastSuccess),
      config: { valid: config.valid !== false, message: str(config.message), polling: config.polling !== false,
        notes: list(config.notes).filter(function (n) { return typeof n === 'string'; }) },
      thresholds: list(doc.thresholds).map(obj).filter(function (t) { return t && typeof t.text === 'string'; }),
      states: order,
      rows: rows,
      // In the document's order, which changes only with the configuration: what the history
      // keeps, so that its list of names is shared by every point while the states reorder
      // the table.
      listed: listed,
      counts: given ? new Map(given.counts) : countStates(rows),
      fleet: given ? given.fleet : fleetOf(rows),
      summary: given,
      // The farm's sites and racks, when the reader made them.
      farm: given && obj(given.farm) ? farmGroups(given.farm, listed) : null,
      events: list(doc.events).map(obj).filter(function (e) {
        return e && isNumber(e.time) && typeof e.device === 'string' && typeof e.to === 'string';
      })
    };
  }

  function fleetOf(rows) {
    var attention = [], pending = 0, hashrate = 0;
    for (var i = 0; i < rows.length; i++) {
      var r = rows[i];
      if (r.problem) attention.push(r.name);
      if (r.state === 'pending') pending++;
      if (r.hashrate !== null) hashrate += r.hashrate;
    }
    return { configured: rows.length, attention: attention, pending: pending, hashrate: hashrate };
  }

  // "a, b, c and 2 more"
  function nameList(names, shown) {
    shown = shown || 3;
    if (names.length <= shown) return names.join(', ');
    return names.slice(0, shown).join(', ') + ' and ' + (names.length - shown) + ' more';
  }

  // What the notice above the fleet says of asics.json: that it cannot be used, that it turns
  // polling off, what it hides; '' when nothing.
  function configNotice(config, shown) {
    if (!config.valid) {
      return 'The device configuration asics.json cannot be used: ' + config.message +
        (shown ? ' (shown: the last configuration that could).' : '');
    }
    var notes = config.notes.length ? 'asics.json: ' + config.notes.join('; ') + '.' : '';
    if (config.polling) return notes;
    return 'No device is polled: ' + (notes || 'asics.json turns polling off.');
  }

  // The fleet line: who needs attention and the fleet's current hashrate.
  // Devices not asked yet (just after a start) are never counted as ok.
  function fleetText(fleet) {
    var n = fleet.configured, pending = fleet.pending || 0;
    var devices = ' device' + (n === 1 ? '' : 's');
    var head = fleet.attention.length > 0 ? fleet.attention.length + ' of ' + n + devices + ' need' +
      (fleet.attention.length === 1 ? 's' : '') + ' attention: ' + nameList(fleet.attention) :
      pending > 0 ? 'None of ' + n + devices + ' needs attention so far' : 'All ' + n + devices + ' ok';
    return head + (pending > 0 ? ' · ' + pending + ' not asked yet' : '') + ' · fleet ' + formatHashrate(fleet.hashrate);
  }

  // Names in natural order: rack9 before rack10, case ignored first. The split of a name is
  // kept, bounded, since a sort compares each name many times.
  var tokenCache = new Map();
  function tokens(text) {
    var t = tokenCache.get(text);
    if (t) return t;
    if (tokenCache.size > 50000) tokenCache.clear();
    t = String(text).match(/(\d+|\D+)/g) || [];
    tokenCache.set(text, t);
    return t;
  }

  function naturalCompare(a, b) {
    var x = tokens(a), y = tokens(b);
    for (var i = 0; i < Math.min(x.length, y.length); i++) {
      var p = x[i], q = y[i];
      if (p === q) continue;
      var dp = p.charCodeAt(0) <= 57 && p.charCodeAt(0) >= 48, dq = q.charCodeAt(0) <= 57 && q.charCodeAt(0) >= 48;
      if (dp && dq) {
        var d = Number(p) - Number(q);
        if (d !== 0) return d;
        return p.length - q.length;
      }
      var l = p.toLowerCase(), m = q.toLowerCase();
      if (l !== m) return l < m ? -1 : 1;
      return p < q ? -1 : 1;
    }
    return x.length - y.length;
  }

  // Gives each row its place among the names in natural order (r.ord), so that a sort
  // compares numbers. Names change seldom: the order of the last list is kept and reused
  // while the names are the same.
  var lastNames = null, lastOrdinals = null;
  function naturalOrdinals(rows) {
    var same = lastNames !== null && lastNames.length === rows.length;
    for (var i = 0; same && i < rows.length; i++) same = lastNames[i] === rows[i].key;
    if (!same) {
      var idx = rows.map(function (r, k) { return k; });
      idx.sort(function (a, b) { return naturalCompare(rows[a].name, rows[b].name) || a - b; });
      lastOrdinals = new Uint32Array(rows.length);
      idx.forEach(function (k, place) { lastOrdinals[k] = place; });
      lastNames = rows.map(function (r) { return r.key; });
    }
    rows.forEach(function (r, k) { r.ord = lastOrdinals[k]; });
  }

  // Names come from asics.json and are unique there; the page keys rows by them, so a
  // repeated one is told apart rather than trusted. The names of a fleet change seldom: the
  // keys of the last list are reused while its names are the same.
  var keyNames = null, keyList = null;
  function rowKeys(rows) {
    var same = keyNames !== null && keyNames.length === rows.length;
    for (var i = 0; same && i < rows.length; i++) same = keyNames[i] === rows[i].name;
    if (!same) {
      var seen = new Map();
      keyNames = new Array(rows.length);
      keyList = new Array(rows.length);
      for (var k = 0; k < rows.length; k++) {
        var name = rows[k].name, n = seen.get(name) || 0;
        seen.set(name, n + 1);
        keyNames[k] = name;
        keyList[k] = n ? name + ' #' + (n + 1) : name;
      }
    }
    for (var j = 0; j < rows.length; j++) rows[j].key = keyList[j];
  }

  // The order of sortRows(rows) without a column, in linear time: each row's place among
  // the names (naturalOrdinals) is a permutation, so the rows taken in that place and put
  // into one list per state rank come out worst first, names in natural order. A fleet of
  // ten thousand is ordered on every refresh.
  function defaultOrder(rows) {
    var byOrd = new Array(rows.length);
    for (var i = 0; i < rows.length; i++) byOrd[rows[i].ord] = rows[i];
    var buckets = new Map();
    for (var k = 0; k < byOrd.length; k++) {
      var r = byOrd[k], rank = rankOf(r), bucket = buckets.get(rank);
      if (!bucket) buckets.set(rank, bucket = []);
      bucket.push(r);
    }
    var out = [];
    Array.from(buckets.keys()).sort(function (a, b) { return a - b; }).forEach(function (rank) {
      var b = buckets.get(rank);
      for (var j = 0; j < b.length; j++) out.push(b[j]);
    });
    return out;
  }

  // The indices of a longest increasing run (not necessarily adjacent) of numbers, in
  // order: of the rows on the page, by their places in the new list, those that need not move.
  function longestIncreasing(xs) {
    var tails = [], before = new Array(xs.length);
    for (var i = 0; i < xs.length; i++) {
      var lo = 0, hi = tails.length;
      while (lo < hi) {
        var mid = (lo + hi) >> 1;
        if (xs[tails[mid]] < xs[i]) lo = mid + 1; else hi = mid;
      }
      before[i] = lo > 0 ? tails[lo - 1] : -1;
      tails[lo] = i;
    }
    var out = new Array(tails.length);
    for (var k = tails.length - 1, at = tails.length ? tails[k] : -1; k >= 0; k--, at = before[at]) out[k] = at;
    return out;
  }

  function byName(a, b) {
    return a.ord !== undefined && b.ord !== undefined ? a.ord - b.ord : naturalCompare(a.name, b.name);
  }

  // The value a column sorts by; null sorts last.
  var SORT_VALUES = {
    hashrate: function (r) { return r.hashrate; },
    average: function (r) { return r.average; },
    ofNominal: function (r) { return r.ofNominal; },
    temperature: function (r) { return r.tmax; },
    fans: function (r) { return r.fanMin; },
    boards: function (r) { return r.boardsWorking !== null && r.boardsExpected ? r.boardsWorking / r.boardsExpected : null; },
    pool: function (r) { return r.pool ? poolHost(r.pool.url) : null; },
    power: function (r) { return r.watts; },
    efficiency: function (r) { return r.efficiency; },
    nominal: function (r) { return r.ofNominal; },
    rejected: function (r) { return r.rejectedPercent; },
    hardware: function (r) { return r.hardwarePercent; },
    uptime: function (r) { return r.uptime; },
    lastReply: function (r) { return r.lastReply; }
  };

  function rankOf(r) { return r.rank !== undefined && r.rank >= 0 ? r.rank : stateRank(r.state); }

  // Problems first, worst first, then names in natural order. With a column key, that
  // column decides (missing values last whatever the direction), names break ties.
  function sortRows(rows, key, descending) {
    var value = SORT_VALUES[key];
    var sign = descending ? -1 : 1;
    return rows.slice().sort(function (a, b) {
      var d = 0;
      if (key === 'name') {
        d = sign * byName(a, b);
      } else if (value) {
        var p = value(a), q = value(b);
        if (p === null || q === null) d = p === null ? (q === null ? 0 : 1) : -1;
        else d = sign * (typeof p === 'number' ? p - q : naturalCompare(p, q));
      } else {
        d = sign * (rankOf(a) - rankOf(b));
      }
      return d !== 0 ? d : byName(a, b);
    });
  }

  // Whether a row matches the filter: every word of it is found in the name, the state, a
  // reason, the site or the rack.
  function matches(row, query) { return matcher(query)(row); }

  // The test of matches for one query, its words split once for a whole fleet.
  function matcher(query) {
    var words = String(query).toLowerCase().split(/\s+/).filter(Boolean);
    if (!words.length) return function () { return true; };
    return function (row) {
      for (var i = 0; i < words.length; i++) if (row.search.indexOf(words[i]) < 0) return false;
      return true;
    };
  }

  // Joules per terahash of a group: over the devices that give both power and hashrate.
  // The problem states of rows with their counts, worst first: [[state, n], ...].
  function problemCounts(rows) {
    var counts = new Map(), ranks = new Map();
    rows.forEach(function (r) {
      if (!r.problem) return;
      counts.set(r.state, (counts.get(r.state) || 0) + 1);
      ranks.set(r.state, rankOf(r));
    });
    return Array.from(counts.keys()).sort(function (a, b) { return ranks.get(a) - ranks.get(b); })
      .map(function (st) { return [st, counts.get(st)]; });
  }

  // A group's sums in one pass over its rows (a site's are its racks' again): null where no
  // row gives the figure, rather than a made-up 0; the J/TH of the rows that give both.
  function groupOf(key, label, rows) {
    var hashrate = 0, watts = 0, hashKnown = false, wattsKnown = false, bothWatts = 0, bothHashrate = 0;
    for (var i = 0; i < rows.length; i++) {
      var r = rows[i];
      if (r.hashrate !== null) { hashrate += r.hashrate; hashKnown = true; }
      if (r.watts !== null) { watts += r.watts; wattsKnown = true; }
      if (r.watts !== null && r.hashrate !== null && r.hashrate > 0) { bothWatts += r.watts; bothHashrate += r.hashrate; }
    }
    return { key: key, label: label, rows: rows, counts: countStates(rows), problems: problemCounts(rows),
      hashrate: hashKnown ? hashrate : null, watts: wattsKnown ? watts : null, efficiency: efficiency(bothWatts, bothHashrate) };
  }

  // Sites, then racks inside them, in natural order, each with its counts and hashrate; the
  // rows keep the order they come in (problems first). Null when no device names a site or
  // a rack (a flat list then), unless always is given.
  function groupRows(rows, always) {
    if (!always && !rows.some(function (r) { return r.site !== '' || r.rack !== ''; })) return null;
    var sites = new Map();
    rows.forEach(function (r) {
      var racks = sites.get(r.site);
      if (!racks) sites.set(r.site, racks = new Map());
      var inRack = racks.get(r.rack);
      if (!inRack) racks.set(r.rack, inRack = []);
      inRack.push(r);
    });
    var byName = function (a, b) { return naturalCompare(a, b); };
    return Array.from(sites.keys()).sort(byName).map(function (site) {
      var racks = sites.get(site);
      var rackGroups = Array.from(racks.keys()).sort(byName).map(function (rack) {
        return groupOf('rack\n' + site + '\n' + rack, rack || 'no rack', racks.get(rack));
      });
      var all = [];
      rackGroups.forEach(function (g) { Array.prototype.push.apply(all, g.rows); });
      var group = groupOf('site\n' + site, site || 'no site', all);
      group.racks = rackGroups;
      return group;
    });
  }

  // The farm's sites and racks in the form that crosses from the page's reader to the page:
  // each group's counts and sums, and the places of the racks' devices in the document, in
  // name order (the order of their tiles), all in one array (members), each rack's from its
  // start to its end: an array of its own per rack would cost the message's copy more than
  // all the rest of the farm.
  function farmOf(rows) {
    var part = function (g) {
      return { key: g.key, label: g.label, counts: Array.from(g.counts), problems: g.problems, hashrate: g.hashrate,
        watts: g.watts, efficiency: g.efficiency };
    };
    var members = new Int32Array(rows.length), at = 0;
    var sites = groupRows(rows, true).map(function (site) {
      var out = part(site);
      out.racks = site.racks.map(function (rack) {
        var r = part(rack);
        var named = rack.rows.slice().sort(function (a, b) { return a.ord - b.ord; });
        r.start = at;
        for (var i = 0; i < named.length; i++) members[at++] = named[i].place;
        r.end = at;
        return r;
      });
      return out;
    });
    return { sites: sites, members: members };
  }

  // The page's side: the groups as groupRows gives them, with the snapshot's rows (listed, in
  // the document's order).
  function farmGroups(farm, listed) {
    var whole = function (g, rows) {
      return { key: g.key, label: g.label, rows: rows, counts: new Map(g.counts), problems: g.problems, hashrate: g.hashrate,
        watts: g.watts, efficiency: g.efficiency };
    };
    var members = farm.members;
    return farm.sites.map(function (site) {
      var all = [];
      var racks = site.racks.map(function (rack) {
        var rows = new Array(rack.end - rack.start);
        for (var i = 0; i < rows.length; i++) rows[i] = listed[members[rack.start + i]];
        Array.prototype.push.apply(all, rows);
        return whole(rack, rows);
      });
      var g = whole(site, all);
      g.racks = racks;
      return g;
    });
  }

  // "12 devices · 2 unreachable · 1 degraded · 960.00 TH/s"; "no hashrate" when none of
  // them gives one, rather than a made-up 0.
  function groupText(group) {
    var n = group.rows.length;
    var problems = group.problems.map(function (p) { return p[1] + ' ' + p[0]; });
    return [n + ' device' + (n === 1 ? '' : 's')].concat(problems,
      [group.hashrate === null ? 'no hashrate' : formatHashrate(group.hashrate)]).join(' · ');
  }

  // "960.00 TH/s · 34.0 kW · 35.4 J/TH": what a site or rack produces and draws.
  function yieldText(group) {
    return [group.hashrate === null ? 'no hashrate' : formatHashrate(group.hashrate),
      group.watts === null ? null : formatPower(group.watts),
      group.efficiency === null ? null : group.efficiency.toFixed(1) + ' J/TH'].filter(Boolean).join(' · ');
  }

  function formatPower(watts) {
    if (watts >= 1e6) return (watts / 1e6).toFixed(2) + ' MW';
    if (watts >= 1e4) return (watts / 1e3).toFixed(1) + ' kW';
    return Math.round(watts) + ' W';
  }

  function plural(n, word) { return n + ' ' + word + (n === 1 ? '' : 's'); }

  // What the table lists, in order: {row}, {group, level} (a site or rack header) and {note}
  // (a line that counts what follows). A column's sort lists the whole fleet by that column.
  // The default order puts every device that needs attention first, worst first across the
  // fleet, then counts the others and lists them, by site and rack when grouped (each group
  // open unless its key is in collapsed).
  function tableItems(rows, opts) {
    if (opts.sortKey) return sortRows(rows, opts.sortKey, opts.descending).map(function (r) { return { row: r }; });
    if (opts.descending) return sortRows(rows, 'state', true).map(function (r) { return { row: r }; });
    var problems = [], rest = [];
    rows.forEach(function (r) { (r.problem ? problems : rest).push(r); });
    var items = [];
    if (problems.length && rest.length) {
      items.push({ note: plural(problems.length, 'device') + ' need' + (problems.length === 1 ? 's' : '') +
        ' attention, worst first; ' + rest.length + ' other' + (rest.length === 1 ? '' : 's') + ' below', key: 'attention' });
    }
    problems.forEach(function (r) { items.push({ row: r }); });
    var groups = opts.grouped ? groupRows(rest) : null;
    if (problems.length && rest.length) {
      items.push({ note: plural(rest.length, 'other device') + (groups ? ' by site and rack' : '') + ': ' +
        countsText(countStates(rest), opts.states), key: 'others' });
    }
    if (!groups) {
      rest.forEach(function (r) { items.push({ row: r }); });
      return items;
    }
    var collapsed = opts.collapsed || new Set();
    groups.forEach(function (site) {
      items.push({ group: site, level: 'site' });
      if (collapsed.has(site.key)) return;
      site.racks.forEach(function (rack) {
        items.push({ group: rack, level: 'rack' });
        if (!collapsed.has(rack.key)) rack.rows.forEach(function (r) { items.push({ row: r }); });
      });
    });
    return items;
  }

  // A device that gives no figure at all shows, on a phone, only what it has: its name,
  // state, reasons and last reply, in a card of a height of its own.
  function hasFigures(r) {
    return r.hashrate !== null || r.tmax !== null || r.fanMin !== null || r.boardsWorking !== null;
  }

  // The kinds of the table's items, each a height of its own: what a list of ten thousand
  // items needs for its offsets, without a row object per item.
  var ITEM_KINDS = ['dev', 'nofig', 'dev held', 'nofig held', 'group', 'note'];
  function itemKind(item) {
    if (item.row) return (hasFigures(item.row) ? 0 : 1) + (item.row.inFlightSince !== null ? 2 : 0);
    return item.group ? 4 : 5;
  }

  // What the table lists, in a form that crosses from the page's reader to the page: per item
  // the device's place in the document (order[j] >= 0) or a header of heads (-1 - k), and its
  // kind; the group headers carry their texts, not their rows. opts are tableItems' with the
  // filter's query and the state chosen. last, the view made before from the same rows, is
  // narrowed rather than the whole fleet tried again when the query only adds to its own (a
  // key typed): each word is found in a device's text, so a longer one is found only where
  // the shorter was.
  function tableView(rows, opts, last) {
    var query = String(opts.query || '').trim().toLowerCase();
    var stateFilter = opts.stateFilter === undefined ? null : opts.stateFilter;
    var test = matcher(query);
    var from = last && last.rows === rows && last.stateFilter === stateFilter && query.indexOf(last.query) === 0 ?
      last.matching : rows;
    var matching = [];
    for (var i = 0; i < from.length; i++) {
      var r = from[i];
      if ((stateFilter === null || r.state === stateFilter) && test(r)) matching.push(r);
    }
    var items = tableItems(matching, { sortKey: opts.sortKey || null, descending: !!opts.descending, grouped: !!opts.grouped,
      collapsed: new Set(opts.collapsed || []), states: opts.states });
    var order = new Int32Array(items.length), kinds = new Uint8Array(items.length), heads = [];
    for (var j = 0; j < items.length; j++) {
      var item = items[j];
      kinds[j] = itemKind(item);
      if (item.row) {
        order[j] = item.row.place;
        continue;
      }
      order[j] = -1 - heads.length;
      heads.push(item.group ? { group: { key: item.group.key, label: item.group.label, text: groupText(item.group) }, level: item.level } :
        { note: item.note, key: item.key });
    }
    return { order: order, kinds: kinds, heads: heads, matched: matching.length, total: rows.length,
      rows: rows, query: query, stateFilter: stateFilter, matching: matching };
  }

  // The view opts ask for, made from the devices of an earlier view alone (from, made for
  // fromOpts), when those are all the devices that can match: the query only adds to the
  // one from was made for (a key typed), the state chosen is the same, and from lists every
  // device it matched (no group collapsed over some). listed are the snapshot's rows in the
  // document's order, which from's places index. Null when from cannot give it, or when it
  // matched more than limit devices (then the fleet is the reader's to filter). What it
  // gives is what tableView gives over the whole fleet: the matches are the same devices,
  // put back into the default order before the table's order is made of them.
  function narrowView(listed, opts, from, fromOpts, limit) {
    var query = String(opts.query || '').trim().toLowerCase();
    var was = String(fromOpts.query || '').trim().toLowerCase();
    var state = opts.stateFilter === undefined ? null : opts.stateFilter;
    var wasState = fromOpts.stateFilter === undefined ? null : fromOpts.stateFilter;
    if (from.matched > limit || query.indexOf(was) !== 0 || state !== wasState) return null;
    var rows = [];
    for (var j = 0; j < from.order.length; j++) if (from.order[j] >= 0) rows.push(listed[from.order[j]]);
    if (rows.length !== from.matched) return null;
    // A view in the default order, not grouped, lists its devices in that order already.
    var ordered = !fromOpts.sortKey && !fromOpts.descending && !fromOpts.grouped;
    var view = tableView(ordered ? rows : sortRows(rows, null), opts, null);
    view.total = listed.length;
    return view;
  }

  // The items of a view, with the rows of the snapshot they were made from (in the
  // document's order).
  function viewItems(view, listed) {
    var items = new Array(view.order.length);
    for (var j = 0; j < items.length; j++) {
      var at = view.order[j];
      if (at < 0) {
        items[j] = view.heads[-1 - at];
        continue;
      }
      // A row is kept from refresh to refresh, and so is its item: ten thousand of them are
      // not made again for every refresh and every key typed.
      var r = listed[at];
      items[j] = r.item || (r.item = { row: r });
    }
    return items;
  }

  // What the page shows of a whole snapshot beside its table: the counts, the fleet line, the
  // unit of the hashrate columns (from the largest figure) and the window they show, and
  // whether any device has a site or a rack. rows in the default order, as readSnapshot makes
  // them.
  function fleetSummary(s) {
    var max = 0, hasGroups = false;
    for (var i = 0; i < s.rows.length; i++) {
      var r = s.rows[i];
      if (r.hashrate > max) max = r.hashrate;
      if (r.average > max) max = r.average;
      if (r.site !== '' || r.rack !== '') hasGroups = true;
    }
    return { counts: Array.from(s.counts), fleet: s.fleet, unitMax: max, windowName: shortestWindowName(s.rows),
      hasGroups: hasGroups, farm: farmOf(s.rows) };
  }

  // The shortest window the devices report, named as they name it: the first device's that
  // has one.
  function shortestWindowName(rows) {
    for (var i = 0; i < rows.length; i++) {
      var best = null;
      rows[i].windows.forEach(function (x) { if (x.seconds !== null && x.seconds > 0 && (!best || x.seconds < best.seconds)) best = x; });
      if (best) return best.window;
    }
    return '';
  }

  // The bucket of a tile in the farm overview, by state (the state itself), by the hottest
  // temperature or by the hashrate against nominal: a key that the page gives a colour, and
  // "none" for a figure the device does not give.
  var TEMPERATURE_STEPS = [[60, 't60'], [70, 't70'], [80, 't80'], [90, 't90']];
  var NOMINAL_STEPS = [[50, 'n50'], [80, 'n80'], [95, 'n95'], [105, 'n105']];
  function stepOf(v, steps, top) {
    if (v === null) return 'none';
    for (var i = 0; i < steps.length; i++) if (v < steps[i][0]) return steps[i][1];
    return top;
  }
  function tileBucket(row, mode) {
    if (mode === 'temperature') return stepOf(row.tmax, TEMPERATURE_STEPS, 'hot');
    if (mode === 'nominal') return stepOf(row.ofNominal, NOMINAL_STEPS, 'over');
    return row.state;
  }

  // The unit for values up to max (H/s): the largest in which that maximum is at least 1.
  function chooseUnit(max) {
    var unit = UNITS[0];
    for (var i = 0; i < UNITS.length; i++) if (isNumber(max) && Math.abs(max) >= UNITS[i].div) unit = UNITS[i];
    return unit;
  }

  function formatIn(hs, unit) {
    if (!isNumber(hs)) return '—';
    return (hs / unit.div).toFixed(2);
  }

  function formatHashrate(hs) {
    if (!isNumber(hs)) return '—';
    var unit = chooseUnit(hs);
    return formatIn(hs, unit) + ' ' + unit.name;
  }

  // A figure with its unit, or the dash of a missing one.
  function formatValue(v, unit, digits) {
    if (!isNumber(v)) return '—';
    return v.toFixed(digits || 0) + (unit ? ' ' + unit : '');
  }

  // "2 min 10 s", "3 h 5 min", "2 d 4 h": two units at most, as people say it.
  function formatDuration(seconds) {
    if (!isNumber(seconds) || seconds < 0) return '—';
    var s = Math.floor(seconds);
    if (s < 60) return s + ' s';
    if (s < 3600) return Math.floor(s / 60) + ' min' + (s % 60 ? ' ' + (s % 60) + ' s' : '');
    if (s < 86400) return Math.floor(s / 3600) + ' h' + (s % 3600 >= 60 ? ' ' + Math.floor((s % 3600) / 60) + ' min' : '');
    return Math.floor(s / 86400) + ' d' + (s % 86400 >= 3600 ? ' ' + Math.floor((s % 86400) / 3600) + ' h' : '');
  }

  function formatAgo(ms) {
    if (!isNumber(ms)) return 'never';
    if (ms < 5000) return 'just now';
    return formatDuration(ms / 1000) + ' ago';
  }

  // An age that changes at most once a minute, for figures many of which are shown at once:
  // "just now" within freshMs, "under 1 min ago", then whole minutes ("2 min ago", "1 h 5 min
  // ago"). A page that rewrote every row's age every second would lay the table out every
  // second.
  function formatAgoCoarse(ms, freshMs) {
    if (!isNumber(ms)) return 'never';
    if (ms < freshMs) return 'just now';
    if (ms < 60e3) return 'under 1 min ago';
    return formatDuration(Math.floor(ms / 60e3) * 60) + ' ago';
  }

  function pad(n) { return (n < 10 ? '0' : '') + n; }

  // A clock time in local time: "14:03:12" today, "2026-12-19 14:03" on another day.
  function formatClock(ms, nowMs) {
    if (!isNumber(ms)) return '—';
    var d = new Date(ms), now = new Date(nowMs);
    var time = pad(d.getHours()) + ':' + pad(d.getMinutes());
    if (d.toDateString() === now.toDateString()) return time + ':' + pad(d.getSeconds());
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + time;
  }

  // "14:05" on the plot's time axis: 24 hours, as everywhere on the page.
  function formatAxisTime(ms) {
    var d = new Date(ms);
    return pad(d.getHours()) + ':' + pad(d.getMinutes());
  }

  // The last reply of a device: when, and how long ago; a device that never answered says so,
  // and one that answers with nothing readable (an error status) says that instead.
  function lastReplyText(lastReply, nowMs, answers) {
    if (!isNumber(lastReply)) return answers ? 'no readable reply yet' : 'never answered';
    return formatClock(lastReply * 1000, nowMs) + ' (' + formatAgo(nowMs - lastReply * 1000) + ')';
  }

  // The state changes of the last 24 h, newest first; of one device when a name is given.
  function recentEvents(events, nowMs, device) {
    var since = nowMs / 1000 - DAY_MS / 1000;
    return events.filter(function (e) {
      return e.time >= since && (device === undefined || e.device === device);
    }).sort(function (a, b) { return b.time - a.time; });
  }

  function eventText(e, nowMs) {
    return formatClock(e.time * 1000, nowMs) + ' ' + e.device + ': ' + (typeof e.from === 'string' ? e.from + ' → ' : 'first reading: ') +
      e.to + (typeof e.reason === 'string' && e.reason !== '' ? ' (' + e.reason + ')' : '');
  }

  // One of the server's thresholds for the help: "90 °C — hottest chip above this: ...".
  function thresholdText(t) {
    if (!isNumber(t.value)) return t.text;
    var unit = str(t.unit);
    var value = unit === 's' ? formatDuration(t.value) : t.value + (unit ? ' ' + unit : '');
    return value + ' — ' + t.text;
  }

  // How old the shown snapshot is. Measured on the page's own clock from when it arrived,
  // plus its age on arrival, bounded, so that a server clock that is off only shifts it a
  // little.
  function snapshotAge(nowMs, arrivedMs, timeS, intervalS) {
    var onArrival = Math.min(Math.max(0, arrivedMs - timeS * 1000), 2 * intervalS * 1000);
    return nowMs - arrivedMs + onArrival;
  }

  // A snapshot is stale when the next one is late: the page asks once an interval and the
  // poller publishes once an interval plus its poll, so a fresh one is never older than two
  // intervals and a poll, give or take a request.
  function isStale(ageMs, intervalS, pollSeconds) {
    return ageMs > (2 * intervalS + (pollSeconds || 0) + 2) * 1000;
  }

  function pageTitle(attentionCount, stale) {
    var title = attentionCount > 0 ? '(' + attentionCount + ') rigwarden' : 'rigwarden';
    return stale ? 'stale · ' + title : title;
  }

  // The favicon's colour: grey whenever the page cannot vouch for what it shows.
  function faviconColor(attentionCount, stale) {
    if (stale) return '#8a8f98';
    return attentionCount > 0 ? '#dc2626' : '#16a34a';
  }

  // The wait before the next request: the interval after a success; after failures 2 s, 4 s,
  // 8 s, ... up to the interval, so that a restarted server is seen again soon.
  function retryDelay(failures, intervalMs) {
    if (!failures) return intervalMs;
    return Math.min(intervalMs, 1000 * Math.pow(2, failures));
  }

  // The history that stays: nothing older than 24 h, every point of the last hour, and
  // before that the last point of each minute. At one point every 10 s that is at most
  // 360 + 23 * 60 = 1740 points.
  function thinHistory(points, now) {
    var kept = [];
    var lastMinute = null;
    for (var i = points.length - 1; i >= 0; i--) {
      var p = points[i];
      if (p.t < now - DAY_MS) break;
      if (p.t >= now - HOUR_MS) {
        kept.push(p);
        continue;
      }
      var minute = Math.floor(p.t / MINUTE_MS);
      if (minute === lastMinute) continue;
      lastMinute = minute;
      kept.push(p);
    }
    return kept.reverse();
  }

  // The hashrates of one point in two bytes each: steps of 1/65534 of the point's largest,
  // far finer than a sparkline or a plot can show, at half the bytes of a float. The code
  // 65535 is an unknown hashrate.
  var UNKNOWN_CODE = 65535;
  function packHashrates(values) {
    var max = 0;
    for (var i = 0; i < values.length; i++) if (isNumber(values[i]) && values[i] > max) max = values[i];
    var scale = max > 0 ? max / (UNKNOWN_CODE - 1) : 1;
    var codes = new Uint16Array(values.length);
    for (var k = 0; k < values.length; k++) {
      var v = values[k];
      codes[k] = isNumber(v) && v >= 0 ? Math.round(v / scale) : UNKNOWN_CODE;
    }
    return { codes: codes, scale: scale };
  }

  // The hashrate of slot k of a packed point; NaN when unknown.
  function unpackHashrate(codes, scale, k) {
    var c = codes[k];
    return c === UNKNOWN_CODE ? NaN : c * scale;
  }

  // A plotted series with a null wherever two points are further apart than maxGapMs, so
  // that the plot leaves a hole instead of drawing a line across it; gaps lists those spans.
  // maxGapMs may be a function of i, the bound of the step from point i - 1 to point i, for
  // a series joined from parts of different steps.
  function withGaps(times, values, maxGapMs) {
    var xs = [], ys = [], gaps = [];
    var bound = typeof maxGapMs === 'function' ? maxGapMs : function () { return maxGapMs; };
    for (var i = 0; i < times.length; i++) {
      if (i > 0 && times[i] - times[i - 1] > bound(i)) {
        gaps.push([times[i - 1], times[i]]);
        xs.push((times[i - 1] + times[i]) / 2);
        ys.push(null);
      }
      xs.push(times[i]);
      ys.push(isNumber(values[i]) ? values[i] : null);
    }
    return { xs: xs, ys: ys, gaps: gaps };
  }

  // A sparkline's SVG path for series ({ xs, ys, from, to }, ys null for a gap) in a box of w
  // by h: its points from left to right, a gap starting a new line; one that never hashes
  // lies at the bottom. An hour of points is several to a pixel's column: each column keeps
  // its lowest and highest, in their order, so that the path the engine parses on every
  // refresh is a quarter as long and draws the same line.
  function sparkPath(series, w, h) {
    var ys = series.ys, xs = series.xs;
    var max = 0;
    for (var m = 0; m < ys.length; m++) if (ys[m] > max) max = ys[m];
    if (max <= 0) max = 1;
    var t0 = series.from, span = series.to - series.from;
    var d = '';
    var drawing = false;
    var col = NaN, lo = 0, hi = 0, loFirst = true, x = 0;
    function point(y) {
      d += (drawing ? 'L' : 'M') + x.toFixed(1) + ' ' + y.toFixed(1);
      drawing = true;
    }
    function flush() {
      if (col !== col) return;
      point(loFirst ? lo : hi);
      if (lo !== hi) point(loFirst ? hi : lo);
      col = NaN;
    }
    for (var i = 0; i <= ys.length; i++) {
      var v = i < ys.length ? ys[i] : null;
      if (v === null) {
        flush();
        drawing = false;
        continue;
      }
      var px = 1 + ((xs[i] - t0) / span) * (w - 2);
      var y = h - 2 - (v / max) * (h - 4);
      var c = Math.floor(px);
      if (c !== col) {
        flush();
        col = c;
        x = px;
        lo = hi = y;
        loFirst = true;
      } else if (y < lo) {
        lo = y;
        loFirst = false;
      } else if (y > hi) {
        hi = y;
        loFirst = true;
      }
    }
    return d;
  }

  var api = {
    HOUR_MS: HOUR_MS,
    DAY_MS: DAY_MS,
    STATES: STATES,
    NO_STATE: NO_STATE,
    stateRank: stateRank,
    isProblem: isProblem,
    readSnapshot: readSnapshot,
    deviceColumns: deviceColumns,
    takeColumnTexts: takeColumnTexts,
    readDevice: readDevice,
    countsText: countsText,
    configNotice: configNotice,
    fleetText: fleetText,
    nameList: nameList,
    naturalCompare: naturalCompare,
    longestIncreasing: longestIncreasing,
    sortRows: sortRows,
    matches: matches,
    groupRows: groupRows,
    groupText: groupText,
    yieldText: yieldText,
    formatPower: formatPower,
    tableItems: tableItems,
    tableView: tableView,
    changedTextRows: changedTextRows,
    narrowView: narrowView,
    viewItems: viewItems,
    fleetSummary: fleetSummary,
    farmOf: farmOf,
    farmGroups: farmGroups,
    shortestWindowName: shortestWindowName,
    hasFigures: hasFigures,
    itemKind: itemKind,
    ITEM_KINDS: ITEM_KINDS,
    tileBucket: tileBucket,
    matcher: matcher,
    stateOrder: stateOrder,
    poolHost: poolHost,
    chooseUnit: chooseUnit,
    formatIn: formatIn,
    formatHashrate: formatHashrate,
    formatValue: formatValue,
    formatDuration: formatDuration,
    formatAgo: formatAgo,
    formatAgoCoarse: formatAgoCoarse,
    formatClock: formatClock,
    lastReplyText: lastReplyText,
    formatAxisTime: formatAxisTime,
    recentEvents: recentEvents,
    eventText: eventText,
    thresholdText: thresholdText,
    snapshotAge: snapshotAge,
    isStale: isStale,
    pageTitle: pageTitle,
    faviconColor: faviconColor,
    retryDelay: retryDelay,
    thinHistory: thinHistory,
    withGaps: withGaps,
    sparkPath: sparkPath,
    packHashrates: packHashrates,
    unpackHashrate: unpackHashrate
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.RigwardenCore = api;
})(this);
