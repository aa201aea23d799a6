// Tests of the page client against the real service and its sample adapter.
// Run inside with-service.sh, which starts the service in private namespaces
// and trusts the build's CA for Node's fetch:
//
//   test/with-service.sh node --test test/service.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { TolvarineClient, TolvarineError, ErrorKind, ResultCode, DEFAULT_PORTS } from "tolvarine-client";
import { closedPort } from "./fake-service.mjs";
import { projectVersion } from "../scripts/project-version.mjs";

const SAMPLE_PATH_ID = "B9A2A7E26A8B8ECD659F271C9E2C88BC";
const UNKNOWN_PATH_ID = "00000000000000000000000000000000";
const DIGEST_FUNCTION = "Sha256";
const COUNT_FUNCTION = "GetCallCount";
const SERVER_VERSION = projectVersion();
// One above the service in the last field.
const NEXT_VERSION = SERVER_VERSION.replace(/[0-9]+$/, (last) => String(Number(last) + 1));
const PAGE_ORIGIN = "https://localhost:8443";

const skip = process.env.TOLVARINE_SERVICE === "1" ? false
  : "needs the real service: run through test/with-service.sh";
if (skip)
  console.log(`skipped: ${skip}`);

function sample(extra = {}) {
  return new TolvarineClient({
    pathId: SAMPLE_PATH_ID,
    origin: PAGE_ORIGIN,
    timeoutMs: 15000,
    ...extra,
  });
}

// Every test releases what it opened, so the 32 session slots never fill.
async function closing(t, client) {
  t.after(() => client.release({ force: true }).catch(() => {}));
  return client;
}

test("echo opens a session that later requests reach", { skip }, async (t) => {
  const client = await closing(t, sample());
  const echo = await client.echo();
  assert.equal(echo.result, "0");
  assert.equal(echo.code, ResultCode.SUCCESS);
  assert.equal(echo.serverVersion, SERVER_VERSION);
  assert.match(echo.libVersion, /^[0-9]+(\.[0-9]+)*$/);
  assert.ok(echo.sessionId !== null && echo.sessionId.length > 0, "a session id is handed out");
  assert.equal(client.sessionId, echo.sessionId);
  assert.equal(echo.port, DEFAULT_PORTS[0]);

  const again = await client.echo();
  assert.equal(again.result, "0");
  assert.equal(again.sessionId, null, "an existing session gets no new id");
  assert.equal(again.libVersion, echo.libVersion);
  assert.equal(client.sessionId, echo.sessionId);
});

test("each session has its own adapter state", { skip }, async (t) => {
  const first = await closing(t, sample());
  const second = await closing(t, sample());
  const a1 = Number((await first.call(COUNT_FUNCTION)).result);
  const a2 = Number((await first.call(COUNT_FUNCTION)).result);
  const b1 = Number((await second.call(COUNT_FUNCTION)).result);
  assert.ok(Number.isInteger(a1) && a1 >= 1, `counter starts at a positive number, got ${a1}`);
  assert.equal(a2, a1 + 1);
  assert.equal(b1, a1, "a new session starts from the same count");
  assert.notEqual(first.sessionId, second.sessionId);
});

test("UTF-8 data reaches the adapter and its answer comes back", { skip }, async (t) => {
  const client = await closing(t, sample());
  for (const data of ["", "abc", "Grüße, 世界 🎉", "line one\nline two\ttabbed \"quoted\""]) {
    const answer = await client.call(DIGEST_FUNCTION, { data });
    const expected = createHash("sha256").update(data, "utf8").digest("hex");
    assert.equal(answer.result.toLowerCase(), expected, JSON.stringify(data));
    assert.equal(answer.failed, false);
  }
});

test("a port that does not answer is passed over", { skip }, async (t) => {
  const dead = await closedPort();
  const client = await closing(t, sample({ ports: [dead, DEFAULT_PORTS[1], DEFAULT_PORTS[2]] }));
  const echo = await client.echo();
  assert.equal(echo.result, "0");
  assert.equal(echo.port, DEFAULT_PORTS[1]);
  assert.equal((await client.call(COUNT_FUNCTION)).port, DEFAULT_PORTS[1]);
});

