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
  assert.strictEqual(core.deviceStatus(json), 'ok');
});

test('status: answering, error status, unreachable', () => {
  assert.strictEqual(core.deviceStatus(SUMMARY), 'ok');
  assert.strictEqual(core.deviceStatus('STATUS=E,When=1,Code=14,Msg=Invalid command|'), 'error');
  assert.strictEqual(core.deviceStatus('noise'), 'error');
  assert.strictEqual(core.deviceStatus(''), 'unreachable');
  assert.strictEqual(core.deviceStatus('\u0000'), 'unreachable');
});

test('formatting of hashrate, uptime, age and reject share', () => {
  const cases = [
    [core.formatHashrate(81234567.89), '81.23 TH/s'],
    [core.formatHashrate(999000), '999.00 GH/s'],
    [core.formatHashrate(1000000), '1.00 TH/s'],
    [core.formatHashrate(NaN), '—'],
    [core.formatHashrateList([80e6, NaN, 79.5e6]), '80.00 / 79.50 TH/s'],
    [core.formatHashrateList([900e3, 950e3]), '900.00 / 950.00 GH/s'],
    [core.formatHashrateList([]), '—'],
    [core.formatUptime(93784), '1d 2h 3m'],
    [core.formatUptime(3700), '1h 1m'],
    [core.formatUptime(59), '0m'],
    [core.formatUptime(NaN), '—'],
    [core.formatAgo(1000), 'just now'],
    [core.formatAgo(42000), '42 s ago'],
    [core.formatAgo(600000), '10 min ago'],
    [core.formatAgo(undefined), 'never'],
    [core.rejectPercent(990, 10), 1],
    [core.rejectPercent(0, 0), 0],
  ];
  for (const [got, want] of cases) assert.strictEqual(got, want);
});

test('summaries: rows in name order, fleet figures, type names', () => {
  const view = core.summarize({ asics: { zeta: SUMMARY, alpha: '', mid: 'STATUS=E,Msg=Invalid command|' } }, CATALOG);
  assert.strictEqual(view.kind, 'ok');
  assert.deepStrictEqual(view.rows.map((r) => r.name), ['alpha', 'mid', 'zeta']);
  assert.deepStrictEqual(view.rows.map((r) => r.status), ['unreachable', 'error', 'ok']);
  assert.deepStrictEqual(view.fleet, { answering: 2, configured: 3, totalMhs: 81234567.89 });
  const z = view.rows[2];
  assert.strictEqual(z.type, 'Avalon 1066');
  assert.strictEqual(z.hwErrors, 3);
  assert.strictEqual(z.firmware, 'cgminer 4.9.2');
  assert.strictEqual(core.typeName({}, []), 'unknown');
  const two = [{ key: 'S19', value: 'Antminer S19' }, { key: 'A1066', value: 'Avalon 1066' }];
  assert.strictEqual(core.typeName(core.parseReply('STATUS=S,Description=A1066 fw|'), two), 'Avalon 1066');
  assert.strictEqual(core.typeName({}, two), 'unknown');
});

test('null body and configuration error give messages', () => {
  assert.strictEqual(core.summarize(null, CATALOG).kind, 'empty');
  const err = core.summarize({ error: 'CONFIG_INVALID', message: 'parse error at line 1' }, CATALOG);
  assert.strictEqual(err.kind, 'error');
  assert.match(err.message, /asics\.json is invalid: parse error at line 1/);
});
