'use strict';
const test = require('node:test');
const assert = require('node:assert');
const core = require('../rigwarden-core.js');
const { device, deadDevice, snapshot } = require('./support.js');

test('the state list keeps its stored order', () => {
  // The history stores states as these indices: a reordering would relabel a stored day.
  assert.deepStrictEqual(core.STATES, ['unreachable', 'error', 'not hashing', 'degraded', 'ok', 'not polled', 'pending']);
});

test('a device the page cannot read is an error row of its own and hides no other', () => {
  const cases = [
    [null, 'device 1', /not an object/],
    [{ name: 'x' }, 'x', /unknown state "undefined"/],
    [{ name: 'y', state: 'fine' }, 'y', /unknown state "fine"/],
    [{ state: 'ok' }, 'device 1', /no name/],
    [{ name: 'toString', state: 'ok', reasons: 'no array', temperature: 7, fans: [{ rpm: 'fast' }], pools: {} }, 'toString', null],
  ];
  for (const [d, name, reason] of cases) {
    const s = core.readSnapshot({ devices: [d, device('good')] });
    assert.strictEqual(s.kind, 'ok');
    const row = s.rows.find((r) => r.name === name);
    assert.ok(row, name);
    if (reason) {
      assert.strictEqual(row.state, 'error');
      assert.match(row.reasons[0], /^dashboard cannot show this device: /);
      assert.match(row.reasons[0], reason);
    } else {
      assert.deepStrictEqual([row.state, row.reasons, row.temperature.max, row.fans, row.pools], ['ok', [], null, [], []]);
    }
    assert.strictEqual(s.rows.find((r) => r.name === 'good').state, 'ok');
  }
  for (const doc of [null, 'text', {}, { devices: {} }, []]) assert.strictEqual(core.readSnapshot(doc).kind, 'error');
});

test('names from outside never reach an object prototype', () => {
  const names = ['__proto__', 'constructor', 'toString', 'hasOwnProperty'];
  const s = core.readSnapshot(snapshot(names.map((n) => device(n, { site: n, rack: n }))));
  assert.deepStrictEqual(s.rows.map((r) => r.state), ['ok', 'ok', 'ok', 'ok']);
  const groups = core.groupRows(s.rows);
  assert.deepStrictEqual(groups.map((g) => g.label), ['__proto__', 'constructor', 'hasOwnProperty', 'toString']);
  assert.deepStrictEqual(groups.map((g) => g.rows.length), [1, 1, 1, 1]);
  const twice = core.readSnapshot({ devices: [device('a'), device('a')] });
  assert.deepStrictEqual(twice.rows.map((r) => r.key), ['a', 'a #2']);
});

test('problems first, worst first, names in natural order; columns sort with missing values last', () => {
  const s = core.readSnapshot(snapshot([
    device('rack10'), device('rack9'), device('rack2-b', { state: 'not hashing', reasons: ['not hashing'], hashrate: 0 }),
    deadDevice('rack2-a'), device('rack3', { state: 'degraded', reasons: ['TMax 96 °C above 90 °C'], hashrate: 7e13 }),
    device('Rack1', { state: 'error', reasons: ['Access denied'], hashrate: null }), device('rack4', { state: 'not polled' }),
  ]));
  assert.deepStrictEqual(s.rows.map((r) => r.name), ['rack2-a', 'Rack1', 'rack2-b', 'rack3', 'rack9', 'rack10', 'rack4']);
  assert.deepStrictEqual(core.sortRows(s.rows, 'hashrate', true).map((r) => r.name),
    ['rack4', 'rack9', 'rack10', 'rack3', 'rack2-b', 'Rack1', 'rack2-a']);
  assert.deepStrictEqual(core.sortRows(s.rows, 'hashrate', false).map((r) => r.name).slice(0, 2), ['rack2-b', 'rack3']);
  assert.deepStrictEqual(core.sortRows(s.rows, 'name').map((r) => r.name),
    ['Rack1', 'rack2-a', 'rack2-b', 'rack3', 'rack4', 'rack9', 'rack10']);
  assert.strictEqual(core.countsText(s.counts), '1 unreachable · 1 error · 1 not hashing · 1 degraded · 2 ok · 1 not polled');
  assert.strictEqual(core.fleetText(s.fleet), '4 of 7 devices need attention: rack2-a, Rack1, rack2-b and 1 more · fleet 313.00 TH/s');
  assert.strictEqual(core.fleetText(core.readSnapshot(snapshot([device('a')])).fleet), 'All 1 device ok · fleet 81.00 TH/s');
  // Just after a start: a device not asked yet is never counted as ok.
  const starting = snapshot([device('a'), device('b', { state: 'pending', reasons: ['not asked yet'], hashrate: null })]);
  assert.strictEqual(core.fleetText(core.readSnapshot(starting).fleet), 'None of 2 devices needs attention so far · 1 not asked yet · fleet 81.00 TH/s');
});

