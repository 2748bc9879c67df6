// Simulated desk devices (tools/devsim on pseudo-terminals) behind a real
// daemon, and what the browser tests of the devices view read off the page.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import { Daemon, repo, signedIn, slack, waitFor } from "./harness.mjs";

const DEVSIM = path.join(repo, "tools", "devsim", "devsim.py");

export const text = async (locator) => ((await locator.textContent()) || "").trim();

// A desk device on a pseudo-terminal behind a stable link, with the lines it
// received recorded.
export class DeskDevice {
  constructor(dir, name, args = []) {
    this.link = path.join(dir, name);
    this.record = path.join(dir, name + ".lines");
    this.args = args;
  }

  async start() {
    this.proc = spawn("python3", [DEVSIM, "--link", this.link, "--record", this.record, ...this.args],
      { stdio: ["pipe", "pipe", "inherit"] });
    this.exited = new Promise((r) => this.proc.once("exit", r));
    this.lines = readline.createInterface({ input: this.proc.stdout })[Symbol.asyncIterator]();
    const ready = await this.next();
    assert.match(ready, /^ready \/dev\//);
    return this;
  }

  async next() {
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), 5000 * slack);
    const { value, done } = await this.lines.next();
    clearTimeout(timer);
    if (done) throw new Error("devsim went away");
    return value;
  }

  async control(command) {
    this.proc.stdin.write(command + "\n");
    const answer = await this.next();
    assert.ok(answer.startsWith("ok") || answer.startsWith("state "), `${command}: ${answer}`);
    return answer;
  }

  async state() {
    return JSON.parse((await this.control("state")).slice("state ".length));
  }

  received() {
    try {
      return readFileSync(this.record, "utf8").split("\n").filter(Boolean);
    } catch {
      return [];
    }
  }

  async close() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

export const portRows = (page) =>
  page.$$eval("#port-list [data-port]", (els) => els.map((e) => ({
    name: e.dataset.port,
    state: e.querySelector("[data-role=state]").textContent,
    error: e.querySelector("[data-role=error]")?.textContent ?? "",
    tick: e.querySelector(".tick").textContent,
    checked: e.querySelector("input").checked,
    disabled: e.querySelector("input").disabled,
  })));

export const deviceCards = (page) =>
  page.$$eval("#device-list [data-device-id]", (els) => els.map((e) => ({
    id: e.dataset.deviceId,
    state: e.dataset.state,
    name: e.querySelector(".item-name").textContent,
    chip: e.querySelector("[data-role=state]").textContent,
    tone: e.querySelector("[data-role=state]").className,
    firmware: e.querySelector("[data-role=firmware]").textContent,
    port: e.querySelector("[data-role=port]").textContent,
    connection: e.querySelector("[data-role=connection]").textContent,
    error: e.querySelector("[data-role=error]")?.textContent ?? "",
    note: e.querySelector("[data-role=released]")?.textContent ?? "",
    message: e.querySelector("[data-role=message]")?.textContent ?? "",
    check: e.querySelector("[data-role=firmware-check]")?.textContent ?? "",
    notes: e.querySelector("[data-role=release-notes]")?.getAttribute("href") ?? "",
    unsupported: e.querySelector("[data-role=firmware-unsupported]")?.textContent ?? "",
    upgrade: e.querySelector("[data-role=upgrade]")?.textContent ?? "",
    noOta: e.querySelector("[data-role=no-ota]")?.textContent ?? "",
    buttons: Array.from(e.querySelectorAll("button")).map((b) => `${b.textContent}${b.disabled ? " (disabled)" : ""}`),
  })));

export async function waitForRow(page, predicate, what, timeoutMs = 10000) {
  const found = await waitFor(async () => (await portRows(page)).find(predicate), timeoutMs);
  assert.ok(found, `${what}: ${JSON.stringify(await portRows(page))}`);
  return found;
}

export async function waitForCard(page, predicate, what, timeoutMs = 10000) {
  const found = await waitFor(async () => (await deviceCards(page)).find(predicate), timeoutMs);
  assert.ok(found, `${what}: ${JSON.stringify(await deviceCards(page))}`);
  return found;
}

export async function waitForText(locator, wanted, timeoutMs = 5000) {
  const ok = await waitFor(async () => (await text(locator)) === wanted, timeoutMs);
  assert.ok(ok, `wanted ${JSON.stringify(wanted)}, got ${JSON.stringify(await text(locator))}`);
}

// Waits until the page has finished `count` more refreshes.
export async function refreshes(page, count) {
  for (let i = 0; i < count; i++) {
    const before = await text(page.locator("#footer-updated"));
    assert.ok(await waitFor(async () => (await text(page.locator("#footer-updated"))) !== before, 5000), "no refresh");
  }
}

// A route handler that holds requests until released; `reached` resolves when
// the first one arrives. With `early` the request is answered by the daemon at
// once and only the answer is held, so that it arrives late and old.
export function holdRequests({ early = false } = {}) {
  let release;
  let arrived;
  const gate = new Promise((r) => (release = r));
  const reached = new Promise((r) => (arrived = r));
  return {
    reached,
    release,
    handler: async (route) => {
      const response = early ? await route.fetch() : null;
      arrived();
      await gate;
      if (response) await route.fulfill({ response });
      else await route.fallback();
    },
  };
}

export async function apiJSON(daemon, cookie, pathname) {
  const r = await daemon.api("GET", pathname, undefined, cookie);
  assert.equal(r.status, 200, `${pathname}: ${r.text}`);
  return JSON.parse(r.text);
}
// A function that sets up simulated devices (name, devsim options) on their
// own daemon, which selects their ports, and a signed-in page of the browser on
// its devices view; `daemonArgs` replace the port selection.
export function rigFor(browser) {
  return async (specs, daemonArgs) => {
    const r = { dir: mkdtempSync(path.join(os.tmpdir(), "deskvigil-devices-")), devices: [], problems: [] };
    r.close = async () => {
      if (r.context) await r.context.close();
      if (r.daemon) await r.daemon.close();
      for (const d of r.devices) await d.close();
      rmSync(r.dir, { recursive: true, force: true });
    };
    try {
      for (const [name, args] of specs) r.devices.push(await new DeskDevice(r.dir, name, args).start());
      const ports = r.devices.map((d) => d.link).join(",");
      r.daemon = await new Daemon({ args: daemonArgs || (ports ? ["-device-ports", ports] : []) }).start();
      r.cookie = await r.daemon.setupPassword();
      Object.assign(r, await signedIn(browser, r.daemon, r.cookie, r.problems));
      await r.page.click("#tabs [data-view='devices']");
    } catch (err) {
      await r.close();
      throw err;
    }
    return r;
  };
}

// Waits until the device received the line, then for one more refresh of the
// page, by when the device has finished the request (it takes one at a time).
export async function received(r, device, line) {
  assert.ok(await waitFor(() => device.received().includes(line), 5000), `${line} not received: ${device.received().slice(-5)}`);
  await refreshes(r.page, 1);
}

export async function deviceJSON(r, id) {
  return (await apiJSON(r.daemon, r.cookie, "/v1/devices")).find((d) => d.device_id === id);
}
