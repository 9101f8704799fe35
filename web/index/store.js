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
    // Asked in a task of its own: starting a request costs the frame that draws the events
    // most of a millisecond, and the list it brings is drawn when it comes anyway.
    new Promise(function (resolve) { setTimeout(resolve, 0); }).then(function () {
      return fetchJson(eventsPath());
    }).then(function (doc) {
      if (!doc || !Array.isArray(doc.events)) throw new Error('no event log');
      var page = doc.events.map(window.RigwardenHistory.eventFromLog);
      eventLog.list = window.RigwardenHistory.mergeFirstPage(eventLog.list || [], page);
      eventLog.total = doc.total;
      if (eventLog.next === null || eventLog.list.length <= page.length) eventLog.next = doc.next;
      eventLog.newest = newest;
    }).catch(function () {
      // Asked again for a newer event or in a minute, not on every second's tick.
      eventLog.list = null;
      eventLog.newest = newest;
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

