// The engines check that guards the browser suites' Node.js: how it reads npm ranges, and what it reports.
import assert from 'node:assert/strict';
import test from 'node:test';
import { check, satisfies } from './check_node_engines.mjs';

test('engines ranges are read as npm reads them', () => {
  const cases = [
    ['18.20.4', '>=18', true],
    ['18.20.4', '>=20', false],
    ['20.20.2', '>=18', true],
    ['18.20.4', '>=18.20.5', false],
    ['18.20.4', '^18.19.0', true],
    ['20.1.0', '^18.19.0', false],
    ['18.20.4', '>=16 <19', true],
    ['19.0.0', '>=16 <19', false],
    ['18.20.4', '14 || >=18', true],
    ['16.0.0', '14 || >=18', false],
    ['v18.20.4', '>=18.0.0', true],
    ['18.20.4', '18.x', null],
  ];
  for (const [version, range, expected] of cases) {
    assert.equal(satisfies(version, range), expected, `${version} against "${range}"`);
  }
});

test('every locked package whose engines exclude a required Node.js is named', () => {
  const lock = {
    packages: {
      '': { name: 'suite' },
      'node_modules/driver': { version: '9.9.9', engines: { node: '>=20' } },
      'node_modules/helper': { version: '1.0.0', engines: { node: '>=14' } },
      'node_modules/odd': { version: '2.0.0', engines: { node: '18.x' } },
    },
  };
  assert.deepEqual(check(lock, [['debian', '18.20.4'], ['here', 'v20.20.2']]), [
    'node_modules/driver@9.9.9 needs Node.js >=20; debian is 18.20.4',
    'node_modules/odd: cannot read its engines range "18.x"',
    'node_modules/odd: cannot read its engines range "18.x"',
  ]);
});
