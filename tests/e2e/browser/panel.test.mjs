// The panel page in a real Chromium against real daemons: sign-in, the session
// list as hooks arrive, filters, details, history actions, the Codex usage line,
// the connection indicator across a daemon restart, remote sessions, and the
// script time of a refresh with 500 sessions. Screenshots go to the build folder.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  Daemon, PASSWORD, expectedNetworkNoise, launchBrowser, openPanel, sanitized, shotPath, shots, signedIn as signIn,
  sleep, startAppServer, waitFor,
} from "./harness.mjs";

// Under the sanitizers the daemon is several times slower (password hashing
// above all), which the dialogs' timing cannot absorb; the release run covers
// the page, and the other end-to-end tests cover the instrumented daemon.
const browser = sanitized ? null : await launchBrowser();
const skip = sanitized ? "timing-bound: runs in the release build" : browser ? false : "playwright-core or Chromium is not installed";
after(async () => browser && (await browser.close()));

const signedIn = (daemon, cookie, problems) => signIn(browser, daemon, cookie, problems);

const cards = (page) =>
  page.$$eval("#session-list .card", (els) => els.map((e) => ({
    id: e.dataset.sessionId,
    state: e.dataset.state,
    chip: e.querySelector("[data-role=state]").textContent,
    host: e.querySelector(".card-host").textContent,
    title: e.querySelector(".card-title").textContent,
    meter: e.querySelector(".meter-value").textContent,
    time: e.querySelector(".card-time").textContent,
  })));

describe("sign-in", { skip }, () => {
  let daemon;
  const problems = [];
  before(async () => (daemon = await new Daemon().start()));
  after(async () => daemon && (await daemon.close()));

  test("first password from localhost, logout, wrong password, throttling, login", async () => {
    const { context, page } = await openPanel(browser, daemon, problems);
    const dialog = page.locator("#auth-dialog");
    await waitFor(async () => (await dialog.getAttribute("data-mode")) === "setup");
    assert.equal(await page.locator("#auth-title").textContent(), "设置访问密码");
    assert.match(await page.locator("#auth-help").textContent(), /首次使用，请设置8～64 个字符的访问密码。/);
    assert.equal(await page.locator("body").getAttribute("data-auth"), "out");
    await page.screenshot({ path: shotPath("setup") });

    await page.fill("#auth-password", PASSWORD);
    await page.fill("#auth-confirm", PASSWORD + "x");
    await page.click("#auth-submit");
    assert.equal((await page.locator("#auth-message").textContent()).trim(), "两次输入的密码不一致。");
    await page.fill("#auth-confirm", PASSWORD);
    await page.click("#auth-submit");
    await page.waitForSelector("body[data-auth='in']");
    assert.equal(await page.title(), "DeskVigil · 会话监视");
    await waitFor(async () => (await page.locator("#connection").textContent()).includes("实时连接"));

    // Logout is in the settings view.
    await page.click("#tabs [data-view='settings']");
    await page.click("#logout");
    await waitFor(async () => (await dialog.getAttribute("data-mode")) === "login");
    assert.equal(await page.locator("#auth-title").textContent(), "登录 DeskVigil");
    await page.screenshot({ path: shotPath("login") });

    await page.fill("#auth-password", "wrong password");
    await page.click("#auth-submit");
    await waitFor(async () => (await page.locator("#auth-message").textContent()).trim() === "密码不正确。");
    let throttled = false;
    for (let i = 0; i < 30 && !throttled; i++) {
      await page.click("#auth-submit");
      throttled = await waitFor(async () => {
        const text = (await page.locator("#auth-message").textContent()).trim();
        return text === "尝试过于频繁，请稍后再试。" ? true : text === "" ? false : "other";
      }, 5000, 20) === true;
    }
    assert.ok(throttled, "no 429 message");

    const loggedIn = await waitFor(async () => {
      if ((await page.locator("body").getAttribute("data-auth")) === "in") return true;
      await page.fill("#auth-password", PASSWORD);
      await page.click("#auth-submit");
      await sleep(300);
      return (await page.locator("body").getAttribute("data-auth")) === "in";
    }, 20000, 500);
    assert.ok(loggedIn);
    assert.deepEqual(problems.filter((p) => !expectedNetworkNoise(p)), []);
    await context.close();
  });
});