test('the filter matches every word in the name, state, reasons, site or rack', () => {
  const s = core.readSnapshot(snapshot([
    device('a1', { site: 'North', rack: 'r7' }), deadDevice('b2', { site: 'South', rack: 'r1' }),
    device('c3', { state: 'degraded', reasons: ['fan 1 stopped'], rack: 'r7' }),
  ]));
  const cases = [['degraded', ['c3']], ['FAN', ['c3']], ['north', ['a1']], ['r7', ['c3', 'a1']], ['refused', ['b2']],
    ['r7 stopped', ['c3']], ['not hashing', []], ['', ['b2', 'c3', 'a1']], ['zzz', []]];
  for (const [query, names] of cases) {
    assert.deepStrictEqual(s.rows.filter((r) => core.matches(r, query)).map((r) => r.name), names, query);
  }
});

test('groups: sites then racks in natural order, each with counts and hashrate, problems first inside', () => {
  const s = core.readSnapshot(snapshot([
    device('n-1', { site: 'north', rack: 'r10' }), deadDevice('n-2', { site: 'north', rack: 'r10' }),
    device('n-3', { site: 'north', rack: 'r9' }), device('s-1', { site: 'south', rack: '' }), device('x', {}),
  ]));
  const groups = core.groupRows(s.rows);
  assert.deepStrictEqual(groups.map((g) => [g.label, g.racks.map((r) => [r.label, r.rows.map((d) => d.name)])]), [
    ['no site', [['no rack', ['x']]]],
    ['north', [['r9', ['n-3']], ['r10', ['n-2', 'n-1']]]],
    ['south', [['no rack', ['s-1']]]],
  ]);
  assert.strictEqual(core.groupText(groups[1]), '3 devices · 1 unreachable · 162.00 TH/s');
  assert.strictEqual(core.groupRows(core.readSnapshot(snapshot([device('a')])).rows), null);
});

test('events of the last 24 h, newest first, of the fleet or of one device', () => {
  const now = Date.UTC(2026, 11, 20, 12);
  const t = now / 1000;
  const events = [
    { time: t - 90000, device: 'a', from: 'ok', to: 'unreachable', reason: 'connection refused' },
    { time: t - 600, device: 'a', from: 'ok', to: 'unreachable', reason: 'connection refused' },
    { time: t - 60, device: 'a', from: 'unreachable', to: 'ok', reason: '' },
    { time: t - 300, device: 'b', from: 'ok', to: 'degraded', reason: 'fan 1 stopped' },
    // The edge of the day is in it; a second before it is not.
    { time: t - 86400, device: 'b', from: 'degraded', to: 'ok', reason: '' },
    { time: t - 86401, device: 'b', from: 'ok', to: 'degraded', reason: 'fan 1 stopped' },
  ];
  const s = core.readSnapshot(snapshot([], { events: events.concat([{ time: 'x' }, null]) }));
  assert.deepStrictEqual(core.recentEvents(s.events, now).map((e) => e.time), [t - 60, t - 300, t - 600, t - 86400]);
  assert.deepStrictEqual(core.recentEvents(s.events, now, 'a').map((e) => e.to), ['ok', 'unreachable']);
  assert.match(core.eventText(events[1], now), /^\d\d:\d\d:\d\d a: ok → unreachable \(connection refused\)$/);
  assert.match(core.eventText(events[2], now), /^\d\d:\d\d:\d\d a: unreachable → ok$/);
  assert.match(core.eventText({ time: t - 5, device: 'c', from: null, to: 'degraded', reason: 'fan 1 stopped' }, now),
    /^\d\d:\d\d:\d\d c: first reading: degraded \(fan 1 stopped\)$/);
});

test('durations, ages, clock times and thresholds are said as people say them', () => {
  const durations = [[0, '0 s'], [59.9, '59 s'], [60, '1 min'], [130, '2 min 10 s'], [3600, '1 h'], [3725, '1 h 2 min'],
    [86400 * 2 + 3600 * 4 + 5, '2 d 4 h'], [-1, '—'], [NaN, '—']];
  for (const [s, text] of durations) assert.strictEqual(core.formatDuration(s), text, String(s));
  assert.strictEqual(core.formatAgo(3000), 'just now');
  assert.strictEqual(core.formatAgo(130000), '2 min 10 s ago');
  assert.deepStrictEqual([0, 11999, 12000, 59999, 60000, 130000, 3725000].map((ms) => core.formatAgoCoarse(ms, 12000)),
    ['just now', 'just now', 'under 1 min ago', 'under 1 min ago', '1 min ago', '2 min ago', '1 h 2 min ago']);
  const now = new Date(2026, 11, 20, 14, 3, 12).getTime();
  assert.strictEqual(core.formatClock(now - 60000, now), '14:02:12');
  assert.strictEqual(core.formatClock(now - 86400e3, now), '2026-12-19 14:03');
  assert.strictEqual(core.lastReplyText(null, now), 'never answered');
  assert.strictEqual(core.lastReplyText(null, now, true), 'no readable reply yet');
  assert.strictEqual(core.formatAxisTime(new Date(2026, 11, 20, 15, 4).getTime()), '15:04');
  assert.strictEqual(core.lastReplyText(now / 1000 - 130, now), '14:01:02 (2 min 10 s ago)');
  const thresholds = [[{ value: 90, unit: '°C', text: 'hottest chip above this' }, '90 °C — hottest chip above this'],
    [{ value: 900, unit: 's', text: 'no share for this long' }, '15 min — no share for this long'],
    [{ value: 80, unit: '%', text: 'below this share' }, '80 % — below this share'], [{ text: 'plain' }, 'plain']];
  for (const [t, text] of thresholds) assert.strictEqual(core.thresholdText(t), text);
});

