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
    // A list read by the page's reader comes with the view of it the table asked for.
    if (doc.gen !== undefined && doc.view) s.gen = doc.gen;
    // Read before this refresh writes anything, so that it costs no layout of its own.
    ui.scrollTop = ui.scroll.scrollTop;
    var fresh = !snap || s.time !== snap.time;
    snap = s;
    if (s.gen !== undefined) s.views = keepView(doc.viewKey, doc.view);
    if (fresh) arrivedAt = now;
    var notice = core.configNotice(s.config, s.rows.length > 0);
    if (notice) {
      ui.notice.textContent = notice;
      ui.notice.removeAttribute('hidden');
    } else {
      ui.notice.setAttribute('hidden', '');
    }
    // The point goes into the history before the rows (their sparklines draw it); it is
    // stored after them.
    var point = null;
    if (fresh && s.time > 0) {
      point = pointFrom(s, s.time * 1000);
      if (!addPoint(point)) point = null;
    }
    setText(ui.fleet, s.time > 0 || s.rows.length ? core.fleetText(s.fleet) : '');
    renderCounts();
    renderThresholds();
    renderTable();
    pageError = null;
    // The farm, the history, the events, the plot and the detail follow at the start of the
    // next frame, which then paints them with the rows (or soon, in a tab that draws no
    // frames): each frame's update (style, paint, layerization of the whole page, the
    // compositor's commit) costs the main thread a few milliseconds even when little changed,
    // and a refresh drawn over two frames, or three with the events at idle, paid it each time.
    var rest = { point: point };
    pendingRest = rest;
    requestAnimationFrame(function () { renderRest(rest); });
    setTimeout(function () { renderRest(rest); }, 100);
    return null;
  }

  var pendingRest = null;
  var restDone = null;  // for the benchmark: resolves when the rest of the next refresh is drawn
  function renderRest(rest) {
    if (rest.done) return;
    rest.done = true;
    rest.startedAt = performance.now();
    // Written in a task after the frame: the store's transaction and the copy of the point
    // need not hold up the frame that paints the refresh.
    var point = rest.point;
    if (point) setTimeout(function () { storePoint(point); }, 0);
    // A newer snapshot's rest draws these again.
    if (pendingRest === rest) {
      safely(function () {
        if (ui.overview) ui.overview.render(snap);
        renderEvents();
        renderPlot();
        if (ui.detail.open) renderDetail();
      });
      pendingRest = null;
    }
    if (restDone) { var done = restDone; restDone = null; done(rest); }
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
    }
    // Set only when it changes: setting an attribute, even to the value it has, makes the
    // engine work out the styles again, once a second.
    if (ui.banner.hidden !== !(stale && age !== null)) ui.banner.hidden = !(stale && age !== null);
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
      // "just now" while the snapshot is the one expected, counting once it is late: a line
      // that changed every second would lay the page out every second.
      text = 'snapshot ' + (age < freshMs() ? 'just now' : core.formatAgo(age)) + ' · every ' + snap.interval + ' s';
    } else {
      text = 'waiting for the first update…';
    }
    setText(ui.status, text);
    announce(pageError !== null ? 'error' : badAnswer !== null ? 'bad' : failures > 0 ? 'unreachable' :
      stale && age !== null ? 'stale' : age !== null ? 'fresh' : 'waiting', text, now - (age || 0), now);
  }

  // Says a change of kind once in the live region: stale, up to date again, unreachable, an
  // error. The first figures of a page are no news.
  function announce(kind, status, updatedAt, now) {
    var was = ui.announced;
    if (kind === was) return;
    ui.announced = kind;
    if (was === undefined || kind === 'waiting' || (was === 'waiting' && kind === 'fresh')) return;
    var texts = {
      stale: 'The figures are stale: no update since ' + core.formatClock(updatedAt, now) + '.',
      fresh: 'The figures are up to date again.',
      unreachable: 'rigwarden cannot be reached.'
    };
    setText(ui.announce, texts[kind] || status);
  }

  // "Last reply" counts on between refreshes, in the rows laid out.
  function tickLastReplies() {
    var now = Date.now();
    rowsByKey.forEach(function (tr) {
      if (!tr.row || !tr.parentNode) return;
      setLastReply(tr.cells2[LAST_REPLY_COLUMN], tr.row, now);
    });
  }

  function fetchText(path) {
    return fetch(path, { cache: 'no-store' }).then(function (res) { return res.text(); });
  }

  // The device list is read in a worker (web/devices-worker.js) when the page can start one:
  // the main thread then takes in a document of what the rows read, not the whole fleet's
  // 13 MB of JSON. Without a worker, or when it cannot start, the page reads it itself.
  var reader = null;
  var readerCalls = new Map();
  var readerNext = 1;

  function startReader() {
    if (typeof Worker !== 'function') return;
    try {
      reader = new Worker('/devices-worker.js');
    } catch (e) {
      reader = null;
      return;
    }
    reader.onmessage = function (e) {
      // Taking in the message is part of the refresh's cost on this thread.
      var at = performance.now();
      var m = e.data;
      m.receivedAt = at;
      if (m.doc && m.doc.columns) takeTexts(m.doc.columns);
      var done = readerCalls.get(m.id);
      readerCalls.delete(m.id);
      if (done) done(m);
    };
    reader.onerror = function () {
      reader = null;
      readerCalls.forEach(function (done) { done({ fallback: true }); });
      readerCalls.clear();
    };
  }

  // The reader sends a column of texts only where it changed: the others are the page's.
  var texts = null;
  function takeTexts(c) { texts = core.takeColumnTexts(c, texts); }

  function askReader(message) {
    return new Promise(function (resolve) {
      if (!reader) return resolve({ fallback: true });
      message.id = readerNext++;
      readerCalls.set(message.id, resolve);
      reader.postMessage(message);
    });
  }

  // The page's own read of the device list, in the reader's form.
  function readHere() {
    var started = performance.now();
    return fetchText('/api/devices').then(function (text) {
      var at = performance.now();
      var doc;
      try {
        doc = JSON.parse(text);
      } catch (e) {
        doc = undefined;
      }
      return { doc: doc, receivedAt: at, timing: { startedAt: performance.timeOrigin + started, responseAt: performance.timeOrigin + at } };
    });
  }

  // The first list is read here: a fresh page shows its rows without waiting for the worker
  // to start, and a page driven by virtual time (a headless dump) has them before it ends.
  function readDevices() {
    if (!snap) return readHere();
    var asked = detailKey !== null ? ui.detailName : null;
    var params = viewParams();
    return askReader({ type: 'read', detail: asked, view: params, viewKey: JSON.stringify(params) }).then(function (m) {
      if (m.fallback) return readHere();
      if (m.failed) throw new Error(m.failed);
      m.detailName = asked;
      return m;
    });
  }

  // One request at a time: the next one is planned only once this one has ended. A failed
  // request is the server's; a failure while drawing is this page's, and says so.
  function poll() {
    inFlightSince = Date.now();
    readDevices().then(function (m) {
      failures = 0;
      inFlightSince = null;
      badAnswer = null;
      if (m.unchanged) return;
      if (m.detail) keepWhole(m.detail, m.doc && m.doc.time, m.detailName);
      safely(function () { badAnswer = render(m.doc, Date.now()); });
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
    takeDurations(core);
    buildPage();
    watchPlot();
    startReader();
    window.RigwardenDashboard = {
      // For the benchmark: one refresh from a document.
      render: function (doc, now) { return render(doc, now || Date.now()); },
      // For the benchmark: one refresh as the page makes it, with its times on this thread:
      // from taking in the reader's message to the rows laid out (tableMs), the rest in the
      // next frame with its layout (restMs), and from the response to the end of that frame,
      // which paints both (paintedMs: a task posted in the frame runs once it is out).
      refresh: function () {
        return readDevices().then(function (m) {
          return new Promise(function (resolve) {
            restDone = function () {
              void document.body.offsetHeight;
              var end = performance.now();
              setTimeout(function () {
                resolve({ tableMs: tableAt - m.receivedAt, restMs: end - rest.startedAt,
                  paintedMs: performance.timeOrigin + performance.now() - m.timing.responseAt,
                  parseMs: m.timing.parseMs || 0, transferBytes: m.timing.transferBytes, bodyBytes: m.timing.bodyBytes });
              }, 0);
            };
            var rest = null;
            var wrapped = restDone;
            restDone = function (r) { rest = r; wrapped(); };
            if (m.detail) keepWhole(m.detail, m.doc && m.doc.time, m.detailName);
            render(m.doc, Date.now());
            void document.body.offsetHeight;
            var tableAt = performance.now();
          });
        });
      },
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
      serverPoints: function () {
        if (ui.plotWaiting) renderPlot(true);
        return serverFleet && serverFleet.series ? serverFleet.series.times.length : 0;
      },
      // For the benchmark and the tests: resolves once the table shows the view last asked
      // of the page's reader.
      settled: function () { return viewSettled(); },
      // Every device row the filter shows, in order, laid out or not (for the actions' selection).
      shownDevices: function () { return (ui.items || []).filter(function (i) { return i.row; }).map(function (i) { return i.row.key; }); },
      // For the tests: the points the fleet plot draws now, as it was last drawn.
      plotPoints: function () { return plot ? plot.data[0].length : 0; },
      // For the tests: the spans the fleet plot shades as without data, in ms.
      plotGaps: function () {
        if (ui.plotWaiting) renderPlot(true);
        return plot ? plot.rigwardenGaps.slice() : [];
      },
      historyLoaded: null
    };
    // Between refreshes what can change is the age of the figures (the status line, the
    // banner and the last replies) and, at each minute, which events are of the last 24 h:
    // the events are looked at once a minute, not every second.
    var eventsMinute = 0;
    setInterval(function () {
      showFreshness();
      tickLastReplies();
      var minute = Math.floor(Date.now() / 60e3);
      if (snap && minute !== eventsMinute) {
        eventsMinute = minute;
        safely(renderEvents);
      }
    }, 1000);
    window.addEventListener('resize', function () {
      resetHeights();
      if (snap) safely(renderTable);
      if (ui.overview) safely(ui.overview.resize);
      // The plot is made again at its new width when drawn; one out of view keeps its picture
      // until then (a picture of the whole page resizes the window, and would find it empty).
      ui.plotWidth = 0;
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
  var pending = ['/rigwarden-core.js', '/overview.js', '/rigwarden-history.js', '/uplot.css.js', '/uplot.js', '/actions.js'];
  var left = pending.length;
  pending.forEach(function (src) {
    var script = document.createElement('script');
    script.src = src;
    script.async = false;
    script.onload = script.onerror = function () { if (--left === 0) start(); };
    document.head.appendChild(script);
  });
})();
