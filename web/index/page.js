  // ---- the page ----

  function favicon(color) {
    if (ui.iconColor === color) return;
    ui.iconColor = color;
    var svg = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'><circle cx='8' cy='8' r='7' fill='" + color + "'/></svg>";
    ui.icon.setAttribute('href', 'data:image/svg+xml,' + encodeURIComponent(svg));
  }

  function buildPage() {
    document.documentElement.setAttribute('lang', 'en');
    document.title = 'rigwarden';
    document.head.appendChild(el('meta', { name: 'viewport', content: 'width=device-width, initial-scale=1' }));
    document.head.appendChild(el('style', {}, CSS + (window.UPLOT_CSS || '')));
    ui.columnStyle = document.head.appendChild(el('style', { id: 'column-choice' }));
    ui.icon = el('link', { rel: 'icon' });
    document.head.appendChild(ui.icon);
    favicon(core.faviconColor(0, true));

    var header = el('header');
    [['#devices', 'Skip to the devices'], ['#farm', 'Skip to the farm'], ['#plot', 'Skip to the plot'],
      ['#events', 'Skip to the events']].forEach(function (s) {
      var a = el('a', { href: s[0], 'class': 'skip' }, s[1]);
      // The target takes the focus, so that the next Tab goes on from there; for the devices
      // that is the table's row in reach of the arrow keys.
      a.addEventListener('click', function (e) {
        e.preventDefault();
        var target = s[0] === '#devices' ? ui.stop || ui.scroll : document.querySelector(s[0]);
        target.focus();
        target.scrollIntoView({ block: 'nearest' });
      });
      header.appendChild(a);
    });
    header.appendChild(el('h1', {}, 'rigwarden'));
    // The status line and the banner count on every second: neither is a live region, or a
    // screen reader would be interrupted every second. What changes in kind (stale, fresh
    // again, unreachable, an error) is said once, in the region below.
    ui.status = el('span', { 'class': 'muted', id: 'status' }, 'waiting for the first update…');
    header.appendChild(ui.status);
    ui.announce = el('div', { 'class': 'sr-only', id: 'announce', role: 'status' });
    header.appendChild(ui.announce);
    ui.main = el('main', { 'class': 'stale' });
    ui.banner = el('div', { 'class': 'banner', id: 'stale', hidden: '' });
    ui.notice = el('div', { 'class': 'notice', id: 'notice', hidden: '' });
    ui.fleet = el('p', { 'class': 'fleet', id: 'fleet' });
    ui.counts = el('div', { 'class': 'counts', id: 'counts', role: 'group', 'aria-label': 'Devices by state (a button shows only those)' });

    ui.tableCard = el('section', { 'class': 'card', 'aria-label': 'Devices' });
    var bar = el('div', { 'class': 'bar' });
    var label = el('label', { 'for': 'filter' }, 'Filter devices ');
    ui.filter = el('input', { id: 'filter', type: 'search', placeholder: 'name, state, reason, site, rack' });
    ui.filter.addEventListener('input', function () { toTop(); safely(renderTable); });
    label.appendChild(ui.filter);
    bar.appendChild(label);
    ui.groupChoice = el('label', { 'class': 'choice', hidden: '' });
    ui.groupBox = el('input', { type: 'checkbox', id: 'grouping' });
    ui.groupBox.checked = grouping;
    ui.groupBox.addEventListener('change', function () {
      grouping = ui.groupBox.checked;
      remember('rigwarden.grouping', grouping ? 'on' : 'off');
      toTop();
      safely(renderTable);
    });
    ui.groupChoice.appendChild(ui.groupBox);
    ui.groupChoice.appendChild(document.createTextNode(' list the others by site and rack'));
    bar.appendChild(ui.groupChoice);
    ui.help = el('details', { 'class': 'help' });
    ui.help.appendChild(el('summary', {}, 'What the states mean'));
    ui.helpStates = el('p', {}, 'unreachable: no reply (the reason says why). error: the device answered with an error, ' +
      'or with nothing that can be read. not hashing: answers, but its current hashrate is 0. degraded: answers and ' +
      'hashes, but one of the limits below is passed. ok: none of these. not polled: its type is not one rigwarden ' +
      'knows. pending: not asked yet since rigwarden started (or since its description changed). Devices that need attention come first, worst first. ' +
      'A device that rigwarden still waits for (its reply from an earlier cycle has not come) says since when, and its figures, ' +
      'in italics, are those of its last reply.');
    ui.help.appendChild(ui.helpStates);
    ui.thresholds = el('ul', { id: 'thresholds' });
    ui.help.appendChild(ui.thresholds);
    bar.appendChild(ui.help);
    bar.appendChild(buildColumnChooser());
    ui.tableCard.appendChild(bar);
    ui.scroll = el('div', { 'class': 'scroll', tabindex: '-1', role: 'region', 'aria-label': 'Device table' });
    ui.table = el('table', { id: 'devices', role: 'table' });
    ui.caption = el('caption', {}, 'Devices');
    ui.table.appendChild(ui.caption);
    ui.head = el('tr', { role: 'row', 'aria-rowindex': '1' });
    ui.table.appendChild(el('thead', { role: 'rowgroup' })).appendChild(ui.head);
    ui.body = ui.table.appendChild(el('tbody', { role: 'rowgroup' }));
    ui.body.addEventListener('keydown', onTableKey);
    ui.body.addEventListener('focusin', function (e) {
      var tr = e.target.key ? e.target : e.target.parentNode && e.target.parentNode.parentNode;
      if (tr && tr.key) ui.activeKey = tr.key;
    });
    ui.heights = {};
    ui.scrollTop = 0;
    ui.scroll.addEventListener('scroll', function () {
      ui.scrollTop = ui.scroll.scrollTop;
      if (ui.scrollPending) return;
      ui.scrollPending = true;
      requestAnimationFrame(function () {
        ui.scrollPending = false;
        safely(function () { renderWindow(); });
      });
    }, { passive: true });
    ui.scroll.appendChild(ui.table);
    ui.tableCard.appendChild(ui.scroll);

    ui.farmCard = el('section', { 'class': 'card farm', id: 'farm', tabindex: '-1', 'aria-labelledby': 'farm-title' });
    if (window.RigwardenOverview) {
      ui.overview = window.RigwardenOverview.create(ui.farmCard, { core: core, el: el, svgEl: svgEl, open: openDetail, cssVar: cssVar,
        mode: safeStorage('rigwarden.tiles'), remember: function (m) { remember('rigwarden.tiles', m); } });
    }

    ui.plotCard = el('section', { 'class': 'card plot', id: 'plot', tabindex: '-1', 'aria-labelledby': 'plot-title' });
    var plotBar = el('div', { 'class': 'bar' });
    ui.plotTitle = el('h2', { id: 'plot-title' }, 'Fleet hashrate');
    plotBar.appendChild(ui.plotTitle);
    ui.spanButtons = SPANS.map(function (s, i) {
      var b = el('button', { type: 'button', 'aria-pressed': String(i === spanIndex) }, s.label);
      b.addEventListener('click', function () { spanIndex = i; updateSpanButtons(); refreshServerFleet(); safely(renderPlot); });
      plotBar.appendChild(b);
      return b;
    });
    ui.plotCard.appendChild(plotBar);
    ui.plotBox = el('div', { role: 'img', 'aria-label': 'Fleet hashrate over time; shaded spans had no data' });
    ui.plotCard.appendChild(ui.plotBox);

    ui.eventsCard = el('section', { 'class': 'card events', id: 'events', tabindex: '-1', 'aria-labelledby': 'events-title' });
    ui.eventsCard.appendChild(el('h2', { id: 'events-title' }, 'State changes'));
    ui.eventsSince = el('p', { id: 'events-since', 'class': 'muted' });
    ui.eventsCard.appendChild(ui.eventsSince);
    // It scrolls, so it takes the focus, for the keyboard to scroll it.
    ui.eventList = el('ol', { id: 'event-list', tabindex: '0', 'aria-labelledby': 'events-title' });
    ui.eventsCard.appendChild(ui.eventList);
    ui.eventsCut = el('p', { id: 'events-cut', 'class': 'muted', hidden: '' });
    ui.eventsCutText = el('span');
    ui.eventsMore = el('button', { type: 'button', id: 'events-more' }, 'show more');
    ui.eventsMore.addEventListener('click', showMoreEvents);
    ui.eventsCut.appendChild(ui.eventsCutText);
    ui.eventsCut.appendChild(ui.eventsMore);
    ui.eventsCard.appendChild(ui.eventsCut);

    [ui.banner, ui.notice, ui.fleet, ui.counts, ui.tableCard, ui.farmCard, ui.plotCard, ui.eventsCard].forEach(function (n) {
      ui.main.appendChild(n);
    });
    buildDetail();
    document.body.appendChild(header);
    document.body.appendChild(ui.main);
    document.body.appendChild(ui.detail);
    renderHead();
    applyColumns();
  }

  // A new filter, sort or grouping starts at the top of the list. The box is scrolled only
  // when it is not there (as the page last saw it): setting its scrollTop lays the page out
  // first, on every key typed into the filter.
  function toTop() {
    if (ui.scrollTop !== 0) ui.scroll.scrollTop = 0;
    ui.scrollTop = 0;
  }

  function updateSpanButtons() {
    ui.spanButtons.forEach(function (b, i) { b.setAttribute('aria-pressed', String(i === spanIndex)); });
  }

