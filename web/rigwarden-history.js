// The dashboard's reading of rigwarden's history store: the series of /api/history and the
// pages of /api/events, turned into what the plots and the event list draw. Pure functions,
// shared by the page and its node tests.
(function (root) {
  'use strict';

  // The points of a series that have a value, as times in ms and values: the slots without
  // one (rigwarden was down, the device not configured) are left out, so that the plot's
  // gap detection shows them as gaps.
  function seriesPoints(doc, member) {
    var times = [], values = [];
    if (!doc || typeof doc.start !== 'number' || typeof doc.step !== 'number' || !Array.isArray(doc[member])) {
      return { times: times, values: values, step: 60 };
    }
    doc[member].forEach(function (v, i) {
      if (typeof v !== 'number' || !isFinite(v)) return;
      times.push((doc.start + i * doc.step) * 1000);
      values.push(v);
    });
    return { times: times, values: values, step: doc.step };
  }

  // The server's points before the page's own first one, then the page's own: the page's
  // are finer (every refresh), the server's reach back past the page's start. Each part
  // keeps its own gap bound: two of the server's steps, or the page's.
  function joinSeries(server, local, localGapMs, withGaps) {
    var firstLocal = local.times.length ? local.times[0] : Infinity;
    var times = [], values = [];
    for (var i = 0; i < server.times.length && server.times[i] < firstLocal; i++) {
      times.push(server.times[i]);
      values.push(server.values[i]);
    }
    // The step into the page's first point is still the server's.
    var serverPart = times.length, serverGap = 2 * server.step * 1000;
    return withGaps(times.concat(local.times), values.concat(local.values), function (k) {
      return k <= serverPart ? serverGap : localGapMs;
    });
  }

  // An entry of the event log as the event list shows it: a device's change as the
  // snapshot's events read it, any other record under rigwarden's name.
  function eventFromLog(e) {
    // A device's first reading has no state before it: its from is empty.
    if (e.kind === 'state') {
      return { id: e.id, time: e.time, device: e.device, from: e.from === '' ? null : e.from, to: e.to, reason: e.reasons };
    }
    var what = { poller: 'poller', config: 'configuration', writer: 'history store' }[e.kind] || e.kind;
    return { id: e.id, time: e.time, device: e.device || 'rigwarden', to: e.to, reason: e.reasons,
      record: what + ' ' + e.to };
  }

  // The list's line of an entry: a device's change as core.eventText writes it, a record of
  // rigwarden's own as "14:20:02 rigwarden: poller started (rigwarden started)".
  function eventLine(e, nowMs, core) {
    if (!e.record) return core.eventText(e, nowMs);
    return core.formatClock(e.time * 1000, nowMs) + ' ' + e.device + ': ' + e.record +
      (e.reason ? ' (' + e.reason + ')' : '');
  }

  // The list after a fresh first page: the page, then the older entries already shown
  // (pages fetched with "show more"), each once.
  function mergeFirstPage(shown, page) {
    var oldest = page.length ? page[page.length - 1].id : Infinity;
    return page.concat(shown.filter(function (e) { return e.id < oldest; }));
  }

  // "100 of 300 events" when the list is cut; empty when everything is shown.
  function cutText(shown, total) {
    return total > shown ? shown + ' of ' + total + ' events' : '';
  }

  var api = {
    seriesPoints: seriesPoints,
    joinSeries: joinSeries,
    eventFromLog: eventFromLog,
    eventLine: eventLine,
    mergeFirstPage: mergeFirstPage,
    cutText: cutText
  };
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
  else root.RigwardenHistory = api;
})(this);
