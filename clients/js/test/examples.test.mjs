// The code examples of the documents, as a reader copies them: each fenced
// block of JavaScript or TypeScript (and each inline script of an HTML block)
// is type-checked with tsc --strict against the package's declarations; JSON
// blocks must parse and shell blocks must pass `bash -n`. A block under the
// line "<!-- example: run in Node against the service -->" is also run in
// Node against the real service (inside with-service.sh), and must end well.
//
// Blocks without a language are answers and listings, not code.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { projectRoot } from "../scripts/project-version.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const clientRoot = path.resolve(here, "..");
const packageRoot = path.dirname(fileURLToPath(import.meta.resolve("tolvarine-client")));
const tsc = path.join(clientRoot, "node_modules/typescript/bin/tsc");
const noTsc = existsSync(tsc) ? false : "TypeScript is not installed: run npm ci in clients/js";

/** The documents whose examples are checked. */
export const DOCUMENTS = ["README.md", "clients/js/README.md", "docs/page-integration.md", "docs/protocol.md"];
const RUN_MARK = "<!-- example: run in Node against the service -->";
const SCRIPT_LANGS = new Map([["js", "mjs"], ["javascript", "mjs"], ["ts", "mts"], ["typescript", "mts"]]);

/**
 * The fenced blocks of a Markdown text.
 * @param {string} text
 * @returns {{lang: string, line: number, code: string, run: boolean}[]} line: the
 *   1-based line of the block's first code line
 */
export function fencedBlocks(text) {
  const lines = text.split("\n");
  const blocks = [];
  for (let i = 0; i < lines.length; i++) {
    const open = /^```([A-Za-z]*)\s*$/.exec(lines[i]);
    if (open === null)
      continue;
    let end = i + 1;
    while (end < lines.length && lines[end] !== "```")
      end++;
    assert.ok(end < lines.length, `a block opened on line ${i + 1} is never closed`);
    let before = i - 1;
    while (before >= 0 && lines[before].trim() === "")
      before--;
    blocks.push({
      lang: open[1].toLowerCase(),
      line: i + 2,
      code: lines.slice(i + 1, end).join("\n") + "\n",
      run: before >= 0 && lines[before].trim() === RUN_MARK,
    });
    i = end;
  }
  return blocks;
}

/** Every block of every document, with the document's name. */
function allBlocks() {
  return DOCUMENTS.flatMap((doc) =>
    fencedBlocks(readFileSync(path.join(projectRoot, doc), "utf8")).map((b) => ({ ...b, doc })));
}

