// The package: its manifest, its files, and TypeScript declarations that
// match the implementation. tsc checks the implementation's JSDoc (checkJs),
// compares every export's declared type with the type the implementation
// has (both ways), and type-checks a use of the client under --strict.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { cpSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

import * as client from "tolvarine-client";
import { packageVersion, projectVersion } from "../scripts/project-version.mjs";

const clientRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const packageRoot = path.dirname(fileURLToPath(import.meta.resolve("tolvarine-client")));
const packed = packageRoot !== clientRoot;
const tsc = path.join(clientRoot, "node_modules/typescript/bin/tsc");
const noTsc = existsSync(tsc) ? false : "TypeScript is not installed: run npm ci in clients/js";

function runTsc(args, cwd = clientRoot) {
  const r = spawnSync(process.execPath, [tsc, ...args], { cwd, encoding: "utf8" });
  assert.equal(r.status, 0, r.stdout + r.stderr);
}

test("the packed package is complete and publishable", {
  skip: packed ? false : "the tests import the checkout, not a packed package: run test/run.sh unit",
}, () => {
  const manifest = JSON.parse(readFileSync(path.join(packageRoot, "package.json"), "utf8"));
  assert.equal(manifest.name, "tolvarine-client");
  assert.equal(manifest.version, packageVersion(projectVersion()));
  assert.notEqual(manifest.private, true);
  assert.equal(manifest.license, "MIT");
  assert.equal(manifest.type, "module");
  assert.deepEqual(manifest.exports["."], { types: "./tolvarine.d.ts", default: "./tolvarine.js" });
  for (const script of ["preinstall", "install", "postinstall"])
    assert.equal(manifest.scripts?.[script], undefined, `nothing runs when a page's project installs it (${script})`);
  assert.equal(manifest.dependencies, undefined, "the client depends on nothing");
  for (const file of ["tolvarine.js", "tolvarine.d.ts", "README.md", "CHANGELOG.md", "LICENSE",
    "dist/tolvarine.min.js", "dist/tolvarine.min.js.map"])
    assert.ok(existsSync(path.join(packageRoot, file)), `${file} is in the package`);
  for (const file of ["tolvarine.js", "tolvarine.d.ts"])
    assert.equal(readFileSync(path.join(packageRoot, file), "utf8"), readFileSync(path.join(clientRoot, file), "utf8"), file);
  const changes = readFileSync(path.join(packageRoot, "CHANGELOG.md"), "utf8");
  assert.match(changes, new RegExp(`^## ${manifest.version.replaceAll(".", "\\.")}$`, "m"), "the changelog names this version");
});

test("the checkout's manifest carries the project's npm version", () => {
  const manifest = JSON.parse(readFileSync(path.join(clientRoot, "package.json"), "utf8"));
  assert.equal(manifest.name, "tolvarine-client");
  assert.equal(manifest.version, packageVersion(projectVersion()));
  const lock = JSON.parse(readFileSync(path.join(clientRoot, "package-lock.json"), "utf8"));
  assert.equal(lock.version, manifest.version);
  assert.equal(lock.packages[""].version, manifest.version);
  for (const [name, version] of Object.entries(manifest.devDependencies))
    assert.match(version, /^[0-9]+\.[0-9]+\.[0-9]+$/, `${name} is pinned to one version`);
});

