// Real-browser tests: the demo page talks to the real service through the
// packed page client, in Debian's headless Chromium (as a local page, and as
// a public page with Local Network Access granted, denied, and against a CA
// the browser does not trust) and in Firefox ESR. Run inside with-service.sh
// (it starts the service in private namespaces); as root, since the test
// lets the sample adapter admit its public page through a private mount:
//
//   test/with-service.sh node --test test/browser.test.mjs
//
// CHROMIUM and FIREFOX select the browsers (default /usr/bin/chromium and
// /usr/bin/firefox-esr).

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { startStaticServer } from "../demo/serve.mjs";
import { projectVersion } from "../scripts/project-version.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const clientRoot = path.resolve(here, "..");
const repoRoot = path.resolve(here, "../../..");
const chromium = process.env.CHROMIUM ?? "/usr/bin/chromium";
const firefox = process.env.FIREFOX ?? "/usr/bin/firefox-esr";
const binDir = process.env.TOLVARINE_BIN_DIR ?? path.join(repoRoot, "build/bin");
const caFile = process.env.TOLVARINE_CA_FILE ?? "";
const trustTool = path.join(repoRoot, "tools/tolvarine-trust");
// The page loads the client the tests import: the packed package's module,
// or its browser build (dist/tolvarine.min.js).
const clientModule = fileURLToPath(import.meta.resolve("tolvarine-client"));
const packageRoot = path.dirname(clientModule);
const SERVER_VERSION = projectVersion();
const PUBLIC_HOST = "public.test";

let puppeteer = null;
try {
  puppeteer = (await import("puppeteer-core")).default;
} catch {
  // reported as the skip reason below
}

function skipReason() {
  if (process.env.TOLVARINE_SERVICE !== "1")
    return "needs the real service: run through test/with-service.sh";
  if (!existsSync(caFile))
    return `no CA certificate at "${caFile}" (TOLVARINE_CA_FILE)`;
  if (puppeteer === null)
    return "puppeteer-core is not installed: run npm ci in clients/js";
  if (spawnSync("certutil", ["-H"], { stdio: "ignore" }).error !== undefined)
    return "certutil is not installed (Debian package libnss3-tools)";
  return null;
}
const reason = skipReason();
const chromiumSkip = reason ?? (existsSync(chromium) ? false : `no Chromium at ${chromium} (Debian packages chromium and chromium-driver)`);
const firefoxSkip = reason ?? (existsSync(firefox) ? false : `no Firefox at ${firefox} (Debian package firefox-esr)`);
const publicSkip = chromiumSkip || (process.getuid?.() === 0 ? false : "needs root for the private mount that admits the public page");
for (const why of new Set([chromiumSkip, firefoxSkip, publicSkip].filter(Boolean)))
  console.log(`skipped: ${why}`);

function run(command, args, env) {
  const r = spawnSync(command, args, { env, encoding: "utf8" });
  if (r.status !== 0)
    throw new Error(`${command} ${args.join(" ")} failed (${r.status}): ${r.stdout}${r.stderr}${r.error ?? ""}`);
  return r.stdout;
}

// A fresh HOME (and browser profile) in a scratch folder removed after the test.
// Clean-ups of a test, undone in the reverse order of their making (a
// browser is closed before the folder that holds its profile is removed),
// each awaited; the first error is raised once all have run.
const cleanups = new WeakMap();
function cleanUpAfter(t, undo) {
  let stack = cleanups.get(t);
  if (stack === undefined) {
    stack = [];
    cleanups.set(t, stack);
    t.after(async () => {
      let firstError = null;
      while (stack.length > 0) {
        try {
          await stack.pop()();
        } catch (error) {
          firstError ??= error;
        }
      }
      if (firstError !== null)
        throw firstError;
    });
  }
  stack.push(undo);
}

function scratchHome(t) {
  const scratch = mkdtempSync(path.join(tmpdir(), "tolvarine-browser-"));
  cleanUpAfter(t, () => rmSync(scratch, { recursive: true, force: true, maxRetries: 5 }));
  const home = path.join(scratch, "home");
  mkdirSync(home);
  return { scratch, home };
}

// Trusts the CA for Chromium (the NSS database in ~/.pki/nssdb) and every
// Firefox profile of HOME, through the project's trust tool.
function trustCa(home) {
  const env = { ...process.env, HOME: home };
  run(trustTool, ["add", caFile], env);
  const status = spawnSync(trustTool, ["status", caFile], { env, encoding: "utf8" });
  assert.equal(status.status, 0, `tolvarine-trust status: ${status.stdout}${status.stderr}`);
}

