  // ---- the table ----

  // The table lays out only the rows in view and stands spacers in for the others, so that a
  // fleet of ten thousand costs a refresh what a screenful does and every device is still
  // reached by scrolling, the filter or the keyboard. Every row of a kind has one height
  // (texts that would wrap are cut, whole in the row's label and the detail), measured once
  // from a row on the page and again after a resize.
  // Every row laid out costs a refresh the layout of the texts that changed in it (a tenth of
  // a millisecond a cell): the margin beyond the box is a few rows, what a wheel step brings.
  var OVERSCAN_PX = 120;
  var DEFAULT_ROW_PX = 40;

  function unitFor(rows) {
    var max = 0;
    for (var i = 0; i < rows.length; i++) {
      var r = rows[i];
      if (r.hashrate > max) max = r.hashrate;
      if (r.average > max) max = r.average;
    }
    return core.chooseUnit(max);
  }

  var f = function (v, digits) { return core.formatValue(v, '', digits); };

  // "just now", "2 min ago"; a device that answers, but with nothing readable, is not one
  // that never answered.
  function lastReplyCell(r, now) {
    if (r.lastReply !== null) return core.formatAgoCoarse(now - r.lastReply * 1000, freshMs());
    return r.status !== null ? 'none readable' : 'never';
  }

  // A device whose exchange of an earlier cycle is still in flight is not asked again until it
  // ends: its figures are those of its last reply, and the row says since when it waits. The
  // clock time, not a count of seconds, so that the row does not change every second.
  function waitingText(r, now) {
    return r.inFlightSince === null ? '' : 'waiting since ' + core.formatClock(r.inFlightSince * 1000, now);
  }

  function waitingWords(r, now) {
    return 'waiting for its reply since ' + core.formatClock(r.inFlightSince * 1000, now) + ' (' +
      core.formatDuration(Math.max(0, now / 1000 - r.inFlightSince)) + '); its figures are from its last reply';
  }

  // The columns, each with its id (its sort key, or its own name when it sorts nothing);
  // "wide" ones are left out of the phone cards. An operator chooses which are shown (the
  // device and its state always are); the defaults fit a laptop's 1280 px, and the counters
  // and the hardware errors are in the detail. A cell with a second line (sub) keeps it in
  // the height that the state's reason gives every row.
  var COLUMNS = [
    { key: 'name', em: 7.5, label: 'Device', cls: 'name', fixed: true, cell: function (r) { return r.name; } },
    { key: 'state', em: 13, label: 'State', cls: 'st', fixed: true },
    { key: 'hashrate', em: 6.5, label: 'Hashrate', cls: 'num', unit: true, window: true, title: 'the device\'s shortest window',
      cell: function (r, u) { return core.formatIn(r.hashrate, u); } },
    { key: 'average', em: 6.5, label: 'Average', cls: 'num wide', unit: true, off: true, title: 'the device\'s average since it started',
      cell: function (r, u) { return core.formatIn(r.average, u); } },
    // The share of the rate the device is built for: the one figure that says "sick" across
    // models of every size.
    { key: 'ofNominal', em: 5.5, label: 'Of nominal', cls: 'num wide', title: 'the hashrate in % of the rate the device is built for',
      cell: function (r) { return core.formatValue(r.ofNominal, '%', 0); } },
    { key: 'temperature', em: 4.2, label: 'TMax °C', cls: 'num', cell: function (r) { return f(r.tmax); } },
    { key: 'fans', em: 6.4, label: 'Slowest fan rpm', cls: 'num', cell: function (r) { return r.fanMin === null ? '—' : String(r.fanMin); } },
    { key: 'boards', em: 5.8, label: 'Boards', cls: 'num', cell: function (r) {
      return r.boardsWorking === null ? '—' : r.boardsWorking + '/' + (r.boardsExpected === null ? '?' : r.boardsExpected);
    } },
    // A long host name goes on to a second line, broken after a dot or before the port.
    { key: 'pool', em: 11, label: 'Pool', cls: 'pool wide', wrap: true, cell: function (r) {
      if (r.pool) return core.poolHost(r.pool.url);
      return r.pools.length ? 'none alive' : '—';
    } },
    { key: 'power', em: 4.7, label: 'Power W', cls: 'num wide', cell: function (r) { return f(r.watts); } },
    { key: 'efficiency', em: 4.2, label: 'J/TH', cls: 'num wide', cell: function (r) { return f(r.efficiency, 1); } },
    // Off by default, so that the rest fit 1280 px: a share of rejects past the limit and a
    // restart are in the state's reasons, and both figures in the detail.
    { key: 'rejected', em: 6.8, label: 'Rejected', cls: 'num wide', off: true,
      cell: function (r) { return core.formatValue(r.rejectedPercent, '%', 2); } },
    { key: 'uptime', em: 5.4, label: 'Uptime', cls: 'num wide', off: true, cell: function (r) { return core.formatDuration(r.uptime); } },
    { key: 'lastReply', em: 12.7, label: 'Last reply', cls: 'last', cell: function (r, u, now) { return lastReplyCell(r, now); },
      sub: waitingText },
    { key: null, id: 'spark', px: 102, label: 'Last hour', cls: 'spark' }
  ];
  COLUMNS.forEach(function (c) { if (!c.id) c.id = c.key; });
  var LAST_REPLY_COLUMN = COLUMNS.map(function (c) { return c.key; }).indexOf('lastReply');

  // The operator's choice of columns, remembered: for each column changed from its default,
  // whether it is shown. A column added later takes its default.
  var columnChoice = (function () {
    try {
      var v = JSON.parse(safeStorage('rigwarden.columns') || '{}');
      return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
    } catch (e) {
      return {};
    }
  })();

  function isShown(c) {
    if (c.fixed) return true;
    return typeof columnChoice[c.id] === 'boolean' ? columnChoice[c.id] : !c.off;
  }

  function shownCount() { return COLUMNS.filter(isShown).length; }

  // The columns not shown are hidden by one rule each, so that rows keep one cell per column
  // whatever is chosen; the rows that span the table span what is shown.
  // Every column has a width, so that none is left the crumbs: the defaults fit 1280 px (the
  // headers wrap to two lines rather than be cut), and the room left over is shared in
  // proportion to the widths, as a table of fixed layout shares it. Columns that do not fit
  // make the rows wider than the box, which then scrolls sideways.
  function columnWidths() {
    var em = 0, px = 0;
    // A width in px shares the room as the ems of the table's text at the usual 16 px root
    // (.84rem) would: the shares need only be close.
    var EM_PX = 13.44;
    var rules = COLUMNS.map(function (c) {
      var basis = c.px ? c.px + 'px' : c.em + 'em';
      if (isShown(c)) { em += c.em || 0; px += c.px || 0; }
      return '#devices .c-' + c.id + '{flex:' + (c.em || c.px / EM_PX).toFixed(2) + ' 0 ' + basis + '}';
    });
    return '@media (min-width:701px){' + rules.join('') + '#devices{min-width:calc(' + em.toFixed(2) + 'em + ' + px + 'px)}}';
  }

  function applyColumns() {
    setText(ui.columnStyle, COLUMNS.filter(function (c) { return !isShown(c); }).map(function (c) {
      return '#devices .c-' + c.id + '{display:none}';
    }).join('') + columnWidths());
    var span = String(shownCount());
    var spanning = [ui.topSpacer, ui.bottomSpacer];
    groupRowsByKey.forEach(function (tr) { spanning.push(tr); });
    noteRows.forEach(function (tr) { spanning.push(tr); });
    spanning.forEach(function (tr) { if (tr && tr.firstChild) tr.firstChild.setAttribute('colspan', span); });
    if (ui.columnBoxes) ui.columnBoxes.forEach(function (box, i) { box.checked = isShown(COLUMNS[i]); });
  }

  // The chooser: a box per column that can be left out, in the table's order.
  function buildColumnChooser() {
    var chooser = el('details', { 'class': 'columns', id: 'columns' });
    chooser.appendChild(el('summary', {}, 'Columns'));
    var list = el('fieldset');
    list.appendChild(el('legend', { 'class': 'sr-only' }, 'Columns shown in the device table'));
    ui.columnBoxes = COLUMNS.map(function (c) {
      var label = el('label');
      var box = el('input', { type: 'checkbox', 'data-column': c.id });
      box.checked = isShown(c);
      if (c.fixed) box.disabled = true;
      box.addEventListener('change', function () {
        if (box.checked === !c.off) delete columnChoice[c.id];
        else columnChoice[c.id] = box.checked;
        remember('rigwarden.columns', JSON.stringify(columnChoice));
        applyColumns();
        resetHeights();
        safely(renderTable);
      });
      label.appendChild(box);
      label.appendChild(document.createTextNode(' ' + c.label));
      list.appendChild(label);
      return box;
    });
    chooser.appendChild(list);
    return chooser;
  }

  // "Hashrate (30s) TH/s": the window the column shows is the devices' shortest one.
  function headLabel(c, unit) {
    if (!c.unit) return c.label;
    return c.label + (c.window && ui.windowName ? ' (' + ui.windowName + ')' : '') + ' ' + unit.name;
  }

  function isActive(c) { return sortKey === c.key || (!sortKey && c.key === 'state'); }

  // The header is built once and only its texts change, so that a focused sort button keeps
  // the focus when the order changes.
  function renderHead(unit) {
    unit = unit || core.chooseUnit(0);
    if (!ui.headCells) {
      ui.headCells = COLUMNS.map(function (c) {
        var th = el('th', { scope: 'col', role: 'columnheader', 'class': 'c-' + c.id + (/num/.test(c.cls) ? ' num' : '') });
        if (c.key) {
          var b = el('button', { type: 'button', 'data-sort': c.key });
          if (c.title) b.setAttribute('title', c.title);
          b.addEventListener('click', function () {
            if (isActive(c)) sortDescending = !sortDescending;
            else { sortKey = c.key === 'state' ? null : c.key; sortDescending = /num/.test(c.cls); }
            ui.scroll.scrollTop = 0;
            ui.scrollTop = 0;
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
      var active = isActive(c);
      if (active) th.setAttribute('aria-sort', sortDescending ? 'descending' : 'ascending');
      else th.removeAttribute('aria-sort');
      setText(th.button, headLabel(c, unit) + (active ? (sortDescending ? ' ▼' : ' ▲') : ''));
    });
  }

  // A sparkline is a path in an SVG of its own, not a canvas: the engine composites every
  // canvas as a layer of its own, and a screenful of rows of layers made each frame's
  // layerization cost more than the rest of the refresh. A path paints with its cell.
  var SVG_NS = 'http://www.w3.org/2000/svg';
  function svgEl(tag, attrs) {
    var node = document.createElementNS(SVG_NS, tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    return node;
  }

  function sparkline(path, series, color) {
    var d = core.sparkPath(series, 90, 22);
    if (path.shownD !== d) path.setAttribute('d', path.shownD = d);
    if (path.shownColor !== color) path.setAttribute('stroke', path.shownColor = color);
  }

  // Asked for every row and event line drawn, of a handful of states.
  var stateClasses = new Map();
  function stateClass(state) {
    var c = stateClasses.get(state);
    if (c === undefined) stateClasses.set(state, c = 's-' + String(state).replace(/\s+/g, '-'));
    return c;
  }

  // The row of a device, taken when it comes into view from the rows that went out of it
  // (a new row costs more than its texts), with one cell per column.
  var spareRows = [];
  var SPARE_ROWS = 200;
  function rowFor(r) {
    var tr = rowsByKey.get(r.key);
    if (tr) return tr;
    tr = spareRows.pop() || makeRow();
    tr.deviceKey = r.key;
    tr.key = 'd:' + r.key;
    tr.setAttribute('data-device', r.key);
    tr.stateSig = null;
    tr.cells2.forEach(function (td) { td.stateSig = null; });
    rowsByKey.set(r.key, tr);
    return tr;
  }

  function makeRow() {
    var tr = el('tr', { tabindex: '-1', role: 'row', 'class': 'dev' });
    tr.addEventListener('click', function () { openDetail(tr.deviceKey); });
    tr.addEventListener('keydown', function (e) {
      if (e.target === tr && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); openDetail(tr.deviceKey); }
    });
    tr.cells2 = COLUMNS.map(function (c) {
      var td = el('td', { role: 'cell', 'class': c.cls + ' c-' + c.id });
      if (c.cls === 'spark') {
        var svg = svgEl('svg', { 'class': 'spark', viewBox: '0 0 90 22', 'aria-hidden': 'true', focusable: 'false' });
        tr.spark = svg.appendChild(svgEl('path', { fill: 'none', 'stroke-width': '1.5' }));
        td.appendChild(svg);
      }
      tr.appendChild(td);
      return td;
    });
    return tr;
  }

  // A row out of view goes back to the spares.
  function dropRow(key, tr) {
    rowsByKey.delete(key);
    if (tr === ui.stop) ui.stop = null;
    tr.setAttribute('tabindex', '-1');
    if (spareRows.length < SPARE_ROWS) spareRows.push(tr);
  }

  function hasFigures(r) { return core.hasFigures(r); }

  // A text that may take two lines, with its places to break: after each dot and before a
  // colon (<wbr> adds no text, so the cell's text is the host as it is).
  function setWrapped(td, text) {
    if (td.wrapped === text) return;
    td.wrapped = text;
    td.textContent = '';
    var box = td.appendChild(el('span', { 'class': 'two' }));
    text.split(/(?=:)|(?<=\.)/).forEach(function (part, i) {
      if (i) box.appendChild(document.createElement('wbr'));
      box.appendChild(document.createTextNode(part));
    });
    td.title = text;
  }

  // A cell's text, and its second line when the column has one (an empty line is kept, so
  // that the cell's height does not depend on it).
  // What a cell shows is kept beside it (td.shown), so that a refresh, and the ticker every
  // second, compare strings rather than read the document back for each cell in view.
  function setCell(td, text, sub, wrap) {
    if (wrap) return setWrapped(td, text);
    if (sub === undefined) {
      if (td.shown !== text) td.textContent = td.shown = text;
      return;
    }
    if (!td.sub) {
      td.textContent = '';
      td.main = td.appendChild(document.createTextNode(''));
      td.sub = td.appendChild(el('span', { 'class': 'sub' }));
    }
    if (td.shown === text && td.shownSub === sub) return;
    if (td.shown !== text) td.main.data = text;
    if (td.shownSub !== sub) td.sub.textContent = sub;
    td.shown = text;
    td.shownSub = sub;
    td.title = sub ? text + ' · ' + sub : text;
  }

  // The last reply's cell, which the page's ticker also counts on.
  function setLastReply(td, r, now) {
    setCell(td, lastReplyCell(r, now), waitingText(r, now));
  }

  function fillRow(tr, r, unit, now) {
    var waiting = r.inFlightSince !== null;
    var sig = r.state + '\n' + r.reasons.join('\n') + (waiting ? '\n' + r.inFlightSince : '');
    if (tr.stateSig !== sig) {
      tr.stateSig = sig;
      tr.setAttribute('data-state', r.state);
      tr.setAttribute('aria-label', r.name + ', ' + r.state + (r.reasons.length ? ', ' + r.reasons.join('; ') : '') +
        (waiting ? ', ' + waitingWords(r, now) : ''));
    }
    var cls = 'dev' + (hasFigures(r) ? '' : ' nofig') + (waiting ? ' held' : '');
    if (tr.className !== cls) tr.className = cls;
    tr.row = r;
    COLUMNS.forEach(function (c, i) {
      var td = tr.cells2[i];
      if (c.cls === 'st') {
        if (td.stateSig !== sig) {
          td.stateSig = sig;
          td.className = 'st c-state ' + stateClass(r.state);
          td.textContent = r.state;
          // Every row has the reasons' line, empty or not, so that every row has one height.
          var why = r.reasons.join('; ');
          td.appendChild(el('span', why ? { 'class': 'why', title: why } : { 'class': 'why' }, why));
        }
      } else if (c.cell) {
        var text = c.cell(r, unit, now);
        setCell(td, text, c.sub ? c.sub(r, now) : undefined, c.wrap);
        // The phone cards have no header: each figure carries its label and unit.
        if (c.cls !== 'name') {
          var label = headLabel(c, unit);
          if (td.label !== label) td.setAttribute('data-label', td.label = label);
        } else if (td.shownTitle !== text) {
          td.title = td.shownTitle = text;
        }
        var tcls = c.cls + ' c-' + c.id + (text === '—' ? ' empty' : '');
        if (td.cls !== tcls) td.className = td.cls = tcls;
      }
    });
  }

  // A row that the page cannot fill shows as an error of its own.
  function fillRowSafely(tr, r, unit, now) {
    try {
      fillRow(tr, r, unit, now);
    } catch (e) {
      var broken = core.readDevice({ name: r.name, state: 'error', reasons: ['dashboard error: ' + e.message] });
      broken.key = r.key;
      fillRow(tr, broken, unit, now);
    }
  }

  function groupRowFor(g, level) {
    var tr = groupRowsByKey.get(g.key);
    if (!tr) {
      tr = el('tr', { role: 'row', 'class': 'group ' + level, 'data-group': g.key.replace(/\n/g, '/') });
      tr.key = 'g:' + g.key;
      var td = el('td', { role: 'cell', colspan: String(shownCount()) });
      tr.button = el('button', { type: 'button', tabindex: '-1' });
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
    setText(tr.summary, g.text);
    return tr;
  }

  function noteRowFor(item) {
    var tr = noteRows.get(item.key);
    if (!tr) {
      tr = el('tr', { role: 'row', 'class': 'note', 'data-note': item.key });
      tr.appendChild(el('td', { role: 'cell', colspan: String(shownCount()) }));
      noteRows.set(item.key, tr);
    }
    setText(tr.firstChild, item.note);
    return tr;
  }
  var noteRows = new Map();

  // A device still waited for has a line more on a phone, for since when.
  function kindOf(item) { return core.ITEM_KINDS[core.itemKind(item)]; }

  function heightOf(kind) { return ui.heights[kind] || ui.heights.dev || DEFAULT_ROW_PX; }

  // The top of every item, and of the end, from the heights of their kinds; and the first
  // item of each kind, to measure.
  function computeOffsets() {
    var items = ui.items;
    var offsets = new Float64Array(items.length + 1);
    ui.kinds = new Map();
    var kinds = ui.itemKinds;
    for (var i = 0; i < items.length; i++) {
      var kind = core.ITEM_KINDS[kinds[i]];
      if (!ui.kinds.has(kind)) ui.kinds.set(kind, i);
      offsets[i + 1] = offsets[i] + heightOf(kind);
    }
    ui.offsets = offsets;
  }

  function rowOfItem(item, now) {
    if (item.group) return groupRowFor(item.group, item.level);
    if (!item.row) return noteRowFor(item);
    var tr = rowFor(item.row);
    fillRowSafely(tr, item.row, ui.unit, now);
    return tr;
  }

  // The index of the item at y (px from the body's top).
  function itemAt(y) {
    var o = ui.offsets, lo = 0, hi = o.length - 2;
    if (hi < 0) return 0;
    while (lo < hi) {
      var mid = (lo + hi + 1) >> 1;
      if (o[mid] <= y) lo = mid; else hi = mid - 1;
    }
    return lo;
  }

  function spacer(which) {
    if (!ui[which]) {
      ui[which] = el('tr', { 'class': 'spacer', 'aria-hidden': 'true' });
      ui[which].appendChild(el('td', { colspan: String(shownCount()) }));
    }
    return ui[which];
  }

  function setSpacer(tr, px) {
    var h = px > 0 ? px + 'px' : '';
    if (tr.style.height !== h) tr.style.height = h;
    tr.hidden = !(px > 0);
  }

  // What the table is asked to list: the filter, the state chosen, the sort, the grouping
  // and the groups collapsed.
  function viewParams() {
    return { query: ui.filter.value.trim().toLowerCase(), stateFilter: stateFilter, sortKey: sortKey, descending: sortDescending,
      grouped: grouping && ui.hasGroups, collapsed: Array.from(collapsed), states: snap.states };
  }

  // The view of a snapshot read by the page's reader (web/devices-worker.js) is made there,
  // where the fleet is: the page asks for it and shows the one it has until it comes. Views
  // are told apart by the snapshot they were made from (gen) and what they were asked for.
  var viewAsked = null;   // { gen, key } of the view asked for and not come yet
  var viewWaiters = [];   // for the benchmark and the tests: resolved once the view asked is shown
  function askView(params, key) {
    if (viewAsked && viewAsked.gen === snap.gen && viewAsked.key === key) return;
    var asked = viewAsked = { gen: snap.gen, key: key };
    askReader({ type: 'view', view: params }).then(function (m) {
      if (viewAsked === asked) viewAsked = null;
      if (m.fallback || !snap || snap.gen !== m.gen || !m.view) {
        // No reader any more: the page makes its views itself from now on, from its rows in
        // the default order.
        if (m.fallback && snap && snap.gen !== undefined) {
          snap.gen = undefined;
          if (snap.summary) snap.rows = core.sortRows(snap.rows, null);
        }
      } else {
        snap.views = keepView(key, m.view);
      }
      safely(renderTable);
    });
  }

  // A key typed asks the reader only when the page cannot answer it at once. The views of
  // this snapshot shown last are kept (a key taken back shows its view again), and one that
  // matched few devices is narrowed here (a key added to the query can only match among
  // them): a round trip to the reader costs a key more than filtering a few thousand rows,
  // on a loaded machine many times more, since the reader's thread waits for a core. A fleet
  // of that few is filtered here from the start. The setting rigwarden.localViews (the most
  // devices the page filters itself, 0 for none) lets a test have every view made by the
  // reader.
  var LOCAL_VIEWS = (function () {
    var v = safeStorage('rigwarden.localViews');
    return v === null ? 2500 : Number(v) || 0;
  })();
  var KEPT_VIEWS = 16;
  var keptViews = { of: null, views: new Map() };
  function keptOf() {
    if (keptViews.of !== snap) keptViews = { of: snap, views: new Map(), ordered: null };
    return keptViews;
  }

  function keepView(key, view) {
    var kept = keptOf().views;
    var entry = { key: key, view: view, params: JSON.parse(key) };
    kept.delete(key);
    kept.set(key, entry);
    if (kept.size > KEPT_VIEWS) kept.delete(kept.keys().next().value);
    return entry;
  }

  // The view of params made without the reader, or null: one kept, else narrowed from the
  // kept view with the fewest devices that holds every match, else from the whole fleet
  // when it is small.
  function viewHere(params, key) {
    var kept = keptOf();
    var hit = kept.views.get(key);
    if (hit) return keepView(key, hit.view);
    if (!(LOCAL_VIEWS > 0)) return null;
    var made = null, best = null;
    kept.views.forEach(function (e) {
      if (e.view.matched <= LOCAL_VIEWS && (!best || e.view.matched < best.view.matched)) {
        var v = core.narrowView(snap.listed, params, e.view, e.params, LOCAL_VIEWS);
        if (v) { made = v; best = e; }
      }
    });
    if (!made && snap.listed.length <= LOCAL_VIEWS) {
      if (!kept.ordered) kept.ordered = core.sortRows(snap.listed, null);
      made = core.tableView(kept.ordered, params, null);
    }
    return made ? keepView(key, made) : null;
  }

  function viewSettled() {
    return new Promise(function (resolve) {
      if (!viewAsked) resolve();
      else viewWaiters.push(resolve);
    });
  }

  // Data changed (a snapshot, the filter, the sort, the grouping or a group opened or closed):
  // the list of items is made again, then the rows in view.
  function renderTable() {
    if (!snap) return;
    // What depends on the snapshot alone is worked out once for it, not on every key typed.
    if (ui.tableOf !== snap) {
      ui.tableOf = snap;
      var summary = snap.summary;
      ui.unit = summary ? core.chooseUnit(summary.unitMax) : unitFor(snap.rows);
      ui.windowName = summary ? summary.windowName : core.shortestWindowName(snap.rows);
      ui.hasGroups = summary ? summary.hasGroups : snap.rows.some(function (x) { return x.site !== '' || x.rack !== ''; });
    }
    var unit = ui.unit;
    renderHead(unit);
    ui.groupChoice.hidden = !ui.hasGroups;
    var params = viewParams();
    var key = JSON.stringify(params);
    var view;
    if (snap.gen !== undefined && reader && snap.views) {
      // Until it comes, the table shows the view it has of this snapshot (a snapshot comes
      // with the view asked for when it was).
      var here = snap.views.key !== key ? viewHere(params, key) : null;
      if (here) snap.views = here;
      if (snap.views.key !== key) {
        askView(params, key);
        // What is shown is what there is to show until then: laid out again, it would only
        // hold up the frame that the new view is drawn in.
        if (ui.itemsOf === snap && ui.itemsKey === snap.views.key) return;
      }
      view = snap.views.view;
      key = snap.views.key;
      // The page's own last view holds the rows of the list it read, whole: let them go.
      ui.localView = null;
    } else {
      // A snapshot the page read itself: its views are made here.
      view = core.tableView(snap.rows, params, ui.localView);
      ui.localView = view;
    }
    if (ui.itemsOf !== snap || ui.itemsKey !== key) {
      ui.items = core.viewItems(view, snap.listed);
      ui.itemKinds = view.kinds;
      ui.itemsOf = snap;
      ui.itemsKey = key;
    }
    ui.table.setAttribute('aria-rowcount', String(ui.items.length + 1));
    var n = view.total;
    setText(ui.caption, 'Devices: ' + (view.matched === n ? n + ' shown' : view.matched + ' of ' + n + ' shown') +
      (sortKey ? ', by ' + COLUMNS.filter(function (c) { return c.key === sortKey; })[0].label.toLowerCase() : ''));
    computeOffsets();
    renderWindow(false, true);
    if (!viewAsked && viewWaiters.length) viewWaiters.splice(0).forEach(function (done) { done(); });
  }

  // Lays out the items in view (and a margin), the others as two spacers. Measures the
  // heights it does not know yet and, when one differs from the guess, lays out again. After
  // new data (follow), a focused row whose device moved out of view is followed.
  function renderWindow(measured, follow) {
    var items = ui.items;
    if (!items) return;
    var viewHeight = ui.viewHeight || window.innerHeight || 800;
    var top = Math.max(0, ui.scrollTop - ui.bodyTop);
    var first = itemAt(top - OVERSCAN_PX);
    var last = Math.min(items.length, itemAt(top + viewHeight + OVERSCAN_PX) + 1);
    var unit = ui.unit;
    var now = Date.now();
    var since = now - HOUR_MS;
    var devices = [];
    for (var i = first; i < last; i++) if (items[i].row) devices.push(items[i].row);
    var series = seriesOf(devices.map(function (r) { return r.key; }), since);
    var colors = stateColors();
    var maxGap = 2 * snap.interval * 1000;
    var keep = new Set();
    var wanted = [spacer('topSpacer')];
    setSpacer(ui.topSpacer, ui.offsets[first]);
    var k = 0;
    for (var j = first; j < last; j++) {
      var item = items[j];
      var tr = rowOfItem(item, now);
      if (item.row) {
        keep.add(item.row.key);
        var gapped = core.withGaps(series.times, series.values[k++], maxGap);
        gapped.from = since;
        gapped.to = now;
        sparkline(tr.spark, gapped, colors(item.row.state));
      }
      tr.index = j;
      var ri = String(j + 2);
      if (tr.getAttribute('aria-rowindex') !== ri) tr.setAttribute('aria-rowindex', ri);
      wanted.push(tr);
    }
    wanted.push(spacer('bottomSpacer'));
    setSpacer(ui.bottomSpacer, ui.offsets[items.length] - ui.offsets[last]);
    placeRows(wanted, follow);
    // Rows out of view go: the next view makes them again.
    rowsByKey.forEach(function (tr, key) { if (!keep.has(key)) dropRow(key, tr); });
    setRovingStop();
    if (!measured && measureHeights(wanted)) renderWindow(true, follow);
  }

  // Reads the height of each kind of row in the list not measured yet, from a row in view or
  // else from one laid out for a moment at the end; true when one changed the layout.
  function measureHeights(wanted) {
    var changed = false;
    if (!ui.rowHeight) changed = measureRowHeight(wanted);
    var inView = new Map();
    wanted.forEach(function (tr) { if (tr.index !== undefined) inView.set(kindOf(ui.items[tr.index]), tr); });
    ui.kinds.forEach(function (index, kind) {
      if (ui.heights[kind]) return;
      var tr = inView.get(kind);
      var probe = !tr;
      if (probe) {
        tr = rowOfItem(ui.items[index], Date.now());
        ui.body.appendChild(tr);
      }
      var h = tr.getBoundingClientRect().height;
      if (probe) {
        ui.body.removeChild(tr);
        if (ui.items[index].row) dropRow(ui.items[index].row.key, tr);
      }
      if (!h) return;
      if (h !== heightOf(kind)) changed = true;
      ui.heights[kind] = h;
    });
    if (!ui.bodyTop && ui.body.offsetTop) { ui.bodyTop = ui.body.offsetTop; changed = true; }
    if (!ui.viewHeight) {
      ui.viewHeight = boxHeight();
      ui.scroll.classList.toggle('wide', ui.table.offsetWidth > ui.scroll.clientWidth);
    }
    if (changed) computeOffsets();
    return changed;
  }

  // A device's row is as high as its content asks (the state and its reason, the last reply
  // and since when it is waited for: two lines in every row) once, then that height is kept,
  // so that its cells lay out on their own.
  function measureRowHeight(wanted) {
    var tr = null, probe = null;
    for (var i = 0; i < wanted.length && !tr; i++) if (wanted[i].deviceKey !== undefined && wanted[i].parentNode) tr = wanted[i];
    // None in view yet (the first pass lays out little): one laid out for a moment at the end.
    if (!tr) {
      ui.kinds.forEach(function (index) { if (!probe && ui.items[index].row) probe = ui.items[index]; });
      if (!probe) return false;
      tr = ui.body.appendChild(rowOfItem(probe, Date.now()));
    }
    tr.classList.add('natural');
    var h = tr.getBoundingClientRect().height;
    tr.classList.remove('natural');
    if (probe) {
      ui.body.removeChild(tr);
      dropRow(probe.row.key, tr);
    }
    if (!h) return false;
    ui.rowHeight = h;
    ui.table.style.setProperty('--row-height', h + 'px');
    ui.heights = {};
    return true;
  }

  // The height the table's box may take: a short list leaves it shorter, and when its rows
  // turn out taller than guessed it grows, up to its limit; the box as measured on the first
  // refresh would leave the last rows of a list that fits out.
  function boxHeight() {
    var max = parseFloat(getComputedStyle(ui.scroll).maxHeight);
    return isFinite(max) && max > ui.scroll.clientHeight ? max : ui.scroll.clientHeight;
  }

  // A resize can change every height: they are measured again.
  function resetHeights() {
    ui.heights = {};
    ui.rowHeight = 0;
    ui.bodyTop = 0;
    ui.viewHeight = 0;
  }

  // The rows move only when the order changed, and then as few as can be.
  // A moved element loses the focus, so the focused row (or group button) gets it back; one
  // whose device moved out of view is brought into view with it.
  function placeRows(wanted, follow) {
    var current = ui.body.children;
    var same = current.length === wanted.length && wanted.every(function (tr, i) { return current[i] === tr; });
    if (same) return;
    var active = document.activeElement;
    var focusedKey = active && ui.body.contains(active) ? (active.key || active.parentNode.parentNode.key) : null;
    // Only the rows that are new here or out of place move: the others keep their layout
    // (a device that joins or leaves the problems shifts the rows, it does not rebuild them).
    // A moved row is styled and laid out anew, so the rows that stay in their order are the
    // longest run of them already in order; the rest are put in place around them.
    var place = new Map();
    wanted.forEach(function (tr, i) { place.set(tr, i); });
    var staying = [];
    for (var child = ui.body.firstChild; child;) {
      var after = child.nextSibling;
      if (place.has(child)) staying.push(child);
      else ui.body.removeChild(child);
      child = after;
    }
    var still = new Set(core.longestIncreasing(staying.map(function (tr) { return place.get(tr); })).map(function (k) {
      return staying[k];
    }));
    var next = null;
    for (var i = wanted.length - 1; i >= 0; i--) {
      if (!still.has(wanted[i])) ui.body.insertBefore(wanted[i], next);
      next = wanted[i];
    }
    if (focusedKey) {
      var el2 = focusTarget(focusedKey);
      if (el2) el2.focus({ preventScroll: true });
      else {
        var index = follow ? indexOfKey(focusedKey) : -1;
        if (index >= 0) setTimeout(function () { focusItem(index); }, 0);
      }
    }
  }

  // The element of an item that takes the focus: a device's row, a group's button.
  function focusTarget(key) {
    if (!key) return null;
    var tr = key.charAt(0) === 'd' ? rowsByKey.get(key.slice(2)) : groupRowsByKey.get(key.slice(2));
    if (!tr || !tr.parentNode) return null;
    return tr.button || tr;
  }

  function keyOfItem(item) {
    if (item.row) return 'd:' + item.row.key;
    return item.group ? 'g:' + item.group.key : null;
  }

  function indexOfKey(key) {
    for (var i = 0; i < ui.items.length; i++) if (keyOfItem(ui.items[i]) === key) return i;
    return -1;
  }

  // One Tab stop for the whole table (the row last moved to, else the first in view); the
  // arrow keys move between rows.
  function setRovingStop() {
    var stop = focusTarget(ui.activeKey);
    if (!stop) {
      for (var i = 0; i < ui.body.children.length && !stop; i++) {
        var tr = ui.body.children[i];
        if (tr.key) stop = tr.button || tr;
      }
    }
    if (ui.stop && ui.stop !== stop) ui.stop.setAttribute('tabindex', '-1');
    if (stop && stop.getAttribute('tabindex') !== '0') stop.setAttribute('tabindex', '0');
    ui.stop = stop;
  }

  // Scrolls item index into view, lays it out, and focuses it.
  function focusItem(index) {
    var items = ui.items;
    if (!items || !items.length) return;
    index = Math.max(0, Math.min(items.length - 1, index));
    var key = keyOfItem(items[index]);
    if (!key) return;
    ui.activeKey = key;
    var itemTop = ui.bodyTop + ui.offsets[index], itemBottom = ui.bodyTop + ui.offsets[index + 1];
    var headHeight = ui.bodyTop;
    var view = ui.viewHeight || ui.scroll.clientHeight;
    var top = ui.scroll.scrollTop;
    if (itemTop - headHeight < top) top = itemTop - headHeight;
    else if (itemBottom > top + view) top = itemBottom - view;
    if (top !== ui.scroll.scrollTop) ui.scroll.scrollTop = top;
    ui.scrollTop = ui.scroll.scrollTop;
    renderWindow();
    var target = focusTarget(key);
    if (target) target.focus({ preventScroll: true });
  }

  // Arrow keys, Page Up and Down, Home and End move between the rows, past the ones not laid
  // out yet; notes are passed over.
  function onTableKey(e) {
    var moves = { ArrowDown: 1, ArrowUp: -1, PageDown: 'page', PageUp: '-page', Home: 'home', End: 'end' };
    var move = moves[e.key];
    if (move === undefined || !ui.items || !ui.items.length) return;
    var tr = e.target.key ? e.target : e.target.parentNode && e.target.parentNode.parentNode;
    if (!tr || tr.index === undefined) return;
    e.preventDefault();
    var page = Math.max(1, Math.floor((ui.viewHeight || 400) / heightOf('dev')) - 1);
    var to = move === 'home' ? 0 : move === 'end' ? ui.items.length - 1 :
      tr.index + (move === 'page' ? page : move === '-page' ? -page : move);
    var step = move === 'end' || move === -1 || move === '-page' ? -1 : 1;
    to = Math.max(0, Math.min(ui.items.length - 1, to));
    while (to >= 0 && to < ui.items.length && !keyOfItem(ui.items[to])) to += step;
    if (to >= 0 && to < ui.items.length) focusItem(to);
  }

  // A state's colour for the sparklines, read from the styles once per refresh; a state
  // that the page has no colour for is drawn in the muted one.
  function stateColors() {
    var vars = new Map([['ok', '--ok'], ['degraded', '--deg'], ['not hashing', '--warn'], ['unreachable', '--err'], ['error', '--err']]);
    var cache = new Map();
    return function (st) {
      var c = cache.get(st);
      if (c === undefined) cache.set(st, c = cssVar(vars.get(st) || '--muted'));
      return c;
    };
  }

