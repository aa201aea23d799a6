// Tests of the page client against a fake service over plain HTTP.

import { test } from "node:test";
import assert from "node:assert/strict";

import {
  TolvarineClient, TolvarineError, ErrorKind, ResultCode, DEFAULT_PORTS,
  base64, hidden, buildParameterObject, encodeRequestBody, decodeAnswer,
  encodeBase64, decodeBase64, describeResultCode, isErrorCode, DEFAULT_TIMEOUT_MS,
} from "tolvarine-client";
import { readFileSync } from "node:fs";
import { startFakeService, closedPort, answerBody, isProbe, SERVER_VERSION } from "./fake-service.mjs";
import { projectRoot } from "../scripts/project-version.mjs";

const PATH_ID = "B9A2A7E26A8B8ECD659F271C9E2C88BC";

function clientFor(ports, extra = {}) {
  return new TolvarineClient({ pathId: PATH_ID, scheme: "http", ports, ...extra });
}

/** Whether an error is a TolvarineError of a kind (for assert.throws and assert.rejects). */
function kind(expected) {
  return (err) => {
    assert.ok(err instanceof TolvarineError, `${err}`);
    assert.equal(err.kind, expected, err.message);
    return true;
  };
}

/** A promise that ends after ms milliseconds. */
function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

test("result codes carry the service's numbers", () => {
  assert.deepEqual(DEFAULT_PORTS, [56306, 56316, 56336]);
  assert.equal(ResultCode.SUCCESS, 0);
  assert.equal(ResultCode.NO_ANSWER, 61001);
  assert.equal(ResultCode.MISSING_PARAMETER, 61005);
  assert.equal(ResultCode.ADAPTER_REFUSED, 61009);
  assert.equal(ResultCode.VALUE_STORE_FULL, 61019);
  assert.equal(ResultCode.VALUE_SEAL_FAILED, 61020);
  assert.equal(ResultCode.SERVER_VERSION_TOO_LOW, 61203);
  assert.equal(ResultCode.ADAPTER_VERSION_TOO_LOW, 61204);
  assert.equal(ResultCode.ADAPTER_LOAD_FAILED, 61902);
  assert.equal(ResultCode.HOST_NOT_LOCAL, 61904);
  assert.equal(ResultCode.ADAPTER_NO_ENTRY_POINT, 61906);
  assert.equal(ResultCode.VALUE_CHANNEL_HELD, 61021);
  assert.equal(ResultCode.ADAPTER_ENDED, 61907);
  assert.equal(ResultCode.ADAPTER_TIMEOUT, 61908);
  assert.equal(describeResultCode(61904), "request Host is not local");
  assert.match(describeResultCode(61001), /connection information.*\(service\).*unknown function \(adapter\)/);
  assert.match(describeResultCode(61021), /held by other origins/);
  assert.match(describeResultCode(61907), /ended/);
  assert.match(describeResultCode(61908), /timeout/);
  for (const code of Object.values(ResultCode))
    assert.ok(!["unknown code", "error reported by the adapter"].includes(describeResultCode(code)), `${code} has its own words`);
  assert.equal(describeResultCode(61555), "error reported by the adapter");
  assert.equal(isErrorCode(61000), false);
  assert.equal(isErrorCode(61999), true);
  assert.equal(isErrorCode(62000), false);
});

test("Base64 round-trips UTF-8 text", () => {
  const text = "Grüße, 世界 🎉 \u0000 end";
  assert.equal(encodeBase64("abc"), "YWJj");
  assert.equal(encodeBase64("ü"), "w7w=");
  assert.equal(decodeBase64(encodeBase64(text)), text);
  const long = "ä".repeat(100000);     // longer than one slice of the encoder
  assert.equal(decodeBase64(encodeBase64(long)), long);
  assert.throws(() => decodeBase64("not base64!"), TypeError);
});

