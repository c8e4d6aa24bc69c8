// The content security policy that the desktop program sends with the page document,
// used by the local server of the browser tests and the preview so that the page is
// always exercised under the policy it ships with.
import { createHash } from "node:crypto";

/** The configured policy: four directives, no script-src (the server adds it). */
export const CONFIGURED_POLICY = [
  "default-src 'self'",
  "img-src 'self' data: asset: http://asset.localhost",
  "style-src 'self' 'unsafe-inline'",
  "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:8787",
].join("; ");

/** A 'sha256-…' source expression for a script text. */
export function scriptHash(source) {
  return `'sha256-${createHash("sha256").update(source, "utf8").digest("base64")}'`;
}

// Stand-ins for the digests of the window layer's own scripts; the page has no inline
// script, so these only have to be well-formed.
export const WINDOW_LAYER_HASHES = [
  scriptHash("/* window layer script 1 */"),
  scriptHash("/* window layer script 2 */"),
  scriptHash("/* window layer script 3 */"),
];

/** The policy as served with an HTML file: the configured one plus script-src 'self' and the hashes. */
export function servedPolicy(hashes = WINDOW_LAYER_HASHES, base = CONFIGURED_POLICY) {
  const directives = base.split(";").map((d) => d.trim()).filter(Boolean);
  const index = directives.findIndex((d) => d.split(/\s+/)[0] === "script-src");
  let parts = index >= 0 ? directives[index].split(/\s+/) : ["script-src"];
  if (!parts.includes("'self'")) parts.push("'self'");
  parts = parts.concat(hashes);
  if (index >= 0) directives[index] = parts.join(" ");
  else directives.push(parts.join(" "));
  return directives.join("; ");
}
