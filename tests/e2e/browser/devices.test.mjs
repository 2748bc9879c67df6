// The devices view in a real Chromium against a real daemon and simulated desk
// devices (tools/devsim on pseudo-terminals): the serial port list and its
// selection, a device's card, every setting of the device dialog and the
// information screen as the device receives them, eject and reconnect, a
// device unplugged and plugged in again, and the blocks degrading on failed
// reads.
import assert from "node:assert/strict";
import os from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";

import {
  apiJSON, deviceCards, deviceJSON, holdRequests, portRows, received, refreshes, rigFor, text, waitForCard, waitForRow,
  waitForText,
} from "./desk.mjs";
import { expectedNetworkNoise, launchBrowser, sanitized, shotPath, waitFor } from "./harness.mjs";

const browser = sanitized ? null : await launchBrowser();
const skip = sanitized ? "timing-bound: runs in the release build" : browser ? false : "playwright-core or Chromium is not installed";
after(async () => browser && (await browser.close()));
const rig = rigFor(browser);

const ID_A = "a1a1a1a1a1a1a1a1a1a1a1a1deadbeef";
const ID_B = "b2b2b2b2b2b2b2b2b2b2b2b2feedface";
const ID_C = "c3c3c3c3c3c3c3c3c3c3c3c3c0ffee00";

