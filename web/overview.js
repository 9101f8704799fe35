// The farm overview of the rigwarden dashboard: each site with its racks as rows of small
// tiles, one per device, coloured by state, by the hottest temperature or by the hashrate
// against nominal, and per site and rack the hashrate, power, J/TH and counts. The tiles of a
// rack are one picture (an SVG with a path per colour), so that ten thousand devices cost a
// refresh a few paths rather than ten thousand elements; a rack is one Tab stop, described by its
// counts, and the arrow keys choose a device in it. Loaded by index.js, which hands it the
// snapshot on every refresh.
(function (root) {
  'use strict';

  var TILE = 9, GAP = 2, PITCH = TILE + GAP;

  // The colourings, each with its legend: [bucket, label, CSS colour]. The state's colours
  // are the page's own; a state without one is drawn in the muted colour.
  var MODES = [
    { key: 'state', label: 'state' },
    { key: 'temperature', label: 'hottest temperature', legend: [['t60', 'below 60 °C', '#3b82f6'], ['t70', '60–69', '#16a34a'],
      ['t80', '70–79', '#ca8a04'], ['t90', '80–89', '#ea580c'], ['hot', '90 °C and more', '#dc2626'], ['none', 'unknown', 'var(--line)']] },
    { key: 'nominal', label: '% of nominal', legend: [['n50', 'below 50 %', '#dc2626'], ['n80', '50–79 %', '#ea580c'],
      ['n95', '80–94 %', '#ca8a04'], ['n105', '95–104 %', '#16a34a'], ['over', '105 % and more', '#3b82f6'], ['none', 'unknown', 'var(--line)']] }
  ];
  var STATE_VARS = new Map([['ok', '--ok'], ['degraded', '--deg'], ['not hashing', '--warn'], ['unreachable', '--err'], ['error', '--err']]);

  function create(container, deps) {
    var core = deps.core, el = deps.el, svgEl = deps.svgEl;
    var mode = MODES.filter(function (m) { return m.key === deps.mode; })[0] || MODES[0];
    var sites = new Map();   // site key -> its elements, and per rack key the rack's
    var structure = '';
    var snap = null;
    var width = 0;
    // Only the sites in view (and near it) are drawn; the others when they come into view.
    var seen = typeof IntersectionObserver === 'function' ? new IntersectionObserver(function (entries) {
      entries.forEach(function (e) {
        var site = e.target.site;
        site.visible = e.isIntersecting;
        // Once near, a site is laid out and painted for good: skipping it again as it leaves
        // would change its size and the others' places, and so what is in view, again and
        // again.
        if (site.visible) site.box.classList.remove('far');
        if (site.visible && site.dirty) {
          labelSite(site);
          renderSite(site);
        }
      });
    }, { rootMargin: '400px' }) : null;
    var bucketCodes = new Map();

    var bar = el('div', { 'class': 'bar' });
    bar.appendChild(el('h2', { id: 'farm-title' }, 'Farm'));
    var choice = el('div', { role: 'group', 'aria-label': 'Tiles coloured by' });
    choice.appendChild(el('span', { 'class': 'muted' }, 'colour by '));
    var buttons = MODES.map(function (m) {
      var b = el('button', { type: 'button', 'data-mode': m.key, 'aria-pressed': String(m === mode) }, m.label);
      b.addEventListener('click', function () {
        mode = m;
        buttons.forEach(function (x, i) { x.setAttribute('aria-pressed', String(MODES[i] === mode)); });
        if (deps.remember) deps.remember(m.key);
        render(snap);
      });
      choice.appendChild(b);
      return b;
    });
    bar.appendChild(choice);
    container.appendChild(bar);
    var legend = el('ul', { 'class': 'legend', 'aria-label': 'Colours' });
    container.appendChild(legend);
    var body = el('div', { 'class': 'sites' });
    container.appendChild(body);
    // The device under the pointer or chosen with the keyboard; said politely, only when the
    // user moves.
    var picked = el('p', { 'class': 'picked muted', 'aria-live': 'polite' }, 'A tile opens its device; in a rack, the arrow keys choose one.');
    container.appendChild(picked);

    function colours() {
      var cache = new Map();
      var read = function (c) {
        var m = /^var\((--[\w-]+)\)$/.exec(c);
        return m ? deps.cssVar(m[1]) : c;
      };
      return function (bucket) {
        var c = cache.get(bucket);
        if (c !== undefined) return c;
        if (mode.legend) {
          var entry = mode.legend.filter(function (l) { return l[0] === bucket; })[0];
          c = read(entry ? entry[2] : 'var(--line)');
        } else {
          c = deps.cssVar(STATE_VARS.get(bucket) || '--muted');
        }
        cache.set(bucket, c);
        return c;
      };
    }

    function renderLegend() {
      var entries = mode.legend || snap.states.filter(function (s) { return snap.counts.get(s) > 0; }).map(function (s) {
        return [s, s, 'var(' + (STATE_VARS.get(s) || '--muted') + ')'];
      });
      var sig = mode.key + entries.map(function (e) { return e[0]; }).join('|');
      if (legend.sig === sig) return;
      legend.sig = sig;
      legend.textContent = '';
      entries.forEach(function (e) {
        var li = el('li');
        li.appendChild(el('span', { 'class': 'swatch', style: 'background:' + e[2], 'aria-hidden': 'true' }));
        li.appendChild(document.createTextNode(e[1]));
        legend.appendChild(li);
      });
    }

    function describe(g, what) {
      var counts = g.problems.length ? g.problems.map(function (p) { return p[1] + ' ' + p[0]; }).join(', ') : 'none needs attention';
      return what + ': ' + g.rows.length + ' device' + (g.rows.length === 1 ? '' : 's') + ', ' + counts + '; ' + core.yieldText(g);
    }

    function deviceText(r) {
      var parts = [r.state + (r.reasons.length ? ' (' + r.reasons.join('; ') + ')' : '')];
      if (r.tmax !== null) parts.push('TMax ' + r.tmax + ' °C');
      if (r.hashrate !== null) parts.push(core.formatHashrate(r.hashrate));
      if (r.ofNominal !== null) parts.push(r.ofNominal.toFixed(0) + ' % of nominal');
      return r.name + ': ' + parts.join(', ');
    }

    function rackElements(site, rackGroup) {
      var rack = { box: el('div', { 'class': 'rack' }) };
      var head = el('div', { 'class': 'rack-head' });
      rack.name = el('span', { 'class': 'rack-name' });
      rack.stats = el('span', { 'class': 'muted' });
      head.appendChild(rack.name);
      head.appendChild(rack.stats);
      // Not a canvas: the engine composites each canvas as a layer of its own, and the racks
      // near the view made every frame's layerization cost more than drawing them.
      rack.picture = svgEl('svg', { tabindex: '0', role: 'img', 'class': 'tiles', 'data-rack': rackGroup.key.replace(/\n/g, '/') });
      rack.pick = -1;
      rack.picture.addEventListener('click', function (e) { openAt(rack, e); });
      rack.picture.addEventListener('mousemove', function (e) {
        var i = tileAt(rack, e);
        if (i >= 0) setText(picked, deviceText(rack.rows[i]));
      });
      rack.picture.addEventListener('keydown', function (e) { onKey(rack, e); });
      rack.picture.addEventListener('blur', function () { rack.focused = false; if (rack.rows) draw(rack); });
      rack.picture.addEventListener('focus', function () {
        // Its counts are said as it takes the focus: they are brought up to date first.
        labelSite(site);
        rack.focused = true;
        if (rack.rows) draw(rack);
      });
      rack.tiles = el('div', { 'class': 'rack-tiles' });
      rack.tiles.appendChild(rack.picture);
      rack.box.appendChild(head);
      rack.box.appendChild(rack.tiles);
      return rack;
    }

    function tileAt(rack, e) {
      if (!rack.rows) return -1;
      var box = rack.picture.getBoundingClientRect();
      var col = Math.floor((e.clientX - box.left) / PITCH), line = Math.floor((e.clientY - box.top) / PITCH);
      var i = line * rack.perLine + col;
      return col < rack.perLine && i >= 0 && i < rack.rows.length ? i : -1;
    }

    function openAt(rack, e) {
      var i = tileAt(rack, e);
      if (i < 0) return;
      rack.pick = i;
      deps.open(rack.rows[i].key);
    }

    function onKey(rack, e) {
      var n = rack.rows.length;
      if (!n) return;
      var moves = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: rack.perLine, ArrowUp: -rack.perLine };
      var at = rack.pick < 0 ? 0 : rack.pick;
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        rack.pick = at;
        deps.open(rack.rows[at].key);
        return;
      }
      var to;
      if (moves[e.key] !== undefined) to = rack.pick < 0 ? 0 : at + moves[e.key];
      else if (e.key === 'Home') to = 0;
      else if (e.key === 'End') to = n - 1;
      else return;
      e.preventDefault();
      rack.pick = Math.max(0, Math.min(n - 1, to));
      draw(rack);
      setText(picked, deviceText(rack.rows[rack.pick]));
    }

    // Sizes a rack's picture for n tiles; true when its size changed.
    function size(rack, n) {
      var perLine = Math.max(1, Math.floor((width + GAP) / PITCH));
      rack.perLine = perLine;
      var lines = Math.max(1, Math.ceil(n / perLine));
      var w = Math.min(n, perLine) * PITCH, h = lines * PITCH;
      if (rack.w === w && rack.h === h) return false;
      rack.w = w;
      rack.h = h;
      var c = rack.picture;
      c.setAttribute('width', String(w));
      c.setAttribute('height', String(h));
      c.setAttribute('viewBox', '0 0 ' + w + ' ' + h);
      return true;
    }

    // What a rack's tiles show, as one number: its drawing is skipped when that is the same.
    function tileHash(rack) {
      var h = rack.perLine * 31;
      for (var i = 0; i < rack.rows.length; i++) {
        var r = rack.rows[i];
        var b = core.tileBucket(r, mode.key);
        var code = bucketCodes.get(b);
        if (code === undefined) bucketCodes.set(b, code = bucketCodes.size + 1);
        h = (Math.imul(h, 31) + code * 2 + (r.problem ? 1 : 0)) | 0;
      }
      return h + ':' + mode.key + ':' + rack.colourSig;
    }

    // A path per colour (its tiles' squares), the holes of those that need attention in the
    // card's colour over them, and the chosen tile's frame: a handful of elements a rack.
    // They are kept and given new data, never replaced: a tile pressed takes the focus, which
    // draws the frame, and a path replaced between the press and the release loses the click.
    function draw(rack) {
      var rows = rack.rows;
      var resized = size(rack, rows.length);
      var hash = tileHash(rack);
      if (resized || hash !== rack.hash) {
        rack.hash = hash;
        drawTiles(rack);
      }
      drawFrame(rack);
    }

    function drawTiles(rack) {
      var rows = rack.rows, perLine = rack.perLine, colour = rack.colour;
      var paths = new Map();
      var holes = '';
      for (var i = 0; i < rows.length; i++) {
        var r = rows[i];
        var x = (i % perLine) * PITCH, y = Math.floor(i / perLine) * PITCH;
        var c = colour(core.tileBucket(r, mode.key));
        paths.set(c, (paths.get(c) || '') + 'M' + x + ' ' + y + 'h' + TILE + 'v' + TILE + 'h-' + TILE + 'z');
        // A device that needs attention has a hole in its tile: told apart without colour.
        if (r.problem) holes += 'M' + (x + 3) + ' ' + (y + 3) + 'h' + (TILE - 6) + 'v' + (TILE - 6) + 'h-' + (TILE - 6) + 'z';
      }
      var svg = rack.picture;
      if (!rack.holes) {
        rack.fills = [];
        rack.holes = svg.appendChild(svgEl('path', { 'class': 'holes', d: '' }));
        rack.frame = svg.appendChild(svgEl('rect', { width: String(TILE + 2), height: String(TILE + 2), fill: 'none', 'stroke-width': '2',
          visibility: 'hidden' }));
      }
      var k = 0;
      paths.forEach(function (d, fill) {
        var p = rack.fills[k++];
        if (!p) rack.fills.push(p = svg.insertBefore(svgEl('path', {}), rack.holes));
        setAttr(p, 'd', d);
        setAttr(p, 'fill', fill);
      });
      while (rack.fills.length > k) svg.removeChild(rack.fills.pop());
      setAttr(rack.holes, 'd', holes);
      setAttr(rack.holes, 'fill', rack.cardColour);
    }

    function drawFrame(rack) {
      if (!rack.frame) return;
      var on = rack.focused && rack.pick >= 0 && rack.pick < rack.rows.length;
      setAttr(rack.frame, 'visibility', on ? 'visible' : 'hidden');
      if (!on) return;
      setAttr(rack.frame, 'x', String((rack.pick % rack.perLine) * PITCH - 1));
      setAttr(rack.frame, 'y', String(Math.floor(rack.pick / rack.perLine) * PITCH - 1));
      setAttr(rack.frame, 'stroke', rack.accent);
    }

    function setAttr(node, name, value) {
      if (node.getAttribute(name) !== value) node.setAttribute(name, value);
    }

    function build(groups) {
      body.textContent = '';
      if (seen) sites.forEach(function (site) { seen.unobserve(site.box); });
      sites.clear();
      groups.forEach(function (g) {
        var site = { box: el('section', { 'class': seen ? 'site far' : 'site', 'aria-label': 'site ' + g.label }), racks: new Map(), visible: !seen };
        site.box.site = site;
        var head = el('h3');
        site.name = el('span', {}, 'site ' + g.label);
        site.stats = el('span', { 'class': 'muted' });
        head.appendChild(site.name);
        head.appendChild(site.stats);
        site.box.appendChild(head);
        g.racks.forEach(function (rg) {
          var rack = rackElements(site, rg);
          site.racks.set(rg.key, rack);
          site.box.appendChild(rack.box);
        });
        sites.set(g.key, site);
        body.appendChild(site.box);
        if (seen) seen.observe(site.box);
      });
    }

    // One site's texts and tiles.
    function renderSite(site) {
      var g = site.group;
      site.dirty = false;
      setText(site.stats, ' · ' + core.groupText(g) + (g.watts === null ? '' : ' · ' + core.yieldText(g).split(' · ').slice(1).join(' · ')));
      g.racks.forEach(function (rg) {
        var rack = site.racks.get(rg.key);
        rack.rows = rg.rows.slice().sort(function (a, b) { return a.ord - b.ord; });
        setText(rack.name, 'rack ' + rg.label);
        setText(rack.stats, ' · ' + core.groupText(rg) + (rg.watts === null ? '' : ' · ' + core.yieldText(rg).split(' · ').slice(1).join(' · ')));
        rack.colour = paint.colour;
        rack.cardColour = paint.card;
        rack.accent = paint.accent;
        rack.colourSig = paint.sig;
        draw(rack);
      });
    }
    var paint = {};

    function render(s) {
      snap = s;
      if (!snap) return;
      // A fleet without sites or racks is one rack of its own.
      var groups = snap.farm || core.groupRows(snap.rows, true);
      var sig = groups.map(function (g) { return g.key + '\t' + g.racks.map(function (r) { return r.key; }).join('\t'); }).join('\n');
      if (sig !== structure) {
        structure = sig;
        build(groups);
      }
      if (!width) {
        var first = body.querySelector('.rack-tiles');
        width = Math.max(PITCH, (first ? first.clientWidth : body.clientWidth) - 4);
      }
      renderLegend();
      paint.colour = colours();
      paint.card = deps.cssVar('--card') || '#fff';
      paint.accent = deps.cssVar('--accent') || '#1d4ed8';
      // The colour scheme may change under the page: the tiles are drawn again then.
      paint.sig = paint.card + paint.accent + paint.colour('ok');
      var built = sig !== described;
      described = sig;
      groups.forEach(function (g) {
        var site = sites.get(g.key);
        site.group = g;
        site.dirty = true;
        site.labelled = false;
        // Every rack is described, in view or not: a screen reader may go to any. Those in
        // view at once, the others (hundreds of racks in a large farm) when the page is idle
        // after the refresh, so that their words do not hold up its frame.
        if (site.visible || built) labelSite(site);
        else labelLater(site);
        // A site out of view keeps the size of its tiles, so that the page does not jump.
        if (!site.visible) {
          g.racks.forEach(function (rg) { size(site.racks.get(rg.key), rg.rows.length); });
          return;
        }
        renderSite(site);
      });
    }
    var described = '';

    function labelSite(site) {
      if (site.labelled || !site.group) return;
      site.labelled = true;
      var g = site.group;
      g.racks.forEach(function (rg) {
        var label = describe(rg, 'rack ' + rg.label + ' of site ' + g.label) + '. Arrow keys choose a device, Enter opens it.';
        var picture = site.racks.get(rg.key).picture;
        if (picture.getAttribute('aria-label') !== label) picture.setAttribute('aria-label', label);
      });
    }

    // The sites whose words wait for an idle moment, taken a few at a time while it lasts (or
    // all at once when a second has passed without one).
    var unlabelled = [];
    var labelling = false;
    function labelLater(site) {
      if (site.queued) return;
      site.queued = true;
      unlabelled.push(site);
      if (labelling) return;
      labelling = true;
      whenIdle(labelSome);
    }
    function labelSome(deadline) {
      while (unlabelled.length && (!deadline || deadline.didTimeout || deadline.timeRemaining() > 1)) {
        var site = unlabelled.shift();
        site.queued = false;
        labelSite(site);
      }
      if (unlabelled.length) whenIdle(labelSome);
      else labelling = false;
    }
    var whenIdle = typeof root.requestIdleCallback === 'function' ? function (fn) { root.requestIdleCallback(fn, { timeout: 1000 }); }
      : function (fn) { setTimeout(function () { fn(null); }, 50); };

    function setText(node, text) { if (node.textContent !== text) node.textContent = text; }

    return {
      render: render,
      // The width is read again after a resize only: reading it on every refresh would force
      // a layout of what the refresh has just changed.
      resize: function () { width = 0; render(snap); },
      mode: function () { return mode.key; }
    };
  }

  root.RigwardenOverview = { create: create, MODES: MODES };
})(this);
