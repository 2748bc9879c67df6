// The service update section of the settings view, in a real Chromium against a
// real daemon whose update manager reads a release repository of the test's
// own and finds an upgrade that was rolled back before it started: the view, a
// check that finds a newer release and one that fails, and the upgrade. This
// daemon cannot replace itself (it does not run from the installed program
// under the login task), so the page is shown an accepted upgrade, the
// service going away and coming back through answers of the test's own.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  Daemon, expectedNetworkNoise, launchBrowser, repo, sanitized, shotPath, signedIn, waitFor,
} from "./harness.mjs";
import { ReleaseServer, platform } from "./releases.mjs";

const browser = sanitized ? null : await launchBrowser();
const skip = sanitized ? "timing-bound: runs in the release build" : browser ? false : "playwright-core or Chromium is not installed";
after(async () => browser && (await browser.close()));

const text = async (locator) => ((await locator.textContent()) || "").trim();
// Besides the usual refusals, the answers of a refused upgrade and a failed check.
const noise = (line) => expectedNetworkNoise(line) || /the server responded with a status of (422|502)/.test(line);

const STANDIN = path.join(repo, "tools", "systemctl", "systemctl");
const QUESTION = "升级到 0.7.4？监控会短暂中断，内存中的会话状态会清空，Agent 本身继续运行。设备固件不会升级。";
const ROLLBACK_ERROR = "new version did not pass its health check";

// The stand-in systemctl first on PATH, with its state in the home folder: the
// update manager asks it about the login task and its updater tasks.
function serviceEnvironment(home) {
  const state = path.join(home, "standin-state");
  mkdirSync(state, { recursive: true, mode: 0o700 });
  return {
    PATH: `${path.dirname(STANDIN)}${path.delimiter}${process.env.PATH}`,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    DESKVIGIL_STANDIN_STATE: state,
  };
}

// The journal an earlier daemon's upgrade left: rolled back three hours ago.
function seedRolledBack(home, release) {
  const folder = path.join(home, ".deskvigil", "updates");
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  const at = new Date(Date.now() - 3 * 3600 * 1000);
  writeFileSync(path.join(folder, "state.json"), JSON.stringify({
    id: "5e".repeat(16),
    target_version: release.version,
    previous_version: "0.7.3",
    phase: "rolled_back",
    started_at: new Date(at.getTime() - 60000).toISOString(),
    updated_at: at.toISOString(),
    error: ROLLBACK_ERROR,
    release,
    binary_hash: "ab".repeat(32),
    health_url: "http://127.0.0.1:9/healthz",
    old_pid: 999999,
  }), { mode: 0o600 });
}

// Keeps every text the element shows from now on, empty or hidden as "".
async function recordTexts(page, id) {
  await page.evaluate((id) => {
    const el = document.getElementById(id);
    const seen = [];
    (window.__texts ||= {})[id] = seen;
    const note = () => {
      const t = el.hidden ? "" : el.textContent;
      if (seen[seen.length - 1] !== t) seen.push(t);
    };
    new MutationObserver(note).observe(el, {
      childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ["hidden"],
    });
  }, id);
}
const recorded = (page, id) => page.evaluate((id) => window.__texts[id].filter((t) => t !== ""), id);

