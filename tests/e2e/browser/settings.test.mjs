// The settings view in a real Chromium against real daemons: the session
// time-out, external access with its unsaved guard, the -listen text, the
// password change that ends another login, the restart of the service, and
// the opt-in desktop notifications.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  Daemon, PASSWORD, expectedNetworkNoise, launchBrowser, openPanel, sanitized, shotPath, signedIn, waitFor,
} from "./harness.mjs";

const browser = sanitized ? null : await launchBrowser();
const skip = sanitized ? "timing-bound: runs in the release build" : browser ? false : "playwright-core or Chromium is not installed";
after(async () => browser && (await browser.close()));

const text = async (locator) => ((await locator.textContent()) || "").trim();

// Waits until the page has finished `count` more refreshes.
async function refreshes(page, count) {
  for (let i = 0; i < count; i++) {
    const before = await text(page.locator("#footer-updated"));
    assert.ok(await waitFor(async () => (await text(page.locator("#footer-updated"))) !== before, 5000), "no refresh");
  }
}

async function settingsJSON(daemon, cookie) {
  return JSON.parse((await daemon.api("GET", "/v1/settings", undefined, cookie)).text);
}

async function webAccessJSON(daemon, cookie) {
  return JSON.parse((await daemon.api("GET", "/v1/web-access", undefined, cookie)).text);
}

