// Tolvarine page client: talks to the Tolvarine service on the loopback
// interface for a web page (or a Node >= 18 program) without dependencies.
//
// The service takes one JSON object of parameters, Base64-encoded, in the
// url-encoded form field "Parameter" of an HTTPS POST, and answers a JSON
// object whose every value is Base64 text. This module builds and encodes
// the request, keeps the session id the service hands out, falls back to the
// next port when one does not answer, and decodes the answer.

/** The ports the service listens on, in the order they are tried. */
export const DEFAULT_PORTS = Object.freeze([56306, 56316, 56336]);

/** Result codes the service writes into `result`. */
export const ResultCode = Object.freeze({
  /** The function succeeded (echo). */
  SUCCESS: 0,
  /** Nothing to answer with: no TLS information, or the value store returned nothing. */
  NO_ANSWER: 61001,
  /** A required parameter is missing or out of range (value store). */
  MISSING_PARAMETER: 61005,
  /** The adapter is not in the service's path table, or no adapter was named. */
  ADAPTER_REFUSED: 61009,
  /** The value store holds 16 live channels already. */
  VALUE_STORE_FULL: 61019,
  /** The value store could not seal the value. */
  VALUE_SEAL_FAILED: 61020,
  /** The service is older than `minServerVersion`, or the versions do not compare. */
  SERVER_VERSION_TOO_LOW: 61203,
  /** The adapter is older than `minLibVersion`, or the versions do not compare. */
  ADAPTER_VERSION_TOO_LOW: 61204,
  /** The adapter library could not be loaded. */
  ADAPTER_LOAD_FAILED: 61902,
  /** The request's Host header does not name the local machine. */
  HOST_NOT_LOCAL: 61904,
  /** The adapter library exports neither entry point. */
  ADAPTER_NO_ENTRY_POINT: 61906,
});

const CODE_TEXTS = new Map([
  [ResultCode.SUCCESS, "success"],
  [ResultCode.NO_ANSWER, "no answer (connection information or stored value unavailable)"],
  [ResultCode.MISSING_PARAMETER, "a required parameter is missing or out of range"],
  [ResultCode.ADAPTER_REFUSED, "adapter not in the path table"],
  [ResultCode.VALUE_STORE_FULL, "value store full"],
  [ResultCode.VALUE_SEAL_FAILED, "value could not be sealed"],
  [ResultCode.SERVER_VERSION_TOO_LOW, "service version below minServerVersion"],
  [ResultCode.ADAPTER_VERSION_TOO_LOW, "adapter version below minLibVersion"],
  [ResultCode.ADAPTER_LOAD_FAILED, "adapter library could not be loaded"],
  [ResultCode.HOST_NOT_LOCAL, "request Host is not local"],
  [ResultCode.ADAPTER_NO_ENTRY_POINT, "adapter exports no entry point"],
]);

/**
 * A short English text for a result code.
 * @param {number} code
 * @returns {string}
 */
export function describeResultCode(code) {
  const text = CODE_TEXTS.get(code);
  if (text !== undefined)
    return text;
  if (isErrorCode(code))
    return "error reported by the adapter";
  return "unknown code";
}

/**
 * Whether a number lies in the failure range 61001-61999.
 * @param {number | null | undefined} code
 */
export function isErrorCode(code) {
  return Number.isInteger(code) && code >= 61001 && code <= 61999;
}

/** Kinds of TolvarineError: failures of the transport, not result codes. */
export const ErrorKind = Object.freeze({
  /** No port answered (connection refused, TLS failure, connection closed). */
  UNREACHABLE: "unreachable",
  /** A port took the request but did not answer in time. */
  TIMEOUT: "timeout",
  /** The answer had an HTTP status other than 200. */
  HTTP_STATUS: "http-status",
  /** The answer was not a JSON object of Base64 values. */
  BAD_ANSWER: "bad-answer",
});

/** A request that got no usable answer from the service. */
export class TolvarineError extends Error {
  /**
   * @param {string} kind one of ErrorKind
   * @param {string} message
   * @param {{status?: number, port?: number, causes?: unknown[], cause?: unknown}} [details]
   */
  constructor(kind, message, details = {}) {
    super(message, details.cause !== undefined ? { cause: details.cause } : undefined);
    this.name = "TolvarineError";
    this.kind = kind;
    this.status = details.status ?? null;
    this.port = details.port ?? null;
    this.causes = details.causes ?? [];
  }
}

