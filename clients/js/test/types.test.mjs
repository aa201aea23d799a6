// The TypeScript declarations match the module: every export is declared,
// and a usage file type-checks under --strict (when TypeScript is installed).

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import * as client from "../tolvarine.js";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const tsc = path.join(root, "node_modules/typescript/bin/tsc");

test("every export of the module is declared and nothing more", () => {
  const declarations = readFileSync(path.join(root, "tolvarine.d.ts"), "utf8");
  const declared = new Set([...declarations.matchAll(/^export declare (?:const|function|class) (\w+)/gm)].map((m) => m[1]));
  assert.deepEqual([...declared].sort(), Object.keys(client).sort());
});

test("the declarations type-check a use of the client", {
  skip: existsSync(tsc) ? false : "TypeScript is not installed: run npm ci in clients/js",
}, () => {
  const r = spawnSync(process.execPath, [tsc, "--noEmit", "--strict", "--target", "es2022",
    "--module", "nodenext", "--moduleResolution", "nodenext", "--lib", "es2022,dom",
    path.join(root, "test/types-usage.ts")], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stdout + r.stderr);
});