describe("settings", { skip }, () => {
  let daemon, cookie;
  const problems = [];
  before(async () => {
    // The panel address comes from the configuration, so the page may change it.
    daemon = await new Daemon({ fixedListen: false }).start();
    cookie = await daemon.setupPassword();
  });
  after(async () => daemon && (await daemon.close()));

  test("session time-out: validation, fractions, a refusal, and polls that leave the field alone", async () => {
    const { context, page } = await signedIn(browser, daemon, cookie, problems);
    await page.click("#tabs [data-view='settings']");
    const field = page.locator("#timeout-input");
    const result = page.locator("#timeout-result");
    assert.ok(await waitFor(async () => (await field.inputValue()) === "5"));
    assert.equal(await page.locator("#settings-note").isVisible(), false);

    for (const bad of ["0", "-2", ""]) {
      await field.fill(bad);
      await page.click("#timeout-save");
      assert.equal(await text(result), "请输入大于 0 的分钟数。", `value ${JSON.stringify(bad)}`);
    }
    assert.equal((await settingsJSON(daemon, cookie)).session_timeout, "5m0s");

    for (const [typed, stored, minutes] of [["30", "30m0s", "30"], ["1.5", "1m30s", "1.5"]]) {
      await field.fill(typed);
      await page.click("#timeout-save");
      assert.ok(await waitFor(async () => (await text(result)) === `已保存：${minutes} 分钟，已生效。`), await text(result));
      assert.equal((await settingsJSON(daemon, cookie)).session_timeout, stored);
    }

    // A value the daemon refuses (a time-out of 0.06 ns): the cause shown, the field kept.
    await field.fill("0.000000000001");
    await page.click("#timeout-save");
    assert.ok(await waitFor(async () => (await text(result)).startsWith("保存失败：")));
    assert.equal(await text(result), "保存失败：session timeout must be positive");
    assert.equal(await field.inputValue(), "0.000000000001");

    // An edited, unsaved value survives polls, even without the focus.
    await field.fill("12");
    await page.locator("#external-access").focus();
    await refreshes(page, 2);
    assert.equal(await field.inputValue(), "12");
    await field.fill("1.5");
    await page.click("#timeout-save");
    assert.ok(await waitFor(async () => (await text(result)) === "已保存：1.5 分钟，已生效。"));
    await page.screenshot({ path: shotPath("settings"), fullPage: true });
    assert.deepEqual(problems.filter((p) => !expectedNetworkNoise(p)), []);
    await context.close();
  });

  test("external access: saved on and off, unsaved guard", async () => {
    const { context, page } = await signedIn(browser, daemon, cookie, problems);
    const questions = [];
    page.on("dialog", (d) => {
      questions.push(d.message());
      d.dismiss();
    });
    await page.click("#tabs [data-view='settings']");
    const box = page.locator("#external-access");
    const result = page.locator("#web-access-result");
    const listen = `127.0.0.1:${daemon.panelPort}`;
    await page.locator("#web-access-block").waitFor({ state: "visible" });
    assert.equal(await text(page.locator("#listen-line")), `当前监听：${listen} · 保存的监听：${listen}`);
    assert.equal(await box.isChecked(), false);
    assert.equal(await box.isEnabled(), true);

    await box.check();
    assert.equal(await text(result), "有未保存的访问设置。");
    await refreshes(page, 1);
    assert.equal(await box.isChecked(), true, "a poll reset the unsaved choice");
    await page.click("#restart-service");
    assert.equal(await text(page.locator("#access-result")), "请先保存访问设置。");
    assert.deepEqual(questions, [], "the restart asked although access settings were unsaved");

    await page.click("#save-access");
    assert.ok(await waitFor(async () => (await text(result)) === "已保存，点击“重启服务”应用。"), await text(result));
    assert.equal(await text(page.locator("#listen-line")),
      `当前监听：${listen} · 保存的监听：0.0.0.0:${daemon.panelPort}`);
    const view = await webAccessJSON(daemon, cookie);
    assert.equal(view.external_access, true);
    assert.equal(view.restart_required, true);
    await refreshes(page, 1);
    assert.equal(await box.isChecked(), true);

    await box.uncheck();
    assert.equal(await text(result), "有未保存的访问设置。");
    await page.click("#save-access");
    assert.ok(await waitFor(async () => (await text(result)) === "已保存，当前监听已符合设置。"), await text(result));
    assert.equal((await webAccessJSON(daemon, cookie)).listen, listen);
    assert.deepEqual(problems.filter((p) => !expectedNetworkNoise(p)), []);
    await context.close();
  });

  test("restart: question, accepted, back with a new instance, sessions cleared, time-out kept, still signed in", async () => {
    assert.equal((await daemon.api("PATCH", "/v1/settings", { session_timeout: "1.5m" }, cookie)).status, 200);
    const { context, page } = await signedIn(browser, daemon, cookie, problems);
    const questions = [];
    page.on("dialog", (d) => {
      questions.push(d.message());
      d.accept();
    });
    await daemon.event({ provider: "codex", session_id: "before-restart", event: "working", turn_id: "t" });
    assert.ok(await waitFor(async () => (await page.locator("#session-list .card").count()) === 1));
    const before = (await webAccessJSON(daemon, cookie)).instance_id;

    await page.click("#tabs [data-view='settings']");
    await page.locator("#restart-service").waitFor({ state: "visible" });
    // Every text of the result line, with the state of the button at that moment.
    await page.evaluate(() => {
      const line = document.getElementById("access-result");
      const button = document.getElementById("restart-service");
      window.__results = [];
      new MutationObserver(() => window.__results.push([line.textContent, button.disabled]))
        .observe(line, { childList: true, characterData: true, subtree: true });
    });
    await page.click("#restart-service");
    assert.deepEqual(questions,
      ["重启监控服务？内存中的会话状态会清空，正在运行的 Agent 继续运行。关闭外部访问后，请在本机重新打开面板。"]);
    const result = page.locator("#access-result");
    assert.ok(await waitFor(async () => (await text(result)) === "服务已恢复连接。", 20000), await text(result));
    const seen = (await page.evaluate(() => window.__results)).filter(([t]) => t !== "");
    assert.deepEqual(seen, [
      ["重启请求已接受，正在等待服务恢复…若关闭了外部访问，请在服务所在电脑打开面板。", true],
      ["服务已恢复连接。", false],
    ]);

    const after = await webAccessJSON(daemon, cookie);
    assert.notEqual(after.instance_id, before);
    assert.equal(await page.locator("body").getAttribute("data-auth"), "in");
    assert.equal(await page.locator("#timeout-input").inputValue(), "1.5");
    assert.equal((await settingsJSON(daemon, cookie)).session_timeout, "1m30s");
    await page.click("#tabs [data-view='sessions']");
    assert.ok(await waitFor(async () => (await page.locator("#session-list .empty[data-empty='none']").count()) === 1));
    assert.deepEqual(problems.filter((p) => !expectedNetworkNoise(p)), []);
    await context.close();
  });

  test("a password change ends another browser's login", async () => {
    const other = await daemon.api("POST", "/v1/auth/login", { password: PASSWORD });
    const otherCookie = /deskvigil_panel=([^;]+)/.exec(other.headers.get("set-cookie"))[1];
    const first = await signedIn(browser, daemon, cookie, problems);
    const second = await signedIn(browser, daemon, otherCookie, problems);

    await first.page.click("#tabs [data-view='settings']");
    await first.page.click("#change-password");
    await first.page.locator("#auth-dialog[data-mode='password']").waitFor({ state: "visible" });
    await first.page.fill("#auth-current", PASSWORD);
    await first.page.fill("#auth-password", "a new password");
    await first.page.fill("#auth-confirm", "a new password");
    await first.page.click("#auth-submit");
    await first.page.locator("#auth-dialog").waitFor({ state: "hidden", timeout: 10000 });
    assert.equal(await first.page.locator("body").getAttribute("data-auth"), "in");

    assert.ok(await waitFor(async () => (await second.page.locator("body").getAttribute("data-auth")) === "out" &&
      (await second.page.locator("#auth-dialog").getAttribute("data-mode")) === "login"));
    await second.page.fill("#auth-password", "a new password");
    await second.page.click("#auth-submit");
    await second.page.waitForSelector("body[data-auth='in']");
    assert.deepEqual(problems.filter((p) => !expectedNetworkNoise(p)), []);
    await first.context.close();
    await second.context.close();
  });
});

