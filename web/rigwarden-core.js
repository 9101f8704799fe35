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

  var DAY_MS = 24 * 3600e3;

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

  function readWindows(v) {
    return list(v).map(obj).filter(Boolean).map(function (w) {
      return { window: str(w.window), seconds: num(w.seconds), hashrate: num(w.hashrate) };
    });
  }

  function readBoards(v) {
    return list(v).map(obj).filter(Boolean).map(function (b) {
      return { index: num(b.index), hashrate: num(b.hashrate), max: num(b.max), avg: num(b.avg) };
    });
  }

  function readFans(v) {
    return list(v).map(obj).filter(function (f) { return f && isNumber(f.rpm); }).map(function (f) {
      return { index: num(f.index), rpm: f.rpm };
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
  function efficiency(watts, hashrate) {
    if (!isNumber(watts) || !isNumber(hashrate) || hashrate <= 0) return null;
    return watts / (hashrate / 1e12);
  }

  // One element of "devices" as the page uses it. Throws when the element is not an object
  // with a name and a known state: readDevice turns that into an "error" row.
  function deviceRow(d) {
    if (!obj(d)) throw new Error('not an object');
    if (typeof d.name !== 'string' || d.name === '') throw new Error('no name');
    if (STATES.indexOf(d.state) < 0) throw new Error('unknown state ' + JSON.stringify(String(d.state)).slice(0, 40));
    var reasons = list(d.reasons).filter(function (r) { return typeof r === 'string'; });
    var t = obj(d.temperature) || {};
    var power = obj(d.power) || {};
    var fans = readFans(d.fans);
    var pools = readPools(d.pools);
    var row = {
      name: d.name, address: str(d.address), type: str(d.type), typeName: str(d.typeName),
      site: str(d.site), rack: str(d.rack),
      state: d.state, reasons: reasons, failure: str(d.failure) || null,
      status: str(d.status) || null, message: str(d.message) || null,
      lastReply: num(d.lastReply), pollSeconds: num(d.pollSeconds),
      hashrate: num(d.hashrate), average: num(d.average), windows: readWindows(d.windows),
      accepted: num(d.accepted), rejected: num(d.rejected), hardwareErrors: num(d.hardwareErrors),
      difficultyAccepted: num(d.difficultyAccepted), difficultyRejected: num(d.difficultyRejected),
      hardwarePercent: num(d.hardwarePercent), rejectedPercent: num(d.rejectedPercent), uptime: num(d.uptime),
      temperature: { inlet: num(t.inlet), max: num(t.max), avg: num(t.avg) },
      boards: readBoards(d.boards), boardsWorking: num(d.boardsWorking), boardsExpected: num(d.boardsExpected),
      fans: fans, fanDuty: num(d.fanDuty),
      power: { fault: num(power.fault), watts: num(power.watts) },
      pools: pools,
      firmware: str(d.firmware), model: str(d.model), program: str(d.program)
    };
    row.fanMin = fans.length ? Math.min.apply(null, fans.map(function (f) { return f.rpm; })) : null;
    row.efficiency = efficiency(row.power.watts, row.hashrate);
    row.pool = mainPool(pools);
    row.search = [row.name, row.state, row.site, row.rack].concat(reasons).join('\n').toLowerCase();
    return row;
  }

  // A row for any element of "devices": one the page cannot read is an "error" row of its
  // own, so that it never hides the others.
  function readDevice(d, i) {
    try {
      return deviceRow(d);
    } catch (e) {
      var name = d && typeof d.name === 'string' && d.name !== '' ? d.name : 'device ' + (i + 1);
      var row = deviceRow({ name: name, state: 'error', reasons: ['dashboard cannot show this device: ' + e.message] });
      row.address = d && typeof d.address === 'string' ? d.address : '';
      return row;
    }
  }

  function countStates(rows) {
    var counts = {};
    STATES.forEach(function (s) { counts[s] = 0; });
    rows.forEach(function (r) { counts[r.state]++; });
    return counts;
  }

  // "20 unreachable · 17 not hashing · 50 degraded · 913 ok": the states that have devices.
  function countsText(counts) {
    return STATES.filter(function (s) { return counts[s] > 0; }).map(function (s) {
      return counts[s] + ' ' + s;
    }).join(' · ');
  }

  function totalHashrate(rows) {
    var total = 0;
    rows.forEach(function (r) { if (r.hashrate !== null) total += r.hashrate; });
    return total;
  }

  // The body of /api/devices as the page shows it. Never throws: a document that is not one
  // gives kind "error" with the message to show.
  function readSnapshot(doc) {
    if (!obj(doc) || !Array.isArray(doc.devices)) {
      return { kind: 'error', message: 'rigwarden sent an answer that is not a device list.' };
    }
    var seen = new Map();
    var rows = doc.devices.map(readDevice);
    // Names come from asics.json and are unique there; the page keys rows by them, so a
    // repeated one is told apart rather than trusted.
    rows.forEach(function (r) {
      var n = seen.get(r.name) || 0;
      seen.set(r.name, n + 1);
      r.key = n ? r.name + ' #' + (n + 1) : r.name;
    });
    rows = sortRows(rows);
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
      rows: rows,
      counts: countStates(rows),
      fleet: fleetOf(rows),
      events: list(doc.events).map(obj).filter(function (e) {
        return e && isNumber(e.time) && typeof e.device === 'string' && typeof e.to === 'string';
      })
    };
  }

  function fleetOf(rows) {
    var attention = rows.filter(function (r) { return isProblem(r.state); }).map(function (r) { return r.name; });
    var pending = rows.filter(function (r) { return r.state === 'pending'; }).length;
    return { configured: rows.length, attention: attention, pending: pending, hashrate: totalHashrate(rows) };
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

  // The value a column sorts by; null sorts last.
  var SORT_VALUES = {
    hashrate: function (r) { return r.hashrate; },
    average: function (r) { return r.average; },
    temperature: function (r) { return r.temperature.max; },
    fans: function (r) { return r.fanMin; },
    boards: function (r) { return r.boardsWorking !== null && r.boardsExpected ? r.boardsWorking / r.boardsExpected : null; },
    pool: function (r) { return r.pool ? poolHost(r.pool.url) : null; },
    power: function (r) { return r.power.watts; },
    efficiency: function (r) { return r.efficiency; },
    rejected: function (r) { return r.rejectedPercent; },
    hardware: function (r) { return r.hardwarePercent; },
    uptime: function (r) { return r.uptime; },
    lastReply: function (r) { return r.lastReply; }
  };

  // Problems first, worst first, then names in natural order. With a column key, that
  // column decides (missing values last whatever the direction), names break ties.
  function sortRows(rows, key, descending) {
    var value = SORT_VALUES[key];
    var sign = descending ? -1 : 1;
    return rows.slice().sort(function (a, b) {
      var d = 0;
      if (key === 'name') {
        d = sign * naturalCompare(a.name, b.name);
      } else if (value) {
        var p = value(a), q = value(b);
        if (p === null || q === null) d = p === null ? (q === null ? 0 : 1) : -1;
        else d = sign * (typeof p === 'number' ? p - q : naturalCompare(p, q));
      } else {
        d = sign * (stateRank(a.state) - stateRank(b.state));
      }
      return d !== 0 ? d : naturalCompare(a.name, b.name);
    });
  }

  // Whether a row matches the filter: every word of it is found in the name, the state, a
  // reason, the site or the rack.
  function matches(row, query) {
    var words = String(query).toLowerCase().split(/\s+/).filter(Boolean);
    return words.every(function (w) { return row.search.indexOf(w) >= 0; });
  }

  function groupOf(key, label, rows) {
    return { key: key, label: label, rows: rows, counts: countStates(rows), hashrate: totalHashrate(rows) };
  }

  // Sites, then racks inside them, in natural order, each with its counts and hashrate; the
  // rows keep the order they come in (problems first). Null when no device names a site or
  // a rack: a flat list then.
  function groupRows(rows) {
    if (!rows.some(function (r) { return r.site !== '' || r.rack !== ''; })) return null;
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
      rackGroups.forEach(function (g) { all = all.concat(g.rows); });
      var group = groupOf('site\n' + site, site || 'no site', all);
      group.racks = rackGroups;
      return group;
    });
  }

  // "12 devices · 2 unreachable · 1 degraded · 960.00 TH/s"
  function groupText(group) {
    var n = group.rows.length;
    var problems = PROBLEMS.filter(function (s) { return group.counts[s] > 0; }).map(function (s) {
      return group.counts[s] + ' ' + s;
    });
    return [n + ' device' + (n === 1 ? '' : 's')].concat(problems, [formatHashrate(group.hashrate)]).join(' · ');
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

  function pad(n) { return (n < 10 ? '0' : '') + n; }

  // A clock time in local time: "14:03:12" today, "2026-12-19 14:03" on another day.
  function formatClock(ms, nowMs) {
    if (!isNumber(ms)) return '—';
    var d = new Date(ms), now = new Date(nowMs);
    var time = pad(d.getHours()) + ':' + pad(d.getMinutes());
    if (d.toDateString() === now.toDateString()) return time + ':' + pad(d.getSeconds());
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + time;
  }

  // The last reply of a device: when, and how long ago; a device that never answered says so.
  function lastReplyText(lastReply, nowMs) {
    if (!isNumber(lastReply)) return 'never answered';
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

  var HOUR = 3600e3, MINUTE = 60e3;

  // The history that stays: nothing older than 24 h, every point of the last hour, and
  // before that the last point of each minute. At one point every 10 s that is at most
  // 360 + 23 * 60 = 1740 points.
  function thinHistory(points, now) {
    var kept = [];
    var lastMinute = null;
    for (var i = points.length - 1; i >= 0; i--) {
      var p = points[i];
      if (p.t < now - DAY_MS) break;
      if (p.t >= now - HOUR) {
        kept.push(p);
        continue;
      }
      var minute = Math.floor(p.t / MINUTE);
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
  function withGaps(times, values, maxGapMs) {
    var xs = [], ys = [], gaps = [];
    for (var i = 0; i < times.length; i++) {
      if (i > 0 && times[i] - times[i - 1] > maxGapMs) {
        gaps.push([times[i - 1], times[i]]);
        xs.push((times[i - 1] + times[i]) / 2);
        ys.push(null);
      }
      xs.push(times[i]);
      ys.push(isNumber(values[i]) ? values[i] : null);
    }
    return { xs: xs, ys: ys, gaps: gaps };
  }

  var api = {
    STATES: STATES,
    NO_STATE: NO_STATE,
    stateRank: stateRank,
    isProblem: isProblem,
    readSnapshot: readSnapshot,
    readDevice: readDevice,
    countsText: countsText,
    configNotice: configNotice,
    fleetText: fleetText,
    nameList: nameList,
    naturalCompare: naturalCompare,
    sortRows: sortRows,
    matches: matches,
    groupRows: groupRows,
    groupText: groupText,
    poolHost: poolHost,
    chooseUnit: chooseUnit,
    formatIn: formatIn,
    formatHashrate: formatHashrate,
    formatValue: formatValue,
    formatDuration: formatDuration,
    formatAgo: formatAgo,
    formatClock: formatClock,
    lastReplyText: lastReplyText,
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
    packHashrates: packHashrates,
    unpackHashrate: unpackHashrate
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.RigwardenCore = api;
})(this);
