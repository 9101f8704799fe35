'use strict';
const test = require('node:test');
const assert = require('node:assert');
const core = require('../rigwarden-core.js');
const h = require('../rigwarden-history.js');

test('a series of the store keeps the slots with a value, at their times', () => {
  const doc = { start: 600, step: 60, hashrate: [1, null, 3, 'x', Infinity, 6] };
  assert.deepStrictEqual(h.seriesPoints(doc, 'hashrate'), { times: [600e3, 720e3, 900e3], values: [1, 3, 6], step: 60 });
  for (const bad of [null, {}, { start: 0, step: 60 }, { error: 'HISTORY_UNAVAILABLE' }]) {
    assert.deepStrictEqual(h.seriesPoints(bad, 'hashrate').times, []);
  }
});

test('the store reaches back before the page, and an outage in either stays a gap', () => {
  // The store: minutes 0, 1, then rigwarden was down for minutes 2 to 4, then 5 and 6; the
  // page's own points begin within minute 6, every 10 s.
  const server = h.seriesPoints({ start: 0, step: 60, hashrate: [1, 1, null, null, null, 2, 2] }, 'hashrate');
  const local = { times: [360e3, 370e3, 380e3], values: [3, 3, 3] };
  const g = h.joinSeries(server, local, 20e3, core.withGaps);
  assert.deepStrictEqual(g.xs.filter((x, i) => g.ys[i] !== null), [0, 60e3, 300e3, 360e3, 370e3, 380e3]);
  assert.deepStrictEqual(g.gaps, [[60e3, 300e3]]);
  // The store's point at the page's first time is the page's.
  assert.ok(!g.xs.includes(360e3) || g.ys[g.xs.indexOf(360e3)] === 3);
  // The page started long after the store's last point: a gap between them too.
  const late = h.joinSeries(server, { times: [900e3], values: [3] }, 20e3, core.withGaps);
  assert.deepStrictEqual(late.gaps, [[60e3, 300e3], [360e3, 900e3]]);
});

test('the event log reads as the event list, pages join once each, and a cut list says so', () => {
  assert.deepStrictEqual(h.eventFromLog({ id: 7, time: 5, kind: 'state', device: 'a', from: 'ok', to: 'unreachable', reasons: 'connection refused' }),
    { id: 7, time: 5, device: 'a', from: 'ok', to: 'unreachable', reason: 'connection refused' });
  const first = h.eventFromLog({ id: 8, time: 5, kind: 'state', device: 'b', from: '', to: 'degraded', reasons: 'fan 1 stopped' });
  assert.strictEqual(h.eventLine(first, 5000, core).replace(/^\S+ /, ''), 'b: first reading: degraded (fan 1 stopped)');
  const start = h.eventFromLog({ id: 1, time: 5, kind: 'poller', device: '', from: '', to: 'started', reasons: 'rigwarden started' });
  assert.strictEqual(h.eventLine(start, 5000, core).replace(/^\S+ /, ''), 'rigwarden: poller started (rigwarden started)');
  const ev = (id) => ({ id });
  assert.deepStrictEqual(h.mergeFirstPage([ev(5), ev(4), ev(3), ev(2), ev(1)], [ev(7), ev(6), ev(5), ev(4)]).map((e) => e.id),
    [7, 6, 5, 4, 3, 2, 1]);
  assert.deepStrictEqual(h.mergeFirstPage([], []), []);
  assert.strictEqual(h.cutText(100, 300), '100 of 300 events');
  assert.strictEqual(h.cutText(300, 300), '');
});
