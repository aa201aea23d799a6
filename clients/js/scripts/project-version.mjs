// The project's one version, and the npm version made from it. Everything
// that needs the version (the package, its tests) reads it through here.
//
//   node scripts/project-version.mjs    prints the npm version

import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const clientRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

/** The checkout's top folder. */
export const projectRoot = path.resolve(clientRoot, "../..");

/**
 * The project's version text, the one line of the checkout's VERSION file
 * that the build gives the service ("1.0.22.0804").
 * @param {string} [root] the checkout's top folder
 * @returns {string}
 */
export function projectVersion(root = projectRoot) {
  const file = path.join(root, "VERSION");
  const match = /^([0-9]+(?:\.[0-9]+){3})\r?\n?$/.exec(readFileSync(file, "utf8"));
  if (match === null)
    throw new Error(`${file} does not hold one version of four dotted numbers`);
  return match[1];
}

/**
 * The npm (semantic) version of a project version: its first three fields
 * without leading zeros ("1.0.22.0804" gives "1.0.22"). npm orders versions
 * by these three alone, so a change of the fourth field alone publishes no
 * new package.
 * @param {string} version
 * @returns {string}
 */
export function packageVersion(version) {
  const fields = version.split(".");
  if (fields.length < 3 || !fields.every((f) => /^[0-9]+$/.test(f)))
    throw new Error(`not a version of three or more numbers: ${version}`);
  return fields.slice(0, 3).map((f) => String(Number(f))).join(".");
}

if (process.argv[1] !== undefined && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url))
  console.log(packageVersion(projectVersion()));