async function startDemoServer(t) {
  const server = await startStaticServer(clientRoot, 0, { packageRoot });
  cleanUpAfter(t, () => server.close());
  return server;
}

// Lets the sample adapter admit an origin: its allow file beside the
// installed adapter, on a private copy of the adapter folder mounted over
// the real one in this test's mount namespace only (where the service runs).
function allowOrigin(t, scratch, origin) {
  const installed = path.join(binDir, "KT");
  const copy = path.join(scratch, "KT");
  cpSync(installed, copy, { recursive: true });
  writeFileSync(path.join(copy, "KTSampleAdapter.allow"), `${origin}\n`);
  run("mount", ["--bind", copy, installed]);
  cleanUpAfter(t, () => spawnSync("umount", [installed]));
}

async function launchChromium(t, { home, scratch, args = [] }) {
  const profile = path.join(scratch, "chromium-profile");
  mkdirSync(profile);
  const flags = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`, ...args,
  ];
  if (process.getuid?.() === 0)
    flags.push("--no-sandbox");
  const browser = await puppeteer.launch({
    executablePath: chromium,
    ignoreDefaultArgs: true,
    args: [...flags, "--remote-debugging-pipe", "about:blank"],
    pipe: true,
    env: { ...process.env, HOME: home },
    timeout: 30000,
    protocolTimeout: 30000,
  });
  closeAfter(t, browser);
  return browser;
}

async function launchFirefox(t, { home, profile }) {
  const browser = await puppeteer.launch({
    browser: "firefox",
    executablePath: firefox,
    headless: true,
    userDataDir: profile,
    env: { ...process.env, HOME: home, MOZ_CRASHREPORTER_DISABLE: "1" },
    timeout: 60000,
    protocolTimeout: 30000,
  });
  closeAfter(t, browser);
  return browser;
}

function closeAfter(t, browser) {
  const child = browser.process();
  cleanUpAfter(t, async () => {
    await browser.close().catch(() => {});
    if (child !== null && child.exitCode === null) {
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGKILL");
      await ended;
    }
  });
}

// Opens the demo page and waits for its first availability check. Every
// text the status line shows is recorded (statusHistory).
async function openDemo(t, browser, url) {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  page.on("console", (msg) => t.diagnostic(`page console: ${msg.text()}`));
  await page.evaluateOnNewDocument(() => {
    globalThis.statusHistory = [];
    document.addEventListener("DOMContentLoaded", () => {
      const status = document.getElementById("status");
      globalThis.statusHistory.push(status.textContent);
      new MutationObserver(() => globalThis.statusHistory.push(status.textContent))
        .observe(status, { childList: true, characterData: true, subtree: true });
    });
  });
  await page.goto(url, { waitUntil: "load", timeout: 30000 });
  await statusChecked(page);
  return { page, errors };
}

// Waits until the status line no longer says that it is checking.
async function statusChecked(page) {
  await page.waitForFunction(() => document.getElementById("status")?.dataset.state !== "checking", { timeout: 30000 });
}

function statusHistory(page) {
  return page.evaluate(() => globalThis.statusHistory);
}

async function availabilityOf(page) {
  await page.waitForFunction(() => document.getElementById("availability").dataset.state !== "checking", { timeout: 30000 });
  return page.evaluate(() => {
    const shown = [...document.querySelectorAll("#guidance p")].filter((p) => !p.hidden).map((p) => p.id);
    return {
      state: document.getElementById("availability").dataset.state,
      text: document.getElementById("availability").textContent,
      guidance: document.getElementById("guidance").hidden ? [] : shown,
    };
  });
}

async function settled(page, id) {
  await page.waitForFunction((i) => ["done", "error"].includes(document.getElementById(i).dataset.state),
    { timeout: 30000 }, id);
  const result = await page.$eval(`#${id}`, (e) => ({ text: e.textContent, state: e.dataset.state }));
  await page.$eval(`#${id}`, (e) => { e.dataset.state = "idle"; });
  return result;
}

