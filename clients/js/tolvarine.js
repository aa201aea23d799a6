// Tolvarine page client: talks to the Tolvarine service on the loopback
// interface for a web page (or a Node >= 18 program) without dependencies.
//
// The service takes one JSON object of parameters, Base64-encoded, in the
// url-encoded form field "Parameter" of an HTTPS POST, and answers a JSON
// object whose every value is Base64 text. This module builds and encodes
// the request, keeps the session id the service hands out, finds a port that
// answers (remembering ports that do not), says why the service could not be
// reached (the browser's permission, an untrusted certificate, nothing
// running), and decodes the answer.

/** The ports the service listens on, in the order they are tried. */
export const DEFAULT_PORTS = Object.freeze([56306, 56316, 56336]);

// BEGIN result codes: generated from util/result_codes.tsv by tools/project-facts.py; do not edit.
/** Result codes the service writes into `result`. */
export const ResultCode = Object.freeze(/** @type {const} */ ({
  /** The function succeeded (echo; a value stored). */
  SUCCESS: 0,
  /**
   * The service had no answer to give: the connection's TLS information was unavailable, or the
   * value store could not open a value; from an adapter, the common answer to a function it does
   * not know.
   */
  NO_ANSWER: 61001,
  /** `channel`, `domain_list` or `value` is missing, or `timeout` is negative (value store). */
  MISSING_PARAMETER: 61005,
  /** The adapter is not in the path table, or the request names no adapter. */
  ADAPTER_REFUSED: 61009,
  /**
   * The value store holds 16 live channels and none could be reclaimed (no channel is stale and no
   * site holds more than its fair share), or the storing page's site already holds 12 live
   * channels.
   */
  VALUE_STORE_FULL: 61019,
  /** The value store could not seal the value (no random key, no memory). */
  VALUE_SEAL_FAILED: 61020,
  /**
   * The channel holds a live value stored for other origins and the storing page's origin is not on
   * its list, or the channel's name is held for another site: its value went stale or was reclaimed
   * on a full table less than 60 minutes ago.
   */
  VALUE_CHANNEL_HELD: 61021,
  /**
   * The service's version is below `minServerVersion`, or the two do not compare (also when
   * `minServerVersion` is missing).
   */
  SERVER_VERSION_TOO_LOW: 61203,
  /** The adapter's version is below `minLibVersion`, or the two do not compare. */
  ADAPTER_VERSION_TOO_LOW: 61204,
  /** The adapter library could not be loaded. */
  ADAPTER_LOAD_FAILED: 61902,
  /** The request's Host header does not name the local machine. */
  HOST_NOT_LOCAL: 61904,
  /** The adapter library exports neither entry point the service calls. */
  ADAPTER_NO_ENTRY_POINT: 61906,
  /** The session's adapter process crashed or exited; the session is gone. */
  ADAPTER_ENDED: 61907,
  /** The adapter did not answer in time; the session is gone. */
  ADAPTER_TIMEOUT: 61908,
  /**
   * The service is shutting down: it opens no session and serves none; no `SessionID` comes with it
   * (call again once the service has started).
   */
  SERVICE_STOPPING: 61909,
}));

/** The failure range: every code in it is a failure, those without a name the adapter's. */
const FAILURE_MIN = 61001;
const FAILURE_MAX = 61999;

/** @type {ReadonlyMap<number, string>} */
const CODE_TEXTS = new Map([
  [ResultCode.SUCCESS, "success"],
  [ResultCode.NO_ANSWER, "no answer: no connection information or stored value (service), or unknown function (adapter)"],
  [ResultCode.MISSING_PARAMETER, "a required parameter is missing or out of range"],
  [ResultCode.ADAPTER_REFUSED, "adapter not in the path table"],
  [ResultCode.VALUE_STORE_FULL, "value store full (16 channels, or 12 for this site)"],
  [ResultCode.VALUE_SEAL_FAILED, "value could not be sealed"],
  [ResultCode.VALUE_CHANNEL_HELD, "channel held by other origins"],
  [ResultCode.SERVER_VERSION_TOO_LOW, "service version below minServerVersion"],
  [ResultCode.ADAPTER_VERSION_TOO_LOW, "adapter version below minLibVersion"],
  [ResultCode.ADAPTER_LOAD_FAILED, "adapter library could not be loaded"],
  [ResultCode.HOST_NOT_LOCAL, "request Host is not local"],
  [ResultCode.ADAPTER_NO_ENTRY_POINT, "adapter exports no entry point"],
  [ResultCode.ADAPTER_ENDED, "adapter ended: its process crashed or exited, the session is gone"],
  [ResultCode.ADAPTER_TIMEOUT, "adapter timeout: it did not answer in time, the session is gone"],
  [ResultCode.SERVICE_STOPPING, "service is shutting down"],
]);

