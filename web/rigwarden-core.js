// Parsing and formatting for the rigwarden dashboard: plain functions without the DOM, so that
// node's test runner can check them. Loaded by index.js in the browser, by require in node.
(function (root) {
  'use strict';

  // Splits a device API reply ("NAME,key=value,...|NAME,...|", or the same data as JSON) into
  // sections: { NAME: [ {key: value}, ... ] }, repeated sections kept in order. Never throws.
  function parseReply(text) {
    var sections = {};
    if (typeof text !== 'string') return sections;
    var clean = text.replace(/\u0000+$/, '').trim();
    if (clean === '') return sections;
    if (clean.charAt(0) === '{') return parseJsonReply(clean);
    var parts = clean.split('|');
    for (var p = 0; p < parts.length; p++) {
      var part = parts[p];
      if (part.trim() === '') continue;
      var pairs = part.split(',');
      var first = pairs[0];
      var eq = first.indexOf('=');
      var name = (eq < 0 ? first : first.slice(0, eq)).trim();
      var fields = {};
      for (var i = 0; i < pairs.length; i++) {
        var pair = pairs[i];
        var at = pair.indexOf('=');
        if (at < 0) {
          if (i > 0 && pair !== '') fields[pair] = '';
          continue;
        }
        fields[pair.slice(0, at)] = pair.slice(at + 1);
      }
      (sections[name] = sections[name] || []).push(fields);
    }
    return sections;
  }

  function parseJsonReply(text) {
    var sections = {};
    var doc;
    try {
      doc = JSON.parse(text);
    } catch (e) {
      return sections;
    }
    if (!doc || typeof doc !== 'object') return sections;
    Object.keys(doc).forEach(function (name) {
      var value = doc[name];
      var list = Array.isArray(value) ? value : [value];
      list.forEach(function (item) {
        if (!item || typeof item !== 'object') return;
        var fields = {};
        Object.keys(item).forEach(function (k) { fields[k] = String(item[k]); });
        (sections[name] = sections[name] || []).push(fields);
      });
    });
    return sections;
  }

  function field(sections, section, key) {
    var list = sections[section];
    if (!list) return undefined;
    for (var i = 0; i < list.length; i++) if (key in list[i]) return list[i][key];
    return undefined;
  }

  function number(value) {
    if (value === undefined || value === null || value === '') return NaN;
    var n = Number(value);
    return isFinite(n) ? n : NaN;
  }

  // When a device needs attention. Chosen as an operator would: a hash board that fails takes
  // a quarter to a third of the rate, so 80 % of the device's own average is clearly low while
  // a healthy device's short window wanders by a few percent; pools count 1 to 2 % rejects as
  // normal, so above 2 % is trouble; hardware errors of healthy chips stay well below 1 %.
  var THRESHOLDS = {
    degradedHashrateRatio: 0.8,
    rejectPercent: 2,
    hardwareErrorPercent: 1
  };

  // The states, worst first.
  var STATES = ['unreachable', 'error', 'not hashing', 'degraded', 'ok'];

  var UNITS = [
    { name: 'GH/s', div: 1e3 },
    { name: 'TH/s', div: 1e6 },
    { name: 'PH/s', div: 1e9 },
    { name: 'EH/s', div: 1e12 }
  ];

  function unitSeconds(count, unit) {
    return count * ({ s: 1, m: 60, h: 3600, d: 86400 })[unit];
  }

  // The hashrate windows of a SUMMARY section, shortest first: "MHS 5s", "MHS 30s", "MHS 1m",
  // ... whatever the device names them after its log interval. "MHS av" is not a window.
  function readWindows(sections) {
    var list = (sections.SUMMARY || [])[0] || {};
    var windows = [];
    Object.keys(list).forEach(function (key) {
      var m = /^MHS (\d+(?:\.\d+)?)([smhd])$/.exec(key);
      if (!m) return;
      windows.push({ label: m[1] + m[2], seconds: unitSeconds(Number(m[1]), m[2]), mhs: number(list[key]) });
    });
    windows.sort(function (a, b) { return a.seconds - b.seconds; });
    return windows;
  }

  function hasReadableSummary(sections) {
    var list = (sections.SUMMARY || [])[0];
    if (!list) return false;
    return Object.keys(list).some(function (k) { return isFinite(number(list[k])); });
  }

  function pct(part, whole) { return whole > 0 ? (100 * part) / whole : 0; }

  // The one state of a device and its reason, from its reply (text or JSON form). Callers
  // that have parsed the reply already pass its sections and windows.
  function deviceState(reply, sections, windows) {
    if (typeof reply !== 'string' || reply.replace(/\u0000+$/, '').trim() === '') {
      return { state: 'unreachable', reason: 'no reply' };
    }
    sections = sections || parseReply(reply);
    var status = field(sections, 'STATUS', 'STATUS');
    if (status !== 'S' && status !== 'I') {
      var msg = field(sections, 'STATUS', 'Msg');
      return { state: 'error', reason: status ? 'error status' + (msg ? ': ' + msg : '') : 'unreadable reply' };
    }
    if (!hasReadableSummary(sections)) return { state: 'error', reason: 'no summary in the reply' };
    windows = windows || readWindows(sections);
    var current = windows.length ? windows[0] : null;
    if (!current || !isFinite(current.mhs) || current.mhs <= 0) {
      return { state: 'not hashing', reason: current ? 'current hashrate (' + current.label + ') is 0' : 'no current hashrate' };
    }
    var get = function (key) { return number(field(sections, 'SUMMARY', key)); };
    var reference = get('MHS av');
    if (!isFinite(reference) && windows.length > 1) reference = windows[windows.length - 1].mhs;
    var reasons = [];
    if (isFinite(reference) && reference > 0 && current.mhs < THRESHOLDS.degradedHashrateRatio * reference) {
      reasons.push(current.label + ' at ' + Math.round((100 * current.mhs) / reference) + ' % of its average');
    }
    var accepted = get('Accepted'), rejected = get('Rejected'), hw = get('Hardware Errors');
    var shares = (isFinite(accepted) ? accepted : 0) + (isFinite(rejected) ? rejected : 0);
    if (isFinite(rejected) && pct(rejected, shares) > THRESHOLDS.rejectPercent) {
      reasons.push('rejects ' + pct(rejected, shares).toFixed(1) + ' % of shares');
    }
    if (isFinite(hw) && pct(hw, shares + hw) > THRESHOLDS.hardwareErrorPercent) {
      reasons.push('hardware errors ' + pct(hw, shares + hw).toFixed(1) + ' %');
    }
    if (reasons.length) return { state: 'degraded', reason: reasons.join('; ') };
    return { state: 'ok', reason: '' };
  }

  function stateRank(state) {
    var i = STATES.indexOf(state);
    return i < 0 ? STATES.length : i;
  }

  // Names in natural order: rack9 before rack10, case ignored first.
  var tokenCache = {};
  var tokenCount = 0;
  function tokens(text) {
    var t = tokenCache[text];
    if (t) return t;
    if (tokenCount > 10000) { tokenCache = {}; tokenCount = 0; }
    tokenCount++;
    return (tokenCache[text] = String(text).match(/(\d+|\D+)/g) || []);
  }

  function naturalCompare(a, b) {
    var x = tokens(a), y = tokens(b);
    for (var i = 0; i < Math.min(x.length, y.length); i++) {
      var p = x[i], q = y[i];
      var dp = /^\d/.test(p), dq = /^\d/.test(q);
      if (dp && dq) {
        var d = Number(p) - Number(q);
        if (d !== 0) return d;
        if (p.length !== q.length) return p.length - q.length;
      } else if (p !== q) {
        var l = p.toLowerCase(), m = q.toLowerCase();
        if (l !== m) return l < m ? -1 : 1;
        return p < q ? -1 : 1;
      }
    }
    return x.length - y.length;
  }

  // Problems first, worst first, then names in natural order. With a column key, that
  // column decides (missing values last), names break ties.
  function sortRows(rows, key, descending) {
    var sorted = rows.slice();
    sorted.sort(function (a, b) {
      var d = 0;
      if (!key || key === 'state') {
        d = stateRank(a.state) - stateRank(b.state);
        if (descending) d = -d;
      } else if (key === 'name') {
        d = naturalCompare(a.name, b.name);
        if (descending) d = -d;
      } else {
        var p = a[key], q = b[key];
        var np = typeof p === 'number' ? (isFinite(p) ? p : null) : p, nq = typeof q === 'number' ? (isFinite(q) ? q : null) : q;
        if (np === null || np === undefined || np === '') d = nq === null || nq === undefined || nq === '' ? 0 : 1;
        else if (nq === null || nq === undefined || nq === '') d = -1;
        else d = (typeof np === 'number' ? np - nq : naturalCompare(np, nq)) * (descending ? -1 : 1);
      }
      return d !== 0 ? d : naturalCompare(a.name, b.name);
    });
    return sorted;
  }

  // The unit for values up to maxMhs (in MH/s): the largest in which that maximum is at least 1.
  function chooseUnit(maxMhs) {
    var unit = UNITS[0];
    for (var i = 0; i < UNITS.length; i++) if (isFinite(maxMhs) && Math.abs(maxMhs) >= UNITS[i].div) unit = UNITS[i];
    return unit;
  }

  function formatIn(mhs, unit) {
    if (typeof mhs !== 'number' || !isFinite(mhs)) return '—';
    return (mhs / unit.div).toFixed(2);
  }

  function formatHashrate(mhs) {
    if (typeof mhs !== 'number' || !isFinite(mhs)) return '—';
    var unit = chooseUnit(mhs);
    return formatIn(mhs, unit) + ' ' + unit.name;
  }

  // "a, b, c and 2 more"
  function nameList(names, shown) {
    shown = shown || 3;
    if (names.length <= shown) return names.join(', ');
    return names.slice(0, shown).join(', ') + ' and ' + (names.length - shown) + ' more';
  }

  function rejectPercent(accepted, rejected) {
    if (!isFinite(accepted) || !isFinite(rejected) || accepted + rejected <= 0) return 0;
    return (100 * rejected) / (accepted + rejected);
  }

  function formatUptime(seconds) {
    if (typeof seconds !== 'number' || !isFinite(seconds) || seconds < 0) return '—';
    var s = Math.floor(seconds);
    var d = Math.floor(s / 86400), h = Math.floor((s % 86400) / 3600), m = Math.floor((s % 3600) / 60);
    if (d > 0) return d + 'd ' + h + 'h ' + m + 'm';
    if (h > 0) return h + 'h ' + m + 'm';
    return m + 'm';
  }
  function formatAgo(ms) {
    if (typeof ms !== 'number' || !isFinite(ms)) return 'never';
    var s = Math.max(0, Math.round(ms / 1000));
    if (s < 5) return 'just now';
    if (s < 60) return s + ' s ago';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    if (s < 86400) return Math.floor(s / 3600) + ' h ago';
    return Math.floor(s / 86400) + ' d ago';
  }
  // The display name of a device's type: the catalog entry whose key the reply names, else
  // the catalog's only entry, else "unknown".
  function typeName(sections, catalog) {
    if (!Array.isArray(catalog) || catalog.length === 0) return 'unknown';
    var text = [field(sections, 'STATUS', 'Description'), field(sections, 'SUMMARY', 'Type'),
      field(sections, 'VERSION', 'PROD'), field(sections, 'VERSION', 'Type')].join(' ');
    for (var i = 0; i < catalog.length; i++) {
      var entry = catalog[i];
      if (entry && entry.key && text.indexOf(entry.key) >= 0) return String(entry.value);
    }
    return catalog.length === 1 && catalog[0] ? String(catalog[0].value) : 'unknown';
  }

  function deviceRow(name, reply, catalog) {
    var sections = parseReply(reply);
    var get = function (key) { return number(field(sections, 'SUMMARY', key)); };
    var accepted = get('Accepted'), rejected = get('Rejected');
    var windows = readWindows(sections);
    var st = deviceState(reply, sections, windows);
    var byLabel = {};
    windows.forEach(function (w) { byLabel[w.label] = w.mhs; });
    return {
      name: name,
      reply: typeof reply === 'string' ? reply.replace(/\u0000+$/, '') : '',
      sections: sections,
      type: typeName(sections, catalog),
      state: st.state,
      reason: st.reason,
      current: windows.length && isFinite(windows[0].mhs) ? windows[0].mhs : (st.state === 'unreachable' ? NaN : 0),
      currentLabel: windows.length ? windows[0].label : '',
      windows: byLabel,
      windowOrder: windows.map(function (w) { return { label: w.label, seconds: w.seconds }; }),
      mhsAv: get('MHS av'),
      accepted: accepted,
      rejected: rejected,
      rejectPct: rejectPercent(accepted, rejected),
      hwErrors: get('Hardware Errors'),
      elapsed: get('Elapsed'),
      firmware: field(sections, 'STATUS', 'Description') || ''
    };
  }

  // The window columns that the replies actually have, shortest first.
  function windowColumns(rows) {
    var seen = {};
    rows.forEach(function (r) { r.windowOrder.forEach(function (w) { seen[w.label] = w.seconds; }); });
    return Object.keys(seen).sort(function (a, b) { return seen[a] - seen[b]; });
  }

  // Turns the body of /api/getstats into what the page shows: a message for the null body
  // and the configuration error, else the rows (problems first) and the fleet figures.
  function summarize(doc, catalog) {
    if (doc === null) {
      return { kind: 'empty', message: 'No device is polled: asics.json lists no Avalon 1066 ' +
        'device, or its "mode" is not "manual".' };
    }
    if (!doc || typeof doc !== 'object') return { kind: 'error', message: 'rigwarden sent an unreadable answer.' };
    if (doc.error) {
      return { kind: 'error', message: 'The device configuration asics.json is invalid: ' +
        String(doc.message || doc.error) };
    }
    var asics = doc.asics && typeof doc.asics === 'object' ? doc.asics : {};
    var rows = sortRows(Object.keys(asics).map(function (name) {
      return deviceRow(name, asics[name], catalog);
    }));
    var current = 0, accepted = 0, rejected = 0, answering = 0;
    var attention = [];
    rows.forEach(function (r) {
      if (r.state !== 'ok') attention.push(r.name);
      if (r.state !== 'unreachable') answering++;
      if (isFinite(r.current)) current += r.current;
      if (isFinite(r.accepted)) accepted += r.accepted;
      if (isFinite(r.rejected)) rejected += r.rejected;
    });
    return {
      kind: 'ok',
      rows: rows,
      windows: windowColumns(rows),
      fleet: { configured: rows.length, answering: answering, attention: attention, currentMhs: current,
        rejectPct: rejectPercent(accepted, rejected) }
    };
  }

  // The fleet line: who needs attention, the current hashrate and the reject rate.
  function fleetText(fleet) {
    var head = fleet.attention.length === 0 ? 'All ' + fleet.configured + ' devices ok' :
      fleet.attention.length + ' of ' + fleet.configured + ' device' + (fleet.configured === 1 ? '' : 's') +
      ' need' + (fleet.attention.length === 1 ? 's' : '') + ' attention: ' + nameList(fleet.attention);
    return head + ' · fleet ' + formatHashrate(fleet.currentMhs) + ' · rejects ' +
      fleet.rejectPct.toFixed(2) + ' %';
  }

  function pageTitle(attentionCount) {
    return attentionCount > 0 ? '(' + attentionCount + ') rigwarden' : 'rigwarden';
  }

  // The wait before the next request: the refresh interval after a success; after failures
  // 10 s, 20 s, 40 s, then 60 s at most.
  function retryDelay(failures, refreshMs) {
    if (!failures) return refreshMs;
    return Math.min(60000, 10000 * Math.pow(2, failures - 1));
  }

  var HOUR = 3600 * 1000, DAY = 24 * HOUR, MINUTE = 60 * 1000;

  // The history that stays: nothing older than 24 h, every point of the last hour, and
  // before that the last point of each minute. With a refresh every 10 s that is at most
  // 360 + 23 * 60 = 1740 points per device.
  function thinHistory(points, now) {
    var kept = [];
    var lastMinute = null;
    for (var i = points.length - 1; i >= 0; i--) {
      var p = points[i];
      if (p.t < now - DAY) break;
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

  var api = {
    THRESHOLDS: THRESHOLDS,
    STATES: STATES,
    parseReply: parseReply,
    field: field,
    readWindows: readWindows,
    deviceState: deviceState,
    stateRank: stateRank,
    naturalCompare: naturalCompare,
    sortRows: sortRows,
    chooseUnit: chooseUnit,
    formatIn: formatIn,
    formatHashrate: formatHashrate,
    formatUptime: formatUptime,
    formatAgo: formatAgo,
    nameList: nameList,
    rejectPercent: rejectPercent,
    typeName: typeName,
    windowColumns: windowColumns,
    summarize: summarize,
    fleetText: fleetText,
    pageTitle: pageTitle,
    retryDelay: retryDelay,
    thinHistory: thinHistory
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.RigwardenCore = api;
})(this);
