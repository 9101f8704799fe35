'use strict';
const test = require('node:test');
const assert = require('node:assert');
const core = require('../rigwarden-core.js');

const SUMMARY = 'STATUS=S,When=1797732113,Code=11,Msg=Summary,Description=cgminer 4.9.2|' +
  'SUMMARY,Elapsed=93784,MHS av=81234567.89,MHS 5s=80000000,MHS 1m=79000000,Accepted=990,' +
  'Rejected=10,Hardware Errors=3|\u0000';
const CATALOG = [{ key: 'A1066', value: 'Avalon 1066' }];

test('replies split into sections, pairs and values at the first "="', () => {
  const s = core.parseReply(SUMMARY);
  assert.strictEqual(core.field(s, 'STATUS', 'STATUS'), 'S');
  assert.strictEqual(core.field(s, 'STATUS', 'Description'), 'cgminer 4.9.2');
  assert.strictEqual(core.field(s, 'SUMMARY', 'MHS av'), '81234567.89');
  assert.deepStrictEqual(core.parseReply('A,k=v=w|')['A'], [{ k: 'v=w' }]);
});

test('odd replies never throw', () => {
  const odd = ['', '\u0000', '|||', 'garbage', 'STATUS=E,Msg=Invalid command|', '{"broken":',
    'SUMMARY,Elapsed=1|SUMMARY,Elapsed=2|', 'X,=,==,a|', null, undefined, 42,
    '\uFFFD\u0001\u001b[31m|SUMMARY,MHS av=\uFFFD|'];
  for (const reply of odd) {
    assert.doesNotThrow(() => core.summarize({ asics: { d: reply } }, CATALOG), String(reply));
  }
  assert.deepStrictEqual(core.parseReply('SUMMARY,Elapsed=1|SUMMARY,Elapsed=2|').SUMMARY.length, 2);
  assert.strictEqual(core.field(core.parseReply('SUMMARY,Elapsed=1|SUMMARY,Elapsed=2|'), 'SUMMARY', 'Elapsed'), '1');
});

test('JSON replies give the same fields', () => {
  const json = JSON.stringify({ STATUS: [{ STATUS: 'S', Description: 'cgminer 4.9.2' }],
    SUMMARY: [{ 'MHS av': 80000000, Elapsed: 60 }], id: 1 }) + '\u0000';
  const s = core.parseReply(json);
  assert.strictEqual(core.field(s, 'SUMMARY', 'MHS av'), '80000000');
  // The JSON reply is read as an answer (it has no window, so it is not hashing).
  assert.strictEqual(core.deviceState(json).state, 'not hashing');
});

const reply = (fields, status = 'S') =>
  `STATUS=${status},When=1797732113,Code=11,Msg=Summary,Description=cgminer 4.9.2|SUMMARY,${fields}|\u0000`;

test('one state per device, with its reason, in text and JSON form', () => {
  const cases = [
    ['', 'unreachable', 'no reply'],
    ['\u0000', 'unreachable', 'no reply'],
    ['STATUS=E,When=1,Code=14,Msg=Invalid command,Description=cgminer 4.9.2|', 'error', 'error status: Invalid command'],
    ['garbage', 'error', 'unreadable reply'],
    // A garbage reply that starts like a success has no summary that can be read.
    ['STATUS=S,When=\uFFFD,Msg=\u0001|SUMMARY,MHS av=\uFFFD|', 'error', 'no summary in the reply'],
    [reply('Elapsed=9,MHS av=80000000,MHS 5s=0.00,MHS 1m=0.00,Accepted=10,Rejected=0'), 'not hashing', 'current hashrate (5s) is 0'],
    [reply('Elapsed=9,MHS av=80000000,Accepted=10'), 'not hashing', 'no current hashrate'],
    [reply('MHS av=80000000,MHS 30s=48000000,MHS 1m=48000000,MHS 5m=80000000,Accepted=1000,Rejected=2'), 'degraded', '30s at 60 % of its average'],
    [reply('MHS av=80000000,MHS 5s=79000000,Accepted=940,Rejected=60'), 'degraded', 'rejects 6.0 % of shares'],
    [reply('MHS av=80000000,MHS 5s=79000000,Accepted=970,Rejected=10,Hardware Errors=20'), 'degraded', 'hardware errors 2.0 %'],
    [reply('MHS av=80000000,MHS 5s=79000000,MHS 1m=79500000,Accepted=990,Rejected=10,Hardware Errors=3'), 'ok', ''],
    [JSON.stringify({ STATUS: [{ STATUS: 'S', Msg: 'Summary' }], SUMMARY: [{ 'MHS av': 80e6, 'MHS 15s': 0, Accepted: 5 }], id: 1 }),
      'not hashing', 'current hashrate (15s) is 0'],
    [JSON.stringify({ STATUS: [{ STATUS: 'S' }], SUMMARY: [{ 'MHS av': 80e6, 'MHS 5s': 79.9e6, Accepted: 5 }], id: 1 }), 'ok', ''],
  ];
  for (const [text, state, reason] of cases) {
    assert.deepStrictEqual(core.deviceState(text), { state, reason }, text);
  }
});

