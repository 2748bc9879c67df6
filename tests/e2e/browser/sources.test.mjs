// The sources view in a real Chromium against two real daemons: B's access
// data copied from B's page into A's source dialog, the states a wrong token or
// a wrong fingerprint lead to, a rename, disabling and deleting; B's page lists
// A among its clients, with A's name (markup) shown as text; the access token
// never stays in a page.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  Daemon, expectedNetworkNoise, launchBrowser, sanitized, shotPath, signedIn, waitFor,
} from "./harness.mjs";

const browser = sanitized ? null : await launchBrowser();
const skip = sanitized ? "timing-bound: runs in the release build" : browser ? false : "playwright-core or Chromium is not installed";
after(async () => browser && (await browser.close()));

const MARKUP_NAME = "<img src=x onerror=window.__owned=1>";

const text = async (locator) => ((await locator.textContent()) || "").trim();

const sourceCards = (page) =>
  page.$$eval("#source-list [data-source-id]", (els) => els.map((e) => ({
    id: e.dataset.sourceId,
    state: e.dataset.state,
    name: e.querySelector(".item-name").textContent,
    chip: e.querySelector("[data-role=state]").textContent,
    url: e.querySelector("[data-role=url]").textContent,
    error: e.querySelector("[data-role=error]")?.textContent ?? "",
    enabled: e.querySelector("input[data-action=toggle]").checked,
  })));

const sessionHosts = (page) =>
  page.$$eval("#session-list .card", (els) => els.map((e) => `${e.dataset.sessionId}@${e.dataset.host}`));

// Whether the secret is anywhere in the page: markup, attributes or the values
// of its fields.
const pageHolds = (page, secret) =>
  page.evaluate((secret) => document.documentElement.outerHTML.includes(secret) ||
    Array.from(document.querySelectorAll("input, textarea")).some((e) => e.value.includes(secret)), secret);

async function waitForCard(page, predicate, what) {
  const found = await waitFor(async () => (await sourceCards(page)).find(predicate), 20000);
  assert.ok(found, `${what}: ${JSON.stringify(await sourceCards(page))}`);
  return found;
}

async function fillSource(page, { name, url, token, fingerprint }) {
  if (name !== undefined) await page.fill("#source-name", name);
  if (url !== undefined) await page.fill("#source-url", url);
  if (token !== undefined) await page.fill("#source-token", token);
  if (fingerprint !== undefined) await page.fill("#source-fingerprint", fingerprint);
}

