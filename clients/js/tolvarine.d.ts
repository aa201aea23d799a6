// Type declarations of the Tolvarine page client (tolvarine.js).

/** The ports the service listens on, in the order they are tried. */
export declare const DEFAULT_PORTS: readonly number[];
/** The default `timeoutMs`: longer than the service's default `Adapter Timeout` (120 s). */
export declare const DEFAULT_TIMEOUT_MS: 150000;

// BEGIN result codes: generated from util/result_codes.tsv by tools/project-facts.py; do not edit.
/** Result codes the service writes into `result`. */
export declare const ResultCode: {
  /** The function succeeded (echo; a value stored). */
  readonly SUCCESS: 0;
  /**
   * The service had no answer to give: the connection's TLS information was unavailable, or the
   * value store could not open a value; from an adapter, the common answer to a function it does
   * not know.
   */
  readonly NO_ANSWER: 61001;
  /** `channel`, `domain_list` or `value` is missing, or `timeout` is negative (value store). */
  readonly MISSING_PARAMETER: 61005;
  /** The adapter is not in the path table, or the request names no adapter. */
  readonly ADAPTER_REFUSED: 61009;
  /**
   * The value store holds 16 live channels and none could be reclaimed (no channel is stale and no
   * site holds more than its fair share), or the storing page's site already holds 12 live
   * channels.
   */
  readonly VALUE_STORE_FULL: 61019;
  /** The value store could not seal the value (no random key, no memory). */
  readonly VALUE_SEAL_FAILED: 61020;
  /**
   * The channel holds a live value stored for other origins and the storing page's origin is not on
   * its list, or the channel's name is held for another site: its value went stale or was reclaimed
   * on a full table less than 60 minutes ago.
   */
  readonly VALUE_CHANNEL_HELD: 61021;
  /**
   * The service's version is below `minServerVersion`, or the two do not compare (also when
   * `minServerVersion` is missing).
   */
  readonly SERVER_VERSION_TOO_LOW: 61203;
  /** The adapter's version is below `minLibVersion`, or the two do not compare. */
  readonly ADAPTER_VERSION_TOO_LOW: 61204;
  /** The adapter library could not be loaded. */
  readonly ADAPTER_LOAD_FAILED: 61902;
  /** The request's Host header does not name the local machine. */
  readonly HOST_NOT_LOCAL: 61904;
  /** The adapter library exports neither entry point the service calls. */
  readonly ADAPTER_NO_ENTRY_POINT: 61906;
  /** The session's adapter process crashed or exited; the session is gone. */
  readonly ADAPTER_ENDED: 61907;
  /** The adapter did not answer in time; the session is gone. */
  readonly ADAPTER_TIMEOUT: 61908;
  /**
   * The service is shutting down: it opens no session and serves none; no `SessionID` comes with it
   * (call again once the service has started).
   */
  readonly SERVICE_STOPPING: 61909;
};
// END result codes
export type ResultCodeValue = (typeof ResultCode)[keyof typeof ResultCode];

/** A short English text for a result code ("unknown code" for none, such as a response's
 *  `code` when its `result` is a text). */
export declare function describeResultCode(code: number | null | undefined): string;
/** Whether a number lies in the failure range 61001-61999. */
export declare function isErrorCode(code: number | null | undefined): boolean;

/** Kinds of TolvarineError: failures of the transport, answers that end or refuse the
 *  session, and wrong arguments. */
export declare const ErrorKind: {
  /** No port answered: the service is not running, or (in a browser) its certificate is not trusted. */
  readonly UNREACHABLE: "unreachable";
  /** The browser refused this page access to the local network (the user or a policy). */
  readonly PERMISSION_DENIED: "permission-denied";
  /** The browser is still asking the user whether this page may reach the local network. */
  readonly PERMISSION_PROMPT: "permission-prompt";
  /** The service answered with a certificate this program does not trust (Node). */
  readonly UNTRUSTED_CERTIFICATE: "untrusted-certificate";
  /** A port took the request but did not answer in time. */
  readonly TIMEOUT: "timeout";
  /** The answer had an HTTP status other than 200. */
  readonly HTTP_STATUS: "http-status";
  /** The answer was not a JSON object of Base64 values. */
  readonly BAD_ANSWER: "bad-answer";
  /** The adapter did not answer within the service's `Adapter Timeout` (61908); the session is gone. */
  readonly ADAPTER_TIMEOUT: "adapter-timeout";
  /** The session's adapter crashed, exited or was ended by a release (61907); the session is gone. */
  readonly ADAPTER_ENDED: "adapter-ended";
  /** An echo or a first call opened no session: the adapter or the service refused the page. */
  readonly REFUSED: "refused";
  /** A request or an option was given a wrong argument; nothing was sent. */
  readonly BAD_ARGUMENT: "bad-argument";
};
export type ErrorKindValue = (typeof ErrorKind)[keyof typeof ErrorKind];