// ---------------------------------------------------------------------------
// Base64 over UTF-8
// ---------------------------------------------------------------------------

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder("utf-8");

/**
 * Base64 (RFC 4648, with padding) of bytes.
 * @param {Uint8Array} bytes
 */
export function encodeBase64Bytes(bytes) {
  let binary = "";
  // fromCharCode takes its arguments on the stack: feed it in slices.
  for (let i = 0; i < bytes.length; i += 0x8000)
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/**
 * Base64 of the UTF-8 bytes of a text.
 * @param {string} text
 */
export function encodeBase64(text) {
  return encodeBase64Bytes(utf8Encoder.encode(String(text)));
}

/**
 * The bytes of a Base64 text. Throws TypeError when the text is not Base64.
 * @param {string} base64
 */
export function decodeBase64Bytes(base64) {
  let binary;
  try {
    binary = atob(base64);
  } catch (err) {
    throw new TypeError(`not Base64 text: ${JSON.stringify(String(base64).slice(0, 40))}`, { cause: err });
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++)
    bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/**
 * The UTF-8 text of a Base64 text; bytes that are not UTF-8 become U+FFFD.
 * @param {string} base64
 */
export function decodeBase64(base64) {
  return utf8Decoder.decode(decodeBase64Bytes(base64));
}

// ---------------------------------------------------------------------------
// Request parameters
// ---------------------------------------------------------------------------

/** The service reads at most this many members of one request object. */
export const MAX_PARAMETERS = 128;

const FLAG_BASE64 = "_TolvarineBase64Flag";
const FLAG_HIDE = "_TolvarineHide";

/** A parameter value with per-key flags; made by base64() and hidden(). */
export class FlaggedValue {
  /**
   * @param {string | number | boolean} value
   * @param {{base64?: boolean, hide?: boolean}} flags
   */
  constructor(value, flags) {
    this.value = value;
    this.base64 = Boolean(flags.base64);
    this.hide = Boolean(flags.hide);
    Object.freeze(this);
  }
}

/**
 * Sends a text Base64-encoded (UTF-8) with the flag "<key>_TolvarineBase64Flag",
 * so that readers honouring the flag get the text back decoded. Use it for
 * texts that plain JSON cannot carry through the service (backslashes,
 * control characters).
 * @param {string | FlaggedValue} text
 */
export function base64(text) {
  const inner = text instanceof FlaggedValue ? text : new FlaggedValue(text, {});
  if (typeof inner.value !== "string")
    throw new TypeError("base64() takes a text");
  return new FlaggedValue(inner.value, { base64: true, hide: inner.hide });
}

/**
 * Sends a value with the flag "<key>_TolvarineHide", so that the service's
 * log masks it. The value itself travels unchanged.
 * @param {string | number | boolean | FlaggedValue} value
 */
export function hidden(value) {
  const inner = value instanceof FlaggedValue ? value : new FlaggedValue(value, {});
  return new FlaggedValue(inner.value, { base64: inner.base64, hide: true });
}

// Keys travel unescaped through the service, so they must not need JSON escapes.
const UNSAFE_KEY = /["\\\u0000-\u001f\u007f]/;

function checkKey(key) {
  if (key.length === 0 || UNSAFE_KEY.test(key))
    throw new TypeError(`parameter name ${JSON.stringify(key)} is empty or holds a quote, backslash or control character`);
}

function plainValue(key, value) {
  switch (typeof value) {
  case "string":
  case "boolean":
    return value;
  case "number":
    if (!Number.isFinite(value))
      throw new TypeError(`parameter ${key} is not a finite number`);
    return value;
  default:
    throw new TypeError(`parameter ${key} must be a text, number or boolean (got ${value === null ? "null" : typeof value}); send structured data as JSON text`);
  }
}

/**
 * Turns the caller's parameters into the flat object the service reads:
 * checks names and values and expands flagged values into the value and its
 * flag keys. Undefined values are left out.
 * @param {Record<string, unknown>} params
 * @param {Iterable<string>} [reserved] names the caller may not use (case ignored)
 * @returns {Record<string, string | number | boolean>}
 */
export function buildParameterObject(params, reserved = []) {
  if (params === null || typeof params !== "object" || Array.isArray(params))
    throw new TypeError("parameters must be a plain object");
  const taken = new Set();
  for (const name of reserved)
    taken.add(name.toLowerCase());
  const reservedNames = new Set(taken);
  const out = {};
  const put = (key, value) => {
    checkKey(key);
    const folded = key.toLowerCase();
    // The service compares names without regard to case and keeps duplicates.
    if (taken.has(folded)) {
      throw new TypeError(reservedNames.has(folded)
        ? `parameter name ${key} is set by the client itself`
        : `parameter name ${key} occurs twice (names ignore letter case)`);
    }
    taken.add(folded);
    out[key] = value;
  };
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined)
      continue;
    if (value instanceof FlaggedValue) {
      const v = plainValue(key, value.value);
      put(key, value.base64 ? encodeBase64(v) : v);
      if (value.base64)
        put(key + FLAG_BASE64, "true");
      if (value.hide)
        put(key + FLAG_HIDE, "true");
    } else {
      put(key, plainValue(key, value));
    }
  }
  return out;
}

/**
 * The url-encoded request body for a parameter object: the field "Parameter"
 * with the Base64 text of its JSON, "+", "/" and "=" percent-encoded.
 * @param {Record<string, string | number | boolean>} object
 */
export function encodeRequestBody(object) {
  const count = Object.keys(object).length;
  if (count > MAX_PARAMETERS)
    throw new RangeError(`${count} parameters; the service reads at most ${MAX_PARAMETERS}`);
  return "Parameter=" + encodeURIComponent(encodeBase64(JSON.stringify(object)));
}

/**
 * Decodes an answer body: a JSON object whose values are Base64 text.
 * @param {string} body
 * @returns {Record<string, string>} every value decoded as UTF-8
 */
export function decodeAnswer(body) {
  let parsed;
  try {
    parsed = JSON.parse(body);
  } catch (err) {
    throw new TolvarineError(ErrorKind.BAD_ANSWER, "the answer is not JSON", { cause: err });
  }
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed))
    throw new TolvarineError(ErrorKind.BAD_ANSWER, "the answer is not a JSON object");
  const values = {};
  for (const [key, value] of Object.entries(parsed)) {
    if (typeof value !== "string")
      throw new TolvarineError(ErrorKind.BAD_ANSWER, `the answer's ${key} is not text`);
    try {
      values[key] = decodeBase64(value);
    } catch (err) {
      throw new TolvarineError(ErrorKind.BAD_ANSWER, `the answer's ${key} is not Base64`, { cause: err });
    }
  }
  return values;
}

