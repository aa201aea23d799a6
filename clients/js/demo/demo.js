// The demo page's logic: one TolvarineClient for the adapter named on the
// page, an availability check that tells the user what to do when the
// service cannot be reached, buttons for echo, an adapter call, the call
// counter and release. Answers are foreign text and are only ever shown as
// text.

import { TolvarineClient, TolvarineError, describeResultCode } from "../tolvarine.js";

// The sample adapter installed with the service, and its functions.
const SAMPLE_PATH_ID = "B9A2A7E26A8B8ECD659F271C9E2C88BC";
const DIGEST_FUNCTION = "Sha256";
const COUNT_FUNCTION = "GetCallCount";

const query = new URLSearchParams(location.search);
const $ = (id) => document.getElementById(id);

$("path-id").value = query.get("pathId") ?? SAMPLE_PATH_ID;
$("call-function").value = query.get("function") ?? DIGEST_FUNCTION;
const countFunction = query.get("countFunction") ?? COUNT_FUNCTION;

let client = null;
let clientPathId = null;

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

// Runs one request: marks the outputs busy, shows the answer or the failure.
async function run(label, outputs, request, render) {
  for (const o of outputs)
    show(o, "…", "busy");
  show($("status"), `${label}…`, "busy");
  try {
    const response = await request(currentClient());
    render(response);
    log(`${label}: result ${JSON.stringify(response.result)} on port ${response.port}`);
    show($("status"), "ready", "idle");
checkAvailability();
  } catch (err) {
    const text = err instanceof TolvarineError ? `${err.kind}: ${err.message}` : String(err);
    for (const o of outputs)
      show(o, text, "error");
    log(`${label}: ${text}`);
    show($("status"), text, "error");
  }
  $("session-id").textContent = client?.sessionId ?? "none";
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
async function checkAvailability() {
  const output = $("availability");
  show(output, "Checking…", "checking");
  const check = await currentClient().availability();
  for (const p of $("guidance").querySelectorAll("p"))
    p.hidden = p.id !== `guide-${check.state}`;
  $("guidance").hidden = check.state === "ready";
  if (check.state === "ready") {
    const version = check.serverVersion !== null ? ` ${check.serverVersion}` : "";
    show(output, `Tolvarine${version} is ready (port ${check.port}).`, "ready");
  } else {
    show(output, check.message, check.state);
  }
  log(`availability: ${check.state}`);
}

$("check").addEventListener("click", () => checkAvailability());

$("release").addEventListener("click", () => run("Release", [], async (c) => {
  const response = await c.release();
  return response ?? { result: null, port: c.port };
}, () => {}));

show($("status"), "ready", "idle");
checkAvailability();
