// Loaded with `node --import`: makes "tolvarine-client" resolve to the
// packed package that scripts/pack.mjs unpacked in the consumer folder
// $TOLVARINE_CLIENT_CONSUMER, through that package's own "exports". Without
// it, the tests' "tolvarine-client" is the checkout's package itself.

import { register } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const consumer = process.env.TOLVARINE_CLIENT_CONSUMER;
if (consumer === undefined || consumer === "")
  throw new Error("TOLVARINE_CLIENT_CONSUMER names no consumer folder");
register("./package-hooks.mjs", import.meta.url, {
  data: { parentURL: pathToFileURL(path.join(path.resolve(consumer), "index.mjs")).href },
});