test("the body percent-encodes the Base64 characters + / =", () => {
  // Chosen so that its Base64 holds all three: "+", "/" and padding.
  const object = { data: "\u00fb\u00ff\u00fe?>?" };
  const rawBase64 = Buffer.from(JSON.stringify(object), "utf8").toString("base64");
  assert.match(rawBase64, /\+/);
  assert.match(rawBase64, /\//);
  assert.match(rawBase64, /=/);
  const body = encodeRequestBody(object);
  assert.match(body, /^Parameter=[A-Za-z0-9%]+$/);
  assert.match(body, /%2B/);
  assert.match(body, /%2F/);
  assert.match(body, /%3D/);
  const field = decodeURIComponent(body.slice("Parameter=".length));
  assert.deepEqual(JSON.parse(Buffer.from(field, "base64").toString("utf8")), object);
});

test("parameters are checked before anything is sent", () => {
  const cases = [
    [{ data: { a: 1 } }, /text, number or boolean/, "nested object"],
    [{ data: [1, 2] }, /text, number or boolean/, "array"],
    [{ data: null }, /got null/, "null"],
    [{ data: NaN }, /finite/, "not a number"],
    [{ functionname: "x" }, /set by the client/, "reserved name, other case"],
    [{ sessionid: "x" }, /set by the client/, "session id is the client's"],
    [{ Data: "a", data: "b" }, /occurs twice/, "names equal apart from case"],
    [{ 'a"b': "x" }, /quote, backslash/, "quote in a name"],
    [{ "": "x" }, /empty/, "empty name"],
    [{ p: hidden("x"), p_TolvarineHide: "true" }, /occurs twice/, "flag given twice"],
  ];
  for (const [params, message, why] of cases)
    assert.throws(() => buildParameterObject(params, ["FunctionName", "SessionId"]), message, why);
  const many = {};
  for (let i = 0; i < 129; i++)
    many[`k${i}`] = "v";
  assert.throws(() => encodeRequestBody(many), RangeError);
  assert.doesNotThrow(() => encodeRequestBody(Object.fromEntries(Object.entries(many).slice(1))));
});

test("flagged values expand into their flag keys", () => {
  const object = buildParameterObject({
    plain: "a", n: 7, yes: true, skipped: undefined,
    b: base64("x\\y"), h: hidden("pin"), both: hidden(base64("é")),
  });
  assert.deepEqual(object, {
    plain: "a", n: 7, yes: true,
    b: "eFx5", b_TolvarineBase64Flag: "true",
    h: "pin", h_TolvarineHide: "true",
    both: "w6k=", both_TolvarineBase64Flag: "true", both_TolvarineHide: "true",
  });
  assert.throws(() => base64(5), TypeError);
});

test("answers are decoded, malformed answers rejected", () => {
  assert.deepEqual(decodeAnswer('{"a": "eA==", "result": "MA=="}'), { a: "x", result: "0" });
  assert.deepEqual(decodeAnswer("{}"), {});
  for (const body of ["", "not json", "[]", '{"a": 1}', '{"a": "%%%"}']) {
    assert.throws(() => decodeAnswer(body),
      (err) => err instanceof TolvarineError && err.kind === ErrorKind.BAD_ANSWER, body);
  }
});

test("echo opens a session and later requests carry its id", async (t) => {
  const fake = await startFakeService();
  t.after(() => fake.close());
  const client = clientFor([fake.port], { headers: { Origin: "https://localhost:8443" } });
  assert.equal(client.sessionId, null);

  const echo = await client.echo();
  assert.equal(echo.result, "0");
  assert.equal(echo.code, ResultCode.SUCCESS);
  assert.equal(echo.failed, false);
  assert.equal(echo.sessionId, "fake-session-1");
  assert.equal(echo.serverVersion, SERVER_VERSION);
  assert.equal(echo.port, fake.port);
  assert.equal(client.sessionId, "fake-session-1");

  assert.ok(isProbe(fake.requests[0]), "a port never heard from is probed first");
  assert.equal(fake.requests[0].headers.origin, "https://localhost:8443");
  const first = fake.calls[0];
  assert.equal(first.headers.origin, "https://localhost:8443");
  assert.match(first.headers["content-type"], /^application\/x-www-form-urlencoded/);
  assert.deepEqual(first.params, { FunctionName: "TolvarineEcho", PathID: PATH_ID, minServerVersion: "0.0.0.0" });

  assert.equal((await client.call("Count")).result, "1");
  const count = await client.call("Count");
  assert.equal(count.result, "2");
  assert.equal(count.sessionId, null);          // no new id handed out
  assert.equal(fake.calls[2].params.SessionId, "fake-session-1");
  assert.equal(fake.calls[2].params.PathID, PATH_ID);
  assert.equal(fake.requests.filter(isProbe).length, 1, "a port that answered is not probed again");
});

test("UTF-8 travels both ways", async (t) => {
  const fake = await startFakeService();
  t.after(() => fake.close());
  const client = clientFor([fake.port]);
  const text = "Grüße \"quoted\" 世界 🎉\nline two\ttab";
  const answer = await client.call("Upper", { data: text });
  assert.equal(fake.calls[0].params.data, text);
  assert.equal(answer.result, text.toUpperCase());
  assert.equal(answer.code, null);
  assert.equal(answer.failed, false);
});

test("a failure code is reported, not thrown", async (t) => {
  const fake = await startFakeService((params) => (params.FunctionName === "Anything" ? { result: "61555" } : fake.logic.answer(params)));
  t.after(() => fake.close());
  const client = clientFor([fake.port]);
  await client.echo();
  const answer = await client.call("Anything");
  assert.equal(answer.code, 61555);
  assert.equal(answer.failed, true);
  assert.equal(answer.sessionId, null);
  assert.equal(client.sessionId, "fake-session-1", "the session goes on");
});

test("an echo or a first call that opens no session is a refusal", async (t) => {
  const cases = [
    // [why, the answer to the page's first request, the request, result, message]
    ["the adapter refuses the origin", { result: "KTSampleAdapter: origin not allowed" }, (c) => c.echo(),
      "KTSampleAdapter: origin not allowed", /opened no session: "KTSampleAdapter: origin not allowed"/],
    ["adapter not in the path table", { result: "61009" }, (c) => c.call("Sha256", { data: "x" }),
      "61009", /61009: adapter not in the path table/],
    ["service too old", { result: "61203", ServerVersion: SERVER_VERSION }, (c) => c.echo(),
      "61203", /service version below minServerVersion/],
    ["the adapter reports no version", {}, (c) => c.echo(), null, /no answer/],
    ["the value store needs a session", { result: "61902" }, (c) => c.getValue("chan"),
      "61902", /could not be loaded/],
  ];
  for (const [why, refusal, request, result, message] of cases) {
    const fake = await startFakeService((params) => (isProbe({ params }) ? { result: "61009" } : refusal));
    t.after(() => fake.close());
    const client = clientFor([fake.port], { origin: "https://app.example.org" });
    const err = await request(client).catch((e) => e);
    assert.ok(err instanceof TolvarineError && err.kind === ErrorKind.REFUSED, `${why}: ${err}`);
    assert.equal(err.result, result, why);
    assert.equal(err.code, result !== null && /^[0-9]+$/.test(result) ? Number(result) : null, why);
    assert.match(err.message, message, why);
    assert.equal(err.response.port, fake.port, why);
    assert.equal(err.port, fake.port, why);
    assert.equal(client.sessionId, null, why);
    assert.equal(fake.calls.length, 1, `${why}: nothing is sent after the refusal`);
    assert.equal(fake.calls[0].headers.origin, "https://app.example.org", why);
  }

  // An echo on a session the service no longer has opens a new session under
  // the same id ("0", no SessionID): that is no refusal.
  const fake = await startFakeService();
  t.after(() => fake.close());
  const resumed = clientFor([fake.port], { sessionId: "kept-id" });
  assert.equal((await resumed.echo()).result, "0");
  assert.equal(resumed.sessionId, "kept-id");
});

test("concurrent calls share the one session they open", async (t) => {
  const fake = await startFakeService();
  t.after(() => fake.close());
  const client = clientFor([fake.port]);
  const answers = await Promise.all([client.call("Count"), client.call("Count"), client.call("Count")]);
  assert.deepEqual(answers.map((a) => a.result), ["1", "2", "3"]);
  assert.equal(fake.logic.sessions.size, 1);
});

test("a new session takes the first port that answers; a session's call is never moved", async (t) => {
  const dead = await closedPort();
  const second = await startFakeService();
  const third = await startFakeService();
  t.after(async () => {
    await third.close();
  });
  const client = clientFor([dead, second.port, third.port]);

  assert.equal((await client.echo()).port, second.port);
  assert.equal((await client.echo()).port, second.port);
  assert.equal(second.calls.length, 2);
  assert.equal(second.requests.filter(isProbe).length, 1);
  assert.equal(third.requests.length, 0);
  assert.equal(client.port, second.port);

  await second.close();
  const lost = await client.echo().catch((e) => e);
  assert.ok(lost instanceof TolvarineError);
  assert.equal(lost.kind, ErrorKind.UNREACHABLE);
  assert.equal(lost.port, second.port, "the call went to its port alone");
  assert.equal(third.requests.length, 0, "and was not repeated elsewhere");

  assert.equal((await client.echo()).port, third.port, "the next call finds another port");
  assert.equal(third.calls.length, 1);

  await third.close();
  await client.echo().catch(() => {});
  const err = await client.echo().catch((e) => e);
  assert.ok(err instanceof TolvarineError);
  assert.equal(err.kind, ErrorKind.UNREACHABLE);
  assert.equal(err.causes.length, 3);
  assert.match(err.message, /did not answer on 127\.0\.0\.1 ports .*: it is not running/);
});

test("a port that takes the probe but does not answer costs its budget once", async (t) => {
  const hanging = await startFakeService(() => undefined);
  const other = await startFakeService();
  t.after(async () => {
    await hanging.close();
    await other.close();
  });
  const started = Date.now();
  const first = clientFor([hanging.port, other.port], { connectTimeoutMs: 300 });
  assert.equal((await first.echo()).port, other.port);
  assert.ok(Date.now() - started >= 300, "the silent port had its budget");
  assert.equal(hanging.requests.length, 1);

  // Another client of the page knows the port already: it goes elsewhere at once.
  const again = Date.now();
  const second = clientFor([hanging.port, other.port], { connectTimeoutMs: 300 });
  assert.equal((await second.echo()).port, other.port);
  assert.ok(Date.now() - again < 300, "no second wait");
  assert.equal(hanging.requests.length, 1);

  const check = await clientFor([hanging.port], { connectTimeoutMs: 100 }).availability();
  assert.equal(check.state, "unreachable");
  assert.match(check.message, new RegExp(`port ${hanging.port} took the request but did not answer within 100 ms`));
});

test("a request that gets no answer in time is not repeated on another port", async (t) => {
  const slow = await startFakeService((params, req, res) => (isProbe({ params }) ? { result: "61009" } : undefined));
  const other = await startFakeService();
  t.after(async () => {
    await slow.close();
    await other.close();
  });
  const client = clientFor([slow.port, other.port], { timeoutMs: 200 });
  const err = await client.call("Count").catch((e) => e);
  assert.ok(err instanceof TolvarineError);
  assert.equal(err.kind, ErrorKind.TIMEOUT);
  assert.equal(err.port, slow.port);
  assert.equal(other.requests.length, 0);
});

test("a connection closed without an answer moves a new session to the next port", async (t) => {
  const closing = await startFakeService((params, req) => {
    req.socket.destroy();
    return undefined;
  });
  const other = await startFakeService();
  t.after(async () => {
    await closing.close();
    await other.close();
  });
  const answer = await clientFor([closing.port, other.port]).echo();
  assert.equal(answer.port, other.port);
  assert.equal(closing.requests.length, 1);
});

test("a port that answers as another program is passed over", async (t) => {
  const stranger = await startFakeService((params, req, res) => {
    res.writeHead(404);
    res.end("not here");
    return undefined;
  });
  const other = await startFakeService();
  t.after(async () => {
    await stranger.close();
    await other.close();
  });
  assert.equal((await clientFor([stranger.port, other.port]).echo()).port, other.port);
  const alone = await clientFor([stranger.port]).echo().catch((e) => e);
  assert.equal(alone.kind, ErrorKind.UNREACHABLE);
  assert.match(alone.message, /answered with status 404/);
});

test("an HTTP status other than 200 is an error", async (t) => {
  const fake = await startFakeService((params, req, res) => {
    if (isProbe({ params }))
      return { result: "61009" };
    res.writeHead(500);
    res.end(answerBody({ result: "0" }));
    return undefined;
  });
  t.after(() => fake.close());
  const err = await clientFor([fake.port]).echo().catch((e) => e);
  assert.equal(err.kind, ErrorKind.HTTP_STATUS);
  assert.equal(err.status, 500);
});

// A stand-in for navigator.permissions: `states` maps a permission name to
// its state; a name it lacks is unknown to this "browser".
function permissionsOf(states) {
  const asked = [];
  return {
    asked,
    async query({ name }) {
      asked.push(name);
      if (!(name in states))
        throw new TypeError(`The provided value '${name}' is not a valid enum value of type PermissionName.`);
      return { state: states[name] };
    },
  };
}

test("a failure is explained by the browser's local-network permission", async () => {
  const dead = await closedPort();
  const cases = [
    [{ "loopback-network": "denied" }, ErrorKind.PERMISSION_DENIED, /Local network access.*site's settings/],
    [{ "loopback-network": "prompt" }, ErrorKind.PERMISSION_PROMPT, /choose Allow/],
    [{ "loopback-network": "granted" }, ErrorKind.UNREACHABLE, /not running/],
    [{ "local-network-access": "denied" }, ErrorKind.PERMISSION_DENIED, /refused/, "older name"],
    [{}, ErrorKind.UNREACHABLE, /not running/, "no such permission"],
  ];
  for (const [states, kind, message, why = JSON.stringify(states)] of cases) {
    const permissions = permissionsOf(states);
    const client = clientFor([dead], { permissions });
    const err = await client.echo().catch((e) => e);
    assert.ok(err instanceof TolvarineError, why);
    assert.equal(err.kind, kind, why);
    assert.match(err.message, message, why);
    assert.equal(err.causes.length, 1, why);
    const check = await client.availability();
    assert.equal(check.state, kind, why);
    assert.equal(check.message, err.message, why);
  }
  const none = await clientFor([dead], { permissions: null }).echo().catch((e) => e);
  assert.equal(none.kind, ErrorKind.UNREACHABLE);
});

test("the permission is not read while the service answers", async (t) => {
  const fake = await startFakeService();
  t.after(() => fake.close());
  const permissions = permissionsOf({ "loopback-network": "prompt" });
  const client = clientFor([fake.port], { permissions });
  assert.equal((await client.echo()).result, "0");
  assert.deepEqual(permissions.asked, []);
});

test("availability() answers without a session or an adapter", async (t) => {
  const fake = await startFakeService();
  t.after(() => fake.close());
  // A host name of its own, so that no other test has told the page the version.
  const client = clientFor([fake.port], { host: "localhost" });
  assert.deepEqual(await client.availability(), { state: "ready", port: fake.port, serverVersion: null });
  assert.equal(fake.calls.length, 0, "only probes were sent");
  assert.equal(fake.logic.sessions.size, 0);
  assert.equal(client.sessionId, null);

  await client.echo();
  const other = clientFor([fake.port], { host: "localhost" });
  assert.deepEqual(await other.availability(), { state: "ready", port: fake.port, serverVersion: SERVER_VERSION });

  const dead = await closedPort();
  const down = await clientFor([dead]).availability();
  assert.equal(down.state, "unreachable");
  assert.ok(down.error instanceof TolvarineError);
  assert.match(down.message, new RegExp(`port ${dead}: it is not running`));
});

test("an abort ends waiting, and a request aborted while queued is never sent", async (t) => {
  let release = () => {};
  const fake = await startFakeService((params, req, res) => {
    if (params.FunctionName !== "Hold")
      return fake.logic.answer(params);
    release = () => {
      res.writeHead(200);
      res.end(answerBody({ result: "held" }));
    };
    return undefined;
  });
  t.after(() => fake.close());
  const client = clientFor([fake.port]);
  await client.echo();

  const controller = new AbortController();
  const held = client.call("Hold", {}, { signal: controller.signal });
  const queued = new AbortController();
  const waiting = client.call("Count", {}, { signal: queued.signal });
  await new Promise((r) => setTimeout(r, 50));
  queued.abort(new Error("not needed"));
  await assert.rejects(waiting, /not needed/);
  const session = client.sessionId;
  controller.abort();
  const err = await held.catch((e) => e);
  assert.equal(err.name, "AbortError");
  assert.equal(client.sessionId, null, "the abandoned session is dropped");
  release();
  assert.equal((await client.call("Count")).result, "1", "the client goes on; the queued call never ran");
  assert.equal(fake.calls.filter((r) => r.params.FunctionName === "Count").length, 1);
  const names = fake.calls.map((r) => [r.params.FunctionName, r.params.SessionId]);
  assert.deepEqual(names.slice(-2), [["TolvarineForceRelease", session], ["Count", undefined]],
    "the aborted call's session is ended before the next call opens a new one");
  assert.notEqual(client.sessionId, session);

  const early = new AbortController();
  early.abort();
  const before = fake.requests.length;
  await assert.rejects(client.echo({ signal: early.signal }), { name: "AbortError" });
  await assert.rejects(client.availability({ signal: early.signal }), { name: "AbortError" });
  assert.equal(fake.requests.length, before, "nothing was sent");
  await assert.rejects(client.echo({ signal: "soon" }), kind(ErrorKind.BAD_ARGUMENT));
});

test("the client's own signal ends every request", async (t) => {
  const fake = await startFakeService();
  t.after(() => fake.close());
  const controller = new AbortController();
  const client = clientFor([fake.port], { signal: controller.signal });
  assert.equal((await client.echo()).result, "0");
  controller.abort(new Error("page closing"));
  await assert.rejects(client.call("Count"), /page closing/);
  await assert.rejects(client.getValue("c"), /page closing/);
});

test("a session whose adapter ended or hung is an error, and forgotten", async (t) => {
  const cases = [
    [ResultCode.ADAPTER_ENDED, ErrorKind.ADAPTER_ENDED, true],
    [ResultCode.ADAPTER_TIMEOUT, ErrorKind.ADAPTER_TIMEOUT, true],
    // On the call that would have opened the session, too.
    [ResultCode.ADAPTER_ENDED, ErrorKind.ADAPTER_ENDED, false],
    [ResultCode.ADAPTER_TIMEOUT, ErrorKind.ADAPTER_TIMEOUT, false],
  ];
  for (const [code, expected, inSession] of cases) {
    const why = `${code}${inSession ? "" : " on a first call"}`;
    const fake = await startFakeService((params) => (params.FunctionName === "Crash" ? { result: String(code) } : fake.logic.answer(params)));
    t.after(() => fake.close());
    const client = clientFor([fake.port]);
    if (inSession)
      await client.echo();
    const err = await client.call("Crash").catch((e) => e);
    assert.ok(err instanceof TolvarineError && err.kind === expected, `${why}: ${err}`);
    assert.equal(err.code, code, why);
    assert.equal(err.response.failed, true, why);
    assert.match(err.message, new RegExp(`\\(${code}\\); the next request opens a new session`), why);
    assert.equal(client.sessionId, null, why);
    await client.echo();
    assert.notEqual(client.sessionId, null, why);
    assert.equal(fake.calls.at(-1).params.SessionId, undefined, `${why}: the echo opened a new session`);
  }
});

test("the client waits longer than the service's default adapter time limit", () => {
  const header = readFileSync(`${projectRoot}/session/TolvarineSession.h`, "utf8");
  const seconds = Number(/^#define TOLVARINE_ADAPTER_TIMEOUT_DEFAULT ([0-9]+)$/m.exec(header)?.[1]);
  assert.ok(seconds > 0, "the service's default Adapter Timeout is found");
  assert.ok(DEFAULT_TIMEOUT_MS > seconds * 1000 + 10000,
    `${DEFAULT_TIMEOUT_MS} ms leaves the service ${seconds} s and time to load an adapter`);
});

// A fake service that never answers the functions named (while the test
// runs) and answers every other request as the service would.
async function startHangingService(t, names) {
  const held = [];
  const fake = await startFakeService((params, req, res) => {
    if (!names.includes(params.FunctionName))
      return fake.logic.answer(params);
    held.push(res);
    return undefined;
  });
  t.after(() => {
    for (const res of held)
      res.destroy();
    return fake.close();
  });
  return fake;
}

test("a request on a session that runs out of time ends the session", async (t) => {
  const fake = await startHangingService(t, ["Hang"]);
  const client = clientFor([fake.port], { timeoutMs: 300 });
  await client.echo();
  const session = client.sessionId;
  await assert.rejects(client.call("Hang"), (err) => {
    assert.ok(err instanceof TolvarineError && err.kind === ErrorKind.TIMEOUT, `${err}`);
    assert.match(err.message, new RegExp(`ended the session ${session}`));
    return true;
  });
  assert.equal(client.sessionId, null);
  const count = await client.call("Count");
  assert.equal(count.result, "1", "a new session, with a new adapter");
  assert.notEqual(client.sessionId, session);
  const tail = fake.calls.slice(-2).map((r) => [r.params.FunctionName, r.params.SessionId, r.params.PathID]);
  assert.deepEqual(tail, [["TolvarineForceRelease", session, PATH_ID], ["Count", undefined, PATH_ID]]);
  assert.equal(fake.logic.sessions.has(session), false, "the service was told to end it");

  // A first call that runs out of time has no session the client knows of.
  const first = clientFor([fake.port], { timeoutMs: 300 });
  await assert.rejects(first.call("Hang"), kind(ErrorKind.TIMEOUT));
  const before = fake.calls.length;
  await first.call("Count");
  assert.deepEqual(fake.calls.slice(before).map((r) => r.params.FunctionName), ["Count"]);
});

test("a forced release that the service does not answer soon holds up the next request only briefly", async (t) => {
  // As an in-process adapter's session, whose release waits for the call.
  const fake = await startHangingService(t, ["Hang", "TolvarineForceRelease"]);
  const client = clientFor([fake.port], { timeoutMs: 200 });
  await client.echo();
  await assert.rejects(client.call("Hang"), kind(ErrorKind.TIMEOUT));
  const next = client.call("Count");
  const order = await Promise.race([next.then(() => "answered"), delay(1000).then(() => "waiting")]);
  assert.equal(order, "waiting", "the next request waits for the release first");
  assert.equal((await next).result, "1");
  assert.deepEqual(fake.calls.slice(-3).map((r) => r.params.FunctionName), ["Hang", "TolvarineForceRelease", "Count"]);
});

test("release ends the session; browser mode keeps it unless forced", async (t) => {
  const fake = await startFakeService();
  t.after(() => fake.close());

  const plain = clientFor([fake.port]);
  assert.equal(await plain.release(), null);     // nothing to end, nothing sent
  assert.equal(fake.requests.length, 0);
  await plain.echo();
  await plain.release();
  assert.equal(plain.sessionId, null);
  assert.equal(fake.requests.at(-1).params.FunctionName, "TolvarineRelease");
  assert.equal(fake.logic.sessions.size, 0);

  const browser = clientFor([fake.port], { browserMode: true });
  await browser.echo();
  assert.equal(fake.requests.at(-1).params.TolvarineMode, 1);
  const id = browser.sessionId;
  await browser.release();
  assert.equal(browser.sessionId, id);
  assert.equal(fake.logic.sessions.size, 1);
  await browser.release({ force: true });
  assert.equal(fake.requests.at(-1).params.FunctionName, "TolvarineForceRelease");
  assert.equal(browser.sessionId, null);
  assert.equal(fake.logic.sessions.size, 0);
});

test("the value store opens a session first and carries any text", async (t) => {
  const fake = await startFakeService();
  t.after(() => fake.close());
  const client = clientFor([fake.port]);
  const value = "a\\b \"c\" é\u0001";
  const stored = await client.setValue("Chan", value, { domains: ["localhost", ".example.org"], timeout: 5 });
  assert.equal(stored.result, "0");
  assert.deepEqual(fake.calls.map((r) => r.params.FunctionName), ["TolvarineEcho", "setTolvarineValue"]);
  const params = fake.calls[1].params;
  assert.equal(params.channel, "Chan");
  assert.equal(params.domain_list, "localhost;.example.org");
  assert.equal(params.timeout, 5);
  assert.equal(params.value_TolvarineBase64Flag, "true");
  assert.equal(params.value_TolvarineHide, "true");
  assert.equal(Buffer.from(params.value, "base64").toString("utf8"), value);

  assert.equal((await client.getValue("chan")).result, value);
  assert.equal(fake.requests.at(-1).params.SessionId, client.sessionId);

  await client.setValue("x", "y", { domains: "a.b", hide: false });
  assert.equal(fake.requests.at(-1).params.value_TolvarineHide, undefined);

  const sent = fake.requests.length;
  const wrong = [
    ["no domains", () => client.setValue("c", "v"), /domains is required/],
    ["no host in domains", () => client.setValue("c", "v", { domains: [] }), /at least one host/],
    ["a domain that is no text", () => client.setValue("c", "v", { domains: ["a", 7] }), /at least one host/],
    ["a negative timeout", () => client.setValue("c", "v", { domains: "a", timeout: -1 }), /whole number of minutes/],
    ["a value that is no text", () => client.setValue("c", 5, { domains: "a" }), /value must be a text/],
    ["an empty channel", () => client.getValue(""), /channel must be a non-empty text/],
    ["a channel that is no text", () => client.setValue(7, "v", { domains: "a" }), /channel must be a non-empty text/],
    ["a parameter the service cannot read", () => client.call("F", { data: { a: 1 } }), /text, number or boolean/],
    ["a name the client sets", () => client.call("F", { SessionId: "x" }), /set by the client/],
    ["no function name", () => client.call(""), /functionName/],
    ["options that are no object", () => client.echo(null), /options must be an object/],
  ];
  for (const [why, request, message] of wrong) {
    const err = await request().catch((e) => e);
    assert.ok(err instanceof TolvarineError && err.kind === ErrorKind.BAD_ARGUMENT, `${why}: ${err}`);
    assert.match(err.message, message, why);
  }
  assert.equal(fake.requests.length, sent, "nothing was sent for a wrong argument");
});

test("a Node program names its page with the origin option", async (t) => {
  const fake = await startFakeService();
  t.after(() => fake.close());
  const client = clientFor([fake.port], { origin: "https://shop.example.org:8443" });
  await client.setValue("c", "v");
  assert.deepEqual(fake.requests.map((r) => r.headers.origin), Array(fake.requests.length).fill("https://shop.example.org:8443"));
  assert.equal(fake.calls.at(-1).params.domain_list, "shop.example.org", "domains default to the origin's host");

  const wrong = [
    ["a path is no origin", { origin: "https://localhost/page" }],
    ["no scheme", { origin: "localhost" }],
    ["no text", { origin: 443 }],
    ["an opaque origin", { origin: "data:text/plain,x" }],
    ["given twice", { origin: "https://localhost", headers: { origin: "https://localhost" } }],
  ];
  for (const [why, options] of wrong)
    assert.throws(() => clientFor([fake.port], options), kind(ErrorKind.BAD_ARGUMENT), why);
});

test("a value-store request that met a vanished session goes once more", async (t) => {
  const fake = await startFakeService();
  t.after(() => fake.close());
  const client = clientFor([fake.port]);
  await client.echo();
  fake.logic.sessions.clear();            // the service evicted the session
  const answer = await client.getValue("none");
  assert.equal(answer.result, "");
  assert.equal(answer.serverVersion, null);
  assert.deepEqual(fake.calls.slice(1).map((r) => r.params.FunctionName),
    ["getTolvarineValue", "getTolvarineValue"]);
  assert.equal(fake.logic.sessions.size, 1);
});

test("fetch is called as a plain function, as browsers demand", async (t) => {
  const fake = await startFakeService();
  t.after(() => fake.close());
  let receivers = [];
  const client = clientFor([fake.port], {
    fetch: function (url, init) {
      "use strict";
      receivers.push(this);
      return fetch(url, init);
    },
  });
  assert.equal((await client.echo()).result, "0");
  assert.deepEqual(receivers, [undefined, undefined], "the probe and the echo");
});

test("options are checked", () => {
  const wrong = [{ ports: [] }, { ports: [70000] }, { scheme: "ftp" }, { timeoutMs: -1 }, { signal: "soon" }];
  for (const options of wrong)
    assert.throws(() => new TolvarineClient(options), kind(ErrorKind.BAD_ARGUMENT), JSON.stringify(options));
  const resumed = new TolvarineClient({ sessionId: "kept" });
  assert.equal(resumed.sessionId, "kept");
  resumed.forgetSession();
  assert.equal(resumed.sessionId, null);
});