describe("settings fixed by the command line", { skip }, () => {
  let daemon, cookie;
  const problems = [];
  before(async () => {
    daemon = await new Daemon().start();
    cookie = await daemon.setupPassword();
  });
  after(async () => daemon && (await daemon.close()));

  test("a -listen address disables the access controls and says why", async () => {
    const { context, page } = await signedIn(browser, daemon, cookie, problems);
    await page.click("#tabs [data-view='settings']");
    await page.locator("#web-access-block").waitFor({ state: "visible" });
    assert.equal(await text(page.locator("#web-access-result")), "监听地址由启动参数 -listen 指定，请修改启动参数。");
    assert.equal(await page.locator("#external-access").isDisabled(), true);
    assert.equal(await page.locator("#save-access").isDisabled(), true);
    assert.deepEqual(problems.filter((p) => !expectedNetworkNoise(p)), []);
    await context.close();
  });
});

describe("desktop notifications", { skip }, () => {
  let daemon, cookie;
  const problems = [];
  before(async () => {
    daemon = await new Daemon().start();
    cookie = await daemon.setupPassword();
  });
  after(async () => daemon && (await daemon.close()));

  test("one per session entering a state that needs the user; a click opens its details", async () => {
    // Present before the page loads: never announced.
    await daemon.event({ provider: "claude", session_id: "old-ask", event: "permission_required", project: "old",
      message: "Allow Read?" });
    const { context, page } = await openPanel(browser, daemon, problems);
    await context.grantPermissions(["notifications"], { origin: daemon.origin });
    // Notifications are recorded where the page creates them.
    await context.addInitScript(() => {
      const Real = window.Notification;
      window.__notes = [];
      window.Notification = class extends Real {
        constructor(title, options) {
          super(title, options);
          window.__notes.push({ title, body: options && options.body, note: this });
        }
      };
    });
    await context.addCookies([{ name: "deskvigil_panel", value: cookie, url: daemon.origin }]);
    await page.reload();
    await page.waitForSelector("body[data-auth='in']");
    await page.click("#tabs [data-view='settings']");
    assert.equal(await page.locator("#notify-toggle").isChecked(), false, "off by default");
    await page.locator("#notify-toggle").check();
    assert.equal(await text(page.locator("#notify-result")), "已开启桌面通知。");
    assert.ok(await waitFor(async () => (await page.locator("#session-list .card").count()) === 1));
    await refreshes(page, 1);

    await daemon.event({ provider: "codex", session_id: "ask-1", event: "working", turn_id: "t", project: "alpha" });
    await daemon.event({ provider: "codex", session_id: "ask-1", event: "permission_required", turn_id: "t",
      project: "alpha", message: "Run make?" });
    const notes = () => page.evaluate(() => window.__notes.map(({ title, body }) => ({ title, body })));
    assert.ok(await waitFor(async () => (await notes()).length === 1));
    const [note] = await notes();
    assert.match(note.title, /^LOCAL · S\d+ · alpha$/);
    assert.equal(note.body, "Run make?");
    // Still waiting: no second notification; nor after an approval and the next question.
    await refreshes(page, 2);
    assert.equal((await notes()).length, 1);
    await daemon.event({ provider: "codex", session_id: "ask-1", event: "working", turn_id: "t", project: "alpha" });
    await refreshes(page, 1);
    await daemon.event({ provider: "codex", session_id: "ask-1", event: "permission_required", turn_id: "t",
      project: "alpha", message: "Run make again?" });
    await refreshes(page, 2);
    assert.equal((await notes()).length, 1);

    // A failed task: announced too.
    await daemon.event({ provider: "codex", session_id: "ask-1", event: "failed", turn_id: "t", project: "alpha",
      message: "model error" });
    assert.ok(await waitFor(async () => (await notes()).length === 2));
    assert.match((await notes())[1].title, /^LOCAL · S\d+ · alpha$/);

    // The click opens the session's details.
    await page.evaluate(() => window.__notes[0].note.onclick(new Event("click")));
    await page.locator("#detail-dialog").waitFor({ state: "visible" });
    assert.equal(await page.getAttribute("#detail-dialog", "data-session-id"), "ask-1");
    assert.equal(await page.locator("body").getAttribute("data-view"), "sessions");

    // Off: nothing more; the choice stays in this browser.
    assert.equal(await page.evaluate(() => localStorage.getItem("deskvigil.notifications")), "on");
    await page.reload();
    await page.waitForSelector("body[data-auth='in']");
    assert.equal(await page.locator("#notify-toggle").isChecked(), true);
    await page.click("#tabs [data-view='settings']");
    await page.locator("#notify-toggle").uncheck();
    await daemon.event({ provider: "claude", session_id: "late", event: "waiting_for_input", project: "late" });
    assert.ok(await waitFor(async () => (await page.locator("#session-list .card").count()) === 3));
    await refreshes(page, 1);
    assert.equal((await notes()).length, 0);
    assert.deepEqual(problems.filter((p) => !expectedNetworkNoise(p)), []);
    await context.close();
  });
});
