// A small static file server on loopback for the demo page: it serves only
// the demo folder, the client module and its browser build. The browser test uses it; started
// on its own it serves the demo for a person to try:
//   node demo/serve.mjs [port]

import http from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".map": "application/json",
};

/**
 * Serves root/demo/, and root/tolvarine.js and root/dist/tolvarine.min.js
 * (with its source map) on 127.0.0.1.
 * @param {string} root the client folder (clients/js)
 * @param {number} [port] default: a free port
 * @param {{packageRoot?: string}} [options] packageRoot: the folder whose
 *   tolvarine.js and dist/ are served (default root), for instance a packed
 *   package's
 * @returns {Promise<{port: number, close: () => Promise<void>}>}
 */
export async function startStaticServer(root, port = 0, options = {}) {
  const PACKAGE_FILES = new Set(["tolvarine.js", "dist/tolvarine.min.js", "dist/tolvarine.min.js.map"]);
  const allowed = (rel) => PACKAGE_FILES.has(rel) || rel.startsWith("demo/");
  const fileOf = (rel) => path.join(PACKAGE_FILES.has(rel) ? options.packageRoot ?? root : root, rel);
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://localhost");
    const rel = path.posix.normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, "");
    if (req.method !== "GET" || rel.includes("..") || !allowed(rel)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(fileOf(rel));
      res.writeHead(200, {
        "Content-Type": TYPES[path.extname(rel)] ?? "application/octet-stream",
        "Cache-Control": "no-store",
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  const sockets = new Set();
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    async close() {
      for (const s of sockets)
        s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

if (process.argv[1] !== undefined && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
  const s = await startStaticServer(root, Number(process.argv[2] ?? 8000));
  console.log(`demo at http://localhost:${s.port}/demo/index.html (Ctrl-C ends)`);
}
