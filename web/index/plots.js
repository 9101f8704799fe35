  // ---- plots ----

  // Shades the spans without data: the gaps of the series, and the time since the last point
  // when that is longer than a gap.
  function shadeHook(gaps) {
    return function (u) {
      var ctx = u.ctx;
      ctx.save();
      ctx.fillStyle = cssVar('--shade') || 'rgba(128,128,128,.2)';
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
    var fg = cssVar('--fg');
    var grid = cssVar('--line') || '#8884';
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
        // Clock times in 24 hours, as the rest of the page writes them.
        { stroke: fg, grid: { stroke: grid }, ticks: { stroke: grid },
          values: function (u, vals) { return vals.map(function (v) { return core.formatAxisTime(v * 1000); }); } },
        { stroke: fg, grid: { stroke: grid }, ticks: { stroke: grid }, size: 90,
          values: function (u, vals) { return vals.map(function (v) { return v.toFixed(1) + ' ' + unit.name; }); } }
      ],
      series: [{ label: 'time', value: function (u, v) { return v === null || v === undefined ? '—' : core.formatClock(v * 1000, Date.now()); } }, { label: label, stroke: cssVar('--accent') || '#1d4ed8', width: 2,
        spanGaps: false,
        value: function (u, v) { return v === null || v === undefined ? '—' : v.toFixed(2) + ' ' + unit.name; } }],
      hooks: { drawClear: [shadeHook(gaps)] }
    }, scaled, box);
    p.rigwardenKey = key;
    p.rigwardenGaps = gaps;
    return p;
  }

  // The fleet plot is drawn only while it is in view (or near it), and when it comes near:
  // below the fold, a refresh would pay for a chart no one sees, and its canvas's new frame.
  function watchPlot() {
    if (typeof IntersectionObserver !== 'function') return;
    ui.plotNear = false;
    new IntersectionObserver(function (entries) {
      ui.plotNear = entries[entries.length - 1].isIntersecting;
      if (ui.plotNear && ui.plotWaiting) safely(renderPlot);
    }, { rootMargin: '300px' }).observe(ui.plotCard);
  }

  function renderPlot(evenOutOfView) {
    var span = SPANS[spanIndex];
    setText(ui.plotTitle, 'Fleet hashrate, last ' + span.label);
    if (typeof window.uPlot !== 'function') return;
    ui.plotWaiting = ui.plotNear === false && evenOutOfView !== true;
    if (ui.plotWaiting) return;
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