/** The text of a failure code without a name. */
const ADAPTER_CODE_TEXT = "error reported by the adapter";
// END result codes

/**
 * A short English text for a result code ("unknown code" for none).
 * @param {number | null | undefined} code
 * @returns {string}
 */
export function describeResultCode(code) {
  const text = code !== null && code !== undefined ? CODE_TEXTS.get(code) : undefined;
  if (text !== undefined)
    return text;
  if (isErrorCode(code))
    return ADAPTER_CODE_TEXT;
  return "unknown code";
}

/**
 * Whether a number lies in the failure range 61001-61999.
 * @param {number | null | undefined} code
 * @returns {boolean}
 */
export function isErrorCode(code) {
  return Number.isInteger(code) && /** @type {number} */ (code) >= FAILURE_MIN && /** @type {number} */ (code) <= FAILURE_MAX;
}

/** Kinds of TolvarineError: failures of the transport, not result codes. */
export const ErrorKind = Object.freeze(/** @type {const} */ ({
  /** No port answered: the service is not running, or (in a browser) its certificate is not trusted. */
  UNREACHABLE: "unreachable",
  /** The browser refused this page access to the local network (the user or a policy). */
  PERMISSION_DENIED: "permission-denied",
  /** The browser is still asking the user whether this page may reach the local network. */
  PERMISSION_PROMPT: "permission-prompt",
  /** The service answered with a certificate this program does not trust (Node). */
  UNTRUSTED_CERTIFICATE: "untrusted-certificate",
  /** A port took the request but did not answer in time. */
  TIMEOUT: "timeout",
  /** The answer had an HTTP status other than 200. */
  HTTP_STATUS: "http-status",
  /** The answer was not a JSON object of Base64 values. */
  BAD_ANSWER: "bad-answer",
  /** The adapter did not answer within the service's `Adapter Timeout` (61908); the session is gone. */
  ADAPTER_TIMEOUT: "adapter-timeout",
  /** The session's adapter crashed, exited or was ended by a release (61907); the session is gone. */
  ADAPTER_ENDED: "adapter-ended",
  /** An echo or a first call opened no session: the adapter or the service refused the page. */
  REFUSED: "refused",
  /** A request or an option was given a wrong argument; nothing was sent. */
  BAD_ARGUMENT: "bad-argument",
}));

/**
 * A request that got no usable answer from the service, an answer that
 * ended or refused the session, or a request with wrong arguments.
 */
export class TolvarineError extends Error {
  /** @type {"TolvarineError"} */
  name = "TolvarineError";

  /**
   * @param {import("./tolvarine.js").ErrorKindValue} kind one of ErrorKind
   * @param {string} message
   * @param {{status?: number, port?: number, causes?: unknown[], cause?: unknown,
   *   response?: import("./tolvarine.js").TolvarineResponse}} [details]
   */
  constructor(kind, message, details = {}) {
    super(message, details.cause !== undefined ? { cause: details.cause } : undefined);
    this.kind = kind;
    this.status = details.status ?? null;
    this.port = details.port ?? details.response?.port ?? null;
    this.causes = details.causes ?? [];
    this.response = details.response ?? null;
    this.result = this.response?.result ?? null;
    this.code = this.response?.code ?? null;
  }
}

/**
 * A TolvarineError of kind BAD_ARGUMENT.
 * @param {string} message
 * @param {unknown} [cause]
 */