/** A request that got no usable answer from the service, an answer that ended or refused the
 *  session, or a request with wrong arguments. */
export declare class TolvarineError extends Error {
  constructor(kind: ErrorKindValue, message: string,
              details?: { status?: number; port?: number; causes?: unknown[]; cause?: unknown;
                          response?: TolvarineResponse });
  readonly name: "TolvarineError";
  readonly kind: ErrorKindValue;
  /** The HTTP status, for ErrorKind.HTTP_STATUS. */
  readonly status: number | null;
  /** The port concerned, when one port was tried or answered. */
  readonly port: number | null;
  /** The failure of each port tried, when no port answered. */
  readonly causes: unknown[];
  /** The answer, for ADAPTER_TIMEOUT, ADAPTER_ENDED and REFUSED. */
  readonly response: TolvarineResponse | null;
  /** The answer's `result`: the adapter's refusal text, or a result code in decimal. */
  readonly result: string | null;
  /** `result` as a number when it is a decimal integer, else null. */
  readonly code: number | null;
}

/** Base64 (RFC 4648, with padding) of bytes. */
export declare function encodeBase64Bytes(bytes: Uint8Array): string;
/** Base64 of the UTF-8 bytes of a text. */
export declare function encodeBase64(text: string): string;
/** The bytes of a Base64 text; throws TypeError when the text is not Base64. */
export declare function decodeBase64Bytes(base64: string): Uint8Array;
/** The UTF-8 text of a Base64 text; bytes that are not UTF-8 become U+FFFD. */
export declare function decodeBase64(base64: string): string;

/** The service reads at most this many members of one request object. */
export declare const MAX_PARAMETERS: 128;

export type PlainValue = string | number | boolean;

/** A parameter value with per-key flags; made by base64() and hidden(). */
export declare class FlaggedValue {
  constructor(value: PlainValue, flags: { base64?: boolean; hide?: boolean });
  readonly value: PlainValue;
  readonly base64: boolean;
  readonly hide: boolean;
}

/** Sends a text Base64-encoded with the flag "<key>_TolvarineBase64Flag". */
export declare function base64(text: string | FlaggedValue): FlaggedValue;
/** Sends a value with the flag "<key>_TolvarineHide" (masked in the service's log). */
export declare function hidden(value: PlainValue | FlaggedValue): FlaggedValue;

export type ParameterValue = PlainValue | FlaggedValue | undefined;
export type Parameters = Record<string, ParameterValue>;

/** The flat parameter object the service reads, with flagged values expanded. */
export declare function buildParameterObject(params: Parameters,
                                             reserved?: Iterable<string>): Record<string, PlainValue>;
/** The url-encoded request body ("Parameter=..."); RangeError above 128 members. */
export declare function encodeRequestBody(object: Record<string, PlainValue>): string;
/** Decodes an answer body; throws TolvarineError (BAD_ANSWER) when it is malformed. */
export declare function decodeAnswer(body: string): Record<string, string>;

/** A decoded answer of the service. */
export interface TolvarineResponse {
  /** Every key of the answer with its decoded value. */
  readonly values: Record<string, string>;
  /** The answer's `result`: a result code in decimal or a text; null when absent. */
  readonly result: string | null;
  /** `result` as a number when it is a decimal integer, else null. */
  readonly code: number | null;
  /** Whether `code` lies in the failure range 61001-61999. */
  readonly failed: boolean;
  /** The session id handed out with this answer (`SessionID`), or null. */
  readonly sessionId: string | null;
  readonly serverVersion: string | null;
  readonly libVersion: string | null;
  readonly installerVersion: string | null;
  /** The port that answered. */
  readonly port: number;
}

