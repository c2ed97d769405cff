// The real Tarnwick binary with a private, temporary HOME, on its fixed port 19842.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const PORT = 19842;
// The test stand-in of the offline speech library.
const SPEECH_STANDIN = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "fixtures", "faster_whisper");
export const BASE_URL = `http://127.0.0.1:${PORT}`;

export function binaryPath() {
  const p = process.env.TARNWICK_BINARY;
  if (!p) throw new Error("TARNWICK_BINARY is not set (the suite is meant to run under ctest)");
  return p;
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: "127.0.0.1", port });
    sock.once("connect", () => { sock.destroy(); resolve(true); });
    sock.once("error", () => resolve(false));
  });
}

export class Tarnwick {
  constructor({ home, env = {} } = {}) {
    this.ownHome = !home;
    this.home = home || fs.mkdtempSync(path.join(os.tmpdir(), "tarnwick-browser-"));
    this.env = env;
    this.output = "";
  }

  get configDir() { return path.join(this.home, ".config", "Tarnwick"); }
  get configPath() { return path.join(this.configDir, "config.json"); }
  get historyPath() { return path.join(this.configDir, "history.json"); }

  writeConfigFile(obj) {
    fs.mkdirSync(this.configDir, { recursive: true });
    fs.writeFileSync(this.configPath, JSON.stringify(obj, null, 2));
  }

  writeHistoryFile(entries) {
    fs.mkdirSync(this.configDir, { recursive: true });
    fs.writeFileSync(this.historyPath, JSON.stringify({ entries }, null, 2));
  }

  // Model files that pass the readiness test of the base tier (model.bin is a sparse file of the minimum size), and
  // the speech library's test stand-in where the binary looks for the library (Debian's python3 first on PATH, the
  // stand-in on PYTHONPATH): a tier is ready only where the library loads. So the offline setup overlay stays away
  // in tests that are not about it.
  installBaseModel() {
    const dir = path.join(this.home, "Library", "Application Support", "Tarnwick", "models", "base");
    fs.mkdirSync(dir, { recursive: true });
    for (const f of ["config.json", "tokenizer.json", "vocabulary.txt"]) fs.writeFileSync(path.join(dir, f), "{}");
    const fd = fs.openSync(path.join(dir, "model.bin"), "w");
    fs.ftruncateSync(fd, 100000000);
    fs.closeSync(fd);
    const bin = path.join(this.home, "speech-bin");
    fs.mkdirSync(bin, { recursive: true });
    if (!fs.existsSync(path.join(bin, "python3"))) fs.symlinkSync("/usr/bin/python3", path.join(bin, "python3"));
    this.env = { PATH: `${bin}:${process.env.PATH || "/usr/bin:/bin"}`, PYTHONPATH: SPEECH_STANDIN, ...this.env };
  }

  readConfigFile() { return JSON.parse(fs.readFileSync(this.configPath, "utf8")); }

  async start() {
    // The port is fixed and the machine may be shared with other suites: give a binary that still holds it a while.
    const free = Date.now() + 60000;
    while (await portAnswers(PORT)) {
      if (Date.now() > free) throw new Error(`port ${PORT} is already in use`);
      await new Promise((r) => setTimeout(r, 200));
    }
    // Nothing may leave the machine: the update server and the model hub point at a closed local port unless the
    // test gives its own recording server.
    const env = {
      ...process.env,
      TARNWICK_UPDATE_SERVER_URL: "http://127.0.0.1:9",
      TARNWICK_MODEL_HUB_URL: "http://127.0.0.1:9",
      HOME: this.home,
      ...this.env,
    };
    delete env.DISPLAY;
    this.proc = spawn(binaryPath(), [], { env, cwd: this.home, stdio: ["ignore", "pipe", "pipe"] });
    this.proc.stdout.on("data", (d) => { this.output += d; });
    this.proc.stderr.on("data", (d) => { this.output += d; });
    this.exited = new Promise((resolve) => this.proc.once("exit", (code, signal) => resolve({ code, signal })));
    const deadline = Date.now() + 15000;
    while (Date.now() < deadline) {
      if (this.proc.exitCode !== null) throw new Error(`tarnwick exited early (${this.proc.exitCode}): ${this.output}`);
      if (await portAnswers(PORT)) return this;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`nothing listens on port ${PORT} after 15 s: ${this.output}`);
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill("SIGTERM");
      const timer = setTimeout(() => this.proc.kill("SIGKILL"), 10000);
      await this.exited;
      clearTimeout(timer);
    }
    // The next test starts its own binary on the same port: wait until this one has let go of it.
    while (await portAnswers(PORT)) await new Promise((r) => setTimeout(r, 20));
    if (this.ownHome) fs.rmSync(this.home, { recursive: true, force: true });
  }
}

// The page the binary serves at a path, as text (how the HUD tests get the real page).
export async function fetchPage(pathname) {
  const r = await fetch(BASE_URL + pathname);
  if (r.status !== 200) throw new Error(`GET ${pathname} answered ${r.status}`);
  return r.text();
}
