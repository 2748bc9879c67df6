// Real daemons and a real Chromium for the panel's browser tests.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "..", "..", "..");
export const bin = process.env.DESKVIGIL_BIN || path.join(repo, "build", "deskvigil");
export const shots = process.env.DV_SCREENSHOTS || path.join(path.dirname(bin), "screenshots");
export const sanitized = Boolean(process.env.ASAN_OPTIONS || process.env.TSAN_OPTIONS);
export const slack = sanitized ? 3 : 1;
export const PASSWORD = "correct horse battery";

// playwright-core and Chromium, or null when this machine has neither.
export function loadPlaywright() {
  const modules = process.env.DV_NODE_MODULES || path.join(repo, ".deps", "npm", "node_modules");
  const chromium = process.env.DV_CHROMIUM || "/usr/bin/chromium";
  try {
    const require = createRequire(path.join(modules, "noop.js"));
    const pw = require("playwright-core");
    readFileSync(chromium);
    return { pw, chromium };
  } catch {
    return null;
  }
}

export async function launchBrowser() {
  const found = loadPlaywright();
  if (!found) return null;
  return found.pw.chromium.launch({
    executablePath: found.chromium,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(predicate, timeoutMs = 10000, stepMs = 50) {
  const until = Date.now() + timeoutMs * slack;
  let last;
  while (Date.now() < until) {
    last = await predicate();
    if (last) return last;
    await sleep(stepMs);
  }
  return last;
}

// Where the daemons look for firmware releases unless a test says otherwise:
// a loopback port nothing listens on, so that a release check fails at once
// and no test reaches a public host.
export const RELEASE_ORIGIN = "https://127.0.0.1:9";

// One daemon process with its own home folder and loopback ports. With
// fixedListen false the panel address comes from the configuration file (as
// for a user who never passed -listen), which the first start writes. `args`
// are further options of the daemon command.
export class Daemon {
  constructor({ env = {}, home, fixedListen = true, args = [] } = {}) {
    this.fixedListen = fixedListen;
    this.args = args;
    this.ownHome = !home;
    this.home = home || mkdtempSync(path.join(os.tmpdir(), "deskvigil-browser-"));
    this.env = env;
    this.proc = null;
    this.output = "";
  }

  get origin() {
    return `http://127.0.0.1:${this.panelPort}`;
  }

  async start() {
    if (!this.panelPort) {
      [this.panelPort, this.remotePort, this.hookPort] = [await freePort(), await freePort(), await freePort()];
    }
    if (!this.fixedListen) {
      // The first run writes the configuration with the daemon's defaults.
      if (!existsSync(this.configPath)) {
        await this.launch(true);
        await this.stop();
      }
      this.configure((c) => (c.listen = `127.0.0.1:${this.panelPort}`));
    }
    return this.launch(this.fixedListen);
  }

  async launch(fixedListen) {
    const args = ["daemon", "-remote-listen", `127.0.0.1:${this.remotePort}`, "-hook-listen", `127.0.0.1:${this.hookPort}`];
    if (fixedListen) args.push("-listen", `127.0.0.1:${this.panelPort}`);
    args.push(...this.args);
    this.proc = spawn(bin, args, {
      env: {
        ...process.env,
        HOME: this.home,
        DESKVIGIL_ENDPOINT: "",
        DESKVIGIL_RELEASE_ORIGIN: RELEASE_ORIGIN,
        // Bluetooth devices are read from a bus nobody serves unless a test starts one.
        DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${this.home}/no-system-bus`,
        ...this.env,
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.proc.stdout.on("data", (d) => (this.output += d));
    this.proc.stderr.on("data", (d) => (this.output += d));
    const exited = new Promise((r) => this.proc.once("exit", r));
    this.exited = exited;
    const ok = await waitFor(async () => {
      if (this.proc.exitCode !== null) throw new Error(`daemon exited during start:\n${this.output}`);
      try {
        return (await fetch(`${this.origin}/healthz`)).ok;
      } catch {
        return false;
      }
    }, 15000);
    if (!ok) throw new Error(`daemon did not answer:\n${this.output}`);
    return this;
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill("SIGTERM");
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), 10000);
    await this.exited;
    clearTimeout(timer);
  }

  async close() {
    await this.stop();
    if (this.ownHome) rmSync(this.home, { recursive: true, force: true });
  }

  get configPath() {
    return path.join(this.home, ".deskvigil", "config.json");
  }

  // Edits the node configuration (written by the first start) while the
  // daemon is stopped.
  configure(edit) {
    const config = JSON.parse(readFileSync(this.configPath, "utf8"));
    edit(config);
    writeFileSync(this.configPath, JSON.stringify(config, null, 2) + "\n", { mode: 0o600 });
  }

  get nodeId() {
    return JSON.parse(readFileSync(path.join(this.home, ".deskvigil", "server.json"), "utf8")).server_id;
  }

  async event(body) {
    const r = await fetch(`http://127.0.0.1:${this.hookPort}/v1/events`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
    if (r.status !== 202) throw new Error(`event ${JSON.stringify(body)}: ${r.status} ${await r.text()}`);
    return r.json();
  }

  async context(body) {
    const r = await fetch(`http://127.0.0.1:${this.hookPort}/v1/context-usage`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
    if (r.status !== 204) throw new Error(`context usage: ${r.status} ${await r.text()}`);
  }

  // The API as a signed-in browser on this machine would call it.
  async api(method, pathname, body, cookie) {
    const headers = { Origin: this.origin };
    if (cookie) headers.Cookie = `deskvigil_panel=${cookie}`;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const r = await fetch(`${this.origin}${pathname}`, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: r.status, text: await r.text(), headers: r.headers };
  }

  async setupPassword() {
    const r = await this.api("POST", "/v1/auth/setup", { password: PASSWORD });
    if (r.status !== 200) throw new Error(`setup: ${r.status} ${r.text}`);
    return /deskvigil_panel=([^;]+)/.exec(r.headers.get("set-cookie"))[1];
  }
}

// A stand-in Codex app-server on the daemon's socket path.
export async function startAppServer(codexHome, answers) {
  mkdirSync(codexHome, { recursive: true });
  const proc = spawn("python3", [path.join(repo, "tests", "support", "appserver_peer.py"), codexHome,
    JSON.stringify(answers)], { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    proc.stdout.once("data", resolve);
    proc.once("exit", (code) => reject(new Error(`app-server peer exited ${code}`)));
  });
  return { stop: () => new Promise((r) => { proc.once("exit", r); proc.kill("SIGTERM"); }) };
}

// A page that fails the test on any console error or page error.
export async function openPanel(browser, daemon, problems) {
  const context = await browser.newContext({ locale: "zh-CN", timezoneId: "Asia/Shanghai",
    viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  page.on("console", (m) => {
    if (m.type() !== "error" && m.type() !== "warning") return;
    // A failed load names the resource, so that a test can tell which answer it was.
    const url = m.text().startsWith("Failed to load resource") ? m.location().url : "";
    problems.push(`${m.type()}: ${m.text()}${url ? ` at ${new URL(url).pathname}` : ""}`);
  });
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  page.on("requestfailed", (r) => {
    if (!r.url().startsWith(daemon.origin)) problems.push(`external request: ${r.url()}`);
  });
  page.on("request", (r) => {
    if (!r.url().startsWith(daemon.origin) && !r.url().startsWith("data:")) problems.push(`external request: ${r.url()}`);
  });
  await page.goto(daemon.origin + "/");
  return { context, page };
}

// A page of the daemon signed in with a login cookie.
export async function signedIn(browser, daemon, cookie, problems) {
  const { context, page } = await openPanel(browser, daemon, problems);
  await context.addCookies([{ name: "deskvigil_panel", value: cookie, url: daemon.origin }]);
  await page.reload();
  await page.waitForSelector("body[data-auth='in']", { timeout: 10000 * slack });
  return { context, page };
}

// Console lines a test provokes on purpose: the browser's own lines for
// refused connections and error answers, and the update view of a daemon that
// has no self-update service, which the page keeps asking for.
export const expectedNetworkNoise = (line) =>
  /Failed to load resource: (the server responded with a status of (400|401|404|409|429)|net::ERR_CONNECTION_(REFUSED|RESET))/.test(line) ||
  /Failed to load resource: the server responded with a status of 503 \(Service Unavailable\) at \/v1\/update$/.test(line);

export function shotPath(name) {
  mkdirSync(shots, { recursive: true });
  return path.join(shots, `${name}.png`);
}