function badArgument(message, cause) {
  return new TolvarineError(ErrorKind.BAD_ARGUMENT, message, cause !== undefined ? { cause } : {});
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
    binary += String.fromCharCode.apply(null, /** @type {number[]} */ (/** @type {unknown} */ (bytes.subarray(i, i + 0x8000))));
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
 * @returns {Uint8Array}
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

/** @param {string} key */
function checkKey(key) {
  if (key.length === 0 || UNSAFE_KEY.test(key))
    throw new TypeError(`parameter name ${JSON.stringify(key)} is empty or holds a quote, backslash or control character`);
}

/**
 * @param {string} key
 * @param {unknown} value
 * @returns {string | number | boolean}
 */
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
 * @param {import("./tolvarine.js").Parameters} params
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
  /** @type {Record<string, string | number | boolean>} */
  const out = {};
  /** @param {string} key @param {string | number | boolean} value */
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
      put(key, value.base64 ? encodeBase64(String(v)) : v);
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
  /** @type {Record<string, string>} */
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
// Ports, the browser's permission, and what a failure means
// ---------------------------------------------------------------------------

/** How long a port that was never heard from may take to answer a probe. */
const CONNECT_TIMEOUT_MS = 3000;

/**
 * How long a request may wait for its answer by default: longer than the
 * service's default `Adapter Timeout` (120 s) with room for loading a new
 * session's adapter, so that a hung adapter reaches the page as the
 * service's 61908 and not as a timeout of the client's own.
 */
export const DEFAULT_TIMEOUT_MS = 150000;

/**
 * How long the forced release of an abandoned session may hold up the
 * client's next request. A service whose adapters run in hosts of their own
 * answers it at once; an adapter loaded in the service's process is released
 * only when its call returns, and the next request, which opens a new
 * session, need not wait for that.
 */
const ABANDON_RELEASE_MS = 5000;

// What this page (or program) learnt about each port, kept for all clients:
// a port that answered is used without a probe; a port that took a probe
// but did not answer in time, or answered as something other than the
// service, is tried last. Keys are "scheme://host:port".
const GOOD = "good";
const DEAD = "dead";
/** @type {Map<string, string>} */
const portStates = new Map();
// The service's version as last reported, per "scheme://host".
/** @type {Map<string, string>} */
const serverVersions = new Map();

// The request a port is probed with: an echo that names no adapter, which
// the service answers with 61009 without loading anything or opening a
// session.
const PROBE_BODY = encodeRequestBody({ FunctionName: "TolvarineEcho" });

// Names of the browser permission for reaching loopback from a public page,
// newest first: Chromium 142-144 knew only the second.
const PERMISSION_NAMES = Object.freeze(["loopback-network", "local-network-access"]);

// A page served from loopback reaches loopback without any permission.
const LOOPBACK_HOST = /^(localhost|.*\.localhost|127(\.[0-9]{1,3}){3}|\[::1\])$/i;

// Node's (OpenSSL's) codes for a certificate it does not accept.
const CERTIFICATE_CODES = new Set([
  "SELF_SIGNED_CERT_IN_CHAIN", "DEPTH_ZERO_SELF_SIGNED_CERT", "UNABLE_TO_VERIFY_LEAF_SIGNATURE",
  "UNABLE_TO_GET_ISSUER_CERT", "UNABLE_TO_GET_ISSUER_CERT_LOCALLY", "CERT_UNTRUSTED", "CERT_REJECTED",
  "CERT_HAS_EXPIRED", "CERT_NOT_YET_VALID", "CERT_SIGNATURE_FAILURE", "CERT_CHAIN_TOO_LONG",
  "CERT_REVOKED", "INVALID_CA", "PATH_LENGTH_EXCEEDED", "INVALID_PURPOSE", "HOSTNAME_MISMATCH",
  "ERR_TLS_CERT_ALTNAME_INVALID",
]);

const IN_NODE = typeof /** @type {any} */ (globalThis).process?.versions?.node === "string";

/**
 * The certificate code somewhere in an error's chain of causes, or null.
 * @param {unknown} err
 * @returns {string | null}
 */
function certificateCode(err) {
  for (let depth = 0; depth < 6 && err !== null && typeof err === "object"; depth++) {
    const code = /** @type {{code?: unknown}} */ (err).code;
    if (typeof code === "string" && CERTIFICATE_CODES.has(code))
      return code;
    err = /** @type {{cause?: unknown}} */ (err).cause;
  }
  return null;
}

/**
 * The state of the browser's permission to reach loopback from this page,
 * or null when it does not apply or cannot be read.
 * @param {{query: (descriptor: {name: string}) => Promise<{state: string}>} | null} permissions
 * @returns {Promise<string | null>}
 */
async function loopbackPermission(permissions) {
  if (permissions === null || typeof permissions.query !== "function")
    return null;
  const host = globalThis.location?.hostname;
  if (typeof host === "string" && LOOPBACK_HOST.test(host))
    return null;
  for (const name of PERMISSION_NAMES) {
    try {
      return (await permissions.query({ name })).state;
    } catch {
      // this browser does not know the name: try the older one
    }
  }
  return null;
}

/**
 * A signal that ends when any of the caller's signals ends or when a budget
 * of milliseconds (0: none) runs out. done() must be called once the
 * request is over: it stops the timer and lets go of the caller's signals.
 * @param {readonly AbortSignal[]} signals
 * @param {number} budgetMs
 */
function linkSignals(signals, budgetMs) {
  const controller = new AbortController();
  let timedOut = false;
  const onAbort = () => controller.abort();
  for (const s of signals)
    s.addEventListener("abort", onAbort, { once: true });
  const timer = budgetMs > 0 ? setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, budgetMs) : null;
  if (signals.some((s) => s.aborted))
    controller.abort();
  return {
    signal: controller.signal,
    timedOut: () => timedOut,
    done() {
      if (timer !== null)
        clearTimeout(timer);
      for (const s of signals)
        s.removeEventListener("abort", onAbort);
    },
  };
}

/** What a promise that is only waited for settles with: nothing. */
const ignore = () => undefined;

/**
 * Throws the reason of the first of the caller's signals that has ended.
 * @param {readonly AbortSignal[]} signals
 */