test("every port and both host names reach the same service", { skip }, async (t) => {
  const client = await closing(t, sample());
  await client.echo();
  for (const [host, port] of [["127.0.0.1", 56316], ["127.0.0.1", 56336], ["localhost", 56306]]) {
    const other = sample({ host, ports: [port], sessionId: client.sessionId });
    const echo = await other.echo();
    assert.equal(echo.result, "0", `${host}:${port}`);
    assert.equal(echo.sessionId, null, `${host}:${port} finds the session`);
  }
});

test("release ends the session", { skip }, async (t) => {
  const client = await closing(t, sample());
  const first = Number((await client.call(COUNT_FUNCTION)).result);
  const second = Number((await client.call(COUNT_FUNCTION)).result);
  assert.equal(second, first + 1);
  const released = await client.release();
  assert.notEqual(released, null);
  assert.equal(released.result, null, "release answers without a result");
  assert.equal(client.sessionId, null);
  const fresh = Number((await client.call(COUNT_FUNCTION)).result);
  assert.equal(fresh, first, "a fresh adapter copy counts from the start again");
  assert.notEqual(client.sessionId, null);
});

test("browser mode keeps the session until a forced release", { skip }, async (t) => {
  const client = await closing(t, sample({ browserMode: true }));
  assert.equal((await client.echo()).result, "0");
  const id = client.sessionId;
  const before = Number((await client.call(COUNT_FUNCTION)).result);
  await client.release();
  assert.equal(client.sessionId, id);
  assert.equal(Number((await client.call(COUNT_FUNCTION)).result), before + 1, "same adapter copy");
  await client.release({ force: true });
  assert.equal(client.sessionId, null);
});

/** The refusal an echo of the client rejects with. */
async function refusal(client) {
  const err = await client.echo().catch((e) => e);
  assert.ok(err instanceof TolvarineError && err.kind === ErrorKind.REFUSED, `${err}`);
  return err;
}

test("refusals are errors that carry the service's code", { skip }, async (t) => {
  const cases = [
    [{ pathId: UNKNOWN_PATH_ID }, ResultCode.ADAPTER_REFUSED, "not in the path table"],
    [{ minServerVersion: NEXT_VERSION }, ResultCode.SERVER_VERSION_TOO_LOW, "service too old"],
    [{ minServerVersion: "1.0" }, ResultCode.SERVER_VERSION_TOO_LOW, "versions do not compare"],
  ];
  for (const [options, code, why] of cases) {
    const client = await closing(t, sample(options));
    const err = await refusal(client);
    assert.equal(err.code, code, why);
    assert.equal(err.response.failed, true, why);
    assert.equal(client.sessionId, null, `${why}: no session is kept`);
  }

  const probe = await closing(t, sample());
  const libVersion = (await probe.echo()).libVersion;
  const fields = libVersion.split(".");
  fields[0] = String(Number(fields[0]) + 1);
  const newer = await closing(t, sample({ minLibVersion: fields.join(".") }));
  assert.equal((await refusal(newer)).code, ResultCode.ADAPTER_VERSION_TOO_LOW);
  const same = await closing(t, sample({ minLibVersion: libVersion }));
  assert.equal((await same.echo()).result, "0");
});

test("an origin the adapter does not allow gets the adapter's refusal as an error", { skip }, async (t) => {
  const cases = [
    ["a site the adapter does not know", { origin: "https://pages.example.org" }],
    // Node sends no Origin of its own: without the option the adapter sees none.
    ["no origin at all", { origin: undefined }],
  ];
  for (const [why, options] of cases) {
    const client = await closing(t, sample(options));
    const err = await refusal(client);
    assert.equal(err.result, "KTSampleAdapter: origin not allowed", why);
    assert.equal(err.code, null, why);
    assert.match(err.message, /opened no session: "KTSampleAdapter: origin not allowed"/, why);
    assert.equal(client.sessionId, null, why);
    const first = await client.call(DIGEST_FUNCTION, { data: "x" }).catch((e) => e);
    assert.equal(first.kind, ErrorKind.REFUSED, `${why}: a first call is refused the same way`);
  }
});

