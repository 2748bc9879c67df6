// The Bluetooth block of the devices view in a real Chromium against a real
// daemon that reads a mock BlueZ (python3-dbusmock on a private bus,
// tests/e2e/bluez.py): rows with their kinds, batteries, colours, sources and
// notes, the choice of devices for the desk display and its limit of four, a
// chosen device gone, BlueZ gone, and the block degrading on failed reads.
// Answers the daemon gives only after a minute (a failed pass after a good
// one) or never (readings it drops, other platforms' sources, a node without
// a collector) are served to the page from the real answer, changed.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import path from "node:path";
import readline from "node:readline";
import { after, describe, test } from "node:test";

import { holdRequests, refreshes, text, waitForText } from "./desk.mjs";
import {
  Daemon, expectedNetworkNoise, launchBrowser, repo, sanitized, shotPath, signedIn, slack, waitFor,
} from "./harness.mjs";

const BLUEZ = path.join(repo, "tests", "e2e", "bluez.py");

function bluezAvailable() {
  const bus = spawnSync("dbus-daemon", ["--version"], { stdio: "ignore" });
  const mock = spawnSync("/usr/bin/python3", ["-c", "import dbusmock"], { stdio: "ignore" });
  return bus.status === 0 && mock.status === 0;
}

const browser = sanitized ? null : await launchBrowser();
const skip = sanitized ? "timing-bound: runs in the release build"
  : !browser ? "playwright-core or Chromium is not installed"
    : !bluezAvailable() ? "dbus-daemon or python3-dbusmock is not installed" : false;
after(async () => browser && (await browser.close()));

// Class of Device values: major class 5 (peripheral), minor bits 6-7.
const KEYBOARD = 0x540;
const MOUSE = 0x580;
const COMBO = 0x5c0;
const SPEAKER = 0x240404;

const NOT_RUNNING = "read Linux Bluetooth devices (BlueZ over D-Bus required): " +
  "BlueZ is not running (org.bluez is not on the system bus)";
const STALE = "采集失败，以下为上次结果，连接状态和电量可能已变化。";
const POLL_FAILED = "无法获取最新外设状态，以下可能为上次结果。";
const RED = "rgb(224, 78, 102)";
const AMBER = "rgb(183, 122, 10)";
const GREEN = "rgb(14, 154, 98)";
const MUTED = "rgb(106, 117, 100)";
const TIME = "(刚刚|\\d+ 秒前)";
const TEST_BOUND = 120000 * slack;

const idOf = (address) =>
  createHash("sha256").update("linux:" + address.toLowerCase().replaceAll(":", "")).digest("hex").slice(0, 24);

// tests/e2e/bluez.py as a child: one JSON list of steps per line, "ok" or
// "error ..." back.
class BlueZ {
  async start() {
    this.proc = spawn("python3", [BLUEZ], { stdio: ["pipe", "pipe", "inherit"] });
    this.exited = new Promise((r) => this.proc.once("exit", r));
    this.lines = readline.createInterface({ input: this.proc.stdout })[Symbol.asyncIterator]();
    const ready = await this.next();
    assert.match(ready, /^ready unix:/);
    this.address = ready.slice("ready ".length);
    return this;
  }

  async next() {
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), 20000 * slack);
    const { value, done } = await this.lines.next();
    clearTimeout(timer);
    if (done) throw new Error("bluez.py went away");
    return value;
  }

  async send(...steps) {
    this.proc.stdin.write(JSON.stringify(steps) + "\n");
    const answer = await this.next();
    assert.equal(answer, "ok", JSON.stringify(steps));
  }

  static path(address) {
    return "/org/bluez/hci0/dev_" + address.replaceAll(":", "_");
  }

  // A paired device, connected unless told otherwise, with a battery when given.
  async device(address, name, cls, { battery, connected = true } = {}) {
    const at = BlueZ.path(address);
    const steps = [["device", "hci0", address, name],
      ["set", at, "org.bluez.Device1", { Class: ["u", cls], Connected: ["b", connected], Name: ["s", name] }]];
    if (battery !== undefined) steps.push(["add", at, "org.bluez.Battery1", { Percentage: ["y", battery] }]);
    await this.send(...steps);
  }

  async connected(address, connected) {
    await this.send(["set", BlueZ.path(address), "org.bluez.Device1", { Connected: ["b", connected] }]);
  }

  async close() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill("SIGKILL"), 10000);
    await this.exited;
    clearTimeout(timer);
  }
}