describe("sessions", { skip }, () => {
  let daemon, cookie, codexHome, appServer;
  const problems = [];
  before(async () => {
    // The primary window resets 30 seconds from now.
    const limits = { rateLimitsByLimitId: { codex: { limitId: "codex", limitName: "Codex",
      primary: { usedPercent: 42.5, windowDurationMins: 300, resetsAt: Math.floor(Date.now() / 1000) + 30 },
      secondary: { usedPercent: 10, windowDurationMins: 10080, resetsAt: null } } } };
    codexHome = mkdtempSync(path.join(os.tmpdir(), "deskvigil-codex-"));
    appServer = await startAppServer(codexHome, { "account/rateLimits/read": limits });
    daemon = await new Daemon({ env: { CODEX_HOME: codexHome } }).start();
    cookie = await daemon.setupPassword();
  });
  after(async () => {
    if (daemon) await daemon.close();
    if (appServer) await appServer.stop();
    rmSync(codexHome, { recursive: true, force: true });
  });

  test("cards follow the hooks; filters, details, usage and history", async () => {
    const { context, page } = await signedIn(daemon, cookie, problems);
    await waitFor(async () => (await page.locator(".empty[data-empty='none']").count()) === 1);
    assert.match(await page.locator("#session-list").textContent(), /还没有识别到会话/);

    await daemon.event({ provider: "codex", session_id: "cx-1", event: "working", turn_id: "t1",
      cwd: "/home/dev/alpha" });
    await daemon.event({ provider: "claude", session_id: "cl-1", event: "permission_required",
      project: "beta", message: "Allow Bash: rm -rf build?" });
    await daemon.context({ provider: "codex", session_id: "cx-1",
      context_usage: { used_percent: 25.4, used_tokens: 50800, window_tokens: 200000 } });
    for (const id of ["old-1", "old-2"]) {
      await daemon.event({ provider: "codex", session_id: id, event: "working", turn_id: "t", project: id });
      await daemon.event({ provider: "codex", session_id: id, event: "ended", project: id });
    }

    const all = await waitFor(async () => {
      const c = await cards(page);
      return c.length === 4 && c.find((x) => x.id === "cx-1")?.meter === "25%" && c;
    });
    assert.ok(all, JSON.stringify(await cards(page)));
    // Display order: waiting for permission first, then working, then ended.
    assert.deepEqual(all.map((c) => c.state), ["permission_required", "working", "ended", "ended"]);
    const byId = Object.fromEntries(all.map((c) => [c.id, c]));
    assert.equal(byId["cl-1"].chip, "等待授权");
    assert.equal(byId["cl-1"].title, "beta");
    assert.equal(byId["cx-1"].chip, "工作中");
    assert.equal(byId["cx-1"].title, "alpha");
    assert.match(byId["cx-1"].host, /^LOCAL · S\d+$/);
    assert.equal(byId["cx-1"].time, "刚刚");
    assert.equal(await page.locator(".card[data-session-id='cl-1'] .card-msg.waiting").textContent(),
      "Allow Bash: rm -rf build?");
    assert.equal(await page.locator("#figure-value").textContent(), "4");

    // Codex usage: the merged limit of this node, 5 hours and 7 days.
    const usage = await waitFor(async () => {
      const t = await page.locator("#codex-usage").textContent();
      return t.includes("已用 43%") && t;
    });
    assert.ok(usage, await page.locator("#codex-usage").textContent());
    assert.match(usage, /5 小时/);
    assert.match(usage, /7 天/);
    assert.match(usage, /约 1 分钟后重置/);
    await page.screenshot({ path: shotPath("sessions"), fullPage: true });

    // Filters: attention keeps the permission request only.
    await page.click("#state-filters [data-filter='attention']");
    assert.deepEqual((await cards(page)).map((c) => c.id), ["cl-1"]);
    assert.equal(await page.locator("#state-filters [data-filter='ended'] .count").textContent(), "2");
    await page.click("#state-filters [data-filter='all']");

    // Details.
    await page.click(".card[data-session-id='cx-1'] [data-action='detail']");
    const detail = page.locator("#detail-dialog");
    await detail.waitFor({ state: "visible" });
    assert.equal(await page.locator("#detail-title").textContent(), "alpha");
    assert.match(await detail.locator("[data-field='session']").textContent(), /cx-1/);
    assert.match(await detail.locator("[data-field='cwd']").textContent(), /\/home\/dev\/alpha/);
    assert.match(await detail.locator("[data-field='context']").textContent(), /25\.4% · 50,800 \/ 200,000 tokens/);
    await page.screenshot({ path: shotPath("details") });
    await page.click("#detail-close");

    // Deleting one ended session, then clearing the rest.
    page.on("dialog", (d) => d.accept());
    await page.click(".card[data-session-id='old-1'] [data-action='delete']");
    assert.ok(await waitFor(async () => (await page.locator("#history-status").textContent()).includes("已删除 1 个已结束会话。")));
    assert.equal(await page.locator(".card[data-session-id='old-1']").count(), 0);
    await page.click("#clear-ended");
    assert.ok(await waitFor(async () => (await page.locator("#history-status").textContent()).includes("已删除 1 个已结束会话。") &&
      (await page.locator(".card[data-state='ended']").count()) === 0));
    assert.equal((await cards(page)).length, 2);

    assert.deepEqual(problems.filter((p) => !expectedNetworkNoise(p)), []);
    await context.close();
  });
});

