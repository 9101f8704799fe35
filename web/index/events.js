  // ---- events ----

  function renderEvents() {
    var now = Date.now();
    var recent = core.recentEvents(snap.events, now);
    var sig = recent.length + '|' + (recent.length ? recent[0].time + recent[0].device : '') + '|' + Math.floor(now / 60e3);
    if (ui.eventsSig === sig) return;
    ui.eventsSig = sig;
    setText(ui.eventsSince, recent.length ? 'since ' + core.formatClock(now - DAY_MS, now) + ':' :
      'No state change since ' + core.formatClock(now - DAY_MS, now) + '.');
    ui.eventList.textContent = '';
    recent.slice(0, EVENTS_SHOWN).forEach(function (e) {
      ui.eventList.appendChild(el('li', { 'class': stateClass(e.to) }, core.eventText(e, now)));
    });
  }