describe("service update", { skip }, () => {
  let releases, published, home, env, daemon, cookie;
  const problems = [];

  async function updateView() {
    const r = await daemon.api("GET", "/v1/update", undefined, cookie);
    assert.equal(r.status, 200, r.text);
    return JSON.parse(r.text);
  }

  async function settingsPage() {
    const { context, page } = await signedIn(browser, daemon, cookie, problems);
    await page.click("#tabs [data-view='settings']");
    await page.locator("#update-block").waitFor({ state: "visible", timeout: 10000 });
    return { context, page };
  }

  before(async () => {
    releases = await ReleaseServer.start();
    published = releases.publish(["0.7.2", "0.7.4"]);
    home = mkdtempSync(path.join(os.tmpdir(), "deskvigil-browser-"));
    env = serviceEnvironment(home);
    seedRolledBack(home, published["0.7.4"]);
    daemon = await new Daemon({ home, env: { ...releases.environment(), ...env } }).start();
    cookie = await daemon.setupPassword();
  });
  after(async () => {
    if (daemon) await daemon.stop();
    if (env) execFileSync(STANDIN, ["--user", "standin-shutdown"], { env: { ...process.env, ...env }, stdio: "ignore", timeout: 10000 });
    if (home) rmSync(home, { recursive: true, force: true });
    if (releases) await releases.close();
  });

  test("the view, with the upgrade rolled back before this start as the last one", async () => {
    const view = await updateView();
    assert.equal(view.current_version, "0.7.3");
    assert.equal(view.platform, platform);
    assert.equal(view.operation.phase, "rolled_back");
    assert.ok(view.unsupported_reason, "this daemon is not the installed program under the login task");
    assert.equal(view.checked_at, undefined);

    const { context, page } = await settingsPage();
    assert.equal(await text(page.locator("#update-version")), `当前版本 0.7.3 · ${platform}`);
    assert.equal(await text(page.locator("#update-checked")), "尚未检查更新");
    assert.equal(await text(page.locator("#update-result")), `自动升级不可用：${view.unsupported_reason}`);
    assert.equal(await text(page.locator("#update-last")),
      `上次升级（3 小时前）：升级失败，已恢复旧版本 · 0.7.4：${ROLLBACK_ERROR}`);
    assert.equal(await page.locator("#update-check").isEnabled(), true);
    assert.equal(await page.locator("#update-upgrade").isVisible(), false, "no upgrade is possible here");
    assert.equal(await page.locator("#settings-note").isVisible(), false);
    assert.deepEqual(problems.filter((p) => !noise(p)), []);
    await context.close();
  });

  test("check: a newer release with its notes, then a repository that fails", async () => {
    const { context, page } = await settingsPage();
    const result = page.locator("#update-result");
    const reason = (await updateView()).unsupported_reason;

    await recordTexts(page, "update-result");
    await page.click("#update-check");
    const found = `自动升级不可用：${reason}；发现新版本`;
    assert.ok(await waitFor(async () => (await text(result)) === found), await text(result));
    assert.deepEqual(await recorded(page, "update-result"), ["正在检查更新…", found]);
    const view = await updateView();
    assert.deepEqual(view.latest, published["0.7.4"]);
    assert.equal(view.available, true);
    assert.ok(releases.requests().includes("/api/v1/repos/deskvigil/deskvigil_release/branches/main"));
    assert.equal(await text(page.locator("#update-version")), `当前版本 0.7.3 · ${platform} · 最新稳定版 0.7.4`);
    assert.equal(await text(page.locator("#update-checked span")), "上次检查 刚刚");
    const notes = page.locator("#update-notes");
    assert.equal(await text(notes), "发布说明");
    assert.equal(await notes.getAttribute("href"), published["0.7.4"].notes_url);
    assert.equal(await page.locator("#update-upgrade").isVisible(), false);
    assert.equal(await text(page.locator("#update-last")),
      `上次升级（3 小时前）：升级失败，已恢复旧版本 · 0.7.4：${ROLLBACK_ERROR}`, "a check leaves the last upgrade as it was");

    // The repository loses its main branch: the check fails, the release found before stays.
    releases.serve({});
    await recordTexts(page, "update-result");
    await page.click("#update-check");
    assert.ok(await waitFor(async () => (await text(result)).startsWith("检查失败：")), await text(result));
    const failed = await updateView();
    assert.ok(failed.check_error);
    assert.equal(failed.available, false);
    const shown = `检查失败：${failed.check_error}；自动升级不可用：${reason}`;
    assert.equal(await text(result), shown);
    assert.deepEqual(await recorded(page, "update-result"), ["正在检查更新…", shown]);
    assert.equal(await text(page.locator("#update-version")), `当前版本 0.7.3 · ${platform} · 最新稳定版 0.7.4`);
    assert.equal(await page.locator("#update-check").isEnabled(), true);

    published = releases.publish(["0.7.2", "0.7.4"]);
    await page.screenshot({ path: shotPath("settings-update"), fullPage: true });
    assert.deepEqual(problems.filter((p) => !noise(p)), []);
    await context.close();
  });

  test("upgrade refused by the daemon: the question first, then the refusal and the service's state", async () => {
    // The daemon checks again itself; the page is told an upgrade is possible.
    assert.equal((await daemon.api("POST", "/v1/update/check", {}, cookie)).status, 200);
    const { context, page } = await signedIn(browser, daemon, cookie, problems);
    await page.route("**/v1/update", async (route) => {
      const res = await route.fetch();
      const view = await res.json();
      view.can_upgrade = true;
      delete view.unsupported_reason;
      await route.fulfill({ response: res, json: view });
    });
    const posts = [];
    page.on("request", (r) => r.url().endsWith("/v1/update/upgrade") && posts.push(r.postData()));
    const answers = [true, false];
    const questions = [];
    page.on("dialog", (d) => {
      questions.push(d.message());
      return answers.pop() ? d.accept() : d.dismiss();
    });
    await page.click("#tabs [data-view='settings']");
    const upgrade = page.locator("#update-upgrade");
    await upgrade.waitFor({ state: "visible", timeout: 10000 });
    assert.equal(await text(upgrade), "升级服务");

    await upgrade.click();
    assert.deepEqual(questions, [QUESTION]);
    assert.deepEqual(posts, [], "a dismissed question sends nothing");

    await recordTexts(page, "update-result");
    await upgrade.click();
    assert.deepEqual(questions, [QUESTION, QUESTION]);
    assert.ok(await waitFor(async () => (await recorded(page, "update-result")).length >= 3));
    const [submitting, refused] = await recorded(page, "update-result");
    assert.equal(submitting, "正在提交升级…");
    assert.match(refused, /^升级请求未确认：automatic update unsupported: .+。正在查询服务状态…$/);
    assert.deepEqual(posts, [JSON.stringify({ target_version: "0.7.4" })]);
    // The service's answer follows: the check the refused start made is the news.
    assert.ok(await waitFor(async () => (await text(page.locator("#update-result"))) === "发现新版本"));
    assert.equal(await upgrade.isEnabled(), true);
    assert.deepEqual(problems.filter((p) => !noise(p)), []);
    await context.close();
  });

  test("an accepted upgrade: its phases, the service away and back, and the new version", async () => {
    const { context, page } = await signedIn(browser, daemon, cookie, problems);
    const now = new Date().toISOString();
    const operation = (phase) => ({
      id: "7a".repeat(16), target_version: "0.7.4", previous_version: "0.7.3", phase,
      started_at: now, updated_at: now, release: published["0.7.4"],
    });
    const offered = {
      current_version: "0.7.3", platform, checked_at: now, latest: published["0.7.4"], available: true, can_upgrade: true,
    };
    // What the service answers, as the test moves it on.
    let stage = "offered";
    const views = {
      offered,
      downloading: { ...offered, can_upgrade: false, operation: operation("downloading") },
      verifying: { ...offered, can_upgrade: false, operation: operation("verifying") },
      upgraded: {
        ...offered, current_version: "0.7.4", available: false, can_upgrade: false, operation: operation("succeeded"),
      },
    };
    await page.route("**/v1/update", (route) => {
      if (stage === "away") return route.abort("connectionrefused");
      if (stage === "older") return route.fulfill({ status: 404, contentType: "text/plain", body: "404 page not found\n" });
      return route.fulfill({ json: views[stage] });
    });
    await page.route("**/v1/update/upgrade", (route) => {
      stage = "downloading";
      return route.fulfill({ status: 202, json: operation("downloading") });
    });
    page.on("dialog", (d) => d.accept());
    await page.click("#tabs [data-view='settings']");
    const check = page.locator("#update-check");
    const upgrade = page.locator("#update-upgrade");
    const result = page.locator("#update-result");
    const last = page.locator("#update-last");
    await upgrade.waitFor({ state: "visible", timeout: 10000 });
    assert.equal(await text(result), "发现新版本");

    await recordTexts(page, "update-result");
    await upgrade.click();
    const shows = async (want) => assert.ok(await waitFor(async () => (await text(result)) === want), await text(result));
    await shows("正在下载 · 0.7.4");
    assert.equal(await check.isDisabled(), true, "no check while an upgrade runs");
    assert.equal(await upgrade.isVisible(), false);
    assert.equal(await last.isVisible(), false);
    stage = "verifying";
    await shows("正在校验 · 0.7.4");
    stage = "away";
    await shows("等待服务重启…");
    assert.equal(await check.isDisabled(), true);
    stage = "older";
    await shows("服务已恢复，但该版本不提供升级状态接口。请查看服务版本与升级日志。");
    stage = "upgraded";
    await shows("当前已是最新稳定版或更新版本");
    assert.equal(await text(last), "上次升级（刚刚）：升级成功 · 0.7.4");
    assert.equal(await text(page.locator("#update-version")), `当前版本 0.7.4 · ${platform} · 最新稳定版 0.7.4`);
    assert.equal(await check.isEnabled(), true);
    assert.equal(await upgrade.isVisible(), false);
    assert.deepEqual(await recorded(page, "update-result"), [
      "正在提交升级…",
      "正在下载 · 0.7.4",
      "正在校验 · 0.7.4",
      "等待服务重启…",
      "服务已恢复，但该版本不提供升级状态接口。请查看服务版本与升级日志。",
      "当前已是最新稳定版或更新版本",
    ]);
    assert.deepEqual(problems.filter((p) => !noise(p)), []);
    await context.close();
  });

  test("a connection the service keeps its update view from does not show the section", async () => {
    const { context, page } = await signedIn(browser, daemon, cookie, problems);
    let asked = 0;
    await page.route("**/v1/update", (route) => {
      asked++;
      return route.fulfill({ status: 403, contentType: "text/plain", body: "local request required\n" });
    });
    await page.click("#tabs [data-view='settings']");
    await page.locator("#web-access-block").waitFor({ state: "visible", timeout: 10000 });
    assert.ok(await waitFor(() => asked >= 2));
    assert.equal(await page.locator("#update-block").isVisible(), false);
    assert.equal(await page.locator("#settings-note").isVisible(), false, "the other sections are there");
    assert.deepEqual(problems.filter((p) => !noise(p) && !/status of 403/.test(p)), []);
    await context.close();
  });
});
