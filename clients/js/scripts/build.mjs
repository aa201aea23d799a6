// Builds the page client for pages without a bundler: dist/tolvarine.min.js,
// one minified script (an IIFE) that defines the global `Tolvarine` with every
// export of tolvarine.js, and its source map dist/tolvarine.min.js.map. npm
// runs it before it packs the package (the "prepare" script); the tests run
// it when they pack.
//
//   node scripts/build.mjs [OUT-FOLDER]    default: dist/ of the package

import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const clientRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

/** The global name the browser build defines. */
export const GLOBAL_NAME = "Tolvarine";

/**
 * Writes the browser build and its source map into a folder.
 * @param {string} [out]
 * @returns {Promise<string>} the script's path
 */
export async function buildBrowserScript(out = path.join(clientRoot, "dist")) {
  let esbuild;
  try {
    esbuild = await import("esbuild");
  } catch (err) {
    throw new Error(`esbuild is not installed: run npm ci in ${clientRoot}`, { cause: err });
  }
  const manifest = JSON.parse(readFileSync(path.join(clientRoot, "package.json"), "utf8"));
  const outfile = path.join(path.resolve(out), "tolvarine.min.js");
  await esbuild.build({
    entryPoints: [path.join(clientRoot, "tolvarine.js")],
    outfile,
    bundle: true,
    format: "iife",
    globalName: GLOBAL_NAME,
    platform: "browser",
    // The browsers that have Local Network Access, and Firefox ESR.
    target: ["es2022"],
    minify: true,
    sourcemap: "linked",
    legalComments: "none",
    banner: { js: `/*! ${manifest.name} ${manifest.version} | ${manifest.license} license */` },
    logLevel: "warning",
  });
  return outfile;
}

if (process.argv[1] !== undefined && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  if (process.argv.length > 3) {
    console.error("usage: node scripts/build.mjs [OUT-FOLDER]");
    process.exit(2);
  }
  try {
    // On standard error: npm runs this before `npm pack --json`, whose
    // report is standard output.
    console.error(`wrote ${path.relative(process.cwd(), await buildBrowserScript(process.argv[2]))}`);
  } catch (err) {
    console.error(`build.mjs: ${err instanceof Error ? err.message : err}`);
    process.exit(1);
  }
}