test('units are chosen from the largest value, GH/s up to EH/s', () => {
  const cases = [[9.0102e11, 'GH/s', '901.02'], [8.123e13, 'TH/s', '81.23'], [4.53e15, 'PH/s', '4.53'],
    [2.5e18, 'EH/s', '2.50'], [0, 'GH/s', '0.00']];
  for (const [hs, unit, text] of cases) {
    const u = core.chooseUnit(hs);
    assert.strictEqual(u.name, unit);
    assert.strictEqual(core.formatIn(hs, u), text);
  }
  assert.strictEqual(core.formatHashrate(null), '—');
  const row = core.readSnapshot(snapshot([device('a', { hashrate: 1e14, power: { fault: 0, watts: 3000 } })])).rows[0];
  assert.strictEqual(row.efficiency, 30);
  assert.strictEqual(core.readSnapshot(snapshot([device('a', { hashrate: 0 })])).rows[0].efficiency, null);
  assert.strictEqual(core.poolHost('stratum+tcp://pool.example:3333/x'), 'pool.example:3333');
});

test('staleness: age from arrival on the page clock, stale after two intervals and a poll', () => {
  const t = 1766239200;
  // On arrival 3 s old, 10 s later 13 s; a server clock 10 min ahead or behind counts as 0 or 20 s at most.
  assert.strictEqual(core.snapshotAge(t * 1000 + 13000, t * 1000 + 3000, t, 10), 13000);
  assert.strictEqual(core.snapshotAge(t * 1000, t * 1000, t + 600, 10), 0);
  assert.strictEqual(core.snapshotAge(t * 1000, t * 1000, t - 600, 10), 20000);
  assert.strictEqual(core.isStale(22000, 10, 0.5), false);
  assert.strictEqual(core.isStale(23000, 10, 0.5), true);
  assert.strictEqual(core.pageTitle(4, true), 'stale · (4) rigwarden');
  assert.strictEqual(core.pageTitle(0, false), 'rigwarden');
  assert.notStrictEqual(core.faviconColor(0, true), core.faviconColor(0, false));
  assert.strictEqual(core.faviconColor(0, true), core.faviconColor(3, true));
});

test('history keeps a day: every point of the last hour, one a minute before', () => {
  const now = 100 * 24 * 3600e3;
  const points = [];
  for (let t = now - 30 * 3600e3; t <= now; t += 10e3) points.push({ t });
  const kept = core.thinHistory(points, now);
  assert.ok(kept[0].t >= now - 24 * 3600e3);
  assert.strictEqual(kept.filter((p) => p.t >= now - 3600e3).length, 361);
  assert.ok(kept.length <= 1741, String(kept.length));
});

test('the hour that keeps every point includes its edge; before it, each minute keeps its last point', () => {
  // Half a minute past a whole one, so that the edge falls inside a minute: a point at the edge
  // belongs to the hour, and the one 10 s before it is then the last of its minute outside.
  const hour = 3600e3, now = 100 * 24 * hour + 30e3;
  const points = [];
  for (let t = now - 3 * hour; t <= now; t += 10e3) points.push({ t });
  const kept = core.thinHistory(points, now);
  assert.strictEqual(kept.filter((p) => p.t >= now - hour).length, 361);
  const before = kept.filter((p) => p.t < now - hour).map((p) => p.t);
  assert.strictEqual(before[before.length - 1], now - hour - 10e3);
  // Every other minute is kept by its point at :50, none by an earlier one, none twice.
  assert.deepStrictEqual(before.slice(1, -1).filter((t) => t % 60e3 !== 50e3), []);
  assert.strictEqual(new Set(before.map((t) => Math.floor(t / 60e3))).size, before.length);
  assert.strictEqual(before.length, 2 * 60 + 1);
});

