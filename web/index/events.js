  // ---- events ----

  // The state changes are drawn with the rest of a refresh, in the frame that paints its
  // rows: drawn at idle, below the fold, they cost a frame's update of their own after every
  // refresh that brought an event, more than their lines.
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
    var shown = logged ? recent : recent.slice(0, EVENTS_SHOWN);
    showEventLines(shown.map(function (e) {
      return { cls: e.record ? '' : stateClass(e.to),
        text: window.RigwardenHistory ? window.RigwardenHistory.eventLine(e, now, core) : core.eventText(e, now) };
    }));
    var cut = total > shown.length && window.RigwardenHistory ? window.RigwardenHistory.cutText(shown.length, total) : '';
    setText(ui.eventsCutText, cut ? cut + ': ' : '');
    if (cut) ui.eventsCut.removeAttribute('hidden');
    else ui.eventsCut.setAttribute('hidden', '');
    // Without the log there are no more pages to ask for.
    if (logged && eventLog.next !== null) ui.eventsMore.removeAttribute('hidden');
    else ui.eventsMore.setAttribute('hidden', '');
  }

  // A new event comes on top of the ones shown: their items stay as they are, so that a
  // refresh lays out the new lines, not the hundred before them.
  function showEventLines(lines) {
    // The same lines again (the log asked for came with nothing new, or could not be read):
    // nothing to move.
    var shown = ui.eventList.children;
    var unchanged = shown.length === lines.length;
    for (var i = 0; unchanged && i < lines.length; i++) unchanged = shown[i].line === lines[i].cls + '\n' + lines[i].text;
    if (unchanged) return;
    var spare = new Map();
    Array.prototype.forEach.call(ui.eventList.children, function (li) {
      var same = spare.get(li.line);
      if (same) same.push(li); else spare.set(li.line, [li]);
    });
    var at = ui.eventList.firstChild;
    lines.forEach(function (line) {
      var key = line.cls + '\n' + line.text;
      var same = spare.get(key);
      var li = same && same.length ? same.shift() : el('li', line.cls ? { 'class': line.cls } : {}, line.text);
      li.line = key;
      if (li === at) at = at.nextSibling;
      else ui.eventList.insertBefore(li, at);
    });
    while (at) {
      var next = at.nextSibling;
      ui.eventList.removeChild(at);
      at = next;
    }
  }
