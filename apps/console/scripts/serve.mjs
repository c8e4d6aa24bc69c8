// A small static server for the built page: loopback only, page paths fall back to the
// page document, HTML answers carry the content security policy.
//   node scripts/serve.mjs [port]     serves dist/ on http://127.0.0.1:<port> (default 4178)
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { join, normalize, sep, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { servedPolicy } from "./policy.mjs";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".json": "application/json",
  ".png": "image/png",
  ".ico": "image/x-icon",
};

function typeOf(path) {
  const dot = path.lastIndexOf(".");
  return TYPES[dot >= 0 ? path.slice(dot).toLowerCase() : ""] ?? "application/octet-stream";
}

async function tryRead(root, key) {
  // The key is relative to the root; anything that would leave it is not a file of ours.
  const full = normalize(join(root, key));
  if (full !== root && !full.startsWith(root + sep)) return null;
  try {
    return { key, body: await readFile(full) };
  } catch {
    return null;
  }
}

/** Finds the file for a request path the way the desktop program's asset server does. */
export async function lookup(root, rawPath) {
  let path;
  try {
    path = decodeURIComponent(rawPath);
  } catch {
    path = rawPath;
  }
  if (path.endsWith("/")) path = path.slice(0, -1);
  if (path.startsWith("/")) path = path.slice(1);
  if (path === "") path = "index.html";
  if (path.includes("\0")) return null;
  return (
    (await tryRead(root, path)) ??
    (await tryRead(root, `${path}.html`)) ??
    (await tryRead(root, `${path}/index.html`)) ??
    (await tryRead(root, "index.html"))
  );
}

export function startStaticServer({ root, port = 0, host = "127.0.0.1", policy = servedPolicy() } = {}) {
  const base = resolve(root);
  const server = createServer(async (req, res) => {
    if (req.method !== "GET" && req.method !== "HEAD") {
      res.writeHead(405, { "Content-Type": "text/plain; charset=utf-8" });
      res.end("method not allowed");
      return;
    }
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const found = await lookup(base, url.pathname);
    if (!found) {
      res.writeHead(500, { "Content-Type": "text/plain; charset=utf-8" });
      res.end("asset not found");
      return;
    }
    const headers = { "Content-Type": typeOf(found.key), "Cache-Control": "no-store" };
    if (found.key.endsWith(".html")) headers["Content-Security-Policy"] = policy;
    res.writeHead(200, headers);
    res.end(req.method === "HEAD" ? undefined : found.body);
  });
  return new Promise((resolveStart, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => {
      const address = server.address();
      resolveStart({ server, url: `http://${host}:${address.port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

if (process.argv[1] && fileURLToPath(import.meta.url) === resolve(process.argv[1])) {
  const port = Number(process.argv[2] ?? 4178);
  const root = join(dirname(fileURLToPath(import.meta.url)), "..", "dist");
  startStaticServer({ root, port }).then(({ url }) => console.log(`serving ${root} on ${url}`));
}
