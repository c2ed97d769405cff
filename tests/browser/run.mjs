// Runs one browser test file under node's test runner after checking what the suite needs from the machine:
// a missing prerequisite is a clear skip (exit 77), or a failure under CI=true.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const chromium = process.env.TARNWICK_CHROMIUM || "/usr/bin/chromium";

function skip(reason) {
  if (process.env.CI === "true") {
    console.log(`FAILED (a skip is a failure in CI): ${reason}`);
    process.exit(1);
  }
  console.log(`SKIPPED: ${reason}`);
  process.exit(77);
}

if (!fs.existsSync(chromium)) skip(`Chromium is not installed at ${chromium}`);
if (!fs.existsSync(path.join(here, "node_modules", "playwright-core"))) skip("playwright-core is not installed (run npm ci in tests/browser)");
if (!process.env.TARNWICK_BINARY || !fs.existsSync(process.env.TARNWICK_BINARY)) skip("TARNWICK_BINARY does not name the built binary");

const files = process.argv.slice(2).map((f) => path.resolve(here, f));
const result = spawnSync(process.execPath, ["--test", "--test-concurrency=1", "--test-reporter=spec", ...files], {
  cwd: here,
  stdio: "inherit",
});
process.exit(result.status ?? 1);
