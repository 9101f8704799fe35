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
    // Read before this refresh writes anything, so that it costs no layout of its own.
    ui.scrollTop = ui.scroll.scrollTop;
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
    if (ui.overview) ui.overview.render(s);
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
      setText(tr.cells2[LAST_REPLY_COLUMN], lastReplyCell(tr.row, now));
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
    takeDurations(core);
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
      // Every device row the filter shows, in order, laid out or not (for the actions' selection).
      shownDevices: function () { return (ui.items || []).filter(function (i) { return i.row; }).map(function (i) { return i.row.key; }); },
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
      resetHeights();
      if (snap) safely(renderTable);
      if (ui.overview) safely(ui.overview.resize);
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
