// Packs the npm package of the page client as `npm pack` in clients/js
// does (the browser build first, then the package's files), and unpacks
// the tarball as a consumer's node_modules/tolvarine-client, which the
// tests import.
//
//   node scripts/pack.mjs OUT-FOLDER
//
// Leaves in OUT-FOLDER: tolvarine-client-VERSION.tgz (publish it with
// `npm publish OUT-FOLDER/tolvarine-client-VERSION.tgz`) and
// consumer/node_modules/tolvarine-client. Prints the tarball's path.

import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { buildBrowserScript } from "./build.mjs";
import { packageVersion, projectVersion } from "./project-version.mjs";

const clientRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

/**
 * @param {string} out the folder to write into (created; its earlier
 *   package files are replaced)
 * @returns {Promise<{tarball: string, consumer: string, version: string}>}
 */
export async function pack(out) {
  out = path.resolve(out);
  mkdirSync(out, { recursive: true });
  const consumer = path.join(out, "consumer");
  rmSync(consumer, { recursive: true, force: true });
  for (const name of readdirSync(out)) {
    if (/^tolvarine-client-.*\.tgz$/.test(name))
      rmSync(path.join(out, name));
  }

  const manifest = JSON.parse(readFileSync(path.join(clientRoot, "package.json"), "utf8"));
  const version = packageVersion(projectVersion());
  if (manifest.version !== version) {
    throw new Error(`package.json has version ${manifest.version}, the project ${version}: ` +
      "run python3 tools/project-facts.py write");
  }
  // What npm's "prepare" does before it packs; the scripts are skipped
  // below so that their output stays out of npm's report.
  await buildBrowserScript();
  const npm = process.platform === "win32" ? "npm.cmd" : "npm";
  const report = JSON.parse(execFileSync(npm, ["pack", "--json", "--ignore-scripts", "--pack-destination", out], {
    cwd: clientRoot, encoding: "utf8", stdio: ["ignore", "pipe", "inherit"],
  }));
  const tarball = path.join(out, report[0].filename);

  const installed = path.join(consumer, "node_modules", manifest.name);
  mkdirSync(installed, { recursive: true });
  execFileSync("tar", ["-xzf", tarball, "-C", installed, "--strip-components=1"]);
  writeFileSync(path.join(consumer, "package.json"), JSON.stringify({ name: "consumer", private: true, type: "module" }) + "\n");
  return { tarball, consumer, version };
}

if (process.argv[1] !== undefined && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  if (process.argv.length !== 3) {
    console.error("usage: node scripts/pack.mjs OUT-FOLDER");
    process.exit(2);
  }
  try {
    console.log((await pack(process.argv[2])).tarball);
  } catch (err) {
    console.error(`pack.mjs: ${err instanceof Error ? err.message : err}`);
    process.exit(1);
  }
}
