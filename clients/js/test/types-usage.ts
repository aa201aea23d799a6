// Compiled (never run) by types.test.mjs: the declarations must accept the
// client's documented use and refuse misuse (each @ts-expect-error line).

import {
  TolvarineClient, TolvarineError, ErrorKind, ResultCode, base64, hidden,
  describeResultCode, encodeBase64, decodeBase64, type TolvarineResponse, type Availability,
} from "tolvarine-client";

async function use(): Promise<void> {
  const client = new TolvarineClient({ pathId: "B9A2A7E26A8B8ECD659F271C9E2C88BC", timeoutMs: 5000 });
  const echo: TolvarineResponse = await client.echo();
  const code: number | null = echo.code;
  if (code === ResultCode.SERVER_VERSION_TOO_LOW)
    console.log(describeResultCode(code));
  const answer = await client.call("Sha256", { data: "abc", n: 1, flag: true, pin: hidden(base64("1234")) });
  const text: string | null = answer.result;
  const released: TolvarineResponse | null = await client.release({ force: true });
  await client.setValue("chan", "value", { domains: ["localhost"], timeout: 5, hide: false });
  const value: string | null = (await client.getValue("chan")).result;
  const session: string | null = client.sessionId;
  console.log(text, released, value, session, decodeBase64(encodeBase64("x")));
  try {
    await client.echo();
  } catch (err) {
    if (err instanceof TolvarineError && err.kind === ErrorKind.UNREACHABLE)
      console.log(err.causes.length, err.port);
  }

  const controller = new AbortController();
  const guarded = new TolvarineClient({ signal: controller.signal, connectTimeoutMs: 500, permissions: null });
  const check: Availability = await guarded.availability({ signal: AbortSignal.timeout(1000) });
  if (check.state === "ready")
    console.log(check.port, check.serverVersion);
  else
    console.log(check.message, check.error.kind);
  await guarded.call("Sha256", { data: "x" }, { signal: controller.signal });
  await guarded.getValue("chan", { signal: controller.signal });
  if (describeResultCode(ResultCode.ADAPTER_ENDED) !== "" && ErrorKind.PERMISSION_DENIED === "permission-denied")
    console.log(ResultCode.VALUE_CHANNEL_HELD, ResultCode.ADAPTER_TIMEOUT, ErrorKind.UNTRUSTED_CERTIFICATE);

  // @ts-expect-error a ready answer has no message
  if (check.state === "ready") console.log(check.message);
  // @ts-expect-error the signal is an AbortSignal
  await guarded.echo({ signal: "soon" });
  // @ts-expect-error nested objects are not parameters
  await client.call("f", { data: { a: 1 } });
  // @ts-expect-error the value store holds texts
  await client.setValue("chan", 5);
  // @ts-expect-error only https and http
  new TolvarineClient({ scheme: "ftp" });
  // @ts-expect-error result codes are read-only
  ResultCode.SUCCESS = 1;
  // @ts-expect-error the session id is read-only
  client.sessionId = "x";
}

void use;