describe("devices", { skip }, () => {
  test("ports and devices listed; the selection saved, refused, and polls sent before it dropped", async () => {
    const r = await rig([
      ["desk-a", ["--id", ID_A, "--model", "DV-C3", "--firmware", "v1.2", "--sessions", "2"]],
      ["desk-b", ["--id", ID_B, "--model", "DV-MINI", "--firmware", "v0.9", "--sessions", "3"]],
    ]);
    try {
      const { page } = r;
      const [a, b] = r.devices;
      const rowA = await waitForRow(page, (row) => row.name === a.link && row.state === "系统串口 · 已连接", "port A connected");
      await waitForRow(page, (row) => row.name === b.link && row.state === "系统串口 · 已连接", "port B connected");
      assert.equal(rowA.tick, " 允许扫描");
      assert.equal(rowA.checked, true);
      assert.equal(rowA.disabled, false);
      assert.equal(rowA.error, "");
      // Ports of the machine itself, listed beside the simulated ones.
      const system = (await apiJSON(r.daemon, r.cookie, "/v1/serial-ports")).ports.filter((p) => p.present && !p.selected).length;
      await waitForText(page.locator("#ports-count"), `${system + 2} 个可用 · 2 个已选`);
      assert.equal(await page.locator("#ports-notice").isVisible(), false);

      const cardA = await waitForCard(page, (c) => c.id === ID_A && c.state === "online", "device A online");
      assert.equal(cardA.name, "DV-C3 · deadbeef");
      assert.equal(cardA.chip, "在线");
      assert.match(cardA.tone, /tone-green/);
      assert.equal(cardA.firmware, " · 固件 v1.2 · 会话槽 2");
      assert.match(cardA.port, new RegExp(`^端口 ${a.link} · 最近心跳 (—|刚刚|\\d+ 秒前)$`));
      assert.equal(cardA.connection, "本机 USB 直连");
      assert.equal(cardA.error, "");
      assert.deepEqual(cardA.buttons, ["配置设备", "安全移除", "检查固件更新", "本地文件升级"]);
      const cardB = await waitForCard(page, (c) => c.id === ID_B && c.state === "online", "device B online");
      assert.equal(cardB.name, "DV-MINI · feedface");
      assert.equal(cardB.firmware, " · 固件 v0.9 · 会话槽 3");
      assert.deepEqual(await page.$$eval("#device-list [data-device-id]", (els) => els.map((e) => e.dataset.deviceId)),
        [ID_A, ID_B]);
      await waitForText(page.locator("#devices-count"), "2 台已识别");
      await waitForText(page.locator("#figure-value"), "2");
      assert.equal(await text(page.locator("#figure-caption")), "台 DeskVigil 在线");
      await page.screenshot({ path: shotPath("devices"), fullPage: true });

      // A poll that set out before the change answers after it: its old list
      // must not come back. Every rendering of the list is watched.
      await page.evaluate(() => {
        window.__portRenders = [];
        new MutationObserver(() => {
          window.__portRenders.push(Array.from(document.querySelectorAll("#port-list [data-port]"),
            (e) => e.dataset.port + (e.querySelector("input").checked ? "+" : "-")));
        }).observe(document.getElementById("port-list"), { childList: true, subtree: true, attributes: true });
      });
      const poll = holdRequests({ early: true });
      const save = holdRequests();
      await page.route("**/v1/serial-ports", (route) =>
        (route.request().method() === "GET" ? poll.handler(route) : save.handler(route)));
      await poll.reached;

      // Unticking B: saved, B released and no longer scanned.
      await page.locator(`[data-port='${b.link}'] input`).uncheck();
      await save.reached;
      await waitForText(page.locator("#ports-result"), "正在保存选择并释放已取消的串口…");
      assert.equal(await page.locator(`[data-port='${a.link}'] input`).isDisabled(), true, "boxes enabled while saving");
      assert.equal(await page.locator(`[data-port='${b.link}'] input`).isChecked(), false);
      save.release();
      await waitForText(page.locator("#ports-result"), "已保存，仅扫描选中的串口。");
      assert.deepEqual((await apiJSON(r.daemon, r.cookie, "/v1/serial-ports")).selected_ports, [a.link]);
      const seen = await page.evaluate(() => window.__portRenders.length);
      poll.release();
      await refreshes(page, 2);
      const late = await page.evaluate((from) => window.__portRenders.slice(from), seen);
      assert.ok(late.every((names) => !names.includes(`${b.link}+`)), `an old answer came back: ${JSON.stringify(late)}`);
      await page.unroute("**/v1/serial-ports");

      // A deselected port that is not a system port leaves the list.
      assert.ok(await waitFor(async () => !(await portRows(page)).some((row) => row.name === b.link)), "port B still listed");
      const offB = await waitForCard(page, (c) => c.id === ID_B && c.state === "offline", "device B offline");
      assert.equal(offB.chip, "设备未连接");
      assert.match(offB.port, /^未连接 · 最近心跳 /);
      // A release check needs only the model: still offered.
      assert.deepEqual(offB.buttons, ["检查固件更新"]);
      await waitForText(page.locator("#figure-value"), "1");
      await waitForText(page.locator("#ports-count"), `${system + 1} 个可用 · 1 个已选`);

      // A refused save: the cause shown, the box back as it was.
      await page.route("**/v1/serial-ports", (route) => (route.request().method() === "PATCH"
        ? route.fulfill({ status: 500, contentType: "text/plain", body: "could not save serial port selection\n" })
        : route.fallback()));
      // (a click: the box does not stay unticked)
      await page.locator(`[data-port='${a.link}'] input`).click();
      await waitForText(page.locator("#ports-result"), "操作未完成：could not save serial port selection");
      assert.equal(await page.locator(`[data-port='${a.link}'] input`).isChecked(), true);
      await page.unroute("**/v1/serial-ports");

      // Unticking the last one: nothing scanned, everything released (and the
      // row gone with the answer, hence a click).
      await page.locator(`[data-port='${a.link}'] input`).click();
      await waitForText(page.locator("#ports-result"), "已保存，所有串口均停止扫描并已释放。");
      assert.deepEqual((await apiJSON(r.daemon, r.cookie, "/v1/serial-ports")).selected_ports, []);
      await waitForCard(page, (c) => c.id === ID_A && c.state === "offline", "device A offline");
      await waitForText(page.locator("#ports-count"), `${system} 个可用 · 0 个已选`);
      await waitForText(page.locator("#figure-value"), "0");
      // Known devices stay listed.
      await waitForText(page.locator("#devices-count"), "2 台已识别");
      assert.deepEqual(r.problems.filter((p) => !expectedNetworkNoise(p) && !/status of 500/.test(p)), []);
    } finally {
      await r.close();
    }
  });

  test("the device dialog: every setting and the information screen reach the device", async () => {
    const r = await rig([
      ["desk-a", ["--id", ID_A, "--model", "DV-C3"]],
      ["desk-b", ["--id", ID_B, "--model", "DV-MINI", "--no-clock-rgb"]],
      ["desk-c", ["--id", ID_C, "--model", "DV-OLD", "--no-clock-rgb", "--no-clock-theme"]],
    ]);
    try {
      const { page } = r;
      const [a] = r.devices;
      const dialog = page.locator("#device-dialog");
      const result = page.locator("#device-dialog-result");
      for (const id of [ID_A, ID_B, ID_C]) await waitForCard(page, (c) => c.id === id && c.state === "online", `device ${id} online`);

      await page.click(`[data-device-id='${ID_A}'] [data-action='configure']`);
      await dialog.waitFor({ state: "visible" });
      assert.equal(await text(page.locator("#device-dialog-title")), "设备配置");
      assert.equal(await text(page.locator("#device-dialog-line")), "DV-C3 · deadbeef");
      // Preset from what the device reported.
      assert.equal(await page.inputValue("#device-tft"), "80");
      assert.equal(await page.inputValue("#device-led"), "30");
      assert.equal(await page.inputValue("#device-rotation"), "0");
      assert.equal(await page.inputValue("#device-theme"), "MINT");
      assert.equal(await page.inputValue("#device-rgb"), "#00ff80");
      assert.deepEqual(await page.$$eval("#device-theme option", (os) => os.map((o) => `${o.value} ${o.textContent}`)),
        ["AMBER 暖琥珀", "WHITE 白色", "MINT 薄荷绿", "CODEX Codex 紫色", "CUSTOM 自定义颜色"]);
      assert.deepEqual(await page.$$eval("#device-rotation option", (os) => os.map((o) => o.textContent)),
        ["0°", "90°", "180°", "270°"]);
      assert.deepEqual(await dialog.locator("form:not([hidden]) .field > span").allTextContents(),
        ["屏幕背光亮度（%）", "RGB 灯环亮度（%）", "屏幕旋转", "时间待机页配色", "自定义时间颜色"]);
      assert.deepEqual(await dialog.locator("form:not([hidden]) button").allTextContents(),
        ["设置", "设置", "设置", "设置", "应用颜色"]);
      assert.equal(await text(page.locator("#device-theme-help")),
        "应用颜色后自动启用自定义配色；切换预设会保留自定义颜色。配色只影响待机时间与日期，重启后保留。");
      await page.screenshot({ path: shotPath("devices-dialog") });

      // Not a whole number from 0 to 100: nothing is sent.
      const sent = a.received().length;
      for (const bad of ["101", "-1", "12.5", ""]) {
        await page.fill("#device-tft", bad);
        await page.click("form[data-setting='tft_brightness'] button");
        assert.equal(await text(result), "请输入 0 到 100 之间的整数。", `value ${JSON.stringify(bad)}`);
      }

      // Screen brightness, with the request held to see it under way.
      const held = holdRequests();
      await page.route("**/settings", held.handler);
      await page.fill("#device-tft", "40");
      await page.click("form[data-setting='tft_brightness'] button");
      await held.reached;
      assert.equal(await text(result), "正在提交…");
      assert.deepEqual(await dialog.locator("form:not([hidden]) button, button[data-seconds]").evaluateAll(
        (bs) => bs.map((b) => b.disabled)), [true, true, true, true, true, true, true], "buttons enabled while sending");
      held.release();
      await waitForText(result, "已提交，设备正在应用设置。");
      await page.unroute("**/settings");
      await received(r, a, "AT+TFTBRIGHT=40");
      assert.ok(!a.received().slice(sent).some((l) => /^AT\+TFTBRIGHT=(101|-1|12)/.test(l)));

      // The other settings, each as the device receives it and reads it back.
      const steps = [
        [async () => page.fill("#device-led", "55"), "led_brightness", "AT+LEDBRIGHT=55", (d) => d.settings.led_brightness === 55],
        [async () => page.selectOption("#device-rotation", "270"), "rotation", "AT+TFTROTATE=270", (d) => d.settings.rotation === 270],
        [async () => page.selectOption("#device-theme", "CODEX"), "clock_theme", "AT+CLOCKTHEME=CODEX", (d) => d.clock_theme === "CODEX"],
        [async () => page.fill("#device-rgb", "#123456"), "clock_rgb", "AT+CLOCKRGB=18,52,86",
          (d) => JSON.stringify(d.clock_rgb) === JSON.stringify({ r: 18, g: 52, b: 86 })],
        [async () => page.selectOption("#device-theme", "CUSTOM"), "clock_theme", "AT+CLOCKTHEME=CUSTOM", (d) => d.clock_theme === "CUSTOM"],
      ];
      for (const [set, form, line, check] of steps) {
        await set();
        await page.click(`form[data-setting='${form}'] button`);
        await waitForText(result, "已提交，设备正在应用设置。");
        await received(r, a, line);
        assert.ok(await waitFor(async () => check(await deviceJSON(r, ID_A)), 5000), `${line}: ${JSON.stringify(await deviceJSON(r, ID_A))}`);
      }
      const state = await a.state();
      assert.deepEqual(state.settings, { TFTBRIGHT: 40, LEDBRIGHT: 55, TFTROTATE: 270 });
      assert.equal(state.theme, "CUSTOM");
      assert.deepEqual(state.rgb, [18, 52, 86]);
      assert.deepEqual((await deviceJSON(r, ID_A)).settings, { tft_brightness: 40, led_brightness: 55, rotation: 270 });

      // The information screen, shown and closed.
      await page.click("#device-dialog button[data-seconds='10']");
      await waitForText(result, "已请求显示设备信息，设备将在 10 秒后恢复。");
      assert.equal(await text(page.locator("#device-dialog button[data-seconds='10']")), "显示设备信息（10 秒）");
      await received(r, a, "AT+SHOWINFO=10");
      assert.equal((await a.state()).info_seconds, 10);
      await page.click("#device-dialog button[data-seconds='0']");
      await waitForText(result, "已请求关闭设备信息。");
      assert.equal(await text(page.locator("#device-dialog button[data-seconds='0']")), "关闭设备信息");
      await received(r, a, "AT+SHOWINFO=0");
      assert.equal((await a.state()).info_seconds, 0);

      // A request the device refuses: accepted here, the device's answer on its card.
      await a.control("error LEDBRIGHT BUSY");
      await page.fill("#device-led", "60");
      await page.click("form[data-setting='led_brightness'] button");
      await waitForText(result, "已提交，设备正在应用设置。");
      const refused = await waitForCard(page, (c) => c.id === ID_A && c.error !== "", "device error shown");
      assert.match(refused.error, /^详情：.*BUSY/);
      assert.equal(refused.chip, "在线");
      await a.control("error LEDBRIGHT -");

      // Opened again: the values the device has now.
      await page.click("#device-dialog-close");
      await dialog.waitFor({ state: "hidden" });
      await page.click(`[data-device-id='${ID_A}'] [data-action='configure']`);
      await dialog.waitFor({ state: "visible" });
      assert.equal(await result.isVisible(), false);
      assert.deepEqual([await page.inputValue("#device-tft"), await page.inputValue("#device-led"),
        await page.inputValue("#device-rotation"), await page.inputValue("#device-theme"), await page.inputValue("#device-rgb")],
      ["40", "55", "270", "CUSTOM", "#123456"]);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "hidden" });

      // Without a custom colour: presets only, no colour form.
      await page.click(`[data-device-id='${ID_B}'] [data-action='configure']`);
      await dialog.waitFor({ state: "visible" });
      assert.equal(await text(page.locator("#device-dialog-line")), "DV-MINI · feedface");
      assert.equal(await page.locator("#device-theme-form").isVisible(), true);
      assert.equal(await page.locator("#device-rgb-form").isVisible(), false);
      assert.deepEqual(await page.$$eval("#device-theme option", (os) => os.map((o) => o.value)), ["AMBER", "WHITE", "MINT", "CODEX"]);
      assert.equal(await text(page.locator("#device-theme-help")), "配色只影响待机时间与日期，保存后重启仍保留。当前固件未提供自定义颜色功能。");
      await page.selectOption("#device-theme", "WHITE");
      await page.click("form[data-setting='clock_theme'] button");
      await waitForText(result, "已提交，设备正在应用设置。");
      await received(r, r.devices[1], "AT+CLOCKTHEME=WHITE");
      await page.click("#device-dialog-close");

      // Without clock themes: neither form.
      await page.click(`[data-device-id='${ID_C}'] [data-action='configure']`);
      await dialog.waitFor({ state: "visible" });
      assert.equal(await page.locator("#device-theme-form").isVisible(), false);
      assert.equal(await page.locator("#device-rgb-form").isVisible(), false);
      assert.equal(await text(page.locator("#device-theme-help")), "当前固件未提供待机页配色功能。");
      await page.fill("#device-tft", "0");
      await page.click("form[data-setting='tft_brightness'] button");
      await waitForText(result, "已提交，设备正在应用设置。");
      await received(r, r.devices[2], "AT+TFTBRIGHT=0");
      assert.deepEqual(r.problems.filter((p) => !expectedNetworkNoise(p)), []);
    } finally {
      await r.close();
    }
  });

  test("eject and reconnect: under way, released, refused, back online", async () => {
    const r = await rig([["desk-a", ["--id", ID_A]]]);
    try {
      const { page } = r;
      const [a] = r.devices;
      await waitForCard(page, (c) => c.id === ID_A && c.state === "online", "device online");

      const eject = holdRequests();
      await page.route("**/eject", eject.handler);
      await page.click(`[data-device-id='${ID_A}'] [data-action='eject']`);
      await eject.reached;
      let card = await waitForCard(page, (c) => c.id === ID_A && c.buttons.includes("正在释放… (disabled)"), "ejecting");
      assert.deepEqual(card.buttons, ["配置设备 (disabled)", "正在释放… (disabled)", "检查固件更新 (disabled)", "本地文件升级 (disabled)"]);
      eject.release();
      card = await waitForCard(page, (c) => c.id === ID_A && c.state === "released", "released");
      await page.unroute("**/eject");
      assert.equal(card.chip, "已移除，可烧录");
      assert.match(card.port, new RegExp(`^端口 ${a.link} · 最近心跳 `));
      assert.equal(card.note, "串口已释放。烧录完成后可点击“重新连接”，或拔出再插入；服务重启后恢复自动连接。");
      assert.deepEqual(card.buttons, ["重新连接", "检查固件更新"]);
      assert.equal(card.message, "");
      await waitForRow(page, (row) => row.name === a.link && row.state === "系统串口 · 串口已释放", "port released");
      await waitForText(page.locator("#figure-value"), "0");
      const hellos = () => a.received().filter((l) => l.startsWith("AT+HELLO=")).length;
      const before = hellos();

      // A release still under way, and a refusal: said on the card.
      await page.route("**/reconnect", (route) =>
        route.fulfill({ status: 504, contentType: "text/plain", body: "serial release is still in progress\n" }));
      await page.click(`[data-device-id='${ID_A}'] [data-action='reconnect']`);
      card = await waitForCard(page, (c) => c.id === ID_A && c.message !== "", "504 shown");
      assert.equal(card.message, "串口仍在释放，请稍后重试。");
      await page.unroute("**/reconnect");
      await page.route("**/reconnect", (route) =>
        route.fulfill({ status: 409, contentType: "text/plain", body: "device not ready\n" }));
      await page.click(`[data-device-id='${ID_A}'] [data-action='reconnect']`);
      card = await waitForCard(page, (c) => c.id === ID_A && c.message.startsWith("操作失败"), "refusal shown");
      assert.equal(card.message, "操作失败：device not ready");
      await page.unroute("**/reconnect");

      // A device whose release has not finished offers to retry it.
      await page.route("**/v1/devices", async (route) => {
        const response = await route.fetch();
        const list = await response.json();
        for (const d of list) if (d.device_id === ID_A) Object.assign(d, { state: "ejecting", can_eject: true, can_reconnect: false });
        await route.fulfill({ response, json: list });
      });
      card = await waitForCard(page, (c) => c.id === ID_A && c.state === "ejecting", "ejecting shown");
      assert.equal(card.chip, "正在释放串口");
      assert.deepEqual(card.buttons, ["重试释放", "检查固件更新"]);
      await page.unroute("**/v1/devices");
      await waitForCard(page, (c) => c.id === ID_A && c.state === "released", "released again");
      assert.equal(hellos(), before, "the device was probed while released");

      // Reconnect: under way, accepted, and the note gone once it is online.
      const reconnect = holdRequests();
      await page.route("**/reconnect", reconnect.handler);
      await page.click(`[data-device-id='${ID_A}'] [data-action='reconnect']`);
      await reconnect.reached;
      card = await waitForCard(page, (c) => c.id === ID_A && c.buttons.includes("正在连接… (disabled)"), "reconnecting");
      assert.equal(card.message, "", "the last result stayed while a new action runs");
      reconnect.release();
      card = await waitForCard(page, (c) => c.id === ID_A && c.message.startsWith("已恢复"), "reconnect accepted");
      assert.equal(card.message, "已恢复自动连接，正在等待设备上线。请确保烧录工具已关闭串口。");
      await page.unroute("**/reconnect");
      card = await waitForCard(page, (c) => c.id === ID_A && c.state === "online", "online again");
      assert.equal(card.message, "");
      assert.deepEqual(card.buttons, ["配置设备", "安全移除", "检查固件更新", "本地文件升级"]);
      assert.ok(hellos() > before, "no new handshake");
      await waitForText(page.locator("#figure-value"), "1");
      assert.deepEqual(r.problems.filter((p) => !expectedNetworkNoise(p) && !/status of 504/.test(p)), []);
    } finally {
      await r.close();
    }
  });

  test("a device unplugged and plugged in again; failed reads keep the last lists", async () => {
    const r = await rig([["desk-a", ["--id", ID_A]]]);
    try {
      const { page } = r;
      const [a] = r.devices;
      await waitForCard(page, (c) => c.id === ID_A && c.state === "online", "device online");
      await waitForRow(page, (row) => row.name === a.link && row.state === "系统串口 · 已连接", "port connected");

      await a.control("unplug");
      let card = await waitForCard(page, (c) => c.id === ID_A && c.state === "offline", "device offline");
      assert.equal(card.chip, "设备未连接");
      assert.match(card.port, /^未连接 · 最近心跳 /);
      assert.deepEqual(card.buttons, ["检查固件更新"]);
      await waitForRow(page, (row) => row.name === a.link && row.state === "当前未插入 · 等待设备连接", "port absent");
      await waitForText(page.locator("#figure-value"), "0");
      await waitForText(page.locator("#devices-count"), "1 台已识别");

      // Reads that fail: the last lists stay, and say so.
      await page.route("**/v1/serial-ports", (route) => route.abort("connectionrefused"));
      await page.route("**/v1/devices", (route) => route.abort("connectionrefused"));
      await waitForText(page.locator("#ports-count"), "串口列表暂不可用");
      await waitForText(page.locator("#ports-notice"), "无法读取最新串口列表，以下可能为上次结果。");
      await waitForText(page.locator("#devices-count"), "设备列表暂不可用");
      await waitForText(page.locator("#devices-notice"), "无法读取最新设备列表，以下可能为上次结果。");
      assert.ok((await portRows(page)).some((row) => row.name === a.link));
      assert.ok((await deviceCards(page)).some((c) => c.id === ID_A));
      assert.equal(await text(page.locator("#connection")), "实时连接", "a failed device read broke the connection");
      await page.screenshot({ path: shotPath("devices-failed-reads"), fullPage: true });
      await page.unroute("**/v1/serial-ports");
      await page.unroute("**/v1/devices");

      // An answer without both lists counts as failed too.
      await page.route("**/v1/serial-ports", (route) => route.fulfill({ json: { ports: [] } }));
      await refreshes(page, 2);
      assert.equal(await text(page.locator("#ports-count")), "串口列表暂不可用");
      assert.equal(await page.getAttribute("#ports-count", "title"), "串口数据无效");
      assert.ok((await portRows(page)).some((row) => row.name === a.link));
      await page.unroute("**/v1/serial-ports");
      assert.ok(await waitFor(async () => (await text(page.locator("#ports-count"))).endsWith(" 个已选")));
      assert.equal(await page.locator("#ports-notice").isVisible(), false);
      assert.ok(await waitFor(async () => (await text(page.locator("#devices-count"))) === "1 台已识别"));
      assert.equal(await page.locator("#devices-notice").isVisible(), false);

      // Plugged in again: found and online.
      await a.control("replug");
      card = await waitForCard(page, (c) => c.id === ID_A && c.state === "online", "online again", 15000);
      assert.match(card.port, new RegExp(`^端口 ${a.link} · `));
      await waitForText(page.locator("#figure-value"), "1");
      assert.deepEqual(r.problems.filter((p) => !expectedNetworkNoise(p)), []);
    } finally {
      await r.close();
    }
  });

  test("nothing selected, a selected port without a device, device management off", async () => {
    // No port selected.
    let r = await rig([]);
    try {
      const { page } = r;
      await waitForText(page.locator("#devices-count"), "未发现设备");
      assert.equal(await text(page.locator("#device-list")), "尚未选择串口，请先在上方勾选允许扫描的串口。");
      const ports = await apiJSON(r.daemon, r.cookie, "/v1/serial-ports");
      assert.equal(ports.enabled, true);
      assert.equal(ports.configurable, true);
      const present = ports.ports.filter((p) => p.present).length;
      await waitForText(page.locator("#ports-count"), `${present} 个可用 · 0 个已选`);
      if (ports.ports.length === 0) {
        assert.equal(await text(page.locator("#port-list")), "未发现系统串口，插入设备后会自动更新列表。");
      }
      assert.equal(await text(page.locator("#figure-value")), "0");
    } finally {
      await r.close();
    }

    // A selected port that is not there.
    const missing = path.join(os.tmpdir(), `deskvigil-no-such-port-${process.pid}`);
    r = await rig([], ["-device-ports", missing]);
    try {
      const { page } = r;
      const row = await waitForRow(page, (x) => x.name === missing, "missing port listed");
      assert.equal(row.state, "当前未插入 · 等待设备连接");
      assert.equal(row.checked, true);
      await waitForText(page.locator("#device-list"), "设备未连接；等待在已选中的串口识别设备。");
      assert.equal(await text(page.locator("#devices-count")), "未发现设备");
    } finally {
      await r.close();
    }

    // Device management turned off.
    r = await rig([], ["-devices-enabled=false"]);
    try {
      const { page } = r;
      await waitForText(page.locator("#ports-notice"), "本节点未启用串口设备管理。");
      assert.equal(await text(page.locator("#port-list")), "串口管理未启用。");
      assert.equal(await text(page.locator("#ports-count")), "0 个可用 · 0 个已选");
      await waitForText(page.locator("#devices-count"), "未发现设备");
      assert.equal(await text(page.locator("#device-list")), "尚未选择串口，请先在上方勾选允许扫描的串口。");
      assert.deepEqual(r.problems.filter((p) => !expectedNetworkNoise(p)), []);
    } finally {
      await r.close();
    }
  });
});