test('a failed refresh is retried after 2 s, doubling up to the interval; a success waits the interval', () => {
  const cases = [[0, 10e3, 10e3], [1, 10e3, 2e3], [2, 10e3, 4e3], [3, 10e3, 8e3], [4, 10e3, 10e3], [60, 10e3, 10e3],
    [1, 1e3, 1e3], [3, 60e3, 8e3]];
  for (const [failures, interval, wait] of cases) {
    assert.strictEqual(core.retryDelay(failures, interval), wait, `${failures} failures, interval ${interval}`);
  }
});

test('a gap longer than twice the interval becomes a hole in the plotted series', () => {
  const g = core.withGaps([0, 10, 20, 7220, 7230], [1, 2, NaN, 4, 5], 20);
  assert.deepStrictEqual(g.ys, [1, 2, null, null, 4, 5]);
  assert.deepStrictEqual(g.gaps, [[20, 7220]]);
  assert.deepStrictEqual(core.withGaps([0, 20, 40], [1, 1, 1], 20).gaps, []);
});

test('a sparkline breaks at gaps and keeps each pixel column\'s lowest and highest point', () => {
  const at = (d) => d.match(/[ML][^ML]+/g).map((p) => [p[0], ...p.slice(1).split(' ').map(Number)]);
  // A box of 12 px: 10 px of columns from x = 1; the values' range fills 2 .. 10 of its 12.
  const cases = [
    ['one point a column', { xs: [0, 5, 10], ys: [1, 2, 1], from: 0, to: 10 }, [['M', 1, 6], ['L', 6, 2], ['L', 11, 6]]],
    ['a gap starts a new line', { xs: [0, 2, 5, 8], ys: [2, 2, null, 2], from: 0, to: 10 }, [['M', 1, 2], ['L', 3, 2], ['M', 9, 2]]],
    ['many points in a column: its lowest and highest, in their order', { xs: [0, 0.1, 0.2, 0.3, 9], ys: [1, 2, 0, 1, 1], from: 0, to: 9 },
      [['M', 1, 2], ['L', 1, 10], ['L', 11, 6]]],
    ['a device that never hashes lies at the bottom', { xs: [0, 10], ys: [0, 0], from: 0, to: 10 }, [['M', 1, 10], ['L', 11, 10]]],
    ['nothing to draw', { xs: [], ys: [], from: 0, to: 10 }, null],
  ];
  for (const [what, series, want] of cases) {
    const d = core.sparkPath(series, 12, 12);
    assert.deepStrictEqual(d === '' ? null : at(d), want, what);
  }
});

test('hashrates pack into two bytes each, unknown ones kept apart', () => {
  const values = [8.1e13, 0, NaN, 4.05e13, 1.2e14, -1];
  const { codes, scale } = core.packHashrates(values);
  assert.ok(codes instanceof Uint16Array);
  const back = values.map((v, k) => core.unpackHashrate(codes, scale, k));
  assert.ok(Math.abs(back[0] - 8.1e13) <= 1.2e14 / 65534);
  assert.deepStrictEqual([back[1], back[4]], [0, 1.2e14]);
  assert.ok(Number.isNaN(back[2]) && Number.isNaN(back[5]));
  assert.ok(Number.isNaN(core.unpackHashrate(core.packHashrates([NaN]).codes, 1, 0)));
});

test('the table lists every device that needs attention first, across sites; a column sorts the whole fleet', () => {
  const at = (site, rack) => ({ site, rack });
  const s = core.readSnapshot(snapshot([
    device('a-1', { ...at('a', 'r1'), temperature: { inlet: 20, max: 97, avg: 80 } }), device('a-2', at('a', 'r1')),
    deadDevice('b-1', at('b', 'r1')), device('b-2', { ...at('b', 'r2'), state: 'degraded', reasons: ['fan 1 stopped'] }),
    device('c-1', { ...at('c', 'r1'), temperature: { inlet: 20, max: 60, avg: 50 } }), device('c-2', { ...at('c', 'r1'), state: 'not polled' }),
  ]));
  const shown = (items) => items.map((i) => (i.row ? i.row.name : i.note !== undefined ? 'note: ' + i.note : i.level + ' ' + i.group.label));
  const cases = [
    [{}, ['note: 2 devices need attention, worst first; 4 others below', 'b-1', 'b-2', 'note: 4 other devices: 3 ok · 1 not polled',
      'a-1', 'a-2', 'c-1', 'c-2']],
    [{ grouped: true, collapsed: new Set(['rack\nc\nr1']) }, ['note: 2 devices need attention, worst first; 4 others below', 'b-1', 'b-2',
      'note: 4 other devices by site and rack: 3 ok · 1 not polled', 'site a', 'rack r1', 'a-1', 'a-2', 'site c', 'rack r1']],
    [{ grouped: true, sortKey: 'temperature', descending: true }, ['a-1', 'a-2', 'b-2', 'c-2', 'c-1', 'b-1']],
    [{ sortKey: 'name' }, ['a-1', 'a-2', 'b-1', 'b-2', 'c-1', 'c-2']],
    [{ descending: true }, ['c-2', 'a-1', 'a-2', 'c-1', 'b-2', 'b-1']],
  ];
  for (const [opts, expected] of cases) {
    assert.deepStrictEqual(shown(core.tableItems(s.rows, { states: s.states, ...opts })), expected, JSON.stringify(opts));
  }
  // All healthy, or all in trouble: nothing to count apart.
  const ok = core.readSnapshot(snapshot([device('x'), device('y')]));
  assert.deepStrictEqual(shown(core.tableItems(ok.rows, {})), ['x', 'y']);
});

