// Actions on devices from the dashboard: offered only when rigwarden answers the action route
// (an operators file enabled it) and this tab holds an operator's token. The token is asked
// once and kept in sessionStorage, so it goes with the tab; it travels in the Authorization
// header, which no page of another origin can make this browser send. Every action shows the
// device's state and reasons from a dry run before it asks for confirmation, and every result.
(function () {
  'use strict';

  var ROUTE = '/api/actions';
  var TOKEN_KEY = 'rigwarden.actionToken';
  var ACTIONS = [
    { name: 'restart', label: 'Restart' },
    { name: 'reboot', label: 'Reboot' },
    { name: 'locate-on', label: 'Locate on' },
    { name: 'locate-off', label: 'Locate off' },
    { name: 'switch-pool', label: 'Switch pool', argument: true }
  ];
  var CSS = [
    '.act{border-top:1px solid var(--line,#ccc);margin-top:.75rem;padding-top:.5rem}',
    '.act .row{display:flex;flex-wrap:wrap;gap:.4rem;align-items:center;margin:.3rem 0}',
    '.act .confirm{border:1px solid var(--warn,#8a5a00);border-radius:8px;padding:.4rem .6rem;margin:.4rem 0}',
    '.act .r-done{color:var(--ok,#146c34)}.act .r-refused,.act .r-denied,.act .r-failed,.act .r-unauthorized{color:var(--err,#b42318)}',
    '.act ul{margin:.2rem 0;padding-left:1.2rem}.act .picks{max-height:12rem;overflow:auto}'
  ].join('');

  var state = { enabled: false, operator: null, detailKey: null };

  function storage() {
    try { return window.sessionStorage; } catch (e) { return null; }
  }
  function token() {
    var s = storage();
    return s ? s.getItem(TOKEN_KEY) : null;
  }
  function keepToken(t) {
    var s = storage();
    if (!s) return;
    if (t) s.setItem(TOKEN_KEY, t); else s.removeItem(TOKEN_KEY);
  }

  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function button(label, onClick) {
    var b = el('button', { type: 'button' }, label);
    b.addEventListener('click', onClick);
    return b;
  }

  // Posts body with the token; resolves with the status and the JSON lines of the answer,
  // calling onLine with each as it arrives (a staggered batch sends one per device).
  function post(body, onLine) {
    var headers = { 'Content-Type': 'application/json' };
    if (token()) headers.Authorization = 'Bearer ' + token();
    return fetch(ROUTE, { method: 'POST', headers: headers, body: JSON.stringify(body), cache: 'no-store' })
      .then(function (response) {
        var lines = [];
        var rest = '';
        var take = function (text, last) {
          rest += text;
          var parts = rest.split('\n');
          rest = last ? '' : parts.pop();
          parts.forEach(function (p) {
            if (!p.trim()) return;
            var value = null;
            try { value = JSON.parse(p); } catch (e) { return; }
            lines.push(value);
            if (onLine) onLine(value);
          });
        };
        if (!response.body || !response.body.getReader) {
          return response.text().then(function (t) { take(t, true); return { status: response.status, lines: lines }; });
        }
        var reader = response.body.getReader();
        var decoder = new TextDecoder();
        var pump = function () {
          return reader.read().then(function (chunk) {
            if (chunk.done) { take(decoder.decode(), true); return { status: response.status, lines: lines }; }
            take(decoder.decode(chunk.value, { stream: true }), false);
            return pump();
          });
        };
        return pump();
      });
  }

  function resultText(r) {
    var words = r.device + ': ' + r.action + (r.argument ? ' ' + r.argument : '') + ' ' + r.result;
    if (r.status) words += ' (STATUS=' + r.status + (r.message ? ', ' + r.message : '') + ')';
    if (r.reason) words += ': ' + r.reason;
    return words;
  }

  function errorText(answer) {
    var first = answer.lines[0] || {};
    if (answer.status === 401) return 'The token was refused; sign in again.';
    return 'Refused (' + answer.status + '): ' + (first.message || 'no reason given');
  }

  // The plan of a dry run as a list: each device's state and reasons, and what refuses it.
  function planList(plan) {
    var ul = el('ul', { 'class': 'plan' });
    plan.devices.forEach(function (d) {
      var text = d.device + ' — ' + (d.state || 'unknown') + (d.reasons && d.reasons.length ? ': ' + d.reasons.join('; ') : '');
      if (plan.spreadSeconds > 0) text += ' — at +' + Math.round(d.at) + ' s';
      if (d.refusal) text += ' — will be refused: ' + d.refusal;
      ul.appendChild(el('li', { 'class': d.refusal ? 'r-refused' : '' }, text));
    });
    return ul;
  }

  // A dry run, the confirmation with its plan, then the run with each result as it comes.
  function ask(into, body) {
    into.textContent = '';
    var dry = Object.assign({}, body, { dryRun: true });
    return post(dry).then(function (answer) {
      if (answer.status !== 200 || !answer.lines[0] || !answer.lines[0].plan) {
        into.appendChild(el('p', { 'class': 'r-failed', role: 'alert' }, errorText(answer)));
        if (answer.status === 401) signOut();
        return;
      }
      var plan = answer.lines[0].plan;
      var box = el('div', { 'class': 'confirm', role: 'group', 'aria-label': 'Confirm the action' });
      box.appendChild(el('p', {}, 'Confirm ' + plan.action + (plan.argument ? ' ' + plan.argument : '') + ' of ' +
        plan.devices.length + (plan.devices.length === 1 ? ' device' : ' devices') +
        (plan.spreadSeconds > 0 ? ' over ' + plan.spreadSeconds + ' s' : '') + ':'));
      box.appendChild(planList(plan));
      var results = el('ul', { 'class': 'results', 'aria-live': 'polite' });
      var confirm = button('Confirm', function () {
        confirm.disabled = true;
        cancel.disabled = true;
        post(body, function (line) {
          if (line.result) results.appendChild(el('li', { 'class': 'r-' + line.result }, resultText(line)));
          if (line.summary) {
            var s = line.summary;
            results.appendChild(el('li', {}, 'Finished: ' + s.done + ' done, ' + s.refused + ' refused, ' +
              s.denied + ' denied, ' + s.failed + ' failed.'));
          }
        }).then(function (run) {
          if (run.status !== 200) results.appendChild(el('li', { 'class': 'r-failed', role: 'alert' }, errorText(run)));
        }, function () {
          results.appendChild(el('li', { 'class': 'r-failed', role: 'alert' }, 'The connection ended before every result came.'));
        });
      });
      var cancel = button('Cancel', function () { into.textContent = ''; });
      var row = el('div', { 'class': 'row' });
      row.appendChild(confirm);
      row.appendChild(cancel);
      box.appendChild(row);
      box.appendChild(results);
      into.appendChild(box);
      confirm.focus();
    });
  }

  // The action buttons, with a pool number field for switch-pool.
  function actionButtons(devicesOf, extra) {
    var wrap = el('div');
    var row = el('div', { 'class': 'row' });
    var pool = el('input', { type: 'number', min: '0', step: '1', value: '1', 'aria-label': 'Pool number', style: 'width:5rem' });
    var out = el('div', { 'class': 'outcome' });
    ACTIONS.forEach(function (a) {
      row.appendChild(button(a.label, function () {
        var body = Object.assign({ action: a.name, devices: devicesOf() }, extra ? extra() : {});
        if (!body.devices.length) {
          out.textContent = '';
          out.appendChild(el('p', { role: 'alert' }, 'Select at least one device.'));
          return;
        }
        if (a.argument) body.argument = String(pool.value);
        ask(out, body);
      }));
      if (a.argument) row.appendChild(pool);
    });
    wrap.appendChild(row);
    wrap.appendChild(out);
    return wrap;
  }

  // ---- signing in ----

  function signInForm(onDone) {
    var form = el('form', { 'class': 'row' });
    var input = el('input', { type: 'password', autocomplete: 'off', 'aria-label': 'Operator token', placeholder: 'operator token' });
    var message = el('span', { role: 'status' });
    form.appendChild(input);
    form.appendChild(el('button', { type: 'submit' }, 'Sign in'));
    form.appendChild(message);
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      keepToken(input.value.trim());
      post({ action: 'whoami' }).then(function (answer) {
        if (answer.status === 200 && answer.lines[0]) {
          state.operator = answer.lines[0].operator;
          onDone();
        } else {
          keepToken(null);
          message.textContent = answer.status === 429 ? 'Too many wrong tokens: wait and try again.' : 'Token refused.';
        }
      });
    });
    return form;
  }

  function signOut() {
    keepToken(null);
    state.operator = null;
    refresh();
  }

  // ---- the detail dialog and the selection of rows ----

  function detailSection() {
    var dialog = document.getElementById('detail');
    if (!dialog) return;
    var old = document.getElementById('detail-actions');
    if (old) old.remove();
    if (!state.enabled || !dialog.open || state.detailKey === null) return;
    var section = el('section', { id: 'detail-actions', 'class': 'act', 'aria-labelledby': 'detail-actions-title' });
    section.appendChild(el('h3', { id: 'detail-actions-title' }, 'Actions'));
    if (!state.operator) section.appendChild(signInForm(refresh));
    else {
      section.appendChild(el('p', { 'class': 'muted' }, 'Signed in as ' + state.operator + '.'));
      var key = state.detailKey;
      section.appendChild(actionButtons(function () { return [key]; }));
    }
    dialog.appendChild(section);
  }

  function shownDevices() {
    return Array.from(document.querySelectorAll('tr.dev[data-device]')).map(function (tr) {
      return tr.getAttribute('data-device');
    });
  }

  function batchCard() {
    var old = document.getElementById('batch-actions');
    if (old) old.remove();
    var main = document.querySelector('main');
    if (!state.enabled || !main) return;
    var card = el('section', { id: 'batch-actions', 'class': 'card act', 'aria-labelledby': 'batch-actions-title' });
    card.appendChild(el('h2', { id: 'batch-actions-title' }, 'Actions on a selection of devices'));
    if (!state.operator) {
      card.appendChild(signInForm(refresh));
      main.appendChild(card);
      return;
    }
    var top = el('div', { 'class': 'row' });
    top.appendChild(el('span', { 'class': 'muted' }, 'Signed in as ' + state.operator + '.'));
    top.appendChild(button('Sign out', signOut));
    card.appendChild(top);
    var picks = el('div', { 'class': 'picks' });
    var fill = function () {
      picks.textContent = '';
      shownDevices().forEach(function (name) {
        var label = el('label', { style: 'display:inline-block;margin-right:.8rem' });
        var box = el('input', { type: 'checkbox', value: name });
        label.appendChild(box);
        label.appendChild(document.createTextNode(' ' + name));
        picks.appendChild(label);
      });
    };
    var controls = el('div', { 'class': 'row' });
    controls.appendChild(button('Take the rows shown', fill));
    controls.appendChild(button('Select all', function () {
      picks.querySelectorAll('input').forEach(function (b) { b.checked = true; });
    }));
    var spread = el('input', { type: 'number', min: '0', step: '1', value: '0', 'aria-label': 'Spread over seconds', style: 'width:6rem' });
    controls.appendChild(el('span', {}, 'spread over (s)'));
    controls.appendChild(spread);
    card.appendChild(controls);
    card.appendChild(picks);
    card.appendChild(actionButtons(function () {
      return Array.from(picks.querySelectorAll('input:checked')).map(function (b) { return b.value; });
    }, function () { return { spreadSeconds: Number(spread.value) || 0 }; }));
    main.appendChild(card);
    fill();
  }

  function refresh() {
    detailSection();
    batchCard();
  }

  // The page builds itself after this script has run: the rows and the dialog are watched for.
  function watch() {
    document.addEventListener('click', function (e) {
      var row = e.target.closest && e.target.closest('tr.dev[data-device]');
      if (row) state.detailKey = row.getAttribute('data-device');
    }, true);
    document.addEventListener('keydown', function (e) {
      var row = e.target.closest && e.target.closest('tr.dev[data-device]');
      if (row && (e.key === 'Enter' || e.key === ' ')) state.detailKey = row.getAttribute('data-device');
    }, true);
    var seen = false;
    new MutationObserver(function () {
      var dialog = document.getElementById('detail');
      var open = !!(dialog && dialog.open);
      if (open !== seen) {
        seen = open;
        if (open) detailSection();
      }
      if (!document.getElementById('batch-actions') && document.querySelector('main')) batchCard();
    }).observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['open'] });
  }

  function start() {
    var style = el('style', {}, CSS);
    document.head.appendChild(style);
    // A GET of the route is never an action: rigwarden answers 405 when actions are enabled,
    // and like any unknown route (200, no body) when they are not.
    return fetch(ROUTE, { cache: 'no-store' }).then(function (response) {
      state.enabled = response.status === 405;
      if (!state.enabled) return;
      watch();
      if (!token()) return refresh();
      return post({ action: 'whoami' }).then(function (answer) {
        if (answer.status === 200 && answer.lines[0]) state.operator = answer.lines[0].operator;
        else keepToken(null);
        refresh();
      });
    }).catch(function () { /* without the route, no actions */ });
  }

  // For the tests: resolves once the page knows whether actions are enabled and who signed in.
  window.RigwardenActions = { state: state, ready: null };
  window.RigwardenActions.ready = new Promise(function (resolve) {
    var go = function () { start().then(resolve, resolve); };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', go);
    else go();
  });
})();
