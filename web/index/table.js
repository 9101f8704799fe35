  // ---- the table ----

  function unitFor(rows) {
    var max = 0;
    rows.forEach(function (r) { max = Math.max(max, r.hashrate || 0, r.average || 0); });
    return core.chooseUnit(max);
  }

  var f = function (v, digits) { return core.formatValue(v, '', digits); };
  // The columns; "wide" ones are left out of the phone cards. The average, the counters and
  // the hardware errors are in the detail: the table fits a laptop's width.
  var COLUMNS = [
    { key: 'name', label: 'Device', cls: 'name', cell: function (r) { return r.name; } },
    { key: 'state', label: 'State', cls: 'st' },
    { key: 'hashrate', label: 'Hashrate', cls: 'num', unit: true, cell: function (r, u) { return core.formatIn(r.hashrate, u); } },
    { key: 'temperature', label: 'TMax °C', cls: 'num', cell: function (r) { return f(r.temperature.max); } },
    { key: 'fans', label: 'Fans rpm', cls: 'num', cell: function (r) { return r.fanMin === null ? '—' : 'min ' + r.fanMin; } },
    { key: 'boards', label: 'Boards', cls: 'num', cell: function (r) {
      return r.boardsWorking === null ? '—' : r.boardsWorking + '/' + (r.boardsExpected === null ? '?' : r.boardsExpected);
    } },
    { key: 'pool', label: 'Pool', cls: 'pool wide', cell: function (r) {
      if (r.pool) return core.poolHost(r.pool.url);
      return r.pools.length ? 'none alive' : '—';
    } },
    { key: 'power', label: 'Power W', cls: 'num wide', cell: function (r) { return f(r.power.watts); } },
    { key: 'efficiency', label: 'J/TH', cls: 'num wide', cell: function (r) { return f(r.efficiency, 1); } },
    { key: 'rejected', label: 'Rejected', cls: 'num wide', cell: function (r) { return core.formatValue(r.rejectedPercent, '%', 2); } },
    { key: 'uptime', label: 'Uptime', cls: 'num wide', cell: function (r) { return core.formatDuration(r.uptime); } },
    { key: 'lastReply', label: 'Last reply', cls: 'last', cell: function (r) {
      return r.lastReply === null ? 'never' : core.formatAgo(Date.now() - r.lastReply * 1000);
    } },
    { key: null, label: 'Last hour', cls: 'spark' }
  ];

  function headLabel(c, unit) { return c.unit ? c.label + ' ' + unit.name : c.label; }

  // The header is built once and only its texts change, so that a focused sort button keeps
  // the focus when the order changes.
  function renderHead(unit) {
    unit = unit || core.chooseUnit(0);
    if (!ui.headCells) {
      ui.headCells = COLUMNS.map(function (c) {
        var th = el('th', { scope: 'col', 'class': /num/.test(c.cls) ? 'num' : '' });
        if (c.key) {
          var b = el('button', { type: 'button', 'data-sort': c.key });
          b.addEventListener('click', function () {
            var active = sortKey === c.key || (!sortKey && c.key === 'state');
            if (active) sortDescending = !sortDescending;
            else { sortKey = c.key; sortDescending = /num/.test(c.cls); }
            safely(renderTable);
          });
          th.appendChild(b);
          th.button = b;
        }
        ui.head.appendChild(th);
        return th;
      });
    }
    COLUMNS.forEach(function (c, i) {
      var th = ui.headCells[i];
      if (!th.button) return setText(th, c.label);
      var active = sortKey === c.key || (!sortKey && c.key === 'state');
      if (active) th.setAttribute('aria-sort', sortDescending ? 'descending' : 'ascending');
      else th.removeAttribute('aria-sort');
      setText(th.button, headLabel(c, unit) + (active ? (sortDescending ? ' ▼' : ' ▲') : ''));
    });
  }

  function sparkline(canvas, series, color) {
    var w = 90, h = 22, ratio = window.devicePixelRatio || 1;
    if (canvas.width !== w * ratio) { canvas.width = w * ratio; canvas.height = h * ratio; }
    var ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    var ys = series.ys, xs = series.xs;
    var max = 0;
    ys.forEach(function (v) { if (v > max) max = v; });
    if (ys.length < 1) return;
    // A device that answers but does not hash draws its line at the bottom.
    if (max <= 0) max = 1;
    var t0 = series.from, span = series.to - series.from;
    ctx.strokeStyle = color;
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    var drawing = false;
    for (var i = 0; i < ys.length; i++) {
      var v = ys[i];
      if (v === null) { drawing = false; continue; }
      var x = 1 + ((xs[i] - t0) / span) * (w - 2);
      var y = h - 2 - (v / max) * (h - 4);
      if (drawing) ctx.lineTo(x, y); else ctx.moveTo(x, y);
      drawing = true;
    }
    ctx.stroke();
  }

  function stateClass(state) { return 's-' + state.replace(' ', '-'); }

  function openOnKey(e, key) {
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); openDetail(key); }
  }

  // The row of a device, created once and kept, with one cell per column: a refresh only
  // changes the texts that changed.
  function rowFor(r) {
    var tr = rowsByKey.get(r.key);
    if (tr) return tr;
    tr = el('tr', { tabindex: '0', 'class': 'dev', 'data-device': r.key });
    tr.addEventListener('click', function () { openDetail(r.key); });
    tr.addEventListener('keydown', function (e) { openOnKey(e, r.key); });
    tr.cells2 = COLUMNS.map(function (c) {
      var td = el('td', { 'class': c.cls });
      if (c.cls === 'spark') {
        tr.canvas = el('canvas', { 'class': 'spark', 'aria-hidden': 'true' });
        td.appendChild(tr.canvas);
      }
      tr.appendChild(td);
      return td;
    });
    rowsByKey.set(r.key, tr);
    if (visibility) visibility.observe(tr); else tr.visible = true;
    return tr;
  }

  function fillRow(tr, r, unit) {
    var sig = r.state + '\n' + r.reasons.join('\n');
    if (tr.stateSig !== sig) {
      tr.stateSig = sig;
      tr.setAttribute('data-state', r.state);
      tr.setAttribute('aria-label', r.name + ', ' + r.state + (r.reasons.length ? ', ' + r.reasons.join('; ') : ''));
    }
    tr.row = r;
    COLUMNS.forEach(function (c, i) {
      var td = tr.cells2[i];
      if (c.cls === 'st') {
        if (td.stateSig !== sig) {
          td.stateSig = sig;
          td.className = 'st ' + stateClass(r.state);
          td.textContent = r.state;
          if (r.reasons.length) td.appendChild(el('span', { 'class': 'why' }, r.reasons.join('; ')));
        }
      } else if (c.cell) {
        var text = c.cell(r, unit);
        setText(td, text);
        // The phone cards have no header: each figure carries its label and unit.
        if (c.cls !== 'name') {
          var label = headLabel(c, unit);
          if (td.getAttribute('data-label') !== label) td.setAttribute('data-label', label);
        }
        var cls = c.cls + (text === '—' ? ' empty' : '');
        if (td.className !== cls) td.className = cls;
      }
    });
  }

  // A row that the page cannot fill shows as an error of its own.
  function fillRowSafely(tr, r, unit) {
    try {
      fillRow(tr, r, unit);
    } catch (e) {
      var broken = core.readDevice({ name: r.name, state: 'error', reasons: ['dashboard error: ' + e.message] });
      broken.key = r.key;
      fillRow(tr, broken, unit);
    }
  }

  function groupRowFor(g, level) {
    var tr = groupRowsByKey.get(g.key);
    if (!tr) {
      tr = el('tr', { 'class': 'group ' + level, 'data-group': g.key.replace(/\n/g, '/') });
      var td = el('td', { colspan: String(COLUMNS.length) });
      tr.button = el('button', { type: 'button' });
      tr.button.addEventListener('click', function () {
        if (collapsed.has(g.key)) collapsed.delete(g.key); else collapsed.add(g.key);
        safely(renderTable);
      });
      tr.summary = el('span', { 'class': 'muted' });
      td.appendChild(tr.button);
      td.appendChild(tr.summary);
      tr.appendChild(td);
      groupRowsByKey.set(g.key, tr);
    }
    var open = !collapsed.has(g.key);
    tr.button.setAttribute('aria-expanded', String(open));
    setText(tr.button, (open ? '▾ ' : '▸ ') + (level === 'site' ? 'site ' : 'rack ') + g.label);
    setText(tr.summary, core.groupText(g));
    return tr;
  }

  // What the body shows, in order: group headers and device rows, at most limit devices.
  function layout(rows, limit) {
    var out = [], devices = [];
    var push = function (r) {
      if (devices.length >= limit) return;
      devices.push(r);
      out.push({ row: r });
    };
    var groups = core.groupRows(rows);
    if (!groups) {
      rows.forEach(push);
      return { items: out, devices: devices };
    }
    groups.forEach(function (site) {
      if (devices.length >= limit) return;
      out.push({ group: site, level: 'site' });
      if (collapsed.has(site.key)) return;
      site.racks.forEach(function (rack) {
        if (devices.length >= limit) return;
        out.push({ group: rack, level: 'rack' });
        if (!collapsed.has(rack.key)) rack.rows.forEach(push);
      });
    });
    return { items: out, devices: devices };
  }

  function renderTable() {
    if (!snap) return;
    var unit = unitFor(snap.rows);
    renderHead(unit);
    var query = ui.filter.value.trim();
    var rows = sortKey ? core.sortRows(snap.rows, sortKey, sortDescending) :
      sortDescending ? core.sortRows(snap.rows, 'state', true) : snap.rows;
    var matching = rows.filter(function (r) {
      return (stateFilter === null || r.state === stateFilter) && (query === '' || core.matches(r, query));
    });
    var plan = layout(matching, ui.rowLimit);
    // Sparklines only for the rows shown, from one pass over the history.
    var now = Date.now();
    var since = now - HOUR_MS;
    var series = seriesOf(plan.devices.map(function (r) { return r.key; }), since);
    var colors = stateColors();
    var maxGap = 2 * snap.interval * 1000;
    var k = 0;
    var wanted = plan.items.map(function (item) {
      if (item.group) return groupRowFor(item.group, item.level);
      var r = item.row;
      var tr = rowFor(r);
      fillRowSafely(tr, r, unit);
      var gapped = core.withGaps(series.times, series.values[k++], maxGap);
      gapped.from = since;
      gapped.to = now;
      tr.series = gapped;
      tr.color = colors[r.state];
      if (tr.visible) sparkline(tr.canvas, tr.series, tr.color);
      return tr;
    });
    placeRows(wanted);
    var more = matching.length - plan.devices.length;
    ui.more.hidden = more <= 0;
    ui.more.textContent = 'Show ' + Math.min(more, PAGE_ROWS) + ' more of ' + matching.length + ' devices';
    // Rows of devices that left the configuration go with it.
    rowsByKey.forEach(function (tr, key) {
      if (snap.keys.has(key)) return;
      if (visibility) visibility.unobserve(tr);
      rowsByKey.delete(key);
    });
  }

  // The rows move only when the order changed: moving all of them would lay out all again.
  // A moved element loses the focus, so the focused row (or group button) gets it back.
  function placeRows(wanted) {
    var current = ui.body.children;
    var same = current.length === wanted.length && wanted.every(function (tr, i) { return current[i] === tr; });
    if (same) return;
    var active = document.activeElement;
    var focusedRow = active && ui.body.contains(active) ? active : null;
    var fragment = document.createDocumentFragment();
    wanted.forEach(function (tr) { fragment.appendChild(tr); });
    ui.body.textContent = '';
    ui.body.appendChild(fragment);
    if (focusedRow && ui.body.contains(focusedRow)) focusedRow.focus({ preventScroll: true });
  }

  function stateColors() {
    var colors = {};
    var style = getComputedStyle(document.documentElement);
    var vars = { ok: '--ok', degraded: '--deg', 'not hashing': '--warn', 'not polled': '--muted' };
    core.STATES.forEach(function (st) { colors[st] = style.getPropertyValue(vars[st] || '--err').trim(); });
    return colors;
  }