test('a state the server lists is shown in its place, one it does not list is an error row', () => {
  const states = ['unreachable', 'error', 'not hashing', 'degraded', 'ok', 'not polled', 'not yet asked'];
  const doc = snapshot([device('a', { state: 'not yet asked', reasons: [] }), device('b'), device('c', { state: 'overheated', reasons: ['x'] }),
    device('d', { state: 'rebooting' })], { states: states.slice(0, 3).concat(['rebooting'], states.slice(3)) });
  const s = core.readSnapshot(doc);
  const byName = new Map(s.rows.map((r) => [r.name, r]));
  assert.deepStrictEqual(['a', 'b', 'c', 'd'].map((n) => [byName.get(n).state, byName.get(n).problem]),
    [['not yet asked', false], ['ok', false], ['error', true], ['rebooting', true]]);
  assert.match(byName.get('c').reasons[0], /unknown state "overheated"/);
  assert.deepStrictEqual(s.rows.map((r) => r.name), ['c', 'd', 'b', 'a']);
  assert.strictEqual(core.countsText(s.counts, s.states), '1 error · 1 rebooting · 1 ok · 1 not yet asked');
  assert.deepStrictEqual(s.fleet.attention, ['c', 'd']);
});

test('groups and racks say their hashrate, power and J/TH, and "no hashrate" rather than a made-up 0', () => {
  const s = core.readSnapshot(snapshot([device('a', { site: 's', rack: 'r', power: { fault: 0, watts: 3400 } }),
    device('b', { site: 's', rack: 'r', power: { fault: 0, watts: 3400 } }), deadDevice('c', { site: 's', rack: 'q' })]));
  const [site] = core.groupRows(s.rows);
  assert.strictEqual(core.groupText(site), '3 devices · 1 unreachable · 162.00 TH/s');
  assert.strictEqual(core.yieldText(site), '162.00 TH/s · 6800 W · 42.0 J/TH');
  assert.strictEqual(core.groupText(site.racks[0]), '1 device · 1 unreachable · no hashrate');
  assert.strictEqual(core.yieldText(site.racks[0]), 'no hashrate');
  // A device that draws power without hashing counts in the power, not in the J/TH.
  const idleDrawing = device('d', { site: 's', rack: 'r', state: 'not hashing', reasons: ['not hashing'], hashrate: 0, power: { fault: 0, watts: 3400 } });
  const [withIdle] = core.groupRows(core.readSnapshot(snapshot(s.rows.map((r) => r.raw).concat([idleDrawing]))).rows);
  assert.strictEqual(core.yieldText(withIdle), '162.00 TH/s · 10.2 kW · 42.0 J/TH');
  assert.deepStrictEqual([1.5e6, 34000, 950].map(core.formatPower), ['1.50 MW', '34.0 kW', '950 W']);
});

test('a tile\'s colour: its state, its hottest temperature or its hashrate against nominal, unknown apart', () => {
  const cases = [
    [{ state: 'degraded', reasons: ['x'] }, 'state', 'degraded'],
    [{ temperature: { inlet: 20, max: 59, avg: 50 } }, 'temperature', 't60'],
    [{ temperature: { inlet: 20, max: 90, avg: 50 } }, 'temperature', 'hot'],
    [{ temperature: { inlet: null, max: null, avg: null } }, 'temperature', 'none'],
    [{ ofNominal: 97 }, 'nominal', 'n105'],
    [{ hashrate: 4e13, nominal: 1e14 }, 'nominal', 'n50'],
    [{ hashrate: 1.1e14, nominal: 1e14 }, 'nominal', 'over'],
    [{}, 'nominal', 'none'],
  ];
  for (const [fields, mode, bucket] of cases) {
    const row = core.readSnapshot(snapshot([device('a', fields)])).rows[0];
    assert.strictEqual(core.tileBucket(row, mode), bucket, JSON.stringify(fields));
  }
});