test("the value store shares texts between pages of listed hosts", { skip }, async (t) => {
  const onLocalhost = await closing(t, sample());
  const onAddress = await closing(t, sample({ origin: "http://127.0.0.1:9000" }));
  const channel = `client-test-${process.pid}`;
  // Backslashes, quotes, line feeds and non-ASCII text survive; the service
  // turns a backslash right before a quote into a plain quote, so the text
  // avoids that pair.
  const value = "C:\\path\\n \"quoted\" line\nGrüße 世界 🎉";

  const stored = await onLocalhost.setValue(channel, value, { domains: ["localhost"] });
  assert.equal(stored.code, ResultCode.SUCCESS);
  assert.equal((await onLocalhost.getValue(channel)).result, value);
  assert.equal((await onLocalhost.getValue(channel.toUpperCase())).result, value, "channel names ignore case");
  assert.equal((await onAddress.getValue(channel)).result, "", "a host not listed reads nothing");
  assert.equal((await onLocalhost.getValue(`${channel}-none`)).result, "", "an unknown channel reads empty");

  const intruded = await onAddress.setValue(channel, "intruder", { domains: "127.0.0.1" });
  assert.equal(intruded.code, 61021, "a live channel takes stores only from the hosts it lists");
  assert.equal((await onLocalhost.getValue(channel)).result, value);

  const replaced = await onLocalhost.setValue(channel, "second", { domains: " 127.0.0.1 ; example.org", timeout: 1 });
  assert.equal(replaced.code, ResultCode.SUCCESS);
  assert.equal((await onAddress.getValue(channel)).result, "second");
  assert.equal((await onLocalhost.getValue(channel)).result, "", "the new list no longer names localhost");

  const missing = await onLocalhost.call("setTolvarineValue", { channel });
  assert.equal(missing.code, ResultCode.MISSING_PARAMETER, "the service checks the keys too");
});

test("a value-store request whose session ended meanwhile still reaches the store", { skip }, async (t) => {
  const client = await closing(t, sample());
  const channel = `client-vanish-${process.pid}`;
  assert.equal((await client.setValue(channel, "kept", { domains: "localhost" })).code, ResultCode.SUCCESS);
  // Another tab of the same page ends the session behind the client's back.
  const other = sample({ sessionId: client.sessionId });
  await other.release({ force: true });
  const read = await client.getValue(channel);
  assert.equal(read.result, "kept");
  assert.equal(read.serverVersion, null, "the answer is the store's, not the adapter's");
});

test("transport failures are thrown as TolvarineError", { skip }, async () => {
  const dead = await closedPort();
  const client = sample({ ports: [dead] });
  const err = await client.echo().catch((e) => e);
  assert.ok(err instanceof TolvarineError);
  assert.equal(err.kind, ErrorKind.UNREACHABLE);
  assert.match(err.message, new RegExp(`port ${dead}: it is not running$`));
});

test("availability() finds the service without opening a session", { skip }, async (t) => {
  const client = await closing(t, sample());
  const check = await client.availability();
  assert.equal(check.state, "ready");
  assert.equal(check.port, DEFAULT_PORTS[0]);
  assert.equal(client.sessionId, null);
  await client.echo();
  assert.deepEqual(await sample().availability(), { state: "ready", port: DEFAULT_PORTS[0], serverVersion: SERVER_VERSION });
});

// Runs a module text in a Node of its own, which knows nothing of the ports
// this process met, importing the same package; resolves to the last line
// it printed, parsed as JSON.
async function inFreshNode(program, env = process.env) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const hooks = env.TOLVARINE_CLIENT_CONSUMER ? ["--import", path.join(here, "use-package.mjs")] : [];
  const { stdout } = await new Promise((resolve, reject) => {
    execFile(process.execPath, [...hooks, "--input-type=module", "-e", program],
      { cwd: here, env, encoding: "utf8", timeout: 30000 }, (err, out, errOut) => {
        if (err !== null)
          reject(new Error(`${err.message}\n${errOut}`));
        else
          resolve({ stdout: out });
      });
  });
  return JSON.parse(stdout.trim().split("\n").at(-1));
}

