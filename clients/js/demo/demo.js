// The demo page's logic: one TolvarineClient for the adapter named on the
// page, an availability check that tells the user what to do when the
// service cannot be reached, buttons for echo, an adapter call, the call
// counter and release. Answers are foreign text and are only ever shown as
// text. The status says "ready" only while the latest availability check
// said so; otherwise it names the state, and the guidance below says what to
// do.
//
// With ?client=script the page uses the browser build (the global Tolvarine
// of dist/tolvarine.min.js), as a page without a bundler would; otherwise
// the ES module.

const $ = (id) => document.getElementById(id);
const query = new URLSearchParams(location.search);

/** The client's exports, from the browser build or from the module. */
async function loadClient() {
  if (query.get("client") !== "script")
    return import("../tolvarine.js");
  await new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = "../dist/tolvarine.min.js";
    script.onload = resolve;
    script.onerror = () => reject(new Error("the browser build dist/tolvarine.min.js did not load"));
    document.head.append(script);
  });
  return globalThis.Tolvarine;
}

const { TolvarineClient, TolvarineError, describeResultCode } = await loadClient();
$("client-build").textContent = query.get("client") === "script" ? "dist/tolvarine.min.js (global Tolvarine)" : "tolvarine.js (ES module)";

// The sample adapter installed with the service, and its functions.
const SAMPLE_PATH_ID = "B9A2A7E26A8B8ECD659F271C9E2C88BC";
const DIGEST_FUNCTION = "Sha256";
const COUNT_FUNCTION = "GetCallCount";

$("path-id").value = query.get("pathId") ?? SAMPLE_PATH_ID;
$("call-function").value = query.get("function") ?? DIGEST_FUNCTION;
const countFunction = query.get("countFunction") ?? COUNT_FUNCTION;

let client = null;
let clientPathId = null;
// What the latest availability check found, null before the first.
let available = null;

// Kinds of failure that mean the service cannot be reached from this page:
// after one the availability check runs again, so that the status and the
// guidance say what stands in the way.
const UNREACHABLE_KINDS = new Set(["unreachable", "permission-denied", "permission-prompt", "untrusted-certificate"]);

// One client per adapter: a new path id starts over with a new session.
function currentClient() {
  const pathId = $("path-id").value.trim();
  if (client === null || pathId !== clientPathId) {
    client = new TolvarineClient({ pathId });
    clientPathId = pathId;
  }
  return client;
}

function show(output, text, state) {
  output.textContent = text;
  output.dataset.state = state;
}

function log(text) {
  const item = document.createElement("li");
  item.textContent = `${new Date().toLocaleTimeString()} ${text}`;
  const list = $("log");
  list.prepend(item);
  while (list.children.length > 20)
    list.lastElementChild.remove();
}

function meaning(response) {
  if (response.result === null)
    return "no result";
  if (response.failed)
    return `${response.code}: ${describeResultCode(response.code)}`;
  return "answer of the adapter";
}

// The status line: "ready" only after the availability check said so.
function showStatus() {
  if (available === null)
    show($("status"), "checking…", "checking");
  else if (available.state === "ready")
    show($("status"), "ready", "idle");
  else
    show($("status"), `${available.state}: see "Tolvarine on this computer"`, "error");
}

// Runs one request: marks the outputs busy, shows the answer or the failure.
async function run(label, outputs, request, render) {
  for (const o of outputs)
    show(o, "…", "busy");
  show($("status"), `${label}…`, "busy");
  // A success while the service was not ready checks again: the user may
  // have allowed the site or trusted the certificate meanwhile.
  let recheck = available?.state !== "ready";
  let failed = false;
  try {
    const response = await request(currentClient());
    render(response);
    log(`${label}: result ${JSON.stringify(response.result)} on port ${response.port}`);
    showStatus();
  } catch (err) {
    const text = err instanceof TolvarineError ? `${err.kind}: ${err.message}` : String(err);
    for (const o of outputs)
      show(o, text, "error");
    log(`${label}: ${text}`);
    show($("status"), text, "error");
    failed = true;
    recheck = err instanceof TolvarineError && UNREACHABLE_KINDS.has(err.kind);
  }
  $("session-id").textContent = client?.sessionId ?? "none";
  if (recheck)
    await checkAvailability({ keepStatus: failed });
}

$("echo").addEventListener("click", () => run("Echo", [$("echo-result")], (c) => c.echo(), (r) => {
  show($("server-version"), r.serverVersion ?? "", "done");
  show($("lib-version"), r.libVersion ?? "", "done");
  show($("echo-port"), String(r.port), "done");
  show($("echo-result"), r.result ?? "(none)", r.result === "0" ? "done" : "error");
}));

$("call").addEventListener("click", () => {
  const fn = $("call-function").value.trim();
  const data = $("call-data").value;
  run(`Call ${fn}`, [$("call-result")], (c) => c.call(fn, { data }), (r) => {
    show($("call-meaning"), meaning(r), "done");
    show($("call-result"), r.result ?? "(none)", r.failed || r.result === null ? "error" : "done");
  });
});

$("count").addEventListener("click", () => run(`Call ${countFunction}`, [$("count-result")],
  (c) => c.call(countFunction), (r) => {
    show($("count-result"), r.result ?? "(none)", r.failed || r.result === null ? "error" : "done");
  }));

// Says whether the service can be reached and, when not, shows the one
// paragraph of guidance that fits. It opens no session and calls no adapter.
// keepStatus: after a failed request the status keeps showing the failure,
// and the check updates the availability and the guidance only.
async function checkAvailability({ keepStatus = false } = {}) {
  const output = $("availability");
  show(output, "Checking…", "checking");
  if (!keepStatus)
    show($("status"), "checking…", "checking");
  const check = await currentClient().availability();
  available = check;
  for (const p of $("guidance").querySelectorAll("p"))
    p.hidden = p.id !== `guide-${check.state}`;
  $("guidance").hidden = check.state === "ready";
  if (check.state === "ready") {
    const version = check.serverVersion !== null ? ` ${check.serverVersion}` : "";
    show(output, `Tolvarine${version} is ready (port ${check.port}).`, "ready");
  } else {
    show(output, check.message, check.state);
  }
  if (!keepStatus)
    showStatus();
  log(`availability: ${check.state}`);
}

$("check").addEventListener("click", () => checkAvailability());

$("release").addEventListener("click", () => run("Release", [], async (c) => {
  const response = await c.release();
  return response ?? { result: null, port: c.port };
}, () => {}));

checkAvailability();