test('the notice says when asics.json cannot be used, turns polling off or hides a device', () => {
  const notice = (config, rows) => core.configNotice(core.readSnapshot(snapshot(rows || [], { config })).config, (rows || []).length > 0);
  assert.strictEqual(notice({ valid: true, message: '' }), '');
  assert.strictEqual(notice({ valid: false, message: 'asics.json is larger than 32 MiB' }, [device('a')]),
    'The device configuration asics.json cannot be used: asics.json is larger than 32 MiB (shown: the last configuration that could).');
  assert.strictEqual(notice({ valid: true, message: '', polling: false, notes: ['"mode" is "Manual", not "manual": polling is off'] }),
    'No device is polled: asics.json: "mode" is "Manual", not "manual": polling is off.');
  assert.strictEqual(notice({ valid: true, message: '', polling: true, notes: ['device "a" is described more than once; the last description is used'] }),
    'asics.json: device "a" is described more than once; the last description is used.');
});

test('the reader\'s columns give the rows a whole document gives, refresh after refresh', () => {
  // What the table, the counts, the farm and the filter read of a row.
  const seen = (s) => ({ counts: [...s.counts], fleet: s.fleet, rows: s.rows.map((r) => ({
    key: r.key, name: r.name, state: r.state, reasons: r.reasons, problem: r.problem, rank: r.rank, ord: r.ord,
    hashrate: r.hashrate, average: r.average, ofNominal: r.ofNominal, tmax: r.tmax, fanMin: r.fanMin, watts: r.watts,
    efficiency: r.efficiency, boards: [r.boardsWorking, r.boardsExpected], rejected: r.rejectedPercent, uptime: r.uptime,
    lastReply: r.lastReply, inFlightSince: r.inFlightSince, status: r.status, failure: r.failure, where: [r.site, r.rack, r.address, r.type, r.typeName],
    pool: r.pool && [core.poolHost(r.pool.url), r.pool.active], pools: r.pools.length > 0,
    window: r.windows[0] && [r.windows[0].window, r.windows[0].seconds, r.windows[0].hashrate], temperature: r.temperature.max,
    search: r.search,
  })) });
  const states = core.STATES.concat(['sleeping']);
  const fleet = (k) => [
    device('rig10', { site: 'north', rack: 'r1', hashrate: 8e13 + k, temperature: { max: 70 + k },
      windows: [{ window: '30s', seconds: 30, hashrate: 8e13 + k }], pools: [{ url: 'stratum+tcp://b:2', alive: true, active: k === 1 }] }),
    device('rig9', { state: 'degraded', reasons: k % 2 ? ['TMax 96 °C above 90 °C', 'fan 2 stopped'] : ['fan 2 stopped'],
      inFlightSince: k % 2 ? 1766239190.5 : null }),
    deadDevice('rig-dead'),
    device('rig-none-alive', { pools: [{ url: 'stratum+tcp://a:1', alive: false, active: false }] }),
    device('rig-no-pool', { pools: [], windows: [{ window: '5m', seconds: 300, hashrate: 1e13 }], nominal: 1e14 }),
    device('rig-of', { ofNominal: 97.5, temperature: 'hot', fans: [{ rpm: 'fast' }, { rpm: 4100 }], power: null }),
    device('rig10', { state: k > 1 ? 'sleeping' : 'ok' }),
    device('__proto__', { reasons: ['a\nb', 7] }),
    null,
    { name: 'listed', state: ['ok'] },
    { name: 'unknown', state: 'fine' },
    { state: 'ok' },
  ];
  // A reader of documents one after the other, as the worker and the page take them: the
  // columns across the wire (a structured clone), their texts taken in, read when asked.
  const reader = () => {
    let sent = null, kept = null;
    return (devices, read = true) => {
      // In the order given, the odd elements among them.
      const doc = { ...snapshot([], { states }), devices };
      const made = core.deviceColumns(doc.devices, sent);
      sent = made.texts;
      const columns = structuredClone(made.columns);
      const texts = { ...columns.texts };
      kept = core.takeColumnTexts(columns, kept);
      const partial = read ? core.readSnapshot({ ...doc, devices: null, columns }) : null;
      if (partial) assert.deepStrictEqual(seen(partial), seen(core.readSnapshot(doc)));
      return { texts, partial, sent };
    };
  };
  const next = reader();
  let sent = null;
  for (let k = 0; k < 4; k++) {
    // Texts taken in and not read (the page failed to draw them): the next columns' changes
    // are not the changes since what the rows hold.
    const { texts, partial, sent: now } = next(fleet(k), k !== 2);
    sent = now;
    if (k === 1) assert.ok(texts.reasons.changes && texts.state === null, 'few changes go as changes');
    if (partial) assert.ok(partial.rows.some((r) => r.partial));
  }
  // A fleet that grew is sent whole; a change the page does not have is an error, not a guess.
  const grown = core.deviceColumns(fleet(0).concat([device('new')]), sent).columns;
  assert.ok(Array.isArray(grown.texts.name));
  assert.throws(() => core.takeColumnTexts(core.deviceColumns(fleet(1), sent).columns, null));
  // Of a fleet whose texts did not change every row is kept as it was, its key (a repeated
  // name told apart), its place among the names and its problem included; a renamed device
  // and a changed state are not.
  const plain = (k) => [device('b9', { hashrate: 1e13 + k }), device(k === 2 ? 'a0' : 'b10'), device('b9'),
    device('c', k === 2 ? { state: 'degraded', reasons: ['fan 1 stopped'] } : {})];
  const nextPlain = reader();
  for (let k = 0; k < 3; k++) assert.strictEqual(nextPlain(plain(k)).partial.listed.allKept, k === 1, 'plain refresh ' + k);
});