describe("connection", { skip }, () => {
  let daemon, cookie;
  const problems = [];
  before(async () => {
    daemon = await new Daemon().start();
    cookie = await daemon.setupPassword();
  });
  after(async () => daemon && (await daemon.close()));

  test("the indicator breaks while the daemon is away and recovers when it is back", async () => {
    const { context, page } = await signedIn(daemon, cookie, problems);
    await daemon.event({ provider: "codex", session_id: "keep", event: "working", turn_id: "t" });
    await waitFor(async () => (await cards(page)).length === 1);
    await waitFor(async () => (await page.locator("#connection").getAttribute("data-state")) === "live");

    await daemon.stop();
    assert.ok(await waitFor(async () => (await page.locator("#connection").getAttribute("data-state")) === "broken"));
    assert.equal((await page.locator("#connection").textContent()).trim(), "连接中断");
    assert.equal((await page.locator("#notice").textContent()).trim(),
      "无法更新状态，当前显示上次获取的数据。正在重试…");
    assert.equal((await cards(page)).length, 1, "the last data stays shown");
    await page.screenshot({ path: shotPath("connection-lost") });

    // The new run has new login sessions: the page asks to sign in again.
    await daemon.start();
    assert.ok(await waitFor(async () => (await page.locator("#auth-dialog").getAttribute("data-mode")) === "login" &&
      (await page.locator("body").getAttribute("data-auth")) === "out", 15000));
    await page.fill("#auth-password", PASSWORD);
    await page.click("#auth-submit");
    await page.waitForSelector("body[data-auth='in']");
    assert.ok(await waitFor(async () => (await page.locator("#connection").getAttribute("data-state")) === "live"));
    assert.equal((await page.locator("#notice").isVisible()), false);
    assert.deepEqual(problems.filter((p) => !expectedNetworkNoise(p)), []);
    await context.close();
  });
});