// Echo, an adapter call with UTF-8 data, and the session's call counter.
async function echoAndCall(page, data) {
  await page.click("#echo");
  const echo = await settled(page, "echo-result");
  assert.deepEqual(echo, { text: "0", state: "done" }, `echo shows result 0 (status: ${await page.$eval("#status", (e) => e.textContent)})`);
  assert.equal(await page.$eval("#server-version", (e) => e.textContent), SERVER_VERSION);
  assert.notEqual(await page.$eval("#lib-version", (e) => e.textContent), "");
  const sessionId = await page.$eval("#session-id", (e) => e.textContent);
  assert.notEqual(sessionId, "none");

  await page.$eval("#call-data", (e, v) => { e.value = v; }, data);
  await page.click("#call");
  const call = await settled(page, "call-result");
  assert.equal(call.state, "done");
  assert.equal(call.text.toLowerCase(), createHash("sha256").update(data, "utf8").digest("hex"));

  await page.click("#count");
  const first = await settled(page, "count-result");
  await page.click("#count");
  const second = await settled(page, "count-result");
  assert.equal(Number(second.text), Number(first.text) + 1, "the session keeps its adapter's state");
  assert.equal(await page.$eval("#session-id", (e) => e.textContent), sessionId);
}

// The demo page served from this machine: ready, then echo and calls. With
// script, the page uses the browser build instead of the module.
async function localDemo(t, browser, data, { script = false } = {}) {
  const server = await startDemoServer(t);
  const query = script ? "?client=script" : "";
  const { page, errors } = await openDemo(t, browser, `http://localhost:${server.port}/demo/index.html${query}`);
  const check = await availabilityOf(page);
  assert.equal(check.state, "ready", check.text);
  assert.match(check.text, /is ready \(port 56306\)/);
  assert.deepEqual(check.guidance, []);
  assert.equal(await page.$eval("#status", (e) => e.textContent), "ready");
  const history = await statusHistory(page);
  const ready = history.indexOf("ready");
  assert.ok(ready > 0 && history.slice(0, ready).every((text) => text === "checking…"),
    `checking until the check said ready: ${JSON.stringify(history)}`);
  assert.equal(await page.evaluate(() => typeof globalThis.Tolvarine?.TolvarineClient), script ? "function" : "undefined");
  assert.match(await page.$eval("#client-build", (e) => e.textContent), script ? /^dist\/tolvarine\.min\.js/ : /ES module/);
  await echoAndCall(page, data);
  assert.equal(await page.$eval("#echo-port", (e) => e.textContent), "56306");
  assert.deepEqual(errors, []);
}

test("the demo page echoes and calls the sample adapter in Chromium", { skip: chromiumSkip, timeout: 120000 }, async (t) => {
  const { home, scratch } = scratchHome(t);
  trustCa(home);
  const browser = await launchChromium(t, { home, scratch });
  await localDemo(t, browser, "Grüße aus Chromium ✓");
  await t.test("through the browser build, as a page without a bundler", () =>
    localDemo(t, browser, "Grüße vom Skript ✓", { script: true }));
});

// A public site's page: its host name resolves to loopback, Chromium treats
// its address as public, and the sample adapter admits its origin.
async function publicDemo(t, { trusted }) {
  const { home, scratch } = scratchHome(t);
  if (trusted)
    trustCa(home);
  const server = await startDemoServer(t);
  const origin = `http://${PUBLIC_HOST}:${server.port}`;
  allowOrigin(t, scratch, origin);
  const browser = await launchChromium(t, {
    home, scratch, args: [
      `--host-resolver-rules=MAP ${PUBLIC_HOST} 127.0.0.1`,
      `--ip-address-space-overrides=127.0.0.1:${server.port}=public`,
      // A public site serves its pages over HTTPS; this one stands in for it.
      `--unsafely-treat-insecure-origin-as-secure=${origin}`,
    ],
  });
  const cdp = await browser.target().createCDPSession();
  const setPermission = (setting) => cdp.send("Browser.setPermission", {
    permission: { name: "loopback-network" }, setting, origin,
  });
  return { browser, origin, setPermission, url: `${origin}/demo/index.html` };
}

// Clicks Echo, which must fail; the text the page shows for the failure.
async function failedEcho(page) {
  await page.click("#echo");
  const echo = await settled(page, "echo-result");
  assert.equal(echo.state, "error");
  return echo.text;
}