test('the current hashrate is the shortest window, whatever its name', () => {
  const w = core.readWindows(core.parseReply(reply('MHS av=9,MHS 15m=4,MHS 1m=3,MHS 30s=2,MHS 5m=5')));
  assert.deepStrictEqual(w.map((x) => x.label), ['30s', '1m', '5m', '15m']);
  assert.strictEqual(w[0].mhs, 2);
  const view = core.summarize({ asics: {
    a: reply('MHS av=80000000,MHS 5s=79000000,MHS 1m=79000000'),
    b: reply('MHS av=80000000,MHS 30s=78000000,MHS 1m=79000000'),
  } }, CATALOG);
  assert.deepStrictEqual(view.windows, ['5s', '30s', '1m']);
  const b = view.rows.find((r) => r.name === 'b');
  assert.strictEqual(b.current, 78000000);
  assert.strictEqual(b.windows['5s'], undefined);
  assert.strictEqual(view.fleet.currentMhs, 157000000);
});

test('problems first, worst first, names in natural order; columns sort too', () => {
  const asics = {
    rack10: reply('MHS av=80000000,MHS 5s=79000000,Accepted=1'),
    rack9: reply('MHS av=80000000,MHS 5s=79000000,Accepted=1'),
    'rack2-b': reply('MHS av=80000000,MHS 5s=0,Accepted=1'),
    'rack2-a': '',
    rack3: reply('MHS av=80000000,MHS 5s=40000000,Accepted=1'),
    Rack1: 'STATUS=E,Msg=Invalid command|',
  };
  const view = core.summarize({ asics }, CATALOG);
  assert.deepStrictEqual(view.rows.map((r) => r.name), ['rack2-a', 'Rack1', 'rack2-b', 'rack3', 'rack9', 'rack10']);
  assert.deepStrictEqual(view.fleet.attention, ['rack2-a', 'Rack1', 'rack2-b', 'rack3']);
  assert.match(core.fleetText(view.fleet), /^4 of 6 devices need attention: rack2-a, Rack1, rack2-b and 1 more · fleet 198\.00 TH\/s · rejects 0\.00 %$/);
  assert.deepStrictEqual(core.sortRows(view.rows, 'current', true).map((r) => r.name).slice(0, 3), ['rack9', 'rack10', 'rack3']);
  assert.deepStrictEqual(core.sortRows(view.rows, 'name').map((r) => r.name), ['Rack1', 'rack2-a', 'rack2-b', 'rack3', 'rack9', 'rack10']);
  assert.ok(core.naturalCompare('rig-2', 'rig-10') < 0);
  assert.ok(core.naturalCompare('a', 'b') < 0 && core.naturalCompare('b', 'a') > 0 && core.naturalCompare('x1', 'x1') === 0);
  assert.strictEqual(core.pageTitle(4), '(4) rigwarden');
  assert.strictEqual(core.pageTitle(0), 'rigwarden');
});

test('units are chosen from the largest value, GH/s up to EH/s', () => {
  const cases = [[901020, 'GH/s', '901.02'], [81234567.89, 'TH/s', '81.23'], [4530080000, 'PH/s', '4.53'],
    [2.5e12, 'EH/s', '2.50'], [0, 'GH/s', '0.00']];
  for (const [mhs, unit, text] of cases) {
    const u = core.chooseUnit(mhs);
    assert.strictEqual(u.name, unit);
    assert.strictEqual(core.formatIn(mhs, u), text);
  }
  assert.strictEqual(core.formatIn(901020, core.chooseUnit(81e6)), '0.90');
  assert.strictEqual(core.formatHashrate(NaN), '—');
});

test('history keeps a day: every point of the last hour, one a minute before', () => {
  const now = 100 * 24 * 3600e3;
  const points = [];
  for (let t = now - 30 * 3600e3; t <= now; t += 10e3) points.push({ t });
  const kept = core.thinHistory(points, now);
  assert.ok(kept[0].t >= now - 24 * 3600e3);
  assert.strictEqual(kept.filter((p) => p.t >= now - 3600e3).length, 361);
  assert.strictEqual(kept.filter((p) => p.t < now - 3600e3).length, 23 * 60);
  assert.ok(kept.length <= 1740 + 1);
  for (let i = 1; i < kept.length; i++) assert.ok(kept[i].t > kept[i - 1].t);
});

test('retries back off to a minute and recover', () => {
  assert.deepStrictEqual([0, 1, 2, 3, 4, 9].map((f) => core.retryDelay(f, 10000)), [10000, 10000, 20000, 40000, 60000, 60000]);
});

test('formatting of uptime and age', () => {
  const cases = [
    [core.formatUptime(93784), '1d 2h 3m'],
    [core.formatUptime(59), '0m'],
    [core.formatUptime(NaN), '—'],
    [core.formatAgo(1000), 'just now'],
    [core.formatAgo(42000), '42 s ago'],
    [core.formatAgo(undefined), 'never'],
    [core.nameList(['a', 'b']), 'a, b'],
  ];
  for (const [got, want] of cases) assert.strictEqual(got, want);
});

test('type names and the null and error bodies', () => {
  assert.strictEqual(core.typeName({}, []), 'unknown');
  const two = [{ key: 'S19', value: 'Antminer S19' }, { key: 'A1066', value: 'Avalon 1066' }];
  assert.strictEqual(core.typeName(core.parseReply('STATUS=S,Description=A1066 fw|'), two), 'Avalon 1066');
  assert.strictEqual(core.summarize(null, CATALOG).kind, 'empty');
  const err = core.summarize({ error: 'CONFIG_INVALID', message: 'parse error at line 1' }, CATALOG);
  assert.strictEqual(err.kind, 'error');
  assert.match(err.message, /asics\.json is invalid: parse error at line 1/);
});
