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
    clean.split('|').forEach(function (part) {
      if (part.trim() === '') return;
      var pairs = part.split(',');
      var first = pairs[0];
      var eq = first.indexOf('=');
      var name = (eq < 0 ? first : first.slice(0, eq)).trim();
      var fields = {};
      pairs.forEach(function (pair, i) {
        var at = pair.indexOf('=');
        if (at < 0) {
          if (i > 0 && pair !== '') fields[pair] = '';
          return;
        }
        fields[pair.slice(0, at)] = pair.slice(at + 1);
      });
      (sections[name] = sections[name] || []).push(fields);
    });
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

  // "unreachable" for an empty reply, "ok" for a success or info status, else "error".
  function deviceStatus(reply, sections) {
    if (typeof reply !== 'string' || reply.replace(/\u0000+$/, '').trim() === '') return 'unreachable';
    var status = field(sections || parseReply(reply), 'STATUS', 'STATUS');
    return status === 'S' || status === 'I' ? 'ok' : 'error';
  }

  // Hashrate given in MH/s, shown in TH/s from 1 TH/s up, else in GH/s.
  function formatHashrate(mhs) {
    if (typeof mhs !== 'number' || !isFinite(mhs)) return '—';
    if (Math.abs(mhs) >= 1e6) return (mhs / 1e6).toFixed(2) + ' TH/s';
    return (mhs / 1e3).toFixed(2) + ' GH/s';
  }

  // Several hashrates in one unit, chosen by the largest: "79.21 / 78.11 TH/s".
  function formatHashrateList(list) {
    var values = (list || []).filter(function (v) { return typeof v === 'number' && isFinite(v); });
    if (values.length === 0) return '—';
    var big = Math.max.apply(null, values.map(Math.abs)) >= 1e6;
    var div = big ? 1e6 : 1e3;
    return values.map(function (v) { return (v / div).toFixed(2); }).join(' / ') + (big ? ' TH/s' : ' GH/s');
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

  function rejectPercent(accepted, rejected) {
    if (!isFinite(accepted) || !isFinite(rejected) || accepted + rejected <= 0) return 0;
    return (100 * rejected) / (accepted + rejected);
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
    return {
      name: name,
      type: typeName(sections, catalog),
      status: deviceStatus(reply, sections),
      message: field(sections, 'STATUS', 'Msg') || '',
      mhsAv: get('MHS av'),
      mhs5s: get('MHS 5s'),
      mhs1m: get('MHS 1m'),
      mhs5m: get('MHS 5m'),
      mhs15m: get('MHS 15m'),
      accepted: accepted,
      rejected: rejected,
      rejectPct: rejectPercent(accepted, rejected),
      hwErrors: get('Hardware Errors'),
      elapsed: get('Elapsed'),
      firmware: field(sections, 'STATUS', 'Description') || ''
    };
  }

  // Turns the body of /api/getstats into what the page shows: a message for the null body
  // and the configuration error, else one row per device in name order and the fleet figures.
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
    var rows = Object.keys(asics).sort().map(function (name) {
      return deviceRow(name, asics[name], catalog);
    });
    var total = 0, answering = 0;
    rows.forEach(function (r) {
      if (r.status !== 'unreachable') answering++;
      if (isFinite(r.mhsAv)) total += r.mhsAv;
    });
    return { kind: 'ok', rows: rows, fleet: { answering: answering, configured: rows.length, totalMhs: total } };
  }

  var api = {
    parseReply: parseReply,
    field: field,
    deviceStatus: deviceStatus,
    formatHashrate: formatHashrate,
    formatHashrateList: formatHashrateList,
    formatUptime: formatUptime,
    formatAgo: formatAgo,
    rejectPercent: rejectPercent,
    typeName: typeName,
    summarize: summarize
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.RigwardenCore = api;
})(this);
