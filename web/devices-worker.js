// The dashboard's reader of /api/devices, in a worker of its own: at ten thousand devices the
// document is some 13 MB of JSON, whose parse and whose garbage would hold the page's main
// thread for hundreds of milliseconds on every refresh. Here it is fetched and parsed, and the
// page is handed the document's other members and, of the devices, only what its rows, counts
// and farm read; the whole device (boards, every pool, fan and window, the counters) only for
// the one the detail shows, when the page asks for it.
'use strict';

var last = null;  // the devices of the last document read, whole
var tag = null;   // its entity tag

function obj(v) { return v && typeof v === 'object' && !Array.isArray(v) ? v : null; }

// The columns are made by the dashboard's own reader of them (rigwarden-core.js), so that
// both sides agree on them by construction.
importScripts('/rigwarden-core.js');
var core = self.RigwardenCore;
var sent = null;  // the text columns as last sent

// The whole devices named name, in the document's order (a repeated name is told apart by
// its place among them).
function named(name) {
  if (!last) return [];
  return last.filter(function (d) { return obj(d) && d.name === name; });
}

// The fleet is held here as the page's rows, made from the same columns the page is sent
// (their numbers copied, since the page's are handed over): the page asks for the view of
// them it shows (ordered, filtered, grouped), not for the fleet, and its main thread orders,
// counts and filters nothing. gen tells the page which snapshot a view was made from.
var held = null;  // { gen, snap, view }: the snapshot and its last view, to narrow
var gens = 0;
function hold(states, made, before) {
  var c = made.columns;
  // The texts sent as changes are changes since the texts held before: the held rows whose
  // texts did not change keep them (see readColumns).
  var own = { n: c.n, numbers: c.numbers.slice(), names: c.names, texts: made.texts, odd: c.odd,
    changedRows: before ? core.changedTextRows(c.texts) : undefined, since: before };
  held = { gen: ++gens, snap: core.readSnapshot({ states: states, columns: own }), view: null };
  // The filter's texts of every device, made once the page has its rows rather than on the
  // first key typed after a refresh.
  var mine = held;
  setTimeout(function () {
    if (held !== mine) return;
    for (var i = 0; i < mine.snap.rows.length; i++) void mine.snap.rows[i].search;
  }, 0);
}

// The view asked for, in the form that crosses to the page (its arrays handed over).
function viewOf(params) {
  var v = core.tableView(held.snap.rows, params, held.view);
  held.view = v;
  return { order: v.order, kinds: v.kinds, heads: v.heads, matched: v.matched, total: v.total };
}

// The typed arrays of a read are made for the message alone: handed over, not copied.
function transferred(out) {
  var list = [out.columns.numbers.buffer];
  if (out.view) list.push(out.view.order.buffer, out.view.kinds.buffer);
  if (out.summary && out.summary.farm) list.push(out.summary.farm.members.buffer);
  return list;
}

function now() { return performance.timeOrigin + performance.now(); }

function read(message) {
  var started = now();
  // The list the page holds is not sent again: rigwarden answers 304 to its snapshot's tag.
  var headers = tag && last ? { 'If-None-Match': tag } : {};
  fetch('/api/devices', { cache: 'no-store', headers: headers }).then(function (res) {
    if (res.status === 304) {
      postMessage({ id: message.id, unchanged: true, detail: message.detail ? named(message.detail) : null });
      return null;
    }
    var answerTag = res.headers.get('ETag');
    return res.text().then(function (body) {
      var responseAt = now();
      var doc;
      try {
        doc = JSON.parse(body);
      } catch (e) {
        doc = undefined;
      }
      var parsedAt = now();
      var out = doc;
      // Only a list the page can show is one to hold on to.
      tag = null;
      if (obj(doc) && Array.isArray(doc.devices)) {
        last = doc.devices;
        tag = answerTag;
        out = {};
        Object.keys(doc).forEach(function (k) { if (k !== 'devices') out[k] = doc[k]; });
        out.devices = null;
        var before = sent;
        var made = core.deviceColumns(doc.devices, before);
        sent = made.texts;
        out.columns = made.columns;
        hold(doc.states, made, before);
        out.gen = held.gen;
        out.summary = core.fleetSummary(held.snap);
        if (message.view) {
          out.view = viewOf(message.view);
          out.viewKey = message.viewKey;
        }
      }
      var entries = performance.getEntriesByType('resource').filter(function (e) { return /\/api\/devices$/.test(e.name); });
      var entry = entries[entries.length - 1];
      performance.clearResourceTimings();
      postMessage({ id: message.id, doc: out, detail: message.detail ? named(message.detail) : null,
        timing: { startedAt: started, responseAt: responseAt, parseMs: parsedAt - responseAt,
          transferBytes: entry ? entry.transferSize || entry.encodedBodySize : null,
          bodyBytes: entry ? entry.decodedBodySize : body.length } }, out && out.columns ? transferred(out) : []);
    });
  }).catch(function (e) {
    postMessage({ id: message.id, failed: String(e && e.message || e) });
  });
}

self.onmessage = function (e) {
  var m = e.data || {};
  if (m.type === 'read') read(m);
  else if (m.type === 'device') postMessage({ id: m.id, detail: named(m.name) });
  else if (m.type === 'view') {
    if (!held) return postMessage({ id: m.id, view: null });
    var view = viewOf(m.view);
    postMessage({ id: m.id, gen: held.gen, view: view }, [view.order.buffer, view.kinds.buffer]);
  }
};
