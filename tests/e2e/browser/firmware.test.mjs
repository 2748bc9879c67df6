// Firmware in the devices view, in a real Chromium against a real daemon and
// simulated desk devices: the firmware dialog's checks of a local image before
// anything is sent, an upload through the serial upgrade to the device running
// the new version, the progress of a paced transfer and its cancellation, and
// the online-release summary and buttons on a device's card.
import assert from "node:assert/strict";
import { after, describe, test } from "node:test";

import { deviceCards, holdRequests, refreshes, rigFor, text, waitForCard, waitForText } from "./desk.mjs";
import { expectedNetworkNoise, launchBrowser, sanitized, shotPath, slack, waitFor } from "./harness.mjs";

const browser = sanitized ? null : await launchBrowser();
const skip = sanitized ? "timing-bound: runs in the release build" : browser ? false : "playwright-core or Chromium is not installed";
after(async () => browser && (await browser.close()));
const rig = rigFor(browser);

const ID_A = "a1a1a1a1a1a1a1a1a1a1a1a1deadbeef";
const ID_B = "b2b2b2b2b2b2b2b2b2b2b2b2feedface";

const NOTE = "仅支持 DeskVigil ESP32-C3 应用镜像，不能使用完整烧录包。升级会暂停该设备同步并重启设备，请保持 USB 连接。";
const WRONG_SIZE = "请选择大小符合设备容量的应用 .bin，不能使用完整烧录包。";
const NOT_IMAGE = "文件不是有效的 DeskVigil ESP32-C3 应用镜像。";
const ACCEPTED = "已选择固件，点击“上传并升级”继续。允许同版本重刷及降级。";
const NOT_READY = "设备当前不可升级，请等待设备上线并确认容量。";
const SUBMITTED = "已提交固件升级；可在设备状态查看进度。";

// An ESP32-C3 application image as the device's build writes its header:
// image magic, chip id, the application description word, version and
// project name; the rest is filler.
function image({ size = 4096, version = "1.3", project = "deskvigil_esp32", chip = 5, magic = 0xe9, word = 0xabcd5432 } = {}) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 131 + 7) & 0xff;
  bytes[0] = magic;
  bytes.writeUInt16LE(chip, 12);
  bytes.writeUInt32LE(word, 32);
  bytes.fill(0, 48, 112);
  bytes.write(version, 48, "latin1");
  bytes.write(project, 80, "latin1");
  return bytes;
}

const bin = (name, buffer) => ({ name, mimeType: "application/octet-stream", buffer });

// Answers every confirmation with `answer()` and keeps the questions.
function confirmations(page, answer) {
  const questions = [];
  page.on("dialog", async (d) => {
    questions.push(d.message());
    if (answer()) await d.accept();
    else await d.dismiss();
  });
  return questions;
}

async function dialogState(page) {
  return {
    line: await text(page.locator("#firmware-dialog-line")),
    file: (await page.locator("#firmware-file").isVisible()) ? await text(page.locator("#firmware-file")) : "",
    result: (await page.locator("#firmware-result").isVisible()) ? await text(page.locator("#firmware-result")) : "",
    upload: `${await text(page.locator("#firmware-upload"))}${(await page.locator("#firmware-upload").isDisabled()) ? " (disabled)" : ""}`,
  };
}

async function waitForDialog(page, predicate, what, timeoutMs = 5000) {
  const found = await waitFor(async () => {
    const s = await dialogState(page);
    return predicate(s) ? s : null;
  }, timeoutMs);
  assert.ok(found, `${what}: ${JSON.stringify(await dialogState(page))}`);
  return found;
}

async function openFirmwareDialog(page, id) {
  await page.click(`[data-device-id='${id}'] [data-action='upload-firmware']`);
  await page.locator("#firmware-dialog").waitFor({ state: "visible" });
}

// Uploads an accepted image from the open dialog and waits for the dialog to
// close on the service's answer.
async function upload(page, file, version) {
  await page.setInputFiles("#firmware-input", file);
  await waitForDialog(page, (s) => s.result === ACCEPTED && s.upload === "上传并升级", `${version} accepted`);
  await page.click("#firmware-upload");
  await page.locator("#firmware-dialog").waitFor({ state: "hidden", timeout: 10000 * slack });
}