// ---------------------------------------------------------------------------
// The client
// ---------------------------------------------------------------------------

// Built-in function names of the service.
const ECHO = "TolvarineEcho";
const RELEASE = "TolvarineRelease";
const FORCE_RELEASE = "TolvarineForceRelease";
const SET_VALUE = "setTolvarineValue";
const GET_VALUE = "getTolvarineValue";

// Request keys the client fills in itself.
const CLIENT_KEYS = Object.freeze([
  "FunctionName", "SessionId", "PathID", "LibDir", "ComName", "InstallerName",
  "minServerVersion", "minLibVersion", "TolvarineMode",
]);

const DECIMAL = /^-?[0-9]+$/;

function makeResponse(values, port) {
  const result = values.result ?? null;
  const code = result !== null && DECIMAL.test(result) ? Number(result) : null;
  return {
    values,
    result,
    code,
    failed: isErrorCode(code),
    sessionId: values.SessionID ?? null,
    serverVersion: values.ServerVersion ?? null,
    libVersion: values.LibVersion ?? null,
    installerVersion: values.InstallerVersion ?? null,
    port,
  };
}

function isAbort(err) {
  return err !== null && typeof err === "object" && (err.name === "AbortError" || err.name === "TimeoutError");
}

/** A page's connection to one adapter through the Tolvarine service. */
export class TolvarineClient {
  #options;
  #sessionId;
  #portIndex = 0;
  #lastPort = null;
  #queue = Promise.resolve();