const CLIENT_OPTIONS = JSON.stringify({ pathId: SAMPLE_PATH_ID, origin: PAGE_ORIGIN });

test("a port held by a program that never answers costs its budget once", { skip }, async (t) => {
  const sockets = new Set();
  const squatter = net.createServer((s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((resolve) => squatter.listen(0, "127.0.0.1", resolve));
  t.after(() => {
    for (const s of sockets)
      s.destroy();
    squatter.close();
  });
  const ports = [squatter.address().port, DEFAULT_PORTS[1]];
  const seen = await inFreshNode(`
    import { TolvarineClient } from "tolvarine-client";
    const options = { ...${CLIENT_OPTIONS}, ports: ${JSON.stringify(ports)}, connectTimeoutMs: 400 };
    const timed = async () => {
      const client = new TolvarineClient(options);
      const started = Date.now();
      const echo = await client.echo();
      await client.release();
      return { port: echo.port, result: echo.result, ms: Date.now() - started };
    };
    console.log(JSON.stringify([await timed(), await timed()]));`);
  const [first, second] = seen;
  assert.deepEqual([first.port, first.result], [DEFAULT_PORTS[1], "0"]);
  assert.ok(first.ms >= 400 && first.ms < 5000, `first echo took ${first.ms} ms`);
  assert.deepEqual([second.port, second.result], [DEFAULT_PORTS[1], "0"]);
  assert.ok(second.ms < 400, `the held port is not waited for again (${second.ms} ms)`);
});

test("Node without the CA is told that the certificate is not trusted", { skip }, async () => {
  const env = { ...process.env };
  delete env.NODE_EXTRA_CA_CERTS;
  const seen = await inFreshNode(`
    import { TolvarineClient } from "tolvarine-client";
    const client = new TolvarineClient(${CLIENT_OPTIONS});
    const check = await client.availability();
    const err = await client.echo().catch((e) => e);
    console.log(JSON.stringify({ state: check.state, message: check.message, kind: err.kind, port: err.port }));`, env);
  assert.equal(seen.state, "untrusted-certificate");
  assert.equal(seen.kind, ErrorKind.UNTRUSTED_CERTIFICATE);
  assert.equal(seen.port, DEFAULT_PORTS[0]);
  assert.match(seen.message, /does not trust .*NODE_EXTRA_CA_CERTS/);
});

// Fault adapters of the service's tests, installed beside the sample adapter
// on a private copy of the adapter folder, mounted over the real one in this
// run's mount namespace only (where the service runs). In its page function
// "Fault", KTStorageAdapter sleeps (the seconds given, or until the file
// "gate" exists) and KTCardAdapter crashes; both answer "Hello" with
// "ok:Hello".
const faultDir = process.env.TOLVARINE_FAULT_ADAPTER_DIR ?? "";
const binDir = process.env.TOLVARINE_BIN_DIR ?? "";
const FAULT_ADAPTERS = ["KTStorageAdapter", "KTCardAdapter"];
const sleeperSkip = skip || (process.getuid?.() !== 0 ? "needs root for the private mount of the adapter folder"
  : FAULT_ADAPTERS.every((name) => existsSync(path.join(faultDir, `${name}.so`))) ? false
    : `no fault adapters ${FAULT_ADAPTERS.join(", ")} in "${faultDir}" (TOLVARINE_FAULT_ADAPTER_DIR)`);

function installFaultAdapters(t) {
  const installed = path.join(binDir, "KT");
  const copy = path.join(mkdtempSync(path.join(tmpdir(), "tolvarine-kt-")), "KT");
  cpSync(installed, copy, { recursive: true });
  for (const name of FAULT_ADAPTERS)
    cpSync(path.join(faultDir, `${name}.so`), path.join(copy, `${name}.so`));
  const mounted = spawnSync("mount", ["--bind", copy, installed], { encoding: "utf8" });
  assert.equal(mounted.status, 0, `mount: ${mounted.stderr}`);
  t.after(() => {
    spawnSync("umount", [installed]);
    rmSync(path.dirname(copy), { recursive: true, force: true });
  });
}

/**
 * A client of a fault adapter (installed for the test) with an open session.
 * @returns {Promise<{client: TolvarineClient, session: string | null}>}
 */
async function faultSession(t, comName, timeoutMs) {
  installFaultAdapters(t);
  const client = new TolvarineClient({ libDir: "KT", comName, origin: PAGE_ORIGIN, timeoutMs });
  t.after(() => client.release({ force: true }).catch(() => {}));
  await client.echo();
  return { client, session: client.sessionId };
}

/** The next call of a client whose session ended is answered on a new session. */
async function nextCallOnANewSession(client, session) {
  const next = await client.call("Hello");
  assert.equal(next.result, "ok:Hello", "a new session's adapter answers");
  assert.notEqual(client.sessionId, session);
  return next;
}

test("a call abandoned on a sleeping adapter ends its session, and the next call is answered", { skip: sleeperSkip }, async (t) => {
  const { client: sleeper, session } = await faultSession(t, "KTStorageAdapter", 1500);
  const logBefore = readFileSync(process.env.TOLVARINE_SERVICE_LOG, "utf8").length;

  // It sleeps far longer than the client waits, and than this test's budget.
  const err = await sleeper.call("Fault", { seconds: "600", gate: "/tmp/tolvarine-gate-never" }).catch((e) => e);
  assert.ok(err instanceof TolvarineError && err.kind === ErrorKind.TIMEOUT, `${err}`);
  assert.equal(sleeper.sessionId, null);

  const next = await nextCallOnANewSession(sleeper, session);
  assert.notEqual(next.sessionId, null);

  const lines = readFileSync(process.env.TOLVARINE_SERVICE_LOG, "utf8").slice(logBefore);
  assert.match(lines, /Force release: .*Active/, "the client ended the abandoned session");
  assert.match(lines, /Adapter ended: .*released/, "the service ended the sleeping adapter's host at once");
});

test("an adapter that crashes reaches the page as adapter-ended, and the next call opens a new session", { skip: sleeperSkip }, async (t) => {
  const { client, session } = await faultSession(t, "KTCardAdapter", 15000);
  const err = await client.call("Fault").catch((e) => e);
  assert.ok(err instanceof TolvarineError && err.kind === ErrorKind.ADAPTER_ENDED, `${err}`);
  assert.equal(err.code, ResultCode.ADAPTER_ENDED);
  assert.equal(client.sessionId, null);
  await nextCallOnANewSession(client, session);
});

// The service's Adapter Timeout in seconds, when run.sh gave it a short one.
const adapterTimeout = Number(/^Adapter Timeout=([0-9]+)$/m.exec(process.env.TOLVARINE_SERVICE_PROFILE ?? "")?.[1]);
const hungSkip = sleeperSkip || (adapterTimeout > 0 && adapterTimeout <= 30 ? false
  : "needs a service with a short Adapter Timeout (TOLVARINE_SERVICE_PROFILE, as run.sh service sets)");

test("a hung adapter reaches the page as adapter-timeout, and the next call opens a new session", { skip: hungSkip }, async (t) => {
  // The client waits longer than the service, as with the defaults.
  const { client, session } = await faultSession(t, "KTStorageAdapter", (adapterTimeout + 20) * 1000);
  const err = await client.call("Fault", { seconds: "600", gate: "/tmp/tolvarine-gate-never" }).catch((e) => e);
  assert.ok(err instanceof TolvarineError && err.kind === ErrorKind.ADAPTER_TIMEOUT, `${err}`);
  assert.equal(err.code, ResultCode.ADAPTER_TIMEOUT);
  assert.match(err.message, /\(61908\); the next request opens a new session/);
  assert.equal(client.sessionId, null);
  await nextCallOnANewSession(client, session);
});
