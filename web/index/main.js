// The rigwarden dashboard. The page that rigwarden serves only loads this script, so it builds
// the whole document, styles included, and loads its helpers and uPlot from the same server.
// It shows the server's device list (/api/devices): the server reads and judges every device;
// this page orders, groups, counts and plots, with the history and events rigwarden keeps.
(function () {
  'use strict';

  // The refresh follows the snapshot's interval; a test may set a fixed one with the setting
  // rigwarden.refreshMs (a long one shows that only the stored history fills the plot).
  var REFRESH_OVERRIDE_MS = Number(safeStorage('rigwarden.refreshMs')) || 0;
  // A request in flight longer than this is shown with its age.
  var SLOW_REQUEST_MS = 15000;
  var EVENTS_SHOWN = 100;
  // The history kept: a day, the longest span the plot offers; the last hour at full detail.
  // Both come from the helpers (takeDurations), which the page has once it starts.
  var HOUR_MS, DAY_MS;
  // The plot's spans; the longer ones come from rigwarden's history store alone, the page
  // keeps a day.
  var SPANS;
  function takeDurations(helpers) {
    HOUR_MS = helpers.HOUR_MS;
    DAY_MS = helpers.DAY_MS;
    SPANS = [{ label: '1 h', ms: HOUR_MS }, { label: '6 h', ms: 6 * HOUR_MS }, { label: '24 h', ms: DAY_MS },
      { label: '7 d', ms: 7 * DAY_MS }];
  }
  var DB_NAME = 'rigwarden-history';
  var DB_VERSION = 4;

  // Quirks mode (the fixed page has no doctype) gives table cells line-height: normal, which
  // engines size differently, and stops tables from inheriting the font: both are set on the
  // cells themselves.
  var CSS = [
    ':root{color-scheme:light dark;--bg:#f6f7f9;--fg:#1b1f24;--card:#fff;--muted:#5a6676;--line:#d9dee5;',
    '--ok:#146c34;--err:#b42318;--warn:#8a5a00;--deg:#a14d00;--accent:#1d4ed8;--shade:#8a8f9833}',
    '@media (prefers-color-scheme:dark){:root{--bg:#0f1419;--fg:#e6e9ee;--card:#171d24;--muted:#9aa6b6;',
    '--line:#2a333e;--ok:#4ade80;--err:#f87171;--warn:#fbbf24;--deg:#fb923c;--accent:#93c5fd;--shade:#9aa6b633}}',
    '*{box-sizing:border-box}body{margin:0;font:15px/1.45 system-ui,sans-serif;background:var(--bg);color:var(--fg)}',
    'header{display:flex;flex-wrap:wrap;gap:.25rem 1.25rem;align-items:baseline;padding:.75rem 1rem;border-bottom:1px solid var(--line)}',
    'h1{font-size:1.25rem;margin:0}.muted{color:var(--muted)}main{padding:.75rem 1rem;max-width:1500px;margin:auto}',
    '.skip{position:absolute;left:-9999px;top:.5rem;background:var(--card);color:var(--accent);padding:.3rem .6rem;border-radius:6px;z-index:20}',
    '.skip:focus{left:.5rem}',
    '.sr-only{position:absolute;width:1px;height:1px;overflow:hidden;clip:rect(0 0 0 0);white-space:nowrap}',
    '.choice{white-space:nowrap}',
    '.fleet{font-size:1.05rem;margin:.25rem 0 .5rem}',
    '.counts{display:flex;flex-wrap:wrap;gap:.4rem;margin-bottom:.75rem}',
    '.banner{padding:.6rem .9rem;border-radius:8px;margin-bottom:.75rem;border:2px solid var(--err);background:var(--card);color:var(--err);font-weight:600}',
    '.notice{padding:.6rem .9rem;border-radius:8px;margin-bottom:.75rem;border:1px solid var(--warn);background:var(--card)}',
    // Each card lays out and paints on its own: a text that changes in one (every second, the
    // last replies) does not make the page lay out or paint the others.
    'header,.card{contain:content}',
    '.card{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:.6rem;margin-bottom:.75rem}',
    '.card h2{font-size:.95rem;margin:.1rem .2rem .4rem;font-weight:600}',
    '.bar{display:flex;flex-wrap:wrap;gap:.5rem 1rem;align-items:center;margin-bottom:.5rem}',
    'button,input{font:inherit;color:inherit;background:var(--card);border:1px solid var(--line);border-radius:6px;padding:.2rem .5rem}',
    'button[aria-pressed=true]{border-color:var(--accent);color:var(--accent);font-weight:600}',
    ':focus-visible{outline:2px solid var(--accent);outline-offset:1px}',
    // The table scrolls in its own box, its header kept in view: only the rows in that box
    // are laid out. Fixed column widths keep the columns still while other rows scroll in.
    '.scroll{overflow:auto;max-height:75vh;background:var(--card);color-scheme:light dark}',
    // Not a table's layout but rows of cells of fixed sizes (the elements keep the table's
    // roles): a table lays out every row again when one cell's text changes, while a cell
    // contained in size lays out alone, and a refresh changes most figures in view.
    '#devices{display:block;width:100%;font:inherit;font-size:.84rem;font-variant-numeric:tabular-nums;color:inherit}',
    '#devices thead,#devices tbody{display:block}#devices tr{display:flex}#devices tr[hidden]{display:none}',
    'thead{position:sticky;top:0;z-index:2;background:var(--card)}',
    'caption{display:block;text-align:left;font-weight:600;padding:.2rem .3rem;line-height:1.45}',
    'th,td{display:block;min-width:0;text-align:left;padding:.3rem .35rem;line-height:1.4;border-bottom:1px solid var(--line);white-space:nowrap;font:inherit;',
    'overflow:hidden;text-overflow:ellipsis}',
    'th{display:flex;align-items:flex-end;font-weight:600;color:var(--muted);white-space:normal;background:var(--card)}th.num{justify-content:flex-end}',
    'th button{border:0;padding:0;background:none;font-weight:600;color:inherit;cursor:pointer;line-height:1.4;text-align:inherit}',
    'td.num,th.num{text-align:right}',
    // Each device's row has one height, measured once from a row laid out as its content
    // asks; its cells are then laid out each on its own. Contained in size and layout, not in
    // paint: paint containment gives every cell a clip and a paint chunk of its own, which
    // the compositor's layerization goes through on every frame.
    '@media (min-width:701px){#devices tr.dev{height:var(--row-height,3rem);contain:size layout style}#devices tr.dev td{contain:size layout style}',
    '#devices tr.natural{height:auto;contain:none}#devices tr.natural td{contain:none}}',
    'tr.note td,tr.group td,tr.spacer td{flex:1 1 auto}',
    // A second line (the pool's worker, "waiting since ...") as the state's reason is.
    'td .sub{display:block;font-size:.78rem;color:var(--muted);overflow:hidden;text-overflow:ellipsis}td .sub:empty::before{content:"\\a0"}',
    '.two{font-size:.78rem;display:-webkit-box;-webkit-box-orient:vertical;-webkit-line-clamp:2;white-space:normal;overflow:hidden;overflow-wrap:anywhere}',
    'tr.held td.num,tr.held td.pool{font-style:italic}tr.held td.last .sub{color:var(--warn);font-weight:600}',
    '#filter{width:20em;max-width:100%}',
    '.columns{font-size:.85rem}.columns summary{cursor:pointer;color:var(--muted)}',
    '.columns fieldset{display:flex;flex-wrap:wrap;gap:.2rem .9rem;border:0;margin:.3rem 0 0;padding:0}.columns label{white-space:nowrap}',
    'td.name{background:var(--card);font-weight:600}',
    // The device's name stays in view only when the columns chosen scroll sideways: each
    // sticky cell is a layer of its own for the compositor to place on every frame.
    '.wide td.name{position:sticky;left:0;z-index:1}.wide th.c-name{position:sticky;left:0;z-index:3}',
    'tr.spacer td{padding:0;border:0}',
    'tr.note td{color:var(--muted);font-weight:600;background:var(--bg)}',
    'tr.dev{cursor:pointer}tr.dev:hover td,tr.dev:focus td{background:color-mix(in srgb,var(--accent) 10%,var(--card))}',
    'tr.group td{background:var(--bg);font-weight:600}tr.group button{border:0;background:none;font-weight:700;padding:0 .3rem 0 0;cursor:pointer}',
    'tr.rack td{padding-left:1.5rem}',
    '.st{font-weight:700}.st .why{font-weight:400;color:var(--muted);display:block;font-size:.78rem;overflow:hidden;text-overflow:ellipsis}',
    '.why:empty::before{content:"\\a0"}',
    '.s-ok{color:var(--ok)}.s-degraded{color:var(--deg)}.s-not-hashing{color:var(--warn)}.s-error{color:var(--err)}.s-unreachable{color:var(--err)}',
    '.s-not-polled{color:var(--muted)}',
    // Figures the page cannot vouch for lose their colours, not their contrast.
    '.stale .fleet,.stale .counts,.stale .scroll,.stale .farm,.stale .plot,.stale .events{filter:grayscale(1)}',
    '.stale .scroll,.stale .farm,.stale .plot,.stale .events{background-image:repeating-linear-gradient(135deg,transparent 0 14px,var(--shade) 14px 16px)}',
    // Its line stays inside its box: no clip of its own to lay out or layerize.
    'svg.spark{width:90px;height:22px;display:block;overflow:visible}',
    '.plot{min-height:240px}',
    '.events ol{margin:.2rem 0;padding-left:.2rem;list-style:none;font-size:.86rem;max-height:16rem;overflow:auto}',
    'dialog{max-width:min(60rem,94vw);max-height:90vh;overflow:auto;background:var(--card);color:var(--fg);',
    'border:1px solid var(--line);border-radius:10px;padding:1rem;box-shadow:0 8px 30px rgba(0,0,0,.35)}',
    'dialog::backdrop{background:rgba(0,0,0,.4)}dialog h2:focus{outline:2px solid var(--accent)}',
    '.detail dl{display:grid;grid-template-columns:max-content 1fr;gap:.15rem 1rem;font-size:.86rem}',
    '.detail dt{color:var(--muted)}.detail dd{margin:0;word-break:break-word}',
    '.detail h3{font-size:.9rem;margin:.8rem 0 .3rem}.detail table{width:auto}',
    // A site far out of view is neither laid out nor painted (its tiles are drawn when it
    // comes near, its racks described all the while), keeping the size it last had; those
    // near are painted whole, as a picture of the page takes them.
    '.farm .site.far{content-visibility:auto;contain-intrinsic-size:auto 12rem}',
    '.farm .site h3{font-size:.9rem;margin:.6rem .2rem .3rem}.farm .rack{margin:.15rem .2rem .45rem;display:flex;gap:.2rem .8rem}',
    '.rack-head{font-size:.8rem;line-height:1.4;flex:0 0 25rem}.rack-tiles{flex:1 1 0;min-width:0}',
    '@media (max-width:900px){.farm .rack{display:block}}',
    '.rack-head{font-size:.8rem;line-height:1.4}.rack-name{font-weight:600}svg.tiles{display:block;margin-top:.15rem;overflow:visible}',
    '.legend{list-style:none;display:flex;flex-wrap:wrap;gap:.2rem .9rem;margin:0 .2rem .3rem;padding:0;font-size:.8rem}',
    '.swatch{display:inline-block;width:.8em;height:.8em;margin-right:.3em;border-radius:2px;vertical-align:-.05em}',
    '.farm .sites{max-height:70vh;overflow:auto}.picked{font-size:.8rem;margin:.3rem .2rem 0;min-height:1.2em}',
    '.help{font-size:.85rem}.help summary{cursor:pointer;color:var(--muted)}',
    '@media (max-width:700px){#devices thead{display:none}',
    // Cards of one height each, so that the list can lay out only those in view.
    'tbody tr{display:flex;flex-wrap:wrap;align-content:flex-start;border-bottom:2px solid var(--line);padding:.35rem 0;overflow:hidden}',
    'tbody tr.dev{height:6rem;contain:strict}tbody tr.nofig{height:3.4rem}tbody tr.dev.held{height:7.2rem}tbody tr.nofig.held{height:4.6rem}',
    'tr.spacer{padding:0;border:0}tr.held td.last .sub{display:block;margin-left:0}',
    'td{border:0;padding:.05rem .3rem}td.st{order:-2;flex:1 1 55%;min-width:0}td.name{order:-3;position:static;max-width:45%}',
    'td.wide,td.spark,td.empty,tr.nofig td:not(.name):not(.st):not(.last){display:none}td .sub{display:inline;margin-left:.5rem}td .sub:empty{display:none}',
    'tr.group td,tr.note td{width:100%;white-space:normal}td.st .why{display:inline;margin-left:.5rem}td.num,td.last{font-size:.78rem;padding:0 .25rem}',
    'td[data-label]::before{content:attr(data-label) ": ";color:var(--muted)}td.name::before,td.st::before{content:none}}'
  ].join('');

  var core = null;
  var ui = {};
  var snap = null;            // the snapshot shown, as core.readSnapshot made it
  var arrivedAt = 0;          // when it arrived, on the page's clock
  var sortKey = null, sortDescending = false;
  var stateFilter = null;
  var collapsed = new Set();  // keys of the collapsed groups
  // Whether the devices that need no attention are listed by site and rack: a choice the
  // page remembers.
  var grouping = safeStorage('rigwarden.grouping') === 'on';
  var spanIndex = 0;
  var failures = 0;
  var inFlightSince = null;
  var pageError = null;       // the message of a failure of this page's own code
  var badAnswer = null;       // what is wrong with the server's last answer, when it is no device list
  var rowsByKey = new Map();  // device key -> its row element, kept across refreshes
  var groupRowsByKey = new Map();
  var plot = null;
  var detailPlot = null;
  var detailKey = null;

  function safeStorage(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  }

  function remember(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (e) {
      // A page without storage forgets the choice at the next load, nothing more.
    }
  }

  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // The page's colours, read from its styles once, and again after the colour scheme changes:
  // reading a computed style in the middle of a refresh makes the engine work out the styles
  // of all that the refresh has changed so far, there and then.
  var cssCache = new Map();
  function cssVar(name) {
    var v = cssCache.get(name);
    if (v === undefined) cssCache.set(name, v = getComputedStyle(document.documentElement).getPropertyValue(name).trim());
    return v;
  }
  if (window.matchMedia) {
    var scheme = window.matchMedia('(prefers-color-scheme: dark)');
    var forget = function () { cssCache.clear(); };
    if (scheme.addEventListener) scheme.addEventListener('change', forget);
  }

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  // An age within which a figure is the latest there can be: an interval, the poll, a request.
  function freshMs() { return snap ? (snap.interval + snap.pollSeconds + 2) * 1000 : 5000; }

  function intervalMs() { return REFRESH_OVERRIDE_MS || (snap ? snap.interval * 1000 : 10000); }