  /**
   * @param {import("./tolvarine.js").TolvarineOptions} [options]
   */
  constructor(options = {}) {
    const ports = options.ports ?? DEFAULT_PORTS;
    if (!Array.isArray(ports) || ports.length === 0 || !ports.every((p) => Number.isInteger(p) && p > 0 && p < 65536))
      throw new TypeError("ports must be a non-empty list of port numbers");
    const fetchImpl = options.fetch ?? globalThis.fetch;
    if (typeof fetchImpl !== "function")
      throw new TypeError("no fetch available: pass options.fetch");
    // Browsers refuse a fetch called with any other `this` than the window,
    // so it is called as a plain function, never as a method of the options.
    const fetchUnbound = options.fetch !== undefined
      ? (url, init) => fetchImpl(url, init)
      : (url, init) => globalThis.fetch(url, init);
    const timeoutMs = options.timeoutMs ?? 30000;
    if (!(Number.isFinite(timeoutMs) && timeoutMs >= 0))
      throw new TypeError("timeoutMs must be a number >= 0");
    this.#options = {
      pathId: options.pathId ?? "",
      libDir: options.libDir ?? "",
      comName: options.comName ?? "",
      installerName: options.installerName ?? "",
      // The service refuses a session whose page names no minimum service
      // version, so the client always names one.
      minServerVersion: options.minServerVersion ?? "0.0.0.0",
      minLibVersion: options.minLibVersion ?? "",
      browserMode: Boolean(options.browserMode),
      scheme: options.scheme ?? "https",
      host: options.host ?? "127.0.0.1",
      ports: Object.freeze([...ports]),
      timeoutMs,
      headers: { ...(options.headers ?? {}) },
      fetch: fetchUnbound,
    };
    if (this.#options.scheme !== "https" && this.#options.scheme !== "http")
      throw new TypeError("scheme must be https or http");
    this.#sessionId = options.sessionId ?? null;
  }

  /** The session id in use, or null before the first answer. */
  get sessionId() {
    return this.#sessionId;
  }

  /** The port that answered last, or null. */
  get port() {
    return this.#lastPort;
  }

  /** Forgets the session id; the next request opens a new session. */
  forgetSession() {
    this.#sessionId = null;
  }

  /**
   * Echo: opens the session when there is none and reports the versions.
   * `result` is "0" on success.
   */
  async echo() {
    const extra = this.#options.browserMode ? { TolvarineMode: 1 } : {};
    return this.#enqueue(() => this.#send(ECHO, extra));
  }

  /**
   * Calls a function of the adapter; `result` holds the adapter's answer.
   * @param {string} functionName
   * @param {Record<string, unknown>} [params]
   */
  async call(functionName, params = {}) {
    if (typeof functionName !== "string" || functionName.length === 0)
      throw new TypeError("functionName must be a non-empty text");
    const object = buildParameterObject(params, CLIENT_KEYS);
    return this.#enqueue(() => this.#send(functionName, object));
  }

  /**
   * Ends the session. In browser mode the service keeps the session unless
   * `force` is set, and so does the client. Resolves to null when there is
   * no session to end.
   * @param {{force?: boolean}} [options]
   */
  async release(options = {}) {
    const force = Boolean(options.force);
    return this.#enqueue(async () => {
      if (this.#sessionId === null)
        return null;
      const response = await this.#send(force ? FORCE_RELEASE : RELEASE, {});
      if (force || !this.#options.browserMode)
        this.#sessionId = null;
      return response;
    });
  }

  /**
   * Stores a text in the service's value store under a channel, readable by
   * pages whose host matches one of `domains`. `result` is "0" on success,
   * otherwise a result code.
   * @param {string} channel
   * @param {string} value
   * @param {{domains?: string | string[], timeout?: number, hide?: boolean}} [options]
   */
  async setValue(channel, value, options = {}) {
    checkChannel(channel);
    if (typeof value !== "string")
      throw new TypeError("value must be a text");
    const timeout = options.timeout ?? 0;
    // The service reads the timeout as a signed 32-bit number.
    if (!Number.isInteger(timeout) || timeout < 0 || timeout > 2147483647)
      throw new RangeError("timeout must be a whole number of minutes from 0 to 2147483647");
    let domains = options.domains ?? globalThis.location?.hostname;
    if (domains === undefined)
      throw new TypeError("domains is required outside a browser page");
    if (Array.isArray(domains))
      domains = domains.join(";");
    if (typeof domains !== "string")
      throw new TypeError("domains must be a text or a list of texts");
    // The service reads the value through its flag-aware reader, so Base64
    // carries any text; the log masks it unless the caller says otherwise.
    let carried = base64(value);
    if (options.hide !== false)
      carried = hidden(carried);
    const object = buildParameterObject({ channel, domain_list: domains, timeout, value: carried });
    return this.#enqueue(() => this.#sendToSession(SET_VALUE, object));
  }