describe("remote sessions", { skip }, () => {
  let a, b, cookie;
  const problems = [];
  before(async () => {
    a = await new Daemon().start();
    b = await new Daemon().start();
    const aCookie = await a.setupPassword();
    cookie = await b.setupPassword();
    const access = JSON.parse((await a.api("GET", "/v1/access/export", undefined, aCookie)).text);
    const r = await b.api("POST", "/v1/sources", { name: "alpha", url: `https://127.0.0.1:${a.remotePort}`,
      enabled: true, token: access.token, fingerprint: access.fingerprint }, cookie);
    assert.equal(r.status, 201, r.text);
  });
  after(async () => {
    if (b) await b.close();
    if (a) await a.close();
  });

  test("sessions of a subscribed node carry its host label and get a host filter", async () => {
    const { context, page } = await signedIn(b, cookie, problems);
    await a.event({ provider: "claude", session_id: "far-1", event: "working", project: "remote-project" });
    await b.event({ provider: "codex", session_id: "near-1", event: "working", turn_id: "t", project: "here" });
    const both = await waitFor(async () => {
      const c = await cards(page);
      return c.length === 2 && c;
    }, 20000);
    assert.ok(both, JSON.stringify(await cards(page)));
    const far = both.find((c) => c.id === "far-1");
    assert.match(far.host, /^ALPHA · S\d+$/);
    const hosts = await page.$$eval("#host-filters [data-host]", (els) => els.map((e) => e.dataset.host));
    assert.deepEqual(hosts, ["", "ALPHA", "LOCAL"]);
    await page.click("#host-filters [data-host='ALPHA']");
    assert.deepEqual((await cards(page)).map((c) => c.id), ["far-1"]);
    await page.screenshot({ path: shotPath("remote") });
    assert.deepEqual(problems.filter((p) => !expectedNetworkNoise(p)), []);
    await context.close();
  });
});

describe("many sessions", { skip }, () => {
  let daemon, cookie;
  const problems = [];
  before(async () => {
    daemon = await new Daemon().start();
    cookie = await daemon.setupPassword();
    for (let i = 0; i < 500; i++) {
      await daemon.event({ provider: i % 2 ? "codex" : "claude", session_id: `many-${i}`, event: "working",
        turn_id: "t", project: `project-${i % 37}` });
    }
  });
  after(async () => daemon && (await daemon.close()));

  test("500 sessions: script time per 2-second refresh", async () => {
    const { context, page } = await signedIn(daemon, cookie, problems);
    await waitFor(async () => (await page.locator("#session-list .card").count()) === 500, 20000);
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const metric = async (name) => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === name).value;
    const scriptBefore = await metric("ScriptDuration");
    const layoutBefore = await metric("LayoutDuration");
    const taskBefore = await metric("TaskDuration");
    const styleBefore = await metric("RecalcStyleDuration");
    // Every refresh sees a changed list, so every refresh renders all 500 cards.
    const refreshes = 5;
    const began = Date.now();
    for (let i = 0; i < refreshes; i++) {
      await daemon.event({ provider: "codex", session_id: `many-${i * 2 + 1}`, event: "working", turn_id: `u${i}` });
      await sleep(2000);
    }
    const seconds = (Date.now() - began) / 1000;
    const perRefresh = ((await metric("ScriptDuration")) - scriptBefore) * 1000 / (seconds / 2);
    const layoutPerRefresh = ((await metric("LayoutDuration")) - layoutBefore) * 1000 / (seconds / 2);
    const taskPerRefresh = ((await metric("TaskDuration")) - taskBefore) * 1000 / (seconds / 2);
    const stylePerRefresh = ((await metric("RecalcStyleDuration")) - styleBefore) * 1000 / (seconds / 2);
    const line = `500 sessions: script ${perRefresh.toFixed(1)} ms, style ${stylePerRefresh.toFixed(1)} ms, ` +
      `layout ${layoutPerRefresh.toFixed(1)} ms, all main-thread work ${taskPerRefresh.toFixed(1)} ms per refresh`;
    console.log(line);
    writeFileSync(path.join(shots, "render-500.txt"), line + "\n");
    await page.screenshot({ path: shotPath("many-sessions") });
    assert.equal(await page.locator("#session-list .card").count(), 500);
    assert.deepEqual(problems.filter((p) => !expectedNetworkNoise(p)), []);
    await context.close();
  });
});