function throwIfAborted(signals) {
  for (const s of signals) {
    if (s.aborted)
      throw s.reason;
  }
}

/**
 * Resolves when the promise settles, or rejects with the reason of the first
 * of the caller's signals that ends before.
 * @param {Promise<unknown>} promise
 * @param {readonly AbortSignal[]} signals
 * @returns {Promise<void>}
 */
function settledOrAborted(promise, signals) {
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      cleanup();
      const ended = signals.find((s) => s.aborted);
      reject(ended?.reason);
    };
    const cleanup = () => {
      for (const s of signals)
        s.removeEventListener("abort", onAbort);
    };
    if (signals.some((s) => s.aborted)) {
      onAbort();
      return;
    }
    for (const s of signals)
      s.addEventListener("abort", onAbort, { once: true });
    promise.then(() => {
      cleanup();
      resolve();
    }, () => {
      cleanup();
      resolve();
    });
  });
}

/**
 * @param {unknown} signal
 * @param {string} what
 * @returns {AbortSignal | null}
 */
function checkSignal(signal, what) {
  if (signal === undefined || signal === null)
    return null;
  if (typeof signal !== "object" || typeof /** @type {AbortSignal} */ (signal).addEventListener !== "function" ||
      typeof /** @type {AbortSignal} */ (signal).aborted !== "boolean")
    throw badArgument(`${what} must be an AbortSignal`);
  return /** @type {AbortSignal} */ (signal);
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

// Answers after which the service no longer has the session, and the kind
// of error each is.
/** @type {ReadonlyMap<number, import("./tolvarine.js").ErrorKindValue>} */
const SESSION_GONE = new Map([
  [ResultCode.ADAPTER_ENDED, ErrorKind.ADAPTER_ENDED],
  [ResultCode.ADAPTER_TIMEOUT, ErrorKind.ADAPTER_TIMEOUT],
]);

// Requests that end a session: one of them that is abandoned leaves nothing
// to end.
const RELEASES = new Set([RELEASE, FORCE_RELEASE]);

const DECIMAL = /^-?[0-9]+$/;

/**
 * @param {Record<string, string>} values
 * @param {number} port
 * @returns {import("./tolvarine.js").TolvarineResponse}
 */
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

/**
 * @param {unknown} timeoutMs
 * @param {string} what
 * @param {number} fallback
 * @returns {number}
 */
function checkDuration(timeoutMs, what, fallback) {
  const value = timeoutMs ?? fallback;
  if (typeof value !== "number" || !(Number.isFinite(value) && value >= 0))
    throw badArgument(`${what} must be a number >= 0`);
  return value;
}

/**
 * The origin a Node program names for its requests: a text "scheme://host"
 * or "scheme://host:port", as a browser would send it.
 * @param {unknown} origin
 * @returns {string | null}
 */
function checkOrigin(origin) {
  if (origin === undefined)
    return null;
  let url = null;
  try {
    url = typeof origin === "string" ? new URL(origin) : null;
  } catch {
    // not a URL: refused below
  }
  if (url === null || url.origin === "null" || url.origin !== origin)
    throw badArgument(`origin must be a page's origin such as "https://localhost" (got ${JSON.stringify(origin)})`);
  const page = globalThis.location?.origin;
  if (typeof page === "string" && page !== "null" && page !== origin)
    throw badArgument(`origin ${origin} is not this page's origin ${page}: a browser sends its page's own origin`);
  return origin;
}

/**
 * Runs a check that throws TypeError or RangeError and turns what it throws
 * into a BAD_ARGUMENT error.
 * @template T
 * @param {() => T} check
 * @returns {T}
 */
function argument(check) {
  try {
    return check();
  } catch (err) {
    if (err instanceof TypeError || err instanceof RangeError)
      throw badArgument(err.message, err);
    throw err;
  }
}

/** A page's connection to one adapter through the Tolvarine service. */
export class TolvarineClient {
  /** @type {{pathId: string, libDir: string, comName: string, installerName: string, minServerVersion: string,
   *   minLibVersion: string, browserMode: boolean, scheme: string, host: string, ports: readonly number[],
   *   timeoutMs: number, connectTimeoutMs: number, origin: string | null, headers: Record<string, string>,
   *   fetch: (url: string, init: RequestInit) => Promise<Response>, signal: AbortSignal | null,
   *   permissions: {query: (descriptor: {name: string}) => Promise<{state: string}>} | null}} */
  #options;
  /** @type {string | null} */
  #sessionId;
  /** @type {number | null} */
  #lastPort = null;
  /** @type {Promise<unknown>} */
  #queue = Promise.resolve();
  // The forced release of a session whose request was abandoned, while it
  // is under way; it never rejects.
  /** @type {Promise<void> | null} */
  #ending = null;

  /**
   * @param {import("./tolvarine.js").TolvarineOptions} [options]
   */
  constructor(options = {}) {
    if (options === null || typeof options !== "object")
      throw badArgument("options must be an object");
    const ports = options.ports ?? DEFAULT_PORTS;
    if (!Array.isArray(ports) || ports.length === 0 || !ports.every((p) => Number.isInteger(p) && p > 0 && p < 65536))
      throw badArgument("ports must be a non-empty list of port numbers");
    const fetchImpl = options.fetch ?? globalThis.fetch;
    if (typeof fetchImpl !== "function")
      throw badArgument("no fetch available: pass options.fetch");
    const origin = checkOrigin(options.origin);
    const headers = { ...(options.headers ?? {}) };
    if (origin !== null) {
      if (Object.keys(headers).some((name) => name.toLowerCase() === "origin"))
        throw badArgument("give the origin either as the origin option or as a header, not both");
      // A browser sends the page's origin itself and refuses a script's own.
      if (IN_NODE)
        headers.Origin = origin;
    }
    // Browsers refuse a fetch called with any other `this` than the window,
    // so it is called as a plain function, never as a method of the options.
    /** @type {(url: string, init: RequestInit) => Promise<Response>} */
    const fetchUnbound = options.fetch !== undefined
      ? (url, init) => fetchImpl(url, init)
      : (url, init) => globalThis.fetch(url, init);
    const permissions = options.permissions !== undefined ? options.permissions
      : /** @type {any} */ (globalThis.navigator)?.permissions ?? null;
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
      timeoutMs: checkDuration(options.timeoutMs, "timeoutMs", DEFAULT_TIMEOUT_MS),
      connectTimeoutMs: checkDuration(options.connectTimeoutMs, "connectTimeoutMs", CONNECT_TIMEOUT_MS),
      origin,
      headers,
      fetch: fetchUnbound,
      signal: checkSignal(options.signal, "signal"),
      permissions,
    };
    if (this.#options.scheme !== "https" && this.#options.scheme !== "http")
      throw badArgument("scheme must be https or http");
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
   * Whether the service can be reached, without opening a session or
   * calling an adapter: probes the ports as a new session would and says
   * what stands in the way when none answers. Rejects only when aborted.
   * @param {import("./tolvarine.js").CallOptions} [options]
   * @returns {Promise<import("./tolvarine.js").Availability>}
   */
  async availability(options = {}) {
    const signals = this.#signals(options);
    try {
      const port = await this.#findPort(signals, false);
      const serverVersion = serverVersions.get(this.#serviceKey()) ?? null;
      return { state: "ready", port, serverVersion };
    } catch (err) {
      if (!(err instanceof TolvarineError))
        throw err;
      const state = /** @type {"unreachable" | "permission-denied" | "permission-prompt" | "untrusted-certificate"} */ (err.kind);
      return { state, message: err.message, error: err };
    }
  }

  /**
   * Echo: opens the session when there is none and reports the versions.
   * `result` is "0" on success.
   * @param {import("./tolvarine.js").CallOptions} [options]
   */
  async echo(options = {}) {
    const signals = this.#signals(options);
    /** @type {Record<string, string | number | boolean>} */
    const extra = this.#options.browserMode ? { TolvarineMode: 1 } : {};
    return this.#enqueue(() => this.#send(ECHO, extra, signals), signals);
  }

  /**
   * Calls a function of the adapter; `result` holds the adapter's answer.
   * @param {string} functionName
   * @param {import("./tolvarine.js").Parameters} [params]
   * @param {import("./tolvarine.js").CallOptions} [options]
   */
  async call(functionName, params = {}, options = {}) {
    if (typeof functionName !== "string" || functionName.length === 0)
      throw badArgument("functionName must be a non-empty text");
    const signals = this.#signals(options);
    const object = argument(() => buildParameterObject(params, CLIENT_KEYS));
    return this.#enqueue(() => this.#send(functionName, object, signals), signals);
  }

  /**
   * Ends the session. In browser mode the service keeps the session unless
   * `force` is set, and so does the client. Resolves to null when there is
   * no session to end.
   * @param {{force?: boolean, signal?: AbortSignal}} [options]
   */
  async release(options = {}) {
    const force = Boolean(options.force);
    const signals = this.#signals(options);
    return this.#enqueue(async () => {
      if (this.#sessionId === null)
        return null;
      const response = await this.#send(force ? FORCE_RELEASE : RELEASE, {}, signals);
      if (force || !this.#options.browserMode)
        this.#sessionId = null;
      return response;
    }, signals);
  }

  /**
   * Stores a text in the service's value store under a channel, readable by
   * pages whose host matches one of `domains`. `result` is "0" on success,
   * otherwise a result code.
   * @param {string} channel
   * @param {string} value
   * @param {import("./tolvarine.js").SetValueOptions} [options]
   */
  async setValue(channel, value, options = {}) {
    checkChannel(channel);
    if (typeof value !== "string")
      throw badArgument("value must be a text");
    const signals = this.#signals(options);
    const timeout = options.timeout ?? 0;
    // The service reads the timeout as a signed 32-bit number.
    if (!Number.isInteger(timeout) || timeout < 0 || timeout > 2147483647)
      throw badArgument("timeout must be a whole number of minutes from 0 to 2147483647");
    /** @type {unknown} */
    let domains = options.domains ?? this.#pageHost();
    if (domains === undefined)
      throw badArgument("domains is required outside a browser page (or name the page with the origin option)");
    if (Array.isArray(domains) && domains.every((d) => typeof d === "string"))
      domains = domains.join(";");
    if (typeof domains !== "string" || domains === "")
      throw badArgument("domains must name at least one host: a text or a list of texts");
    // The service reads the value through its flag-aware reader, so Base64
    // carries any text; the log masks it unless the caller says otherwise.
    let carried = base64(value);
    if (options.hide !== false)
      carried = hidden(carried);
    const object = argument(() => buildParameterObject({ channel, domain_list: domains, timeout, value: carried }));
    return this.#enqueue(() => this.#sendToSession(SET_VALUE, object, signals), signals);
  }

  /**
   * Reads a channel of the value store; `result` is the text, empty when the
   * channel is unknown, stale or not readable by this page's origin.
   * @param {string} channel
   * @param {import("./tolvarine.js").CallOptions} [options]
   */
  async getValue(channel, options = {}) {
    checkChannel(channel);
    const signals = this.#signals(options);
    return this.#enqueue(() => this.#sendToSession(GET_VALUE, { channel }, signals), signals);
  }

  /**
   * The host of the page the requests come from: the origin option's, or in
   * a browser the page's own; undefined when neither is known.
   * @returns {string | undefined}
   */
  #pageHost() {
    if (this.#options.origin !== null)
      return new URL(this.#options.origin).hostname;
    const host = globalThis.location?.hostname;
    return typeof host === "string" && host !== "" ? host : undefined;
  }

  /**
   * The client's signal and the call's, where given.
   * @param {{signal?: AbortSignal}} options
   * @returns {AbortSignal[]}
   */
  #signals(options) {
    if (options === null || typeof options !== "object")
      throw badArgument("options must be an object");
    const call = checkSignal(options.signal, "signal");
    return [this.#options.signal, call].filter((s) => s !== null);
  }

  // Requests of one client go one at a time: the service serves one request
  // at a time anyway, and a request must know the session id of the one
  // before it. A request aborted while it waits is never sent.
  /**
   * @template T
   * @param {() => Promise<T>} job
   * @param {readonly AbortSignal[]} signals
   * @returns {Promise<T>}
   */
  #enqueue(job, signals) {
    const previous = this.#queue;
    const run = settledOrAborted(previous, signals).then(() => {
      throwIfAborted(signals);
      return job();
    });
    // The next request waits for this one, and for the one before when this
    // one was aborted while waiting.
    this.#queue = Promise.all([previous, run.then(ignore, ignore)]);
    return run;
  }

  // The value-store functions are built-ins only on a session that exists;
  // the service hands them to the adapter when it opens a session for them.
  /**
   * @param {string} functionName
   * @param {Record<string, string | number | boolean>} object
   * @param {readonly AbortSignal[]} signals
   */
  async #sendToSession(functionName, object, signals) {
    // An echo that opens no session throws: the store is reached only
    // through a session.
    if (this.#sessionId === null)
      await this.#send(ECHO, {}, signals);
    let response = await this.#send(functionName, object, signals);
    // A new session always reports the versions; an existing session's
    // value-store answer never does. So the session had gone (evicted or
    // released), and now that it exists again the request goes once more.
    if (response.serverVersion !== null && response.libVersion !== null)
      response = await this.#send(functionName, object, signals);
    return response;
  }

  /**
   * @param {string} functionName
   * @param {Record<string, string | number | boolean>} extra
   * @param {readonly AbortSignal[]} signals
   */
  async #send(functionName, extra, signals) {
    if (this.#ending !== null)
      await settledOrAborted(this.#ending, signals);
    throwIfAborted(signals);
    const sent = this.#sessionId;
    const isRelease = RELEASES.has(functionName);
    const body = argument(() => encodeRequestBody(this.#requestObject(functionName, sent, extra)));
    const port = await this.#findPort(signals, true);
    // Sent once: whatever happens, the request is never repeated on another
    // port, so no function runs twice.
    let response;
    try {
      response = await this.#postOnce(port, body, this.#options.timeoutMs, signals);
    } catch (err) {
      const timedOut = err instanceof TolvarineError && err.kind === ErrorKind.TIMEOUT;
      if (sent !== null && !isRelease && (timedOut || signals.some((s) => s.aborted))) {
        this.#abandon(sent, port);
        if (timedOut)
          err.message += `; the client ended the session ${sent}, and the next request opens a new one`;
      }
      if (err instanceof TolvarineError && err.kind !== ErrorKind.HTTP_STATUS)
        portStates.delete(this.#portKey(port));
      if (err instanceof TolvarineError && err.kind === ErrorKind.UNREACHABLE)
        throw await this.#diagnose([err]);
      throw err;
    }
    this.#heard(port, response);
    if (response.sessionId !== null && response.sessionId !== "")
      this.#sessionId = response.sessionId;
    const gone = response.code !== null ? SESSION_GONE.get(response.code) : undefined;
    if (gone !== undefined) {
      this.#sessionId = null;
      throw new TolvarineError(gone, `${describeResultCode(response.code)} ` +
        `(${response.code}); the next request opens a new session`, { response });
    }
    // An answer that opens no session is a refusal: the adapter's text (its
    // origin check), or the service's code (not in the path table, a version
    // below the page's minimum, a library that does not load).
    if ((functionName === ECHO || sent === null) && !isRelease &&
        response.result !== "0" && (response.sessionId === null || response.sessionId === "")) {
      const why = response.result === null ? "no answer (the adapter reported no version)"
        : response.failed ? `${response.code}: ${describeResultCode(response.code)}`
          : JSON.stringify(response.result);
      throw new TolvarineError(ErrorKind.REFUSED, `the service opened no session: ${why}`, { response });
    }
    return response;
  }

  // A request on a session was abandoned (its time ran out or the caller
  // aborted it) while the adapter may still be working on it. The session is
  // ended with a forced release, which the service answers at once, ending
  // the adapter's host; the next request, which waits for that answer (for
  // ABANDON_RELEASE_MS at most), opens a new session.
  /**
   * @param {string} sessionId
   * @param {number} port
   */
  #abandon(sessionId, port) {
    if (this.#sessionId === sessionId)
      this.#sessionId = null;
    const body = encodeRequestBody(this.#requestObject(FORCE_RELEASE, sessionId, {}));
    /** @type {Promise<void>} */
    const ending = this.#postOnce(port, body, ABANDON_RELEASE_MS, []).then(ignore, ignore).then(() => {
      if (this.#ending === ending)
        this.#ending = null;
    });
    this.#ending = ending;
  }

  /**
   * The parameter object of a request.
   * @param {string} functionName
   * @param {string | null} sessionId
   * @param {Record<string, string | number | boolean>} extra
   */
  #requestObject(functionName, sessionId, extra) {
    const o = this.#options;
    /** @type {Record<string, string | number | boolean>} */
    const object = { FunctionName: functionName };
    if (sessionId !== null)
      object.SessionId = sessionId;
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
    return Object.assign(object, extra);
  }

  /**
   * @param {number} port
   * @param {import("./tolvarine.js").TolvarineResponse} response
   */
  #heard(port, response) {
    portStates.set(this.#portKey(port), GOOD);
    this.#lastPort = port;
    if (response.serverVersion !== null)
      serverVersions.set(this.#serviceKey(), response.serverVersion);
  }

  /** @param {number} port */
  #portKey(port) {
    return `${this.#serviceKey()}:${port}`;
  }

  #serviceKey() {
    return `${this.#options.scheme}://${this.#options.host}`;
  }

  // The ports in the order a new request tries them: the one that answered
  // this client last, the others that answered, those never heard from, and
  // last those that did not answer in time; list order within each group.
  /** @returns {number[]} */
  #portOrder() {
    /** @param {number} port */
    const rank = (port) => {
      const state = portStates.get(this.#portKey(port));
      if (state === GOOD)
        return port === this.#lastPort ? 0 : 1;
      return state === DEAD ? 3 : 2;
    };
    return [...this.#options.ports].sort((a, b) => rank(a) - rank(b));
  }

  // The port a request goes to. A port that answered before is taken as it
  // is (when `trustKnown`); any other is probed within the connect budget,
  // and one that takes the probe but does not answer in time is remembered
  // and tried last from then on.
  /**
   * @param {readonly AbortSignal[]} signals
   * @param {boolean} trustKnown
   * @returns {Promise<number>}
   */
  async #findPort(signals, trustKnown) {
    const o = this.#options;
    /** @type {TolvarineError[]} */
    const failures = [];
    for (const port of this.#portOrder()) {
      const key = this.#portKey(port);
      if (trustKnown && portStates.get(key) === GOOD)
        return port;
      try {
        this.#heard(port, await this.#postOnce(port, PROBE_BODY, o.connectTimeoutMs, signals));
        return port;
      } catch (err) {
        if (!(err instanceof TolvarineError))
          throw err;
        // No answer in time, or an answer that is not the service's.
        if (err.kind === ErrorKind.UNREACHABLE)
          portStates.delete(key);
        else
          portStates.set(key, DEAD);
        failures.push(err);
      }
    }
    throw await this.#diagnose(failures);
  }

  // The error for requests that found no port: the browser's refusal when
  // there was one, a certificate Node does not trust, or plain unreachable.
  /**
   * @param {TolvarineError[]} failures one per port tried
   * @returns {Promise<TolvarineError>}
   */
  async #diagnose(failures) {
    const o = this.#options;
    const causes = failures.map((f) => f.cause ?? f);
    const permission = await loopbackPermission(o.permissions);
    if (permission === "denied") {
      return new TolvarineError(ErrorKind.PERMISSION_DENIED,
        "this site may not reach apps on this device: the browser's permission for local network access " +
        "was refused for it (by the user or a policy); allow \"Local network access\" again in the site's " +
        "settings (the icon left of the address) and reload the page", { causes });
    }
    if (permission === "prompt") {
      return new TolvarineError(ErrorKind.PERMISSION_PROMPT,
        "this site has not been allowed to reach apps on this device: when the browser asks whether it may " +
        "access devices on the local network, choose Allow, then try again", { causes });
    }
    for (const failure of failures) {
      const code = certificateCode(failure.cause);
      if (code !== null && failure.port !== null) {
        return new TolvarineError(ErrorKind.UNTRUSTED_CERTIFICATE,
          `the Tolvarine service on ${o.host} port ${failure.port} presented a certificate this program does ` +
          `not trust (${code}): start Node with NODE_EXTRA_CA_CERTS naming the service's tolvarine-ca.pem`,
          { port: failure.port, causes, cause: failure.cause });
      }
    }
    const tried = failures.map((f) => f.port);
    let message = `the Tolvarine service did not answer on ${o.host} port${tried.length === 1 ? "" : "s"} ` +
      `${tried.join(", ")}: it is not running`;
    if (!IN_NODE)
      message += ", or its certificate is not trusted by this browser (run tolvarine-trust add)";
    const silent = failures.filter((f) => f.kind !== ErrorKind.UNREACHABLE).map((f) => f.message);
    if (silent.length > 0)
      message += `; ${silent.join("; ")}`;
    const single = failures.length === 1 ? failures[0].port ?? undefined : undefined;
    return new TolvarineError(ErrorKind.UNREACHABLE, message, { causes, port: single });
  }

  // One POST to one port within a budget. Rejects with the caller's abort
  // reason, or with a TolvarineError: TIMEOUT (no answer within the budget),
  // UNREACHABLE (no connection or no answer), HTTP_STATUS or BAD_ANSWER.
  /**
   * @param {number} port
   * @param {string} body
   * @param {number} budgetMs
   * @param {readonly AbortSignal[]} signals
   * @returns {Promise<import("./tolvarine.js").TolvarineResponse>}
   */
  async #postOnce(port, body, budgetMs, signals) {
    const o = this.#options;
    const url = `${o.scheme}://${o.host}:${port}/`;
    const link = linkSignals(signals, budgetMs);
    /** @param {unknown} err @param {string} what */
    const failure = (err, what) => {
      throwIfAborted(signals);
      if (link.timedOut())
        return new TolvarineError(ErrorKind.TIMEOUT, `port ${port} took the request but did not answer within ${budgetMs} ms`, { port, cause: err });
      return new TolvarineError(what === "connect" ? ErrorKind.UNREACHABLE : ErrorKind.BAD_ANSWER,
        what === "connect" ? `no connection to port ${port}` : `the answer from port ${port} broke off`, { port, cause: err });
    };
    try {
      let res;
      try {
        res = await o.fetch(url, {
          method: "POST",
          headers: { ...o.headers, "Content-Type": "application/x-www-form-urlencoded" },
          body,
          cache: "no-store",
          credentials: "omit",
          redirect: "error",
          signal: link.signal,
        });
      } catch (err) {
        throw failure(err, "connect");
      }
      let text;
      try {
        text = await res.text();
      } catch (err) {
        throw failure(err, "read");
      }
      if (res.status !== 200)
        throw new TolvarineError(ErrorKind.HTTP_STATUS, `port ${port} answered with status ${res.status}`, { status: res.status, port });
      try {
        return makeResponse(decodeAnswer(text), port);
      } catch (err) {
        if (err instanceof TolvarineError)
          err.port = port;
        throw err;
      }
    } finally {
      link.done();
    }
  }
}

/** @param {unknown} channel */
function checkChannel(channel) {
  if (typeof channel !== "string" || channel.length === 0)
    throw badArgument("channel must be a non-empty text");
}
