  // ---- the per-device detail ----

  function buildDetail() {
    ui.detail = el('dialog', { 'class': 'detail', id: 'detail', 'aria-labelledby': 'detail-title' });
    ui.detailTitle = el('h2', { id: 'detail-title', tabindex: '-1' });
    ui.detailBody = el('div');
    ui.detailPlotTitle = el('h3', { id: 'detail-plot-title' }, 'Hashrate, last hour');
    ui.detailPlot = el('div', { role: 'img', 'aria-labelledby': 'detail-plot-title' });
    ui.detailClose = el('button', { type: 'button' }, 'Close');
    ui.detailClose.addEventListener('click', closeDetail);
    [ui.detailTitle, ui.detailClose, ui.detailBody, ui.detailPlotTitle, ui.detailPlot].forEach(function (n) {
      ui.detail.appendChild(n);
    });
    ui.detail.addEventListener('cancel', function (e) { e.preventDefault(); closeDetail(); });
    // The focus stays inside while it is open: Tab from the last control goes to the first.
    ui.detail.addEventListener('keydown', function (e) {
      if (e.key !== 'Tab') return;
      var focusable = Array.from(ui.detail.querySelectorAll('button,[href],input,[tabindex="0"]'));
      if (!focusable.length) return;
      var first = focusable[0], last = focusable[focusable.length - 1];
      var at = document.activeElement;
      if (e.shiftKey && (at === first || at === ui.detailTitle)) { e.preventDefault(); last.focus(); }
      else if (!e.shiftKey && at === last) { e.preventDefault(); first.focus(); }
    });
  }

  function table(caption, head, rows) {
    var t = el('table');
    t.appendChild(el('caption', {}, caption));
    var tr = el('tr');
    head.forEach(function (h) { tr.appendChild(el('th', { scope: 'col' }, h)); });
    t.appendChild(el('thead')).appendChild(tr);
    var body = t.appendChild(el('tbody'));
    rows.forEach(function (cells) {
      var row = el('tr');
      cells.forEach(function (c) { row.appendChild(el('td', {}, c)); });
      body.appendChild(row);
    });
    return t;
  }

  function detailFacts(r, now) {
    var dl = el('dl');
    var add = function (k, v) {
      if (v === null || v === '' || v === '—') return;
      dl.appendChild(el('dt', {}, k));
      dl.appendChild(el('dd', {}, v));
    };
    var n = function (v) { return v === null ? null : String(v); };
    add('State', r.state + (r.reasons.length ? ': ' + r.reasons.join('; ') : ''));
    add('Last reply', core.lastReplyText(r.lastReply, now, r.status !== null));
    // Its exchange of an earlier cycle has not ended: nothing below is newer than that reply.
    if (r.inFlightSince !== null) add('Waiting', waitingWords(r, now).replace(/^waiting /, ''));
    add('Address', r.address);
    add('Type', r.typeName || r.type);
    add('Site', r.site);
    add('Rack', r.rack);
    add('Status', r.status ? r.status + (r.message ? ' (' + r.message + ')' : '') : null);
    add('Poll took', r.pollSeconds === null ? null : (r.pollSeconds * 1000).toFixed(0) + ' ms');
    add('Hashrate', core.formatHashrate(r.hashrate));
    add('Average', core.formatHashrate(r.average));
    add('Nominal', r.nominal === null ? null : core.formatHashrate(r.nominal) +
      (r.ofNominal === null ? '' : ' (now ' + r.ofNominal.toFixed(0) + ' %)'));
    add('Efficiency', core.formatValue(r.efficiency, 'J/TH', 1));
    add('Uptime', core.formatDuration(r.uptime));
    add('Accepted shares', n(r.accepted));
    add('Rejected shares', n(r.rejected));
    add('Rejected', core.formatValue(r.rejectedPercent, '%', 2));
    add('Hardware errors', r.hardwareErrors === null ? null : r.hardwareErrors +
      (r.hardwarePercent === null ? '' : ' (' + r.hardwarePercent.toFixed(4) + ' %)'));
    add('Temperatures', ['inlet', 'max', 'avg', 'environment'].filter(function (k) { return r.temperature[k] !== null; }).map(function (k) {
      return k + ' ' + r.temperature[k] + ' °C';
    }).join(', '));
    add('Fans', r.fans.map(function (fan) {
      var name = { in: 'intake fan', out: 'exhaust fan' }[fan.place] || 'fan ' + fan.index;
      return name + ' ' + fan.rpm + ' rpm';
    }).join(', ') +
      (r.fanDuty === null ? '' : ' (duty ' + Math.round(r.fanDuty * 100) + ' %)'));
    add('Boards working', r.boardsWorking === null ? null : r.boardsWorking + ' of ' + (r.boardsExpected === null ? '?' : r.boardsExpected));
    add('Power supply', r.power.watts === null && r.power.fault === null ? null :
      [core.formatValue(r.power.watts, 'W'), r.power.fault === null ? '' : r.power.fault === 0 ? 'no fault' : 'fault code ' + r.power.fault]
        .filter(function (x) { return x !== '' && x !== '—'; }).join(', '));
    add('Firmware', r.firmware);
    add('Model', r.model);
    add('Program', r.program);
    add('MAC', r.mac);
    return dl;
  }

  function renderDetailBody(r) {
    var now = Date.now();
    var body = ui.detailBody;
    body.textContent = '';
    body.appendChild(detailFacts(r, now));
    if (r.windows.length) {
      body.appendChild(table('Hashrate windows', ['Window', 'Hashrate'], r.windows.map(function (w) {
        return [w.window === 'av' ? 'average' : w.window, core.formatHashrate(w.hashrate)];
      })));
    }
    if (r.boards.length) {
      body.appendChild(table('Hash boards', ['Board', 'Hashrate', 'Max °C', 'Avg °C', 'Chips'], r.boards.map(function (b) {
        var chips = b.chips === null ? '—' : String(b.chips);
        if (b.failedChips) chips += ' (' + b.failedChips + ' failed)';
        return [String(b.index), core.formatHashrate(b.hashrate), f(b.max), f(b.avg), chips];
      })));
    }
    if (r.pools.length) {
      body.appendChild(table('Pools', ['Pool', 'URL', 'User', 'Status', 'Active', 'Last share'], r.pools.map(function (p) {
        return [String(p.index), p.url, p.user, p.status, p.active ? 'yes' : 'no',
          p.lastShare === null ? '—' : core.formatClock(p.lastShare * 1000, now) + ' (' + core.formatAgo(now - p.lastShare * 1000) + ')'];
      })));
    }
    var events = core.recentEvents(snap.events, now, r.name);
    body.appendChild(el('h3', {}, 'State changes, last 24 h'));
    if (!events.length) body.appendChild(el('p', { 'class': 'muted' }, 'none'));
    else {
      var ol = el('ol', { 'class': 'device-events' });
      events.forEach(function (e) { ol.appendChild(el('li', {}, core.eventText(e, now))); });
      body.appendChild(ol);
    }
  }

  // The whole devices of the detail's name, from the page's reader of the device list (whose
  // rows hold only what the table reads), with the snapshot they came from.
  var whole = { name: null, time: null, devices: [] };

  // name: the name they were asked for (the detail may show another one by now).
  function keepWhole(devices, time, name) {
    whole = { name: name, time: time, devices: devices };
  }

  // The device of row r as the detail shows it: the whole one when the rows are partial.
  // A repeated name ("rig #2") is the second device of that name in the document.
  function wholeRow(r) {
    if (!r.partial) return r;
    if (whole.name !== r.name || whole.time !== snap.time) {
      askWhole(r.name);
      return r;
    }
    var nth = r.key === r.name ? 0 : Number(r.key.slice(r.name.length + 2)) - 1;
    var d = whole.devices[nth];
    if (!d) return r;
    var full = core.readDevice(d, 0, snap.states);
    full.key = r.key;
    full.problem = r.problem;
    return full;
  }

  var askedWhole = null;
  function askWhole(name) {
    if (askedWhole === name) return;
    askedWhole = name;
    var time = snap.time;
    askReader({ type: 'device', name: name }).then(function (m) {
      askedWhole = null;
      if (!m.detail || ui.detailName !== name || !snap || snap.time !== time) return;
      keepWhole(m.detail, time, name);
      safely(renderDetail);
    });
  }

  function renderDetail() {
    if (detailKey === null || !snap) return;
    var r = snap.rows.filter(function (x) { return x.key === detailKey; })[0];
    if (!r) {
      setText(ui.detailTitle, detailKey + ': no longer configured');
      ui.detailBody.textContent = '';
      return;
    }
    ui.detailName = r.name;
    r = wholeRow(r);
    // Until the whole device has come, the detail keeps what it showed of it.
    if (r.partial) {
      setText(ui.detailTitle, r.name + ': ' + r.state);
      if (ui.detailShown !== r.key) ui.detailBody.textContent = '';
      return;
    }
    ui.detailShown = r.key;
    setText(ui.detailTitle, r.name + ': ' + r.state);
    renderDetailBody(r);
    renderDetailPlot(r);
  }

  function openDetail(key) {
    if (!ui.detail.open) {
      ui.detailOpener = document.activeElement;
      ui.detail.showModal();
    }
    detailKey = key;
    ui.detail.setAttribute('data-device', key);
    safely(renderDetail);
    ui.detail.scrollTop = 0;
    ui.detailTitle.focus();
  }

  function closeDetail() {
    if (!ui.detail.open) return;
    ui.detail.close();
    detailKey = null;
    ui.detailShown = null;
    if (detailPlot) { detailPlot.destroy(); detailPlot = null; }
    var opener = ui.detailOpener;
    if (opener && opener.getAttribute && opener.getAttribute('data-device') !== null) {
      opener = rowsByKey.get(opener.getAttribute('data-device')) || opener;
    }
    if (opener && document.contains(opener)) opener.focus();
  }