test("the browser build defines the global Tolvarine with every export", {
  skip: existsSync(path.join(packageRoot, "dist/tolvarine.min.js")) ? false
    : "no browser build: run test/run.sh unit (it packs the package) or npm run build",
}, () => {
  const script = readFileSync(path.join(packageRoot, "dist/tolvarine.min.js"), "utf8");
  const manifest = JSON.parse(readFileSync(path.join(packageRoot, "package.json"), "utf8"));
  assert.ok(script.startsWith(`/*! tolvarine-client ${manifest.version} | MIT license */`), "a banner with the version");
  assert.doesNotMatch(script, /^\s*(import|export)\b/m, "a classic script, not a module");
  // A page's global scope: the script's own names stay inside its function.
  const browser = { TextEncoder, TextDecoder, btoa, atob, URL, AbortController, setTimeout, clearTimeout };
  const page = { ...browser };
  vm.runInNewContext(script, page);
  assert.deepEqual(Object.keys(page).filter((k) => !(k in browser)), ["Tolvarine"], "one global, Tolvarine");
  assert.deepEqual(Object.keys(page.Tolvarine).sort(), Object.keys(client).sort());
  assert.equal(page.Tolvarine.encodeBase64("Grüße"), client.encodeBase64("Grüße"));
  assert.equal(page.Tolvarine.describeResultCode(61908), client.describeResultCode(61908));
  assert.throws(() => new page.Tolvarine.TolvarineClient({ ports: [] }),
    (err) => err instanceof page.Tolvarine.TolvarineError && err.kind === "bad-argument");

  assert.match(script, /\n\/\/# sourceMappingURL=tolvarine\.min\.js\.map\n?$/);
  const map = JSON.parse(readFileSync(path.join(packageRoot, "dist/tolvarine.min.js.map"), "utf8"));
  assert.equal(map.version, 3);
  assert.deepEqual(map.sources, ["../tolvarine.js"], "the map names the module beside it in the package");
  assert.equal(map.sourcesContent[0], readFileSync(path.join(packageRoot, "tolvarine.js"), "utf8"));
  assert.ok(map.mappings.length > 1000, "the map maps the script");
});

const npm = spawnSync("npm", ["--version"], { encoding: "utf8" }).status === 0;

test("npm installs the package from the checkout's folder and from the tarball", {
  skip: !npm ? "npm is not installed" : !packed ? "the tests import the checkout, not a packed package: run test/run.sh unit" : false,
}, (t) => {
  const tarballs = readdirSync(path.resolve(packageRoot, "../../..")).filter((f) => /^tolvarine-client-.*\.tgz$/.test(f));
  assert.equal(tarballs.length, 1, "scripts/pack.mjs left the tarball beside the consumer");
  const tarball = path.resolve(packageRoot, "../../..", tarballs[0]);
  const use = 'import { TolvarineClient, ErrorKind } from "tolvarine-client";\n' +
    'const c = new TolvarineClient({ origin: "https://localhost" });\n' +
    "console.log(JSON.stringify([typeof c.call, ErrorKind.REFUSED]));\n";
  for (const [why, source] of [["the checkout's folder", clientRoot], ["the tarball", tarball]]) {
    const project = mkdtempSync(path.join(tmpdir(), "tolvarine-install-"));
    t.after(() => rmSync(project, { recursive: true, force: true }));
    writeFileSync(path.join(project, "package.json"), '{"name": "page", "private": true, "type": "module"}\n');
    const installed = spawnSync("npm", ["install", "--offline", "--no-audit", "--no-fund", source], { cwd: project, encoding: "utf8" });
    assert.equal(installed.status, 0, `${why}: ${installed.stdout}${installed.stderr}`);
    const saved = JSON.parse(readFileSync(path.join(project, "package.json"), "utf8"));
    assert.ok(saved.dependencies["tolvarine-client"], `${why}: recorded as a dependency`);
    writeFileSync(path.join(project, "use.mjs"), use);
    const run = spawnSync(process.execPath, ["use.mjs"], { cwd: project, encoding: "utf8" });
    assert.equal(run.status, 0, `${why}: ${run.stderr}`);
    assert.deepEqual(JSON.parse(run.stdout), ["function", "refused"], why);
  }
});

test("npm pack in the checkout builds the browser build and packs the package's files", {
  skip: !npm ? "npm is not installed" : existsSync(path.join(clientRoot, "node_modules/esbuild")) ? false
    : "esbuild is not installed: run npm ci in clients/js",
}, () => {
  const r = spawnSync("npm", ["pack", "--dry-run", "--json"], { cwd: clientRoot, encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  const [report] = JSON.parse(r.stdout);
  assert.equal(report.name, "tolvarine-client");
  assert.equal(report.version, packageVersion(projectVersion()));
  assert.deepEqual(report.files.map((f) => f.path).sort(), [
    "CHANGELOG.md", "LICENSE", "README.md", "dist/tolvarine.min.js", "dist/tolvarine.min.js.map",
    "package.json", "tolvarine.d.ts", "tolvarine.js",
  ]);
  assert.match(r.stderr, /wrote dist\/tolvarine\.min\.js/, "npm ran the build first");
});

test("the project version makes the npm version", () => {
  assert.equal(packageVersion("1.0.22.0804"), "1.0.22");
  assert.equal(packageVersion("2.01.003"), "2.1.3");
  assert.throws(() => packageVersion("1.0"), /three or more/);
  assert.throws(() => packageVersion("1.0.x"), /three or more/);
  assert.match(projectVersion(), /^[0-9]+(\.[0-9]+){2,}$/);
});

test("every export of the module is declared and nothing more", () => {
  const declarations = readFileSync(path.join(packageRoot, "tolvarine.d.ts"), "utf8");
  const declared = new Set([...declarations.matchAll(/^export declare (?:const|function|class) (\w+)/gm)].map((m) => m[1]));
  assert.deepEqual([...declared].sort(), Object.keys(client).sort());
});

test("the implementation type-checks against its JSDoc, and the declarations against a use", { skip: noTsc }, () => {
  runTsc(["-p", path.join(clientRoot, "tsconfig.json")]);
});

test("each export's declared type is the implementation's type", { skip: noTsc }, (t) => {
  // The implementation as plain JavaScript ("impl.js", no declarations of
  // its own) beside the declarations ("tolvarine.js" resolves to them).
  const scratch = mkdtempSync(path.join(tmpdir(), "tolvarine-types-"));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  cpSync(path.join(packageRoot, "tolvarine.js"), path.join(scratch, "impl.js"));
  cpSync(path.join(packageRoot, "tolvarine.d.ts"), path.join(scratch, "tolvarine.d.ts"));
  writeFileSync(path.join(scratch, "package.json"), '{"type": "module"}\n');
  const lines = [
    'import * as I from "./impl.js";',
    'import * as D from "./tolvarine.js";',
    "type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;",
    // Public members only: a class's private fields make it nominal.
    "type Public<T> = { [K in keyof T]: T[K] };",
  ];
  for (const [name, value] of Object.entries(client)) {
    if (typeof value === "function" && /^class\b/.test(Function.prototype.toString.call(value))) {
      lines.push(`export const ${name}Members: Same<Public<InstanceType<typeof I.${name}>>, Public<InstanceType<typeof D.${name}>>> = true;`);
      lines.push(`export const ${name}Construct: Same<ConstructorParameters<typeof I.${name}>, ConstructorParameters<typeof D.${name}>> = true;`);
    } else {
      lines.push(`export const ${name}: Same<typeof I.${name}, typeof D.${name}> = true;`);
    }
  }
  writeFileSync(path.join(scratch, "check.ts"), lines.join("\n") + "\n");
  runTsc(["--noEmit", "--strict", "--allowJs", "--target", "es2022", "--module", "nodenext",
    "--moduleResolution", "nodenext", "--lib", "es2022,dom", "check.ts"], scratch);
});
