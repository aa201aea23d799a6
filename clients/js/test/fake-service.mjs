// A stand-in for the Tolvarine service over plain HTTP on a free loopback
// port, for tests of the page client that need no real service. It reads
// requests the way the service does (url-encoded field "Parameter", Base64 of
// a JSON object) and answers the way the service does (a JSON object whose
// values are Base64 text, written without escapes), recording every request.

import http from "node:http";
import { projectVersion } from "../scripts/project-version.mjs";

/** The version the fake answers with: the real service's. */
export const SERVER_VERSION = projectVersion();

/** Base64 of a text's UTF-8 bytes, as the service writes answer values. */
export function b64(text) {
  return Buffer.from(String(text), "utf8").toString("base64");
}

/** The answer body the service would write for a map of texts. */
export function answerBody(values) {
  const members = Object.entries(values).map(([k, v]) => `"${k}": "${b64(v)}"`);
  return members.length === 0 ? "{}" : `{${members.join(", ")}}`;
}

/**
 * A minimal session-keeping service: echo, release, the value store and two
 * adapter functions ("Count" per session, "Upper" of `data`). A request for
 * a new session that names no adapter gets 61009, as the service's probe
 * answer.
 */
export class SessionLogic {
  constructor() {
    this.sessions = new Map();
    this.values = new Map();
    this.nextId = 1;
  }

  answer(params) {
    const fn = String(params.FunctionName ?? "");
    let id = params.SessionId;
    let session = id !== undefined ? this.sessions.get(id) : undefined;
    const out = {};
    if (session === undefined) {
      if (/^Tolvarine(Release|ForceRelease|Close)$/i.test(fn))
        return out;
      // Like the service: a request that names no adapter opens nothing.
      if (params.PathID === undefined && (params.LibDir === undefined || params.ComName === undefined))
        return { result: "61009" };
      if (id === undefined) {
        id = `fake-session-${this.nextId++}`;
        out.SessionID = id;
      }
      session = { id, calls: 0, browserMode: false };
      this.sessions.set(id, session);
      out.ServerVersion = SERVER_VERSION;
      out.LibVersion = "1.0.0.1";
      if (/^(Tolvarine)?Echo$/i.test(fn)) {
        session.browserMode = Number(params.TolvarineMode) === 1;
        out.result = "0";
        return out;
      }
      return { ...out, ...this.adapter(session, fn, params) };
    }
    if (/^TolvarineForceRelease$/i.test(fn)) {
      this.sessions.delete(id);
      return out;
    }
    if (/^Tolvarine(Release|Close)$/i.test(fn)) {
      if (!session.browserMode)
        this.sessions.delete(id);
      return out;
    }
    if (/^setTolvarineValue$/i.test(fn)) {
      const value = params.value_TolvarineBase64Flag === "true"
        ? Buffer.from(params.value, "base64").toString("utf8") : params.value;
      this.values.set(String(params.channel).toLowerCase(), value);
      return { result: "0" };
    }
    if (/^getTolvarineValue$/i.test(fn))
      return { result: this.values.get(String(params.channel).toLowerCase()) ?? "" };
    if (/^(Tolvarine)?Echo$/i.test(fn))
      return { ServerVersion: SERVER_VERSION, LibVersion: "1.0.0.1", result: "0" };
    return this.adapter(session, fn, params);
  }

  adapter(session, fn, params) {
    if (fn === "Count")
      return { result: String(++session.calls) };
    if (fn === "Upper")
      return { result: String(params.data).toUpperCase() };
    return { result: `unknown function ${fn}` };
  }
}

/** Whether a recorded request is the client's port probe: an echo naming no adapter. */
export function isProbe(record) {
  const p = record.params;
  return p !== null && Object.keys(p).length === 1 && p.FunctionName === "TolvarineEcho";
}

/**
 * Starts a fake service.
 * @param {(params: object, req: http.IncomingMessage, res: http.ServerResponse) => object | undefined} [handler]
 *   answers a decoded request with a map of texts; undefined means it wrote
 *   the response itself. Default: a SessionLogic.
 */
export async function startFakeService(handler) {
  const logic = new SessionLogic();
  const answer = handler ?? ((params) => logic.answer(params));
  const requests = [];
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const rawBody = Buffer.concat(chunks).toString("latin1");
      const record = { method: req.method, headers: req.headers, rawBody, params: null };
      requests.push(record);
      const contentType = String(req.headers["content-type"] ?? "");
      if (req.method !== "POST" || !contentType.startsWith("application/x-www-form-urlencoded")) {
        req.socket.destroy();          // the service closes such connections unanswered
        return;
      }
      const field = new URLSearchParams(rawBody).get("Parameter");
      if (field === null) {
        req.socket.destroy();
        return;
      }
      record.jsonText = Buffer.from(field, "base64").toString("utf8");
      record.params = JSON.parse(record.jsonText);
      const values = answer(record.params, req, res);
      if (values === undefined)
        return;
      res.writeHead(200, { "Access-Control-Allow-Origin": "*" });
      res.end(answerBody(values));
    });
  });
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    requests,
    /** The requests that are not probes. */
    get calls() {
      return requests.filter((r) => !isProbe(r));
    },
    logic,
    async close() {
      for (const s of sockets)
        s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

/** A loopback port that nothing listens on (bound once, then released). */
export async function closedPort() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}
