  // ---- counts and thresholds ----

  function renderCounts() {
    var counts = snap.counts;
    var wanted = snap.states.filter(function (s) { return counts.get(s) > 0 || s === stateFilter; });
    var sig = wanted.map(function (s) { return s + (counts.get(s) || 0); }).join('|') + '|' + stateFilter;
    if (ui.countsSig === sig) return;
    ui.countsSig = sig;
    // The same states as before (the counts change on most refreshes of a large fleet, the
    // states seldom): only the buttons' texts change, which lays out those texts alone.
    var kinds = wanted.join('|') + '|' + stateFilter;
    if (ui.countsKinds === kinds) {
      Array.prototype.forEach.call(ui.counts.querySelectorAll('button'), function (b, i) {
        setText(b, (counts.get(wanted[i]) || 0) + ' ' + wanted[i]);
      });
      return;
    }
    ui.countsKinds = kinds;
    var focused = document.activeElement && document.activeElement.parentNode === ui.counts ?
      document.activeElement.getAttribute('data-state') : null;
    ui.counts.textContent = '';
    wanted.forEach(function (s, i) {
      var b = el('button', { type: 'button', 'data-state': s, 'class': stateClass(s), 'aria-pressed': String(stateFilter === s) },
        (counts.get(s) || 0) + ' ' + s);
      b.addEventListener('click', function () {
        stateFilter = stateFilter === s ? null : s;
        toTop();
        safely(function () { renderCounts(); renderTable(); });
      });
      if (i > 0) ui.counts.appendChild(document.createTextNode(' · '));
      ui.counts.appendChild(b);
      if (focused === s) b.focus();
    });
  }

  function renderThresholds() {
    var sig = JSON.stringify(snap.thresholds);
    if (ui.thresholdsSig === sig) return;
    ui.thresholdsSig = sig;
    ui.thresholds.textContent = '';
    snap.thresholds.forEach(function (t) { ui.thresholds.appendChild(el('li', {}, core.thresholdText(t))); });
  }