  /**
   * Reads a channel of the value store; `result` is the text, empty when the
   * channel is unknown, stale or not readable by this page's origin.
   * @param {string} channel
   */
  async getValue(channel) {
    checkChannel(channel);
    return this.#enqueue(() => this.#sendToSession(GET_VALUE, { channel }));
  }

  // Requests of one client go one at a time: the service serves one request
  // at a time anyway, and a request must know the session id of the one
  // before it.
  #enqueue(job) {
    const run = this.#queue.then(job);
    this.#queue = run.then(() => undefined, () => undefined);
    return run;
  }

  // The value-store functions are built-ins only on a session that exists;
  // the service hands them to the adapter when it opens a session for them.
  async #sendToSession(functionName, object) {
    if (this.#sessionId === null) {
      const opened = await this.#send(ECHO, {});
      if (this.#sessionId === null)
        return opened;
    }
    let response = await this.#send(functionName, object);
    // A new session always reports the versions; an existing session's
    // value-store answer never does. So the session had gone (evicted or
    // released), and now that it exists again the request goes once more.
    if (response.serverVersion !== null && response.libVersion !== null)
      response = await this.#send(functionName, object);
    return response;
  }

  async #send(functionName, extra) {
    const o = this.#options;
    const object = { FunctionName: functionName };
    if (this.#sessionId !== null)
      object.SessionId = this.#sessionId;
    if (o.pathId !== "")
      object.PathID = o.pathId;
    if (o.libDir !== "")
      object.LibDir = o.libDir;
    if (o.comName !== "")
      object.ComName = o.comName;
    if (o.installerName !== "")
      object.InstallerName = o.installerName;
    object.minServerVersion = o.minServerVersion;
    if (o.minLibVersion !== "")
      object.minLibVersion = o.minLibVersion;
    Object.assign(object, extra);
    const body = encodeRequestBody(object);
    const response = await this.#post(body);
    if (response.sessionId !== null && response.sessionId !== "")
      this.#sessionId = response.sessionId;
    return response;
  }

  // Tries the ports from the one that answered last, in list order; moves on
  // only when a port could not be reached, never after a request may have
  // been taken in (a timeout), so that no call runs twice.
  async #post(body) {
    const o = this.#options;
    const causes = [];
    for (let attempt = 0; attempt < o.ports.length; attempt++) {
      const index = (this.#portIndex + attempt) % o.ports.length;
      const port = o.ports[index];
      const url = `${o.scheme}://${o.host}:${port}/`;
      const controller = new AbortController();
      const timer = o.timeoutMs > 0 ? setTimeout(() => controller.abort(), o.timeoutMs) : null;
      let res;
      let text;
      try {
        try {
          res = await o.fetch(url, {
            method: "POST",
            headers: { ...o.headers, "Content-Type": "application/x-www-form-urlencoded" },
            body,
            cache: "no-store",
            credentials: "omit",
            redirect: "error",
            signal: controller.signal,
          });
        } catch (err) {
          if (isAbort(err))
            throw new TolvarineError(ErrorKind.TIMEOUT, `no answer from port ${port} within ${o.timeoutMs} ms`, { port, cause: err });
          causes.push(err);
          continue;
        }
        try {
          text = await res.text();
        } catch (err) {
          if (isAbort(err))
            throw new TolvarineError(ErrorKind.TIMEOUT, `no answer from port ${port} within ${o.timeoutMs} ms`, { port, cause: err });
          throw new TolvarineError(ErrorKind.BAD_ANSWER, `the answer from port ${port} broke off`, { port, cause: err });
        }
      } finally {
        if (timer !== null)
          clearTimeout(timer);
      }
      this.#portIndex = index;
      this.#lastPort = port;
      if (res.status !== 200)
        throw new TolvarineError(ErrorKind.HTTP_STATUS, `port ${port} answered with status ${res.status}`, { status: res.status, port });
      return makeResponse(decodeAnswer(text), port);
    }
    throw new TolvarineError(ErrorKind.UNREACHABLE,
      `the Tolvarine service did not answer on ${o.host} ports ${o.ports.join(", ")}`, { causes });
  }
}

function checkChannel(channel) {
  if (typeof channel !== "string" || channel.length === 0)
    throw new TypeError("channel must be a non-empty text");
}