/** A scratch folder where "tolvarine-client" is the package under test. */
function scratchProject(t) {
  const dir = mkdtempSync(path.join(tmpdir(), "tolvarine-examples-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(path.join(dir, "package.json"), '{"name": "examples", "private": true, "type": "module"}\n');
  mkdirSync(path.join(dir, "node_modules"));
  symlinkSync(packageRoot, path.join(dir, "node_modules", "tolvarine-client"), "dir");
  return dir;
}

test("the block reader finds languages, lines and the run mark", () => {
  const text = ["# T", "```js", "a();", "```", "", RUN_MARK, "", "```ts", "let b = 1;", "", "```",
    "```", "plain", "```", "```sh", "echo x", "```"].join("\n");
  assert.deepEqual(fencedBlocks(text), [
    { lang: "js", line: 3, code: "a();\n", run: false },
    { lang: "ts", line: 9, code: "let b = 1;\n\n", run: true },
    { lang: "", line: 13, code: "plain\n", run: false },
    { lang: "sh", line: 16, code: "echo x\n", run: false },
  ]);
  assert.throws(() => fencedBlocks("```js\nnever closed\n"), /never closed/);
});

test("every document has examples to check, and each run mark stands on a script", () => {
  const blocks = allBlocks();
  for (const doc of DOCUMENTS)
    assert.ok(blocks.some((b) => b.doc === doc && b.lang !== ""), `${doc} has code examples`);
  for (const doc of DOCUMENTS.slice(1))
    assert.ok(blocks.some((b) => b.doc === doc && SCRIPT_LANGS.has(b.lang)), `${doc} has a script example`);
  for (const b of blocks.filter((b) => b.run))
    assert.ok(SCRIPT_LANGS.has(b.lang), `${b.doc}:${b.line}: only scripts are run`);
  assert.ok(blocks.filter((b) => b.run).length >= 2, "the Node examples are marked to run");
  const known = new Set([...SCRIPT_LANGS.keys(), "sh", "json", "html", ""]);
  for (const b of blocks)
    assert.ok(known.has(b.lang), `${b.doc}:${b.line}: no check for blocks of "${b.lang}"`);
});

test("the JSON examples parse and the shell examples pass bash -n", () => {
  for (const b of allBlocks()) {
    if (b.lang === "json") {
      assert.doesNotThrow(() => JSON.parse(b.code), `${b.doc}:${b.line}`);
    } else if (b.lang === "sh") {
      const r = spawnSync("bash", ["-n"], { input: b.code, encoding: "utf8" });
      assert.equal(r.status, 0, `${b.doc}:${b.line}: ${r.stderr}`);
    }
  }
});

test("the script examples type-check with tsc --strict", { skip: noTsc }, (t) => {
  const dir = scratchProject(t);
  /** @type {Map<string, {doc: string, line: number}>} */
  const origins = new Map();
  const files = [];
  for (const b of allBlocks()) {
    const scripts = [];
    if (SCRIPT_LANGS.has(b.lang)) {
      scripts.push({ code: b.code, line: b.line, ext: SCRIPT_LANGS.get(b.lang) });
    } else if (b.lang === "html") {
      // Inline scripts of a page: classic scripts, each in a scope of its own.
      const pattern = /<script>\n?([\s\S]*?)<\/script>/g;
      for (const m of b.code.matchAll(pattern)) {
        const line = b.line + b.code.slice(0, m.index).split("\n").length - 1;
        scripts.push({ code: m[1] + "export {};\n", line, ext: "mjs" });
      }
    }
    for (const s of scripts) {
      const name = `${b.doc.replace(/[/.]/g, "-")}-${s.line}.${s.ext}`;
      writeFileSync(path.join(dir, name), s.code);
      origins.set(name, { doc: b.doc, line: s.line });
      files.push(name);
    }
  }
  assert.ok(files.length >= 5, `found ${files.length} scripts`);
  writeFileSync(path.join(dir, "example-page.d.ts"), readFileSync(path.join(here, "example-page.d.ts")));
  writeFileSync(path.join(dir, "tsconfig.json"), JSON.stringify({
    compilerOptions: {
      strict: true, allowJs: true, checkJs: true, noEmit: true, target: "es2022",
      module: "nodenext", moduleResolution: "nodenext", lib: ["es2022", "dom"], types: [],
    },
    files: ["example-page.d.ts", ...files],
  }, null, 2));
  const r = spawnSync(process.execPath, [tsc, "-p", "tsconfig.json", "--pretty", "false"], { cwd: dir, encoding: "utf8" });
  // Each message in the document's own lines.
  const messages = (r.stdout + r.stderr).split("\n").filter((l) => l !== "").map((l) => {
    const m = /^([^(]+)\((\d+),(\d+)\): (.*)$/.exec(l);
    const where = m !== null ? origins.get(m[1]) : undefined;
    return where !== undefined ? `${where.doc}:${where.line + Number(m[2]) - 1}: ${m[4]}` : l;
  });
  assert.equal(r.status, 0, messages.join("\n"));
});

const runSkip = process.env.TOLVARINE_SERVICE === "1" ? false
  : "running the examples needs the real service: run through test/with-service.sh";

test("the examples marked to run end well against the service", { skip: runSkip }, (t) => {
  const dir = scratchProject(t);
  for (const b of allBlocks().filter((b) => b.run)) {
    const file = path.join(dir, `run-${b.doc.replace(/[/.]/g, "-")}-${b.line}.${SCRIPT_LANGS.get(b.lang)}`);
    writeFileSync(file, b.code);
    const r = spawnSync(process.execPath, [file], { cwd: dir, encoding: "utf8", timeout: 60000 });
    assert.equal(r.status, 0, `${b.doc}:${b.line} exited ${r.status}: ${r.stdout}${r.stderr}`);
    assert.doesNotMatch(r.stdout + r.stderr, /refused|failed \(/, `${b.doc}:${b.line}: ${r.stdout}${r.stderr}`);
    t.diagnostic(`${b.doc}:${b.line}: ${r.stdout.trim().replaceAll("\n", " | ")}`);
  }
});
