  // ---- events ----

  function renderEvents() {
    var now = Date.now();
    var fromSnapshot = core.recentEvents(snap.events, now);
    refreshEventLog(fromSnapshot.length ? fromSnapshot[0].time + fromSnapshot[0].device : '');
    // The store's log when it could be read: it survives restarts and knows how many there are.
    var logged = eventLog.list !== null;
    var recent = logged ? eventLog.list : fromSnapshot;
    var total = logged ? Math.max(eventLog.total, recent.length) : recent.length;
    var sig = recent.length + '|' + total + '|' + (recent.length ? recent[0].time + recent[0].device : '') + '|' + Math.floor(now / 60e3);
    if (ui.eventsSig === sig) return;
    ui.eventsSig = sig;
    setText(ui.eventsSince, recent.length ? 'since ' + core.formatClock(now - DAY_MS, now) + ':' :
      'No state change since ' + core.formatClock(now - DAY_MS, now) + '.');
    ui.eventList.textContent = '';
    var shown = logged ? recent : recent.slice(0, EVENTS_SHOWN);
    shown.forEach(function (e) {
      var text = window.RigwardenHistory ? window.RigwardenHistory.eventLine(e, now, core) : core.eventText(e, now);
      ui.eventList.appendChild(el('li', { 'class': e.record ? '' : stateClass(e.to) }, text));
    });
    var cut = total > shown.length && window.RigwardenHistory ? window.RigwardenHistory.cutText(shown.length, total) : '';
    setText(ui.eventsCutText, cut ? cut + ': ' : '');
    if (cut) ui.eventsCut.removeAttribute('hidden');
    else ui.eventsCut.setAttribute('hidden', '');
    // Without the log there are no more pages to ask for.
    if (logged && eventLog.next !== null) ui.eventsMore.removeAttribute('hidden');
    else ui.eventsMore.setAttribute('hidden', '');
  }