test("a public page works with Local Network Access granted and explains a denial", { skip: publicSkip, timeout: 120000 }, async (t) => {
  const { browser, setPermission, url } = await publicDemo(t, { trusted: true });
  await setPermission("granted");
  const { page, errors } = await openDemo(t, browser, url);
  const ready = await availabilityOf(page);
  assert.equal(ready.state, "ready", ready.text);
  await echoAndCall(page, "from a public page");

  await setPermission("denied");
  await page.reload({ waitUntil: "load" });
  await statusChecked(page);
  const denied = await availabilityOf(page);
  assert.equal(denied.state, "permission-denied", denied.text);
  assert.match(denied.text, /Local network access/);
  assert.deepEqual(denied.guidance, ["guide-permission-denied"]);
  assert.match(await page.$eval("#status", (e) => e.textContent), /^permission-denied: /);
  assert.match(await failedEcho(page), /^permission-denied: /);
  assert.ok(!(await statusHistory(page)).includes("ready"), "never ready after the reload");
  assert.deepEqual(errors, []);
});

test("a public page whose browser does not trust the CA shows the trust guidance", { skip: publicSkip, timeout: 120000 }, async (t) => {
  const { browser, setPermission, url } = await publicDemo(t, { trusted: false });
  await setPermission("granted");
  const { page, errors } = await openDemo(t, browser, url);
  const check = await availabilityOf(page);
  assert.equal(check.state, "unreachable", check.text);
  assert.match(check.text, /not running, or its certificate is not trusted by this browser \(run tolvarine-trust add\)/);
  assert.deepEqual(check.guidance, ["guide-unreachable"]);
  assert.match(await page.$eval("#status", (e) => e.textContent), /^unreachable: /);
  assert.match(await failedEcho(page), /^unreachable: .*run tolvarine-trust add/);
  await page.waitForFunction(() => document.getElementById("availability").dataset.state === "unreachable", { timeout: 30000 });
  assert.deepEqual(await availabilityOf(page), check, "the check after the failure finds the same");
  const history = await statusHistory(page);
  assert.ok(!history.includes("ready"), `the status never says ready: ${JSON.stringify(history)}`);
  assert.deepEqual(errors, []);
});

// The profile Firefox made for itself in HOME: the one profiles.ini names
// as the installation's default (today's Firefox keeps it under
// ~/.config/mozilla/firefox).
function firefoxDefaultProfile(home) {
  const folder = path.join(home, ".config/mozilla/firefox");
  const ini = readFileSync(path.join(folder, "profiles.ini"), "utf8");
  let section = "";
  let installDefault = null;
  let profileDefault = null;
  let profilePath = null;
  for (const line of ini.split(/\r?\n/)) {
    const header = /^\[(.*)\]$/.exec(line);
    if (header !== null) {
      section = header[1];
      profilePath = null;
      continue;
    }
    const [key, ...rest] = line.split("=");
    const value = rest.join("=");
    if (section.startsWith("Install") && key === "Default")
      installDefault = value;
    if (section.startsWith("Profile") && key === "Path")
      profilePath = value;
    if (section.startsWith("Profile") && key === "Default" && value === "1")
      profileDefault = profilePath;
  }
  const chosen = installDefault ?? profileDefault;
  assert.ok(chosen, `profiles.ini names no default profile:\n${ini}`);
  return path.isAbsolute(chosen) ? chosen : path.join(folder, chosen);
}

test("the demo page echoes and calls the sample adapter in Firefox ESR", { skip: firefoxSkip, timeout: 180000 }, async (t) => {
  const { home } = scratchHome(t);
  // No prepared profile: firefox-esr makes its own on its first start, as
  // it does for a new user, and tolvarine-trust must find it there.
  const first = spawnSync(firefox, ["--headless", "--screenshot", path.join(home, "first.png"), "about:blank"], {
    env: { ...process.env, HOME: home, MOZ_CRASHREPORTER_DISABLE: "1" },
    cwd: home,
    encoding: "utf8",
    timeout: 90000,
  });
  assert.equal(first.status, 0, `firefox-esr's first start: ${first.stdout}${first.stderr}${first.error ?? ""}`);
  const profile = firefoxDefaultProfile(home);
  assert.ok(existsSync(path.join(profile, "cert9.db")), `firefox-esr made its certificate database in ${profile}`);
  trustCa(home);
  const status = spawnSync(trustTool, ["status", caFile], { env: { ...process.env, HOME: home }, encoding: "utf8" });
  assert.match(status.stdout, new RegExp(`${path.basename(profile).replace(/[.]/g, "[.]")} \\(Firefox\\): trusted`));
  await localDemo(t, await launchFirefox(t, { home, profile }), "Grüße aus Firefox ✓");
});