export interface TolvarineOptions {
  /** The adapter's path id (preferred way of naming an adapter). */
  pathId?: string;
  /** The adapter's folder, when named by folder and component. */
  libDir?: string;
  /** The adapter's component name, when named by folder and component. */
  comName?: string;
  /** Installer whose version file the service reports (`InstallerVersion`). */
  installerName?: string;
  /** Lowest service version the page accepts; default "0.0.0.0". */
  minServerVersion?: string;
  /** Lowest adapter version the page accepts; the service's default is "0.0.0.0". */
  minLibVersion?: string;
  /** Browser mode: the service keeps the session across TolvarineRelease. */
  browserMode?: boolean;
  /** Default "https"; "http" only for test servers. */
  scheme?: "https" | "http";
  /** Default "127.0.0.1"; "localhost" works too. */
  host?: string;
  /** Default DEFAULT_PORTS. */
  ports?: readonly number[];
  /** How long a request may wait for its answer; 0 waits without end. Default
   *  DEFAULT_TIMEOUT_MS (150000), longer than the service's `Adapter Timeout`. A request
   *  on a session that runs out of it ends the session (TolvarineForceRelease). */
  timeoutMs?: number;
  /** How long a port never heard from may take to answer the probe that
   *  precedes the first request sent to it; 0 waits without end. Default 3000. */
  connectTimeoutMs?: number;
  /** Ends every request of this client (waiting ones are never sent). */
  signal?: AbortSignal;
  /** Where to read the browser's local-network permission; default
   *  `navigator.permissions`; null never reads it. */
  permissions?: PermissionReader | null;
  /** The origin a Node program's requests come from ("https://localhost"), sent as the
   *  Origin header, since Node sends none; the default host of setValue's `domains`. In a
   *  browser it must be the page's own origin or be left out. */
  origin?: string;
  /** Extra request headers. */
  headers?: Record<string, string>;
  /** The fetch to use; default globalThis.fetch. */
  fetch?: typeof fetch;
  /** Resume a session whose id the page kept. */
  sessionId?: string;
}

/** The part of `navigator.permissions` the client uses. */
export interface PermissionReader {
  query(descriptor: { name: string }): Promise<{ readonly state: string }>;
}

/** Options of a single request. */
export interface CallOptions {
  /** Ends this request (with the signal's reason); a waiting request is never sent, and a
   *  request on a session that is aborted after it was sent ends the session. */
  signal?: AbortSignal;
}

/** What availability() found. */
export type Availability =
  | { readonly state: "ready"; readonly port: number;
      /** The service's version as last reported to this page, or null: the
       *  service names it only when a session is opened or echoed. */
      readonly serverVersion: string | null }
  | { readonly state: "unreachable" | "permission-denied" | "permission-prompt" | "untrusted-certificate";
      /** A sentence for the user or the log that says what to do. */
      readonly message: string;
      readonly error: TolvarineError };

export interface SetValueOptions extends CallOptions {
  /** Hosts whose pages may read the value ("a.b", ".c.d" for any subdomain);
   *  default: the page's own host in a browser, the `origin` option's host in Node. */
  domains?: string | readonly string[];
  /** Idle lifetime in minutes; 0 (default) never expires. */
  timeout?: number;
  /** Mask the value in the service's log; default true. */
  hide?: boolean;
}

/** A page's connection to one adapter through the Tolvarine service. */
export declare class TolvarineClient {
  constructor(options?: TolvarineOptions);
  /** The session id in use, or null before the first answer. */
  readonly sessionId: string | null;
  /** The port that answered last, or null. */
  readonly port: number | null;
  /** Forgets the session id; the next request opens a new session. */
  forgetSession(): void;
  /** Whether the service can be reached, without opening a session or calling
   *  an adapter; rejects only when aborted. */
  availability(options?: CallOptions): Promise<Availability>;
  /** Echo: opens the session when there is none; `result` is "0". Rejects with REFUSED
   *  when no session is opened. */
  echo(options?: CallOptions): Promise<TolvarineResponse>;
  /** Calls a function of the adapter; `result` holds the adapter's answer. Rejects with
   *  ADAPTER_TIMEOUT or ADAPTER_ENDED when the session ends, with REFUSED when a first call
   *  opens no session. */
  call(functionName: string, params?: Parameters, options?: CallOptions): Promise<TolvarineResponse>;
  /** Ends the session; null when there is none. */
  release(options?: { force?: boolean; signal?: AbortSignal }): Promise<TolvarineResponse | null>;
  /** Stores a text in the value store; `result` is "0" or a result code. */
  setValue(channel: string, value: string, options?: SetValueOptions): Promise<TolvarineResponse>;
  /** Reads a channel of the value store; `result` is the text ("" when none). */
  getValue(channel: string, options?: CallOptions): Promise<TolvarineResponse>;
}