describe("remote sources", { skip }, () => {
  let a, b, aCookie, bCookie;
  const problems = [];
  before(async () => {
    b = await new Daemon().start();
    a = await new Daemon().start();
    await a.stop();
    a.configure((c) => (c.name = MARKUP_NAME));
    await a.start();
    aCookie = await a.setupPassword();
    bCookie = await b.setupPassword();
  });
  after(async () => {
    if (a) await a.close();
    if (b) await b.close();
  });

  test("connecting A to B from the browser alone", async () => {
    await b.event({ provider: "claude", session_id: "far-1", event: "working", project: "remote-project" });

    // B's access data, from B's page through the clipboard.
    const bPage = await signedIn(browser, b, bCookie, problems);
    await bPage.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: b.origin });
    await bPage.page.click("#tabs [data-view='sources']");
    await bPage.page.click("#export-access");
    await bPage.page.locator("#access-text").waitFor({ state: "visible" });
    assert.equal(await bPage.page.getAttribute("#access-text", "spellcheck"), "false");
    assert.equal(await bPage.page.getAttribute("#access-text", "readonly"), "");
    const shown = await bPage.page.inputValue("#access-text");
    await bPage.page.click("#copy-access");
    assert.ok(await waitFor(async () => (await text(bPage.page.locator("#copy-result"))) === "已复制"));
    const copied = await bPage.page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, shown);
    const access = JSON.parse(copied);
    assert.equal(copied, JSON.stringify(access, null, 2), "indented by two spaces");
    assert.match(access.fingerprint, /^[0-9a-f]{64}$/);
    await bPage.page.screenshot({ path: shotPath("sources-access"), fullPage: true });

    // A refused clipboard: the text is selected for the user to copy.
    await bPage.page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException("refused", "NotAllowedError"));
    });
    await bPage.page.click("#copy-access");
    assert.ok(await waitFor(async () => (await text(bPage.page.locator("#copy-result"))) === "请复制已选中的接入信息。"));
    assert.equal(await bPage.page.evaluate(() => {
      const box = document.getElementById("access-text");
      return box.value.slice(box.selectionStart, box.selectionEnd);
    }), shown);
    const url = `https://${access.port}`;

    // Leaving the view drops the access data.
    await bPage.page.click("#tabs [data-view='sessions']");
    assert.equal(await pageHolds(bPage.page, access.token), false, "token left in the page after leaving the view");

    const { context, page } = await signedIn(browser, a, aCookie, problems);
    await page.click("#tabs [data-view='sources']");
    assert.ok(await waitFor(async () => (await page.locator("#source-list [data-empty='sources']").count()) === 1));
    assert.match(await text(page.locator("#source-list")), /还没有远程来源添加后，其他节点上的会话会显示在会话页。/);
    assert.equal(await text(page.locator("#figure-value")), "1");
    assert.match(await text(page.locator("#local-source")), /本地 hook 接口始终开启/);
    // Whether the agents are installed depends on the machine; the hooks are not, in this home.
    assert.match(await text(page.locator("#local-source")), /Codex · (已|未)检测到 · hooks 未配置/);
    assert.match(await text(page.locator("#local-source")), /Claude Code · (已|未)检测到 · hooks 未配置/);

    // A token of the wrong length: refused by the node, everything typed kept, nothing stored.
    await page.click("#add-source");
    const dialog = page.locator("#source-dialog");
    await dialog.waitFor({ state: "visible" });
    assert.equal(await page.getAttribute("#source-token", "type"), "password");
    assert.equal(await page.getAttribute("#source-token", "autocomplete"), "new-password");
    assert.equal(await page.locator("#source-enabled").isChecked(), true);
    await fillSource(page, { name: " bnode ", url: ` ${url} `, token: access.token.slice(1), fingerprint: access.fingerprint });
    await page.click("#source-submit");
    assert.ok(await waitFor(async () => (await text(page.locator("#source-message"))) === "invalid source token"));
    assert.equal(await page.inputValue("#source-name"), " bnode ");
    assert.equal(await page.inputValue("#source-token"), access.token.slice(1));
    assert.equal(JSON.parse((await a.api("GET", "/v1/sources", undefined, aCookie)).text).sources.length, 0);

    // A fingerprint of the wrong length never leaves the page.
    await fillSource(page, { fingerprint: access.fingerprint.slice(2) });
    await page.click("#source-submit");
    assert.equal(await text(page.locator("#source-message")), "证书 SHA-256 指纹需为 64 个十六进制字符。");

    // A wrong token of the right length: authentication fails.
    const wrongToken = access.token.replace(/^./, (c) => (c === "0" ? "1" : "0"));
    await fillSource(page, { token: wrongToken, fingerprint: access.fingerprint });
    await page.click("#source-submit");
    await dialog.waitFor({ state: "hidden" });
    assert.equal(await page.inputValue("#source-token"), "", "token left in the closed dialog");
    let card = await waitForCard(page, (c) => c.state === "authentication_failed", "authentication failure");
    assert.equal(card.name, "BNODE");
    assert.equal(card.url, url);
    assert.equal(card.chip, "认证失败");
    assert.match(card.error, /remote returned HTTP 401/);
    assert.equal(await page.locator(`[data-source-id='${card.id}'] .tone-red`).count(), 1);

    // Edit: the right token, a wrong fingerprint. The dialog comes prefilled, token empty.
    await page.click(`[data-source-id='${card.id}'] [data-action='edit']`);
    await dialog.waitFor({ state: "visible" });
    assert.equal(await page.inputValue("#source-name"), "BNODE");
    assert.equal(await page.inputValue("#source-url"), url);
    assert.equal(await page.inputValue("#source-fingerprint"), access.fingerprint);
    assert.equal(await page.inputValue("#source-token"), "");
    const wrongPrint = access.fingerprint.replace(/^./, (c) => (c === "a" ? "b" : "a"));
    await fillSource(page, { token: access.token, fingerprint: wrongPrint });
    await page.click("#source-submit");
    await dialog.waitFor({ state: "hidden" });
    card = await waitForCard(page, (c) => c.error.includes("server certificate fingerprint mismatch"), "fingerprint mismatch");
    assert.equal(card.chip, "离线");

    // Edit again: the right fingerprint in capitals, the token left empty (kept).
    await page.click(`[data-source-id='${card.id}'] [data-action='edit']`);
    await dialog.waitFor({ state: "visible" });
    await fillSource(page, { fingerprint: access.fingerprint.toUpperCase() });
    await page.click("#source-submit");
    await dialog.waitFor({ state: "hidden" });
    card = await waitForCard(page, (c) => c.state === "online", "connected");
    assert.equal(card.chip, "已连接");
    assert.equal(card.error, "");
    assert.ok(await waitFor(async () => (await text(page.locator("#figure-value"))) === "2"));
    assert.equal(await text(page.locator("#remote-count")), "1 / 1 启用");
    await page.screenshot({ path: shotPath("sources"), fullPage: true });

    // B's session in A's sessions view, under the source's label.
    await page.click("#tabs [data-view='sessions']");
    assert.ok(await waitFor(async () => (await sessionHosts(page)).includes("far-1@BNODE"), 20000));

    // A among B's clients, its name shown as text.
    await bPage.page.click("#tabs [data-view='sources']");
    const client = bPage.page.locator("#client-list [data-role='name']");
    assert.ok(await waitFor(async () => (await client.count()) === 1 &&
      (await text(bPage.page.locator("#client-list"))).includes("在线 · 正在使用本机来源"), 20000),
    await text(bPage.page.locator("#client-list")));
    assert.equal(await client.textContent(), MARKUP_NAME);
    assert.equal(await bPage.page.locator("#client-list img").count(), 0);
    assert.equal(await bPage.page.evaluate(() => window.__owned), undefined);

    // Rename: the token stays, the sessions follow the new label.
    await page.click("#tabs [data-view='sources']");
    await page.click(`[data-source-id='${card.id}'] [data-action='edit']`);
    await dialog.waitFor({ state: "visible" });
    await fillSource(page, { name: "bee" });
    await page.click("#source-submit");
    await dialog.waitFor({ state: "hidden" });
    card = await waitForCard(page, (c) => c.name === "BEE" && c.state === "online", "renamed");
    await page.click("#tabs [data-view='sessions']");
    assert.ok(await waitFor(async () => (await sessionHosts(page)).includes("far-1@BEE"), 20000));

    // Disable: applied at once; B's sessions leave A's list.
    await page.click("#tabs [data-view='sources']");
    await page.click(`[data-source-id='${card.id}'] input[data-action='toggle']`);
    card = await waitForCard(page, (c) => c.state === "disabled", "disabled");
    assert.equal(card.chip, "已停用");
    assert.equal(card.enabled, false);
    assert.equal(await text(page.locator("#remote-count")), "0 / 1 启用");
    assert.equal(await text(page.locator("#figure-value")), "1");
    await page.click("#tabs [data-view='sessions']");
    assert.ok(await waitFor(async () => !(await sessionHosts(page)).some((h) => h.startsWith("far-1@"))));

    // Delete, without a question.
    await page.click("#tabs [data-view='sources']");
    page.on("dialog", (d) => problems.push(`unexpected question: ${d.message()}`));
    await page.click(`[data-source-id='${card.id}'] [data-action='delete']`);
    assert.ok(await waitFor(async () => (await page.locator("#source-list [data-empty='sources']").count()) === 1));
    assert.equal(JSON.parse((await a.api("GET", "/v1/sources", undefined, aCookie)).text).sources.length, 0);

    // The token was never kept by A's page; B's page drops it on logout.
    assert.equal(await pageHolds(page, access.token), false);
    await bPage.page.click("#export-access");
    await bPage.page.locator("#access-text").waitFor({ state: "visible" });
    assert.equal(await pageHolds(bPage.page, access.token), true);
    await bPage.page.click("#tabs [data-view='settings']");
    await bPage.page.click("#tabs [data-view='sources']");
    assert.equal(await pageHolds(bPage.page, access.token), false);
    // The sign-in ends elsewhere while the data is shown: the next poll drops it.
    await bPage.page.click("#export-access");
    await bPage.page.locator("#access-text").waitFor({ state: "visible" });
    assert.equal((await b.api("POST", "/v1/auth/logout", {}, bCookie)).status, 200);
    await bPage.page.waitForSelector("body[data-auth='out']", { timeout: 10000 });
    assert.equal(await pageHolds(bPage.page, access.token), false, "token left in the page after the sign-in ended");

    assert.deepEqual(problems.filter((p) => !expectedNetworkNoise(p)), []);
    await bPage.context.close();
    await context.close();
  });
});
