// Builds the npm package of the page client: stages the published files
// with the version made from the project's version, packs them with
// `npm pack`, and unpacks the tarball as a consumer's
// node_modules/tolvarine-client, which the tests import.
//
//   node scripts/pack.mjs OUT-FOLDER
//
// Leaves in OUT-FOLDER: tolvarine-client-VERSION.tgz (publish it with
// `npm publish OUT-FOLDER/tolvarine-client-VERSION.tgz`) and
// consumer/node_modules/tolvarine-client. Prints the tarball's path.

import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { packageVersion, projectVersion } from "./project-version.mjs";

const clientRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

// Fields of the source package.json that are the checkout's, not the package's.
const SOURCE_ONLY = ["scripts", "devDependencies"];

/**
 * @param {string} out the folder to write into (created; its earlier
 *   package files are replaced)
 * @returns {{tarball: string, consumer: string, version: string}}
 */
export function pack(out) {
  out = path.resolve(out);
  mkdirSync(out, { recursive: true });
  const stage = path.join(out, "stage");
  const consumer = path.join(out, "consumer");
  for (const old of [stage, consumer])
    rmSync(old, { recursive: true, force: true });
  for (const name of readdirSync(out)) {
    if (/^tolvarine-client-.*\.tgz$/.test(name))
      rmSync(path.join(out, name));
  }

  const manifest = JSON.parse(readFileSync(path.join(clientRoot, "package.json"), "utf8"));
  const version = packageVersion(projectVersion());
  manifest.version = version;
  for (const field of SOURCE_ONLY)
    delete manifest[field];
  mkdirSync(stage);
  // npm adds the README and the LICENSE by itself; "files" names the rest.
  for (const file of new Set([...manifest.files, "README.md", "LICENSE"]))
    cpSync(path.join(clientRoot, file), path.join(stage, file), { recursive: true });
  writeFileSync(path.join(stage, "package.json"), JSON.stringify(manifest, null, 2) + "\n");

  const npm = process.platform === "win32" ? "npm.cmd" : "npm";
  const report = JSON.parse(execFileSync(npm, ["pack", "--json", "--pack-destination", out], {
    cwd: stage, encoding: "utf8", stdio: ["ignore", "pipe", "inherit"],
  }));
  const tarball = path.join(out, report[0].filename);
  rmSync(stage, { recursive: true, force: true });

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
  console.log(pack(process.argv[2]).tarball);
}
