// Tests of the page client against a fake service over plain HTTP.

import { test } from "node:test";
import assert from "node:assert/strict";

import {
  TolvarineClient, TolvarineError, ErrorKind, ResultCode, DEFAULT_PORTS,
  base64, hidden, buildParameterObject, encodeRequestBody, decodeAnswer,
  encodeBase64, decodeBase64, describeResultCode, isErrorCode,
} from "../tolvarine.js";
import { startFakeService, closedPort, answerBody } from "./fake-service.mjs";

const PATH_ID = "B9A2A7E26A8B8ECD659F271C9E2C88BC";

function clientFor(ports, extra = {}) {
  return new TolvarineClient({ pathId: PATH_ID, scheme: "http", ports, ...extra });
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
  assert.equal(describeResultCode(61904), "request Host is not local");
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
  assert.equal(echo.serverVersion, "1.0.22.0804");
  assert.equal(echo.port, fake.port);
  assert.equal(client.sessionId, "fake-session-1");

  const first = fake.requests[0];
  assert.equal(first.headers.origin, "https://localhost:8443");
  assert.match(first.headers["content-type"], /^application\/x-www-form-urlencoded/);
  assert.deepEqual(first.params, { FunctionName: "TolvarineEcho", PathID: PATH_ID, minServerVersion: "0.0.0.0" });

  assert.equal((await client.call("Count")).result, "1");
  const count = await client.call("Count");
  assert.equal(count.result, "2");
  assert.equal(count.sessionId, null);          // no new id handed out
  assert.equal(fake.requests[2].params.SessionId, "fake-session-1");
  assert.equal(fake.requests[2].params.PathID, PATH_ID);
});

test("UTF-8 travels both ways", async (t) => {
  const fake = await startFakeService();
  t.after(() => fake.close());
  const client = clientFor([fake.port]);
  const text = "Grüße \"quoted\" 世界 🎉\nline two\ttab";
  const answer = await client.call("Upper", { data: text });
  assert.equal(fake.requests[0].params.data, text);
  assert.equal(answer.result, text.toUpperCase());
  assert.equal(answer.code, null);
  assert.equal(answer.failed, false);
});

test("a failure code is reported, not thrown", async (t) => {
  const fake = await startFakeService(() => ({ result: "61009" }));
  t.after(() => fake.close());
  const answer = await clientFor([fake.port]).call("Anything");
  assert.equal(answer.code, ResultCode.ADAPTER_REFUSED);
  assert.equal(answer.failed, true);
  assert.equal(answer.sessionId, null);
});

test("concurrent calls share the one session they open", async (t) => {
  const fake = await startFakeService();
  t.after(() => fake.close());
  const client = clientFor([fake.port]);
  const answers = await Promise.all([client.call("Count"), client.call("Count"), client.call("Count")]);
  assert.deepEqual(answers.map((a) => a.result), ["1", "2", "3"]);
  assert.equal(fake.logic.sessions.size, 1);
});

test("ports are tried in order and the one that answered is kept", async (t) => {
  const dead = await closedPort();
  const second = await startFakeService();
  const third = await startFakeService();
  t.after(async () => {
    await third.close();
  });
  const client = clientFor([dead, second.port, third.port]);

  assert.equal((await client.echo()).port, second.port);
  assert.equal((await client.echo()).port, second.port);
  assert.equal(second.requests.length, 2);
  assert.equal(third.requests.length, 0);
  assert.equal(client.port, second.port);

  await second.close();
  assert.equal((await client.echo()).port, third.port);
  assert.equal(third.requests.length, 1);

  await third.close();
  const err = await client.echo().catch((e) => e);
  assert.ok(err instanceof TolvarineError);
  assert.equal(err.kind, ErrorKind.UNREACHABLE);
  assert.equal(err.causes.length, 3);
});

test("a port that takes the request but does not answer is not left for another", async (t) => {
  const hanging = await startFakeService(() => undefined);
  const other = await startFakeService();
  t.after(async () => {
    await hanging.close();
    await other.close();
  });
  const client = clientFor([hanging.port, other.port], { timeoutMs: 200 });
  const err = await client.call("Count").catch((e) => e);
  assert.ok(err instanceof TolvarineError);
  assert.equal(err.kind, ErrorKind.TIMEOUT);
  assert.equal(err.port, hanging.port);
  assert.equal(other.requests.length, 0);
});

test("a connection closed without an answer moves to the next port", async (t) => {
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

test("an HTTP status other than 200 is an error", async (t) => {
  const fake = await startFakeService((params, req, res) => {
    res.writeHead(500);
    res.end(answerBody({ result: "0" }));
    return undefined;
  });
  t.after(() => fake.close());
  const err = await clientFor([fake.port]).echo().catch((e) => e);
  assert.equal(err.kind, ErrorKind.HTTP_STATUS);
  assert.equal(err.status, 500);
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
  assert.deepEqual(fake.requests.map((r) => r.params.FunctionName), ["TolvarineEcho", "setTolvarineValue"]);
  const params = fake.requests[1].params;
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

  await assert.rejects(client.setValue("c", "v"), /domains is required/);
  await assert.rejects(client.setValue("c", "v", { domains: "a", timeout: -1 }), RangeError);
  await assert.rejects(client.getValue(""), TypeError);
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
  assert.deepEqual(fake.requests.slice(1).map((r) => r.params.FunctionName),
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
  assert.deepEqual(receivers, [undefined]);
});

test("options are checked", () => {
  assert.throws(() => new TolvarineClient({ ports: [] }), TypeError);
  assert.throws(() => new TolvarineClient({ ports: [70000] }), TypeError);
  assert.throws(() => new TolvarineClient({ scheme: "ftp" }), TypeError);
  assert.throws(() => new TolvarineClient({ timeoutMs: -1 }), TypeError);
  const resumed = new TolvarineClient({ sessionId: "kept" });
  assert.equal(resumed.sessionId, "kept");
  resumed.forgetSession();
  assert.equal(resumed.sessionId, null);
});