test('refresh after refresh, the order and the keys follow the states and the names', () => {
  // The page keeps what it worked out from the last list's names: every case is read after
  // the one before it, as a page reads its refreshes.
  const cases = [
    [[device('b2'), device('a10'), device('a9')], ['a9', 'a10', 'b2'], ['b2', 'a10', 'a9']],
    [[device('b2', { state: 'degraded', reasons: ['hot'] }), deadDevice('a10'), device('a9')], ['a10', 'b2', 'a9'], ['b2', 'a10', 'a9']],
    [[device('b2'), device('a10'), device('a9', { state: 'not polled' })], ['a10', 'b2', 'a9'], ['b2', 'a10', 'a9']],
    [[device('a9'), device('b2'), device('a10')], ['a9', 'a10', 'b2'], ['a9', 'b2', 'a10']],
    [[device('a9'), device('a9'), device('a10')], ['a9', 'a9 #2', 'a10'], ['a9', 'a9 #2', 'a10']],
    [[device('a9'), device('a10'), device('a9')], ['a9', 'a9 #2', 'a10'], ['a9', 'a10', 'a9 #2']],
  ];
  cases.forEach(([devices, ordered, keysInDocumentOrder], k) => {
    const s = core.readSnapshot(snapshot(devices));
    assert.deepStrictEqual(s.rows.map((r) => r.key), ordered, 'order, case ' + k);
    assert.deepStrictEqual(s.rows.slice().sort((x, y) => x.at - y.at || devices.indexOf(x.raw) - devices.indexOf(y.raw)).map((r) => r.key),
      keysInDocumentOrder, 'keys, case ' + k);
    assert.deepStrictEqual(s.rows, core.sortRows(s.rows), 'as a sort gives it, case ' + k);
  });
});

test('the rows that need not move: a longest increasing run of their new places', () => {
  const cases = [
    [[], 0],
    [[0, 1, 2, 3], 4],
    [[3, 2, 1, 0], 1],
    // The first row left for below: only it moves.
    [[4, 0, 1, 2, 3], 4],
    // One came up from below: only it moves.
    [[1, 2, 3, 0, 4], 4],
    [[2, 0, 3, 1, 5, 4, 6], 4],
  ];
  for (const [places, length] of cases) {
    const run = core.longestIncreasing(places);
    assert.strictEqual(run.length, length, JSON.stringify(places));
    run.forEach((k, i) => {
      assert.ok(k >= 0 && k < places.length);
      if (i) assert.ok(k > run[i - 1] && places[k] > places[run[i - 1]], JSON.stringify(places));
    });
  }
});

