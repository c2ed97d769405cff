// Fails at once when the pinned browser driver would refuse the Node.js that Debian 12 ships (or the one running
// now). It reads the engines field from package-lock.json, so it runs before `npm ci` and costs nothing; a driver
// bump that drops Node 18 is caught on every test run instead of on a new user's machine.
//   node check_node_engines.mjs
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// The nodejs package of Debian 12 (bookworm and its security updates).
export const DEBIAN_12_NODE = '18.20.4';

function parseVersion(text) {
  const m = /^v?(\d+)(?:\.(\d+))?(?:\.(\d+))?$/.exec(text.trim());
  if (!m) return null;
  return [Number(m[1]), Number(m[2] ?? 0), Number(m[3] ?? 0)];
}

function compare(a, b) {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] - b[i];
  return 0;
}

const OPERATORS = {
  '>=': (c) => c >= 0, '>': (c) => c > 0, '<=': (c) => c <= 0, '<': (c) => c < 0, '=': (c) => c === 0, '': (c) => c === 0,
};

// Whether `version` satisfies an npm engines range made of comparators ("^18", ">=18 <21", "16 || >=18");
// null when the range uses a form this check does not read.
export function satisfies(version, range) {
  const v = parseVersion(version);
  if (!v) return null;
  let verdict = false;
  for (const alternative of range.split('||')) {
    let all = true;
    const words = alternative.trim().split(/\s+/).filter(Boolean);
    if (words.length === 0) return null;
    for (const word of words) {
      const m = /^(>=|<=|>|<|=|\^)?(.+)$/.exec(word);
      const bound = m && parseVersion(m[2]);
      if (!bound) return null;
      if (m[1] === '^') {
        if (!(v[0] === bound[0] && compare(v, bound) >= 0)) all = false;
      } else if (!OPERATORS[m[1] ?? ''](compare(v, bound))) {
        all = false;
      }
    }
    verdict ||= all;
  }
  return verdict;
}

export function check(lock, versions) {
  const problems = [];
  for (const [path, entry] of Object.entries(lock.packages ?? {})) {
    const range = entry.engines?.node;
    if (!path || !range) continue;
    for (const [who, version] of versions) {
      const ok = satisfies(version, range);
      if (ok === null) problems.push(`${path}: cannot read its engines range "${range}"`);
      else if (!ok) problems.push(`${path}@${entry.version} needs Node.js ${range}; ${who} is ${version}`);
    }
  }
  return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const lockPath = join(dirname(fileURLToPath(import.meta.url)), 'package-lock.json');
  const lock = JSON.parse(readFileSync(lockPath, 'utf8'));
  const problems = check(lock, [['Debian 12\'s nodejs', DEBIAN_12_NODE], ['this machine\'s node', process.version]]);
  if (problems.length > 0) {
    console.error('The browser suites cannot run on the Node.js they must support:');
    for (const p of problems) console.error(`  ${p}`);
    console.error('Pin versions whose engines accept both (tests/browser/package.json), then run npm install there.');
    process.exit(1);
  }
}