// A mock BlueZ with the given devices (address, name, class, options), or
// stopped with `frozen`; a daemon reading it; a signed-in page on the devices view.
async function rig(devices, { frozen = false } = {}) {
  const r = { problems: [] };
  r.close = async () => {
    if (r.context) await r.context.close();
    if (r.daemon) await r.daemon.close();
    if (r.bt) await r.bt.close();
  };
  try {
    r.bt = await new BlueZ().start();
    for (const [address, name, cls, options] of devices) await r.bt.device(address, name, cls, options);
    if (frozen) await r.bt.send(["stop"]);
    r.daemon = await new Daemon({ env: { DBUS_SYSTEM_BUS_ADDRESS: r.bt.address } }).start();
    r.cookie = await r.daemon.setupPassword();
    Object.assign(r, await signedIn(browser, r.daemon, r.cookie, r.problems));
    await r.page.click("#tabs [data-view='devices']");
  } catch (err) {
    await r.close();
    throw err;
  }
  return r;
}

const rows = (page) =>
  page.$$eval("#peripheral-list [data-peripheral]", (els) => els.map((e) => {
    const value = e.querySelector(".battery-value");
    const box = e.querySelector("input[type=checkbox]");
    return {
      id: e.dataset.peripheral,
      name: e.querySelector(".item-name").textContent,
      state: e.querySelector("[data-role=state]").textContent,
      source: e.querySelector("[data-role=source]")?.textContent ?? "",
      note: e.querySelector("[data-role=note]")?.textContent ?? "",
      value: value.textContent,
      colour: getComputedStyle(value).color,
      caption: e.querySelector(".battery-caption").textContent,
      tick: box ? box.parentElement.textContent : null,
      box: box ? (box.checked ? "ticked" : "unticked") + (box.disabled ? " disabled" : "") : null,
    };
  }));

async function waitForRows(page, predicate, what, timeoutMs = 10000) {
  const found = await waitFor(async () => {
    const list = await rows(page);
    return predicate(list) ? list : null;
  }, timeoutMs);
  assert.ok(found, `${what}: ${JSON.stringify(await rows(page))}`);
  return found;
}

const boxes = async (page) => (await rows(page)).map((row) => row.box);

async function peripheralsJSON(r) {
  const answer = await r.daemon.api("GET", "/v1/peripherals", undefined, r.cookie);
  assert.equal(answer.status, 200, answer.text);
  return JSON.parse(answer.text);
}

async function restart(r) {
  const answer = await r.daemon.api("POST", "/v1/restart", {}, r.cookie);
  assert.equal(answer.status, 202, answer.text);
}

// Serves the page the daemon's own answer to its peripheral reads, changed.
async function serveChanged(page, change) {
  await page.route("**/v1/peripherals", async (route) => {
    if (route.request().method() !== "GET") return route.fallback();
    const response = await route.fetch();
    await route.fulfill({ response, json: change(await response.json()) });
  });
}

const KB = "AA:BB:CC:DD:EE:01";
const TRAVEL = "AA:BB:CC:DD:EE:02";
const PAD = "AA:BB:CC:DD:EE:03";
const ODD = "AA:BB:CC:DD:EE:04";
const ODD_NAME = "<img src=x onerror=\"window.__owned=1\">Mouse &amp; co";