const okProblems = (problems) => problems.filter((p) => !expectedNetworkNoise(p) && !/status of (409|502|503)/.test(p));

describe("firmware", { skip }, () => {
  test("the firmware dialog: files refused before upload, an accepted one, a device not ready, a refused upload", async () => {
    const r = await rig([
      ["desk-a", ["--id", ID_A, "--model", "DV-C3", "--firmware", "v1.2", "--ota-max", "65536"]],
      ["desk-b", ["--id", ID_B, "--model", "DV-OLD", "--firmware", "v0.9", "--no-ota"]],
    ]);
    try {
      const { page } = r;
      const [a] = r.devices;
      let accept = false;
      const questions = confirmations(page, () => accept);

      const cardA = await waitForCard(page, (c) => c.id === ID_A && c.state === "online", "device A online");
      assert.deepEqual(cardA.buttons, ["配置设备", "安全移除", "检查固件更新", "本地文件升级"]);
      assert.equal(cardA.noOta, "");
      assert.equal(cardA.check, "", "a firmware summary without a release check");
      assert.equal(cardA.upgrade, "");
      // Without serial upgrades: said instead of the button.
      const cardB = await waitForCard(page, (c) => c.id === ID_B && c.state === "online", "device B online");
      assert.deepEqual(cardB.buttons, ["配置设备", "安全移除", "检查固件更新"]);
      assert.equal(cardB.noOta, "串口升级不可用；需先烧录带 OTA 与回滚 bootloader 的基础固件。");

      await openFirmwareDialog(page, ID_A);
      assert.equal(await text(page.locator("#firmware-dialog-title")), "固件升级");
      assert.equal(await page.getAttribute("#firmware-input", "accept"), ".bin");
      assert.equal(await text(page.locator("#firmware-dialog .help")), NOTE);
      assert.deepEqual(await dialogState(page),
        { line: "DV-C3 · deadbeef · 在线 · 当前固件 v1.2", file: "", result: "", upload: "上传并升级 (disabled)" });

      // Refused by name and size, then by the image header; each choice
      // replaces what the last one showed.
      const refusals = [
        [bin("short.bin", image({ size: 287 })), WRONG_SIZE],
        [bin("app.img", image()), WRONG_SIZE],
        [bin("big.bin", image({ size: 65537 })), WRONG_SIZE],
        [bin("app.bin", image({ project: "other_project" })), NOT_IMAGE],
        [bin("app.bin", image({ chip: 9 })), NOT_IMAGE],
        [bin("app.bin", image({ magic: 0xea })), NOT_IMAGE],
        [bin("app.bin", image({ word: 0xabcd5433 })), NOT_IMAGE],
        [bin("app.bin", image({ version: "1.x" })), NOT_IMAGE],
        [bin("app.bin", image({ version: "v1.3" })), NOT_IMAGE],
        [bin("app.bin", image({ project: "deskvigil_esp32_full_flash_image_" })), NOT_IMAGE],
      ];
      for (const [file, wanted] of refusals) {
        await page.setInputFiles("#firmware-input", bin("ok.bin", image({ version: "1.1" })));
        await waitForDialog(page, (s) => s.result === ACCEPTED, "a good file in between");
        await page.setInputFiles("#firmware-input", file);
        const s = await waitForDialog(page, (x) => x.result === wanted, `${file.name} (${file.buffer.length} bytes) refused`);
        assert.equal(s.file, "");
        assert.equal(s.upload, "上传并升级 (disabled)");
      }
      await page.screenshot({ path: shotPath("firmware-refused") });

      // Accepted: upper-case extension, the largest size the device takes.
      await page.setInputFiles("#firmware-input", bin("DESK-v1.10.BIN", image({ size: 65536, version: "1.10" })));
      let s = await waitForDialog(page, (x) => x.result === ACCEPTED, "accepted");
      assert.equal(s.file, "DESK-v1.10.BIN · 目标版本 v1.10 · 65536 字节");
      assert.equal(s.upload, "上传并升级");
      await page.screenshot({ path: shotPath("firmware-dialog") });

      // Declined at the question: nothing sent.
      await page.click("#firmware-upload");
      assert.ok(await waitFor(() => questions.length === 1));
      assert.equal(questions[0], `将设备 ${ID_A} 从 v1.2 升级到 v1.10？允许同版本重刷及降级。升级会暂停该设备同步并重启设备，设置保留。请保持 USB 连接。`);
      assert.equal((await dialogState(page)).result, ACCEPTED);

      // The device no longer ready (here: a smaller capacity, then not online),
      // then ready again.
      let edit = null;
      await page.route("**/v1/devices", async (route) => {
        const response = await route.fetch();
        const list = await response.json();
        for (const d of list) if (d.device_id === ID_A && edit) edit(d);
        await route.fulfill({ response, json: list });
      });
      edit = (d) => (d.ota.max_image_size = 4096);
      s = await waitForDialog(page, (x) => x.result === NOT_READY, "too large for the device now");
      assert.equal(s.upload, "上传并升级 (disabled)");
      edit = (d) => Object.assign(d, { state: "degraded", can_configure: false });
      s = await waitForDialog(page, (x) => x.line === "DV-C3 · deadbeef · 连接异常 · 当前固件 v1.2", "degraded shown");
      assert.equal(s.result, NOT_READY);
      assert.equal(s.upload, "上传并升级 (disabled)");
      edit = null;
      s = await waitForDialog(page, (x) => x.result === ACCEPTED, "ready again");
      assert.equal(s.upload, "上传并升级");
      await page.unroute("**/v1/devices");

      // A refused upload: said in the dialog, which stays for a retry, and on
      // the card. The bytes go as they are.
      let sent = null;
      let release;
      const gate = new Promise((resolve) => (release = resolve));
      await page.route("**/upgrade", async (route) => {
        sent = { type: route.request().headers()["content-type"], body: route.request().postDataBuffer() };
        await gate;
        await route.fulfill({ status: 409, contentType: "text/plain", body: "device not ready\n" });
      });
      accept = true;
      await page.click("#firmware-upload");
      assert.ok(await waitFor(() => sent !== null), "no upload");
      s = await waitForDialog(page, (x) => x.result === "正在上传固件…", "uploading");
      assert.equal(s.upload, "正在上传… (disabled)");
      assert.equal(await page.locator("#firmware-input").isDisabled(), true);
      const busy = await waitForCard(page, (c) => c.id === ID_A && c.buttons.every((b) => b.endsWith("(disabled)")), "card busy");
      assert.deepEqual(busy.buttons,
        ["配置设备 (disabled)", "安全移除 (disabled)", "检查固件更新 (disabled)", "本地文件升级 (disabled)"]);
      release();
      s = await waitForDialog(page, (x) => x.result.startsWith("上传失败"), "upload refused");
      assert.equal(s.result, "上传失败：device not ready，可重试。");
      assert.equal(s.upload, "上传并升级");
      assert.equal(sent.type, "application/octet-stream");
      assert.ok(sent.body.equals(image({ size: 65536, version: "1.10" })), "the image was not sent as it is");
      await waitForCard(page, (c) => c.id === ID_A && c.message === "升级请求失败：device not ready", "refusal on the card");
      await page.unroute("**/upgrade");

      // Closed and opened again: nothing chosen.
      await page.keyboard.press("Escape");
      await page.locator("#firmware-dialog").waitFor({ state: "hidden" });
      await openFirmwareDialog(page, ID_A);
      assert.deepEqual(await dialogState(page),
        { line: "DV-C3 · deadbeef · 在线 · 当前固件 v1.2", file: "", result: "", upload: "上传并升级 (disabled)" });
      await page.click("#firmware-dialog-close");

      assert.ok(!a.received().some((l) => l.startsWith("AT+OTABEGIN")), "an image reached the device");
      assert.deepEqual(okProblems(r.problems), []);
    } finally {
      await r.close();
    }
  });

  test("an uploaded image goes through to the device running the new version", async () => {
    const r = await rig([["desk-a", ["--id", ID_A, "--model", "DV-C3", "--firmware", "v1.2", "--ota-restart-ms", "100"]]]);
    try {
      const { page } = r;
      const [a] = r.devices;
      const questions = confirmations(page, () => true);
      await waitForCard(page, (c) => c.id === ID_A && c.state === "online", "device online");
      await openFirmwareDialog(page, ID_A);
      await upload(page, bin("deskvigil-DV-C3-v1.3.bin", image({ size: 8192, version: "1.3" })), "v1.3");
      assert.deepEqual(questions, [`将设备 ${ID_A} 从 v1.2 升级到 v1.3？允许同版本重刷及降级。升级会暂停该设备同步并重启设备，设置保留。请保持 USB 连接。`]);

      let card = await waitForCard(page, (c) => c.id === ID_A && c.message === SUBMITTED, "submitted");
      // Past the commit there is no way back: no cancel (a release check is
      // still offered).
      card = await waitForCard(page, (c) => c.id === ID_A && c.upgrade.startsWith("等待设备重启与自检"), "restarting", 30000);
      assert.equal(card.upgrade, "等待设备重启与自检 · v1.3 · 100%");
      assert.equal(card.chip, "固件升级中");
      assert.deepEqual(card.buttons, ["检查固件更新"]);
      assert.equal(card.noOta, "");
      await page.screenshot({ path: shotPath("firmware-restarting"), fullPage: true });

      // The daemon gives the device its restart time before looking again.
      card = await waitForCard(page, (c) => c.id === ID_A && c.upgrade.startsWith("升级成功") && c.state === "online",
        "succeeded", 90000);
      assert.equal(card.upgrade, "升级成功 · v1.3 · 100%");
      assert.equal(card.firmware.startsWith(" · 固件 v1.3 · "), true, card.firmware);
      assert.equal(card.chip, "在线");
      assert.deepEqual(card.buttons, ["配置设备", "安全移除", "检查固件更新", "本地文件升级"]);
      const device = await a.state();
      assert.equal(device.firmware, "v1.3");
      assert.equal(device.ota.state, "IDLE");
      assert.ok(a.received().some((l) => l.startsWith("AT+OTABEGIN=v1.3,8192,")));
      assert.ok(a.received().includes("AT+OTACOMMIT"));
      await page.screenshot({ path: shotPath("firmware-succeeded"), fullPage: true });

      // Opened again: the running version is the new one.
      await openFirmwareDialog(page, ID_A);
      assert.equal(await text(page.locator("#firmware-dialog-line")), "DV-C3 · deadbeef · 在线 · 当前固件 v1.3");
      await page.click("#firmware-dialog-close");
      assert.deepEqual(okProblems(r.problems), []);
    } finally {
      await r.close();
    }
  });

  test("a paced transfer shows its progress and is cancelled", async () => {
    // 57,600 baud: about 5.7 KB a second, so 40 KB take several refreshes.
    const r = await rig([["desk-a", ["--id", ID_A, "--model", "DV-C3", "--firmware", "v1.2", "--baud", "57600"]]]);
    try {
      const { page } = r;
      const [a] = r.devices;
      confirmations(page, () => true);
      await waitForCard(page, (c) => c.id === ID_A && c.state === "online", "device online", 15000);
      await openFirmwareDialog(page, ID_A);
      await upload(page, bin("app.bin", image({ size: 40960, version: "1.4" })), "v1.4");

      // Part-way through: the share received so far, and the way out.
      const seen = [];
      const progress = /^正在传输 · v1\.4 · (\d+)%$/;
      const card = await waitForCard(page, (c) => {
        if (c.id !== ID_A) return false;
        if (c.upgrade) seen.push(c.upgrade);
        const m = progress.exec(c.upgrade);
        return m && Number(m[1]) > 0 && Number(m[1]) < 100;
      }, "transfer under way", 30000);
      assert.equal(card.chip, "固件升级中");
      assert.deepEqual(card.buttons, ["检查固件更新", "取消升级"]);
      const width = await page.$eval(`[data-device-id='${ID_A}'] [data-role=upgrade] .bar-track > i`, (e) => e.style.width);
      assert.equal(width, `${progress.exec(card.upgrade)[1]}%`);
      assert.equal((await a.state()).ota.state, "RECEIVING");
      await page.screenshot({ path: shotPath("firmware-transferring"), fullPage: true });

      await page.click(`[data-device-id='${ID_A}'] [data-action='cancel-upgrade']`);
      const cancelled = await waitForCard(page, (c) => c.id === ID_A && c.upgrade.startsWith("已取消"), "cancelled", 30000);
      assert.match(cancelled.upgrade, /^已取消 · v1\.4 · \d+%( · .+)?$/);
      assert.equal(cancelled.message, "");
      assert.ok(!cancelled.buttons.includes("取消升级"));
      const ota = (await a.state()).ota;
      assert.notEqual(ota.state, "RECEIVING");
      assert.ok(!a.received().includes("AT+OTACOMMIT"));
      // Still on the old version once it is back.
      const back = await waitForCard(page, (c) => c.id === ID_A && c.state === "online", "online again", 60000);
      assert.equal(back.firmware.startsWith(" · 固件 v1.2 · "), true, back.firmware);
      assert.ok(seen.every((line) => !line.startsWith("正在提交")), `committed: ${JSON.stringify(seen)}`);
      assert.deepEqual(okProblems(r.problems), []);
    } finally {
      await r.close();
    }
  });

  test("online releases: the check summary, the buttons, and the service's refusals shown", async () => {
    const r = await rig([["desk-a", ["--id", ID_A, "--model", "DV-C3", "--firmware", "v1.2"]]]);
    try {
      const { page } = r;
      let accept = false;
      const questions = confirmations(page, () => accept);

      // Never checked: the button only.
      let card = await waitForCard(page, (c) => c.id === ID_A && c.state === "online", "device online");
      assert.deepEqual(card.buttons, ["配置设备", "安全移除", "检查固件更新", "本地文件升级"]);
      assert.equal(card.check, "");

      // A real check, against a release repository nobody answers for: under
      // way, then the cause the service answers with (a 502 carrying the view).
      const held = holdRequests();
      await page.route("**/update/check", held.handler);
      const answered = page.waitForResponse((res) => res.url().endsWith("/update/check"), { timeout: 10000 * slack });
      await page.click(`[data-device-id='${ID_A}'] [data-action='check-firmware']`);
      await held.reached;
      card = await waitForCard(page, (c) => c.id === ID_A && c.buttons.includes("正在检查… (disabled)"), "checking");
      held.release();
      const response = await answered;
      assert.equal(response.status(), 502);
      assert.match(response.headers()["content-type"], /^application\/json/);
      const failed = await response.json();
      assert.match(failed.check_error, /^fetch firmware release: /);
      assert.equal(failed.checking, false);
      assert.equal(failed.can_check, true);
      assert.equal(failed.can_upgrade, false);
      assert.ok(failed.checked_at, "no check time");
      card = await waitForCard(page, (c) => c.id === ID_A && c.message.startsWith("检查失败"), "check failed");
      assert.equal(card.message, `检查失败：${failed.check_error}`);
      // The card's summary from the view read afterwards; nothing to install.
      card = await waitForCard(page, (c) => c.id === ID_A && c.check !== "", "failed check summarised");
      assert.equal(card.check, `检查失败：${failed.check_error} · 检查于 刚刚`);
      assert.deepEqual(card.buttons, ["配置设备", "安全移除", "检查固件更新", "本地文件升级"]);
      await page.unroute("**/update/check");
      // A refusal in plain text (as for a check already under way): its text.
      await page.route("**/update/check", (route) =>
        route.fulfill({ status: 409, contentType: "text/plain", body: "device not ready\n" }));
      await page.click(`[data-device-id='${ID_A}'] [data-action='check-firmware']`);
      await waitForCard(page, (c) => c.id === ID_A && c.message === "检查失败：device not ready", "refusal shown");
      await page.unroute("**/update/check");

      // The firmware view and upgrade record as the service sends them once a
      // release was found, laid over the real device.
      let extra = {};
      await page.route("**/v1/devices", async (route) => {
        const response = await route.fetch();
        const list = await response.json();
        for (const d of list) if (d.device_id === ID_A) Object.assign(d, extra);
        await route.fulfill({ response, json: list });
      });
      const view = (more) => ({
        model: "DV-C3", current_version: "v1.2", checking: false, available: false, can_check: true, can_upgrade: false, ...more,
      });
      // Checked a moment ago ("刚刚" for ten seconds).
      const at = () => new Date().toISOString();
      const release = { model: "DV-C3", version: "v1.5", commit: "c".repeat(40), filename: "deskvigil-DV-C3-v1.5.bin",
        sha256: "d".repeat(64), size: 8192, notes_url: "https://127.0.0.1:9/device/DV-C3/v1.5/README.md" };

      // Checking elsewhere (another page): the button says so.
      extra = { firmware_update: view({ checking: true }) };
      card = await waitForCard(page, (c) => c.id === ID_A && c.buttons.includes("正在检查… (disabled)"), "checking elsewhere");

      // The summaries of a finished check.
      const summaries = [
        [{ check_error: "fetch firmware release: connection refused" },
          "检查失败：fetch firmware release: connection refused · 检查于 刚刚"],
        [{ no_release: true }, "暂无已发布固件 · 检查于 刚刚"],
        [{ latest: { ...release, version: "v1.2" } }, "最新发布 v1.2 · 当前版本已是最新或高于发布版 · 检查于 刚刚固件发布说明"],
        [{}, "暂无可用固件 · 检查于 刚刚"],
      ];
      for (const [more, wanted] of summaries) {
        extra = { firmware_update: view({ checked_at: at(), ...more }) };
        card = await waitForCard(page, (c) => c.id === ID_A && c.check === wanted, wanted);
        assert.equal(card.unsupported, "");
        assert.ok(!card.buttons.some((b) => b.startsWith("下载并升级到")), "upgrade offered");
      }
      // A newer release that cannot be installed here.
      extra = { firmware_update: view({ checked_at: at(), latest: { ...release, size: 2097152 }, available: true,
        unsupported_reason: "published firmware exceeds device capacity" }) };
      card = await waitForCard(page, (c) => c.id === ID_A && c.unsupported !== "", "reason shown");
      assert.equal(card.check, "最新发布 v1.5 · 有新固件 · 检查于 刚刚固件发布说明");
      assert.equal(card.unsupported, "在线升级不可用：published firmware exceeds device capacity");
      assert.equal(card.notes, release.notes_url);
      assert.deepEqual(card.buttons, ["配置设备", "安全移除", "检查固件更新", "本地文件升级"]);

      // A newer release that can: the upgrade button, its question, and the
      // service's refusal.
      extra = { firmware_update: view({ checked_at: at(), latest: release, available: true, can_upgrade: true }) };
      card = await waitForCard(page, (c) => c.id === ID_A && c.buttons.includes("下载并升级到 v1.5"), "upgrade offered");
      assert.deepEqual(card.buttons, ["配置设备", "安全移除", "检查固件更新", "下载并升级到 v1.5", "本地文件升级"]);
      assert.equal(card.unsupported, "");
      await page.screenshot({ path: shotPath("firmware-release"), fullPage: true });
      let requests = 0;
      page.on("request", (req) => req.url().endsWith("/update/upgrade") && requests++);
      await page.click(`[data-device-id='${ID_A}'] [data-action='upgrade-latest']`);
      assert.ok(await waitFor(() => questions.length === 1));
      assert.equal(questions[0], `下载并将设备 ${ID_A} 从 v1.2 升级到 v1.5？服务会校验固件并通过串口升级，设备将重启。请保持 USB 连接。`);
      await refreshes(page, 1);
      assert.equal(requests, 0, "sent though declined");
      // Sent: the service, whose own check found nothing, refuses.
      accept = true;
      await page.click(`[data-device-id='${ID_A}'] [data-action='upgrade-latest']`);
      card = await waitForCard(page, (c) => c.id === ID_A && c.message.startsWith("升级请求失败"), "upgrade refused");
      assert.equal(card.message, "升级请求失败：device not ready: check the latest firmware release first");
      assert.equal(requests, 1);
      let body = null;
      await page.route("**/update/upgrade", (route) => {
        body = route.request().postDataJSON();
        return route.fulfill({ status: 202, json: { target_version: "v1.5", phase: "checking_release", received: 0, size: 8192 } });
      });
      await page.click(`[data-device-id='${ID_A}'] [data-action='upgrade-latest']`);
      card = await waitForCard(page, (c) => c.id === ID_A && c.message.startsWith("已开始"), "upgrade accepted");
      assert.equal(card.message, "已开始下载并升级，可在设备状态查看进度或取消。");
      assert.deepEqual(body, { target_version: "v1.5" });
      await page.unroute("**/update/upgrade");

      // An upgrade under way: cancelled until the commit; what the service
      // answers to the cancel shown.
      const phases = [
        [{ phase: "downloading", received: 2048, size: 8192 }, "正在下载固件 · v1.5 · 25%", true],
        [{ phase: "checking_release", received: 0, size: 0 }, "正在确认发布版本 · v1.5 · 0%", true],
        [{ phase: "transferring", received: 8191, size: 8192 }, "正在传输 · v1.5 · 99%", true],
        [{ phase: "committing", received: 8192, size: 8192 }, "正在提交 · v1.5 · 100%", false],
        [{ phase: "restarting", received: 8192, size: 8192 }, "等待设备重启与自检 · v1.5 · 100%", false],
        [{ phase: "failed", received: 4096, size: 8192, error: "downloaded firmware checksum mismatch" },
          "升级失败 · v1.5 · 50% · downloaded firmware checksum mismatch", false],
      ];
      for (const [upgrade, wanted, cancellable] of phases) {
        extra = { firmware_update: view({ checked_at: at(), latest: release, available: true }),
          upgrade: { target_version: "v1.5", started_at: at(), updated_at: at(), ...upgrade } };
        card = await waitForCard(page, (c) => c.id === ID_A && c.upgrade === wanted, wanted);
        assert.equal(card.buttons.includes("取消升级"), cancellable, `${upgrade.phase}: ${card.buttons}`);
      }
      extra.upgrade = { target_version: "v1.5", phase: "transferring", received: 10, size: 8192, started_at: at(), updated_at: at() };
      await waitForCard(page, (c) => c.id === ID_A && c.buttons.includes("取消升级"), "cancel offered");
      await page.click(`[data-device-id='${ID_A}'] [data-action='cancel-upgrade']`);
      // The real device has no upgrade to cancel.
      card = await waitForCard(page, (c) => c.id === ID_A && c.message.startsWith("操作失败"), "cancel refused");
      assert.equal(card.message, "操作失败：device not ready");

      // Nothing from the service about releases: nothing shown.
      extra = { firmware_update: undefined, upgrade: undefined };
      card = await waitForCard(page, (c) => c.id === ID_A && c.upgrade === "" && c.check === "", "no firmware view");
      assert.deepEqual(card.buttons, ["配置设备", "安全移除", "本地文件升级"]);
      await page.unroute("**/v1/devices");
      // The service's own view again: its last (failed) check, no upgrade.
      card = await waitForCard(page, (c) => c.id === ID_A && c.check.startsWith("检查失败"), "real view back");
      assert.match(card.check, /^检查失败：fetch firmware release: .+ · 检查于 /);
      assert.equal(card.upgrade, "");
      assert.deepEqual(card.buttons, ["配置设备", "安全移除", "检查固件更新", "本地文件升级"]);
      assert.deepEqual(okProblems(r.problems), []);
    } finally {
      await r.close();
    }
  });
});
