// Real-browser test: Debian's headless Chromium opens the demo page, which
// talks to the real service through the page client. Run inside
// with-service.sh (it starts the service in private namespaces):
//
//   test/with-service.sh node --test test/browser.test.mjs
//
// CHROMIUM selects the browser (default /usr/bin/chromium).

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { startStaticServer } from "../demo/serve.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const clientRoot = path.resolve(here, "..");
const repoRoot = path.resolve(here, "../../..");
const chromium = process.env.CHROMIUM ?? "/usr/bin/chromium";
// The CA of the identity that the service made for itself (with-service.sh).
const caFile = process.env.TOLVARINE_CA_FILE ?? "";

let puppeteer = null;
try {
  puppeteer = (await import("puppeteer-core")).default;
} catch {
  // reported as the skip reason below
}

function skipReason() {
  if (process.env.TOLVARINE_SERVICE !== "1")
    return "needs the real service: run through test/with-service.sh";
  if (!existsSync(chromium))
    return `no Chromium at ${chromium} (Debian packages chromium and chromium-driver)`;
  if (puppeteer === null)
    return "puppeteer-core is not installed: run npm ci in clients/js";
  if (spawnSync("certutil", ["-H"], { stdio: "ignore" }).error !== undefined)
    return "certutil is not installed (Debian package libnss3-tools)";
  return null;
}

// Trusts the build's CA in the NSS database of a fresh HOME, through the
// project's trust tool when there is one, else with certutil directly.
function trustCa(home) {
  const env = { ...process.env, HOME: home };
  const dbDir = path.join(home, ".pki/nssdb");
  const nssdb = `sql:${dbDir}`;
  // Any certificate trusted to issue server certificates ("C" in the first
  // trust field): the trust tool may choose its own nickname.
  const trusted = () => {
    const r = spawnSync("certutil", ["-d", nssdb, "-L"], { env, encoding: "utf8" });
    return r.status === 0 && r.stdout.split("\n").some((line) => {
      const flags = /\s([^,\s]*),([^,\s]*),([^,\s]*)\s*$/.exec(line);
      return flags !== null && flags[1].includes("C");
    });
  };
  const tool = path.join(repoRoot, "tools/tolvarine-trust");
  if (existsSync(tool)) {
    const r = spawnSync(tool, ["add", caFile], { env, encoding: "utf8" });
    if (r.status === 0 && trusted())
      return "tools/tolvarine-trust";
    console.log(`tools/tolvarine-trust did not trust the CA (status ${r.status}): ${r.stdout}${r.stderr}; using certutil`);
  }
  mkdirSync(dbDir, { recursive: true });
  const steps = [["-A", "-d", nssdb, "-t", "C,,", "-n", "tolvarine", "-i", caFile]];
  if (!existsSync(path.join(dbDir, "cert9.db")))
    steps.unshift(["-N", "-d", nssdb, "--empty-password"]);
  for (const args of steps) {
    const r = spawnSync("certutil", args, { env, encoding: "utf8" });
    if (r.status !== 0)
      throw new Error(`certutil ${args.join(" ")} failed: ${r.stderr}`);
  }
  assert.ok(trusted(), "the CA is in the NSS database");
  return "certutil";
}

const reason = skipReason();
if (reason !== null)
  console.log(`skipped: ${reason}`);

test("the demo page echoes and calls the sample adapter in Chromium", { skip: reason ?? false, timeout: 120000 },
  async (t) => {
    const scratch = mkdtempSync(path.join(tmpdir(), "tolvarine-browser-"));
    const home = path.join(scratch, "home");
    const profile = path.join(scratch, "profile");
    mkdirSync(home);
    mkdirSync(profile);
    t.after(() => rmSync(scratch, { recursive: true, force: true }));
    const how = trustCa(home);
    t.diagnostic(`CA trusted with ${how}`);

    const server = await startStaticServer(clientRoot);
    t.after(() => server.close());

    const args = [
      "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`,
    ];
    if (process.getuid?.() === 0)
      args.push("--no-sandbox");
    const browser = await puppeteer.launch({
      executablePath: chromium,
      ignoreDefaultArgs: true,
      args: [...args, "--remote-debugging-pipe", "about:blank"],
      pipe: true,
      env: { ...process.env, HOME: home },
      timeout: 30000,
      protocolTimeout: 30000,
    });
    const browserProcess = browser.process();
    t.after(async () => {
      await browser.close().catch(() => {});
      if (browserProcess !== null && browserProcess.exitCode === null)
        browserProcess.kill("SIGKILL");
    });

    const page = await browser.newPage();
    const pageErrors = [];
    page.on("pageerror", (err) => pageErrors.push(String(err)));
    page.on("console", (msg) => t.diagnostic(`page console: ${msg.text()}`));
    page.on("requestfailed", (req) => t.diagnostic(`request failed: ${req.url()} ${req.failure()?.errorText}`));
    await page.goto(`http://localhost:${server.port}/demo/index.html`, { waitUntil: "load", timeout: 30000 });
    await page.waitForFunction(() => document.getElementById("status").textContent === "ready", { timeout: 10000 });

    const settled = async (id) => {
      await page.waitForFunction((i) => ["done", "error"].includes(document.getElementById(i).dataset.state),
        { timeout: 30000 }, id);
      return page.$eval(`#${id}`, (e) => ({ text: e.textContent, state: e.dataset.state }));
    };

    await page.click("#echo");
    const echo = await settled("echo-result");
    assert.deepEqual(echo, { text: "0", state: "done" }, `echo shows result 0 (status: ${await page.$eval("#status", (e) => e.textContent)})`);
    assert.equal(await page.$eval("#server-version", (e) => e.textContent), "1.0.22.0804");
    assert.notEqual(await page.$eval("#lib-version", (e) => e.textContent), "");
    assert.equal(await page.$eval("#echo-port", (e) => e.textContent), "56306");
    const sessionId = await page.$eval("#session-id", (e) => e.textContent);
    assert.notEqual(sessionId, "none");

    const data = "Grüße aus Chromium ✓";
    await page.$eval("#call-data", (e, v) => { e.value = v; }, data);
    await page.click("#call");
    const call = await settled("call-result");
    const digest = createHash("sha256").update(data, "utf8").digest("hex");
    assert.equal(call.state, "done");
    assert.equal(call.text.toLowerCase(), digest);

    await page.click("#count");
    const first = await settled("count-result");
    await page.$eval("#count-result", (e) => { e.dataset.state = "idle"; });
    await page.click("#count");
    const second = await settled("count-result");
    assert.equal(Number(second.text), Number(first.text) + 1, "the session keeps its adapter's state");
    assert.equal(await page.$eval("#session-id", (e) => e.textContent), sessionId);

    assert.deepEqual(pageErrors, []);
  });