describe("peripherals", { skip }, () => {
  test("rows: names as text, kinds, batteries with their colours, sources and notes", { timeout: TEST_BOUND }, async () => {
    const r = await rig([
      [KB, "Desk Keyboard", KEYBOARD, { battery: 29 }],
      [TRAVEL, "Travel Mouse", MOUSE, { battery: 59 }],
      [PAD, "Combo Pad", COMBO, { battery: 60 }],
      [ODD, ODD_NAME, MOUSE],
      ["AA:BB:CC:DD:EE:05", "Speaker", SPEAKER, { battery: 50 }],
      ["AA:BB:CC:DD:EE:06", "Old Keyboard", KEYBOARD, { battery: 10, connected: false }],
    ]);
    try {
      const { page } = r;
      const requests = [];
      page.on("request", (q) => {
        const name = new URL(q.url()).pathname;
        if (["/v1/serial-ports", "/v1/devices", "/v1/peripherals"].includes(name)) requests.push(name);
      });
      const list = await waitForRows(page, (l) => l.length === 4, "four rows");
      assert.deepEqual(list.map((row) => row.id), [idOf(KB), idOf(PAD), idOf(ODD), idOf(TRAVEL)]);
      const [kb, pad, odd, travel] = list;
      assert.match(kb.source, new RegExp(`^系统电量 · 采集于 ${TIME}$`));
      assert.deepEqual({ ...kb, source: "" }, {
        id: idOf(KB), name: "Desk Keyboard", state: "键盘 · 已连接", source: "", note: "", value: "29%", colour: RED,
        caption: "剩余电量", tick: " 显示到设备", box: "unticked",
      });
      assert.deepEqual([pad.name, pad.state, pad.value, pad.colour, pad.caption], ["Combo Pad", "键盘／鼠标 · 已连接", "60%", GREEN, "剩余电量"]);
      assert.match(pad.source, new RegExp(`^系统电量 · 采集于 ${TIME}$`));
      assert.deepEqual([travel.name, travel.state, travel.value, travel.colour], ["Travel Mouse", "鼠标 · 已连接", "59%", AMBER]);
      // A device without a reading, whose name is markup: shown as written, never run.
      assert.deepEqual(odd, {
        id: idOf(ODD), name: ODD_NAME, state: "鼠标 · 已连接", source: "", note: "系统未提供电量", value: "--", colour: MUTED,
        caption: "电量未知", tick: " 显示到设备", box: "unticked",
      });
      assert.equal(await page.locator("#peripheral-list img").count(), 0);
      assert.equal(await page.evaluate(() => window.__owned), undefined);

      assert.match(await text(page.locator("#peripherals-count")), new RegExp(`^4 台 · 采集于 ${TIME}$`));
      assert.equal(await page.locator("#peripherals-notice").isVisible(), false);
      assert.equal(await text(page.locator("#peripherals-block .block-note")), "服务所在电脑已连接的蓝牙键盘和鼠标，电量每分钟采集。");
      assert.deepEqual(await page.locator("#view-devices .block-title").allTextContents(), ["串口管理", "蓝牙键盘与鼠标", "已识别设备"]);
      await page.screenshot({ path: shotPath("peripherals"), fullPage: true });

      // Each refresh reads the ports, then the devices, then the peripherals.
      await refreshes(page, 3);
      const from = requests.indexOf("/v1/serial-ports");
      const cycle = requests.slice(from, from + 6);
      assert.deepEqual(cycle, ["/v1/serial-ports", "/v1/devices", "/v1/peripherals", "/v1/serial-ports", "/v1/devices",
        "/v1/peripherals"]);

      // Readings the daemon drops or leaves to other platforms, each source's
      // label, and what a device may lack.
      const sources = [["windows-system", "系统电量"], ["macos-system", "系统电量"], ["macos-hid", "系统电量"],
        ["ble-battery", "设备上报"], ["logitech-hidpp", "设备上报"], ["usb-report", "设备电量"], ["", "设备电量"]];
      await serveChanged(page, (snapshot) => {
        const [first, second] = snapshot.devices;
        Object.assign(first, { battery_percent: 101, battery_source: "ble-battery" });
        Object.assign(second, { battery_source: "ble-battery", charging: true });
        for (const [i, [source]] of sources.entries()) {
          snapshot.devices.push({ id: `src${i}`, name: `Source ${i}`, kind: "mouse", connected: true, battery_percent: i * 15,
            battery_source: source, observed_at: snapshot.updated_at });
        }
        snapshot.devices.push({ id: "blank", name: "", kind: "pen", connected: true, battery_percent: 100 });
        snapshot.devices.push({ id: "half", name: "Half", kind: "mouse", connected: true, battery_percent: 12.5 });
        return snapshot;
      });
      const changed = await waitForRows(page, (l) => l.length === 4 + sources.length + 2, "changed rows");
      assert.deepEqual([changed[0].value, changed[0].colour, changed[0].caption, changed[0].source],
        ["--", MUTED, "电量未知", ""], "101 counts as unknown");
      assert.deepEqual([changed[1].value, changed[1].caption], ["60%", "充电中"]);
      assert.match(changed[1].source, new RegExp(`^设备上报 · 采集于 ${TIME}$`));
      for (const [i, [source, label]] of sources.entries()) {
        const row = changed.find((x) => x.id === `src${i}`);
        assert.match(row.source, new RegExp(`^${label} · 采集于 ${TIME}$`), source);
        assert.equal(row.value, `${i * 15}%`);
        assert.equal(row.colour, i * 15 < 30 ? RED : i * 15 < 60 ? AMBER : GREEN, `${i * 15}%`);
      }
      const blank = changed.find((x) => x.id === "blank");
      assert.deepEqual([blank.name, blank.state, blank.value, blank.colour, blank.source],
        ["蓝牙外设", "外设 · 已连接", "100%", GREEN, "设备电量 · 采集于 —"]);
      const half = changed.find((x) => x.id === "half");
      assert.deepEqual([half.value, half.colour, half.caption], ["--", MUTED, "电量未知"]);
      await page.unroute("**/v1/peripherals");
      await waitForRows(page, (l) => l.length === 4, "back to the daemon's rows");
      assert.deepEqual(r.problems.filter((p) => !expectedNetworkNoise(p)), []);
    } finally {
      await r.close();
    }
  });

  test("the display choice: saved in order, kept across a reload, four at most, a chosen device gone", { timeout: TEST_BOUND }, async () => {
    const addresses = ["AA:BB:CC:DD:EE:11", "AA:BB:CC:DD:EE:12", "AA:BB:CC:DD:EE:13", "AA:BB:CC:DD:EE:14", "AA:BB:CC:DD:EE:15"];
    const r = await rig(addresses.map((a, i) => [a, `Keyboard ${i + 1}`, KEYBOARD, { battery: 50 + i }]));
    const ids = addresses.map(idOf);
    try {
      let { page } = r;
      const patches = [];
      page.on("request", (q) => {
        if (q.method() === "PATCH") patches.push(JSON.parse(q.postData()).selected_ids);
      });
      await waitForRows(page, (l) => l.length === 5, "five rows");
      const box = (i) => page.locator(`[data-peripheral='${ids[i]}'] input`);

      // A poll that set out before the change answers after it: its old choice
      // must not come back. Every rendering of the boxes is watched.
      await page.evaluate(() => {
        window.__boxes = [];
        new MutationObserver(() => window.__boxes.push(Array.from(document.querySelectorAll("#peripheral-list input"),
          (b) => b.checked))).observe(document.getElementById("peripheral-list"), { childList: true, subtree: true });
      });
      const poll = holdRequests({ early: true });
      const save = holdRequests();
      await page.route("**/v1/peripherals", poll.handler);
      await page.route("**/v1/peripherals/display", save.handler);
      await poll.reached;
      await box(2).check();
      await save.reached;
      assert.deepEqual(await boxes(page), ["unticked disabled", "unticked disabled", "ticked disabled", "unticked disabled",
        "unticked disabled"], "boxes enabled while saving");
      save.release();
      assert.ok(await waitFor(async () => (await boxes(page))[0] === "unticked"), "save not answered");
      const seen = await page.evaluate(() => window.__boxes.length);
      poll.release();
      await page.unroute("**/v1/peripherals");
      await page.unroute("**/v1/peripherals/display");
      await refreshes(page, 2);
      const late = await page.evaluate((n) => window.__boxes.slice(n), seen);
      assert.ok(late.every((b) => b[2] === true), `an old answer came back: ${JSON.stringify(late)}`);

      // Three more: the order of ticking is the order saved; the fifth box is
      // then disabled.
      for (const i of [0, 4, 1]) {
        await box(i).check();
        assert.ok(await waitFor(async () => !(await box(i).isDisabled())), "save not answered");
      }
      assert.deepEqual(patches, [[ids[2]], [ids[2], ids[0]], [ids[2], ids[0], ids[4]], [ids[2], ids[0], ids[4], ids[1]]]);
      assert.deepEqual((await peripheralsJSON(r)).selected_ids, [ids[2], ids[0], ids[4], ids[1]]);
      const four = ["ticked", "ticked", "ticked", "unticked disabled", "ticked"];
      assert.deepEqual(await boxes(page), four);
      await page.screenshot({ path: shotPath("peripherals-four"), fullPage: true });

      // Kept across a reload.
      await page.reload();
      await page.waitForSelector("body[data-auth='in']");
      await page.click("#tabs [data-view='devices']");
      await waitForRows(page, (l) => l.length === 5, "rows after reload");
      assert.deepEqual(await boxes(page), four);

      // Refused: the cause shown, the boxes as they were.
      await page.route("**/v1/peripherals/display", (route) =>
        route.fulfill({ status: 400, contentType: "text/plain", body: "invalid peripheral display selection\n" }));
      await box(0).click();
      await waitForText(page.locator("#peripherals-result"), "保存显示选择失败：invalid peripheral display selection");
      assert.deepEqual(await boxes(page), four);
      await page.unroute("**/v1/peripherals/display");

      // One unticked: the fifth can be ticked again.
      await box(0).uncheck();
      assert.ok(await waitFor(async () => (await boxes(page))[3] === "unticked"), JSON.stringify(await boxes(page)));
      assert.equal(await page.locator("#peripherals-result").isVisible(), false);
      assert.deepEqual((await peripheralsJSON(r)).selected_ids, [ids[2], ids[4], ids[1]]);

      // A chosen keyboard goes away; the next pass (of the restarted service)
      // lists it as not connected, still chosen.
      await r.bt.connected(addresses[2], false);
      await restart(r);
      let list = await waitForRows(page, (l) => l.find((x) => x.id === ids[2])?.state === "键盘 · 已断开", "chosen keyboard gone", 20000);
      assert.deepEqual(list.find((x) => x.id === ids[2]), {
        id: ids[2], name: "Keyboard 3", state: "键盘 · 已断开", source: "", note: "设备未连接", value: "--", colour: MUTED,
        caption: "电量未知", tick: " 显示到设备", box: "ticked",
      });
      assert.match(await text(page.locator("#peripherals-count")), new RegExp(`^5 台 · 采集于 ${TIME}$`));
      assert.equal(await page.locator("#peripherals-notice").isVisible(), false);
      await page.screenshot({ path: shotPath("peripherals-gone"), fullPage: true });

      // Unticked, it is neither connected nor chosen: it leaves the list (with
      // the answer, hence a click).
      await box(2).click();
      list = await waitForRows(page, (l) => l.length === 4, "four rows left");
      assert.ok(!list.some((x) => x.id === ids[2]));
      assert.ok(await waitFor(async () => /^4 台 · /.test(await text(page.locator("#peripherals-count")))),
        await text(page.locator("#peripherals-count")));
      assert.deepEqual((await peripheralsJSON(r)).selected_ids, [ids[4], ids[1]]);
      assert.deepEqual(r.problems.filter((p) => !expectedNetworkNoise(p)), []);
    } finally {
      await r.close();
    }
  });

  test("collection failing: a stale list, BlueZ gone, a pass under way", { timeout: TEST_BOUND }, async () => {
    let r = await rig([[KB, "Desk Keyboard", KEYBOARD, { battery: 80 }], [TRAVEL, "Travel Mouse", MOUSE, { battery: 40 }]]);
    try {
      const { page } = r;
      await waitForRows(page, (l) => l.length === 2, "two rows");
      await page.locator(`[data-peripheral='${idOf(KB)}'] input`).check();
      assert.ok(await waitFor(async () => (await peripheralsJSON(r)).selected_ids.length === 1));

      // A pass that fails after a good one (a minute later, at the earliest):
      // the last list, and said so.
      await serveChanged(page, (snapshot) => ({ ...snapshot, stale: true, error: "read Linux Bluetooth devices: timed out" }));
      let list = await waitForRows(page, (l) => l[0]?.state === "键盘 · 上次已连接", "stale rows");
      assert.deepEqual(list.map((x) => [x.name, x.state, x.value, x.caption]), [
        ["Desk Keyboard", "键盘 · 上次已连接", "80%", "上次读数"], ["Travel Mouse", "鼠标 · 上次已连接", "40%", "上次读数"]]);
      await waitForText(page.locator("#peripherals-notice"), STALE + "read Linux Bluetooth devices: timed out");
      assert.match(await text(page.locator("#peripherals-count")), new RegExp(`^2 台 · 上次采集 ${TIME}$`));
      await page.screenshot({ path: shotPath("peripherals-stale"), fullPage: true });
      await page.unroute("**/v1/peripherals");

      // BlueZ gone and the service started again: nothing read, the chosen
      // keyboard still listed.
      await r.bt.send(["kill"]);
      await restart(r);
      list = await waitForRows(page, (l) => l.length === 1 && l[0].state === "键盘 · 已断开", "only the chosen keyboard", 20000);
      assert.deepEqual([list[0].name, list[0].note, list[0].value, list[0].caption, list[0].box],
        ["Desk Keyboard", "设备未连接", "--", "电量未知", "ticked"]);
      await waitForText(page.locator("#peripherals-notice"), STALE + NOT_RUNNING);
      assert.equal(await text(page.locator("#peripherals-count")), "采集不可用");
      await page.locator(`[data-peripheral='${idOf(KB)}'] input`).click();
      await waitForText(page.locator("#peripheral-list"), "蓝牙外设暂不可用。");
      assert.equal(await text(page.locator("#peripherals-count")), "采集不可用");
      assert.deepEqual(r.problems.filter((p) => !expectedNetworkNoise(p)), []);
    } finally {
      await r.close();
    }

    // BlueZ on the bus answering nothing: the first pass is still under way.
    r = await rig([[KB, "Desk Keyboard", KEYBOARD, { battery: 80 }]], { frozen: true });
    try {
      const { page } = r;
      await waitForText(page.locator("#peripherals-count"), "正在采集");
      assert.equal(await text(page.locator("#peripheral-list")), "正在读取蓝牙外设…");
      assert.equal(await page.locator("#peripherals-notice").isVisible(), false);
      assert.deepEqual(r.problems.filter((p) => !expectedNetworkNoise(p)), []);
    } finally {
      await r.close();
    }
  });

  test("failed reads keep the last list; a node without a collector", { timeout: TEST_BOUND }, async () => {
    const r = await rig([[KB, "Desk Keyboard", KEYBOARD, { battery: 80 }], [TRAVEL, "Travel Mouse", MOUSE]]);
    try {
      const { page } = r;
      const good = await waitForRows(page, (l) => l.length === 2, "two rows");
      const head = await text(page.locator("#peripherals-count"));

      const failures = [
        [(route) => route.abort("connectionrefused"), "无法连接 DeskVigil 服务。"],
        [(route) => route.fulfill({ status: 500, contentType: "text/plain", body: "collector broke\n" }), "collector broke"],
        [(route) => route.fulfill({ json: { devices: null, selected_ids: [] } }), "外设数据无效"],
      ];
      for (const [handler, cause] of failures) {
        await page.route("**/v1/peripherals", handler);
        await waitForText(page.locator("#peripherals-count"), "外设状态暂不可用");
        await waitForText(page.locator("#peripherals-notice"), POLL_FAILED);
        assert.equal(await page.getAttribute("#peripherals-count", "title"), cause);
        assert.deepEqual((await rows(page)).map((x) => [x.id, x.state, x.value]), good.map((x) => [x.id, x.state, x.value]));
        assert.equal(await text(page.locator("#connection")), "实时连接", "a failed peripheral read broke the connection");
        if (cause === "collector broke") await page.screenshot({ path: shotPath("peripherals-failed-read"), fullPage: true });
        await page.unroute("**/v1/peripherals");
        assert.ok(await waitFor(async () => (await text(page.locator("#peripherals-count"))).startsWith("2 台 · ")), head);
        assert.equal(await page.locator("#peripherals-notice").isVisible(), false);
      }

      // What a node without a collector answers.
      await page.route("**/v1/peripherals", (route) => route.fulfill({ json: {
        selected_ids: [], display_configurable: false, devices: [], stale: false, error: "本节点未启用蓝牙外设采集",
        poll_interval_seconds: 60,
      } }));
      await waitForText(page.locator("#peripherals-notice"), "本节点未启用蓝牙外设采集");
      assert.equal(await text(page.locator("#peripherals-count")), "采集不可用");
      assert.equal(await text(page.locator("#peripheral-list")), "蓝牙外设暂不可用。");
      await page.unroute("**/v1/peripherals");

      // A selection file the node cannot keep: rows without tick boxes.
      await serveChanged(page, (snapshot) => ({ ...snapshot, display_configurable: false }));
      await waitForRows(page, (l) => l.length === 2 && l.every((x) => x.tick === null), "rows without boxes");
      await page.unroute("**/v1/peripherals");

      // Collected, nothing connected.
      await serveChanged(page, (snapshot) => ({ ...snapshot, devices: [] }));
      await waitForText(page.locator("#peripheral-list"), "未发现已连接的蓝牙键盘或鼠标。");
      assert.match(await text(page.locator("#peripherals-count")), new RegExp(`^0 台 · 采集于 ${TIME}$`));
      await page.unroute("**/v1/peripherals");
      await waitForRows(page, (l) => l.length === 2, "rows back");
      assert.deepEqual(r.problems.filter((p) => !expectedNetworkNoise(p) && !/status of 500/.test(p)), []);
    } finally {
      await r.close();
    }
  });
});