test('the reader\'s view of the fleet gives the table the page would make of the whole document', () => {
  const at = (site, rack, extra) => ({ site, rack, ...extra });
  const devices = [
    device('n-10', at('north', 'r1', { temperature: { inlet: 20, max: 97, avg: 80 } })), device('n-9', at('north', 'r1')),
    deadDevice('n-dead', at('north', 'r2')), device('s-2', at('south', 'r1', { state: 'degraded', reasons: ['fan 1 stopped'] })),
    device('s-1', at('south', 'r1', { inFlightSince: 1766239190.5 })), device('s-3', at('south', 'r2', { state: 'not polled' })),
    deadDevice('s-dead', at('south', 'r2')), device('loose', { hashrate: null, temperature: null, fans: [], boardsWorking: null }),
    device('n-idle', at('north', 'r0', { state: 'not polled' })),
  ];
  // In the order given, with an element the page cannot read among them.
  const doc = { ...snapshot([]), devices: [...devices.slice(0, 4), null, ...devices.slice(4)] };
  const whole = core.readSnapshot(doc);
  // What a row of the table is: its device, a header with its text, or a note.
  const shown = (items) => items.map((i) => (i.row ? i.row.key : i.note !== undefined ? 'note: ' + i.note :
    i.level + ' ' + i.group.label + ': ' + (i.group.text || core.groupText(i.group))));
  // The reader's side: its own rows from the columns it sends; the page's: the columns taken
  // in, in the document's order, with the reader's summary.
  const made = core.deviceColumns(doc.devices, null);
  const held = core.readSnapshot({ states: doc.states, columns: { ...made.columns, numbers: made.columns.numbers.slice(), texts: made.texts } });
  const summary = structuredClone(core.fleetSummary(held));
  const page = core.readSnapshot({ ...doc, devices: null, columns: structuredClone(made.columns), summary });
  assert.deepStrictEqual([...page.counts], [...whole.counts]);
  assert.deepStrictEqual(page.fleet, whole.fleet);
  assert.deepStrictEqual([summary.unitMax > 0, summary.windowName, summary.hasGroups], [true, '30s', true]);
  // The farm's sites and racks, their tiles in name order, as the page makes them of the whole.
  const farm = (groups, named) => groups.map((g) => [g.key, g.label, g.rows.length, [...g.counts], g.problems, g.hashrate, g.watts,
    g.efficiency, g.racks.map((r) => [r.key, [...r.counts], r.problems, r.hashrate, r.watts, r.efficiency,
      (named ? r.rows.slice().sort((a, b) => a.ord - b.ord) : r.rows).map((x) => x.key)])]);
  assert.deepStrictEqual(farm(page.farm), farm(core.groupRows(whole.rows, true), true));
  let last = null;
  // Read one after the other, as keys are typed: a query that adds to the last narrows it.
  const cases = [
    {}, { grouped: true }, { grouped: true, collapsed: ['rack\nsouth\nr1', 'site\nnorth'] }, { sortKey: 'temperature', descending: true },
    { descending: true }, { sortKey: 'name', grouped: true }, { query: 's' }, { query: 's-' }, { query: 's-d' }, { query: 'so r2' },
    { query: 'north' }, { query: 'north  fan' }, { stateFilter: 'degraded' }, { stateFilter: 'unreachable', query: 'dead' },
    { query: 'timed out' }, { query: 'zzz' }, { query: 'error' },
  ];
  for (const opts of cases) {
    const view = core.tableView(held.rows, { states: doc.states, ...opts }, last);
    last = view;
    const crossed = structuredClone({ order: view.order, kinds: view.kinds, heads: view.heads });
    const items = core.viewItems(crossed, page.listed);
    const test = core.matcher(opts.query || '');
    const matching = whole.rows.filter((r) => (!opts.stateFilter || r.state === opts.stateFilter) && test(r));
    const expected = core.tableItems(matching, { states: doc.states, ...opts, collapsed: new Set(opts.collapsed || []) });
    assert.deepStrictEqual(shown(items), shown(expected), JSON.stringify(opts));
    assert.strictEqual(view.matched, matching.length, JSON.stringify(opts));
    assert.deepStrictEqual(Array.from(crossed.kinds), expected.map((i) => core.itemKind(i)), JSON.stringify(opts));
  }
  // The page narrows a view it has to a query that adds to it, from that view's devices
  // alone: the same table as the reader's over the whole fleet; it declines where the earlier
  // view does not hold every match (a group collapsed over some, another state chosen, a
  // query that is no longer, more matches than the page filters itself).
  const narrowed = [
    [{ query: 's' }, { query: 's-' }], [{ query: 's' }, { query: 's-d', grouped: true }],
    [{}, { query: 'north fan', sortKey: 'temperature', descending: true }], [{ query: 'so' }, { query: 'so r2', descending: true }],
    [{ query: 's', sortKey: 'temperature' }, { query: 's-' }], [{ query: 's', descending: true }, { query: 's-' }], [{ query: 'n', grouped: true }, { query: 'n-' }],
    [{ stateFilter: 'unreachable' }, { stateFilter: 'unreachable', query: 'dead', grouped: true }],
    [{ query: 'n', grouped: true, collapsed: ['site\nnorth'] }, { query: 'n-' }, null],
    [{ query: 's' }, { query: 's', stateFilter: 'degraded' }, null], [{ query: 's-' }, { query: 's' }, null],
    [{ query: 'n' }, { query: 'n-' }, null, 2],
  ];
  for (const [fromOpts, opts, expect, limit] of narrowed) {
    const from = core.tableView(held.rows, { states: doc.states, ...fromOpts });
    const crossed = structuredClone({ order: from.order, kinds: from.kinds, heads: from.heads, matched: from.matched });
    const view = core.narrowView(page.listed, { states: doc.states, ...opts }, crossed, fromOpts, limit || 100);
    const what = JSON.stringify([fromOpts, opts]);
    if (expect === null) {
      assert.strictEqual(view, null, what);
      continue;
    }
    const whole = core.tableView(held.rows, { states: doc.states, ...opts });
    assert.deepStrictEqual(shown(core.viewItems(view, page.listed)), shown(core.viewItems(whole, page.listed)), what);
    assert.deepStrictEqual([Array.from(view.kinds), view.matched, view.total], [Array.from(whole.kinds), whole.matched, whole.total], what);
  }
  const kinds = new Map(core.viewItems(core.tableView(held.rows, {}), page.listed).filter((i) => i.row)
    .map((i) => [i.row.key, core.ITEM_KINDS[core.itemKind(i)]]));
  assert.deepStrictEqual([kinds.get('s-1'), kinds.get('loose'), kinds.get('n-9')], ['dev held', 'nofig', 'dev']);
});
