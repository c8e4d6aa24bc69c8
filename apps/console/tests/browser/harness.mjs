// Shared pieces of the browser tests: Debian's Chromium driven by playwright-core, the
// built page served from loopback under its content security policy, and a stand-in
// management service on 127.0.0.1:8787.
import { createServer } from "node:http";
import { mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startStaticServer } from "../../scripts/serve.mjs";

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const DIST = join(ROOT, "dist");
export const RESULTS = join(ROOT, "test-results");
export const API_PORT = 8787;
// The bound of every wait for something the page or a fixture must do: only a hang reaches it.
export const HANG_MS = 60_000;

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || "/usr/bin/chromium",
    headless: true,
    chromiumSandbox: false,
    // playwright-core adds --headless, --no-sandbox and a fresh, empty --user-data-dir itself.
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export function startPageServer() {
  return startStaticServer({ root: DIST, port: 0 });
}

/** The nine resources of a healthy service whose numbers differ from the sample's. */
export function liveData() {
  const users = Array.from({ length: 7 }, (_, i) => ({
    name: i === 0 ? "Quinn Live" : `Live User ${i}`,
    email: `live${i}@example.net`,
    role: "Engineer",
    groups: ["live-group"],
    devices: 1,
    mfa: i % 2 === 0,
  }));
  return {
    "/api/profiles": [
      {
        id: "BASE",
        title: "Live Base",
        kem: "ML-KEM-512",
        sig: "ML-DSA-44",
        aead: "AES-256-GCM",
        kdf: "HKDF-SHA-512",
        category: 1,
        use: "plain use",
        useCase: "Live use case text",
      },
      { id: "ULTRA", title: "Live Ultra", kem: "ML-KEM-1024", sig: "ML-DSA-87", aead: "AES-256-GCM", kdf: "HKDF-SHA-512", category: 5, use: "Ultra own use" },
    ],
    "/api/users": users,
    "/api/devices": [
      { name: "live-laptop", user: "Quinn Live", os: "Linux", vpnIp: "10.80.0.2", profile: "ULTRA", posture: "Healthy", status: "Online", lastSeen: "now" },
    ],
    "/api/gateways": [
      { name: "live-gw-1", region: "Live Region", subnet: "10.80.0.0/24", peers: 2, profile: "BASE", health: "Healthy", load: 5 },
    ],
    "/api/sites": [{ a: "live-gw-1", b: "live-gw-2", remote: "10.81.0.0/24", status: "Down", profile: "STRONG" }],
    "/api/policies": [{ name: "Live policy", subjects: "everyone", resource: "any", posture: "—", expiry: "—", effect: "Block" }],
    "/api/sessions": [],
    "/api/audit": [{ time: "11:11:11", actor: "system", event: "Live event", detail: "from the fixture", kind: "ok" }],
    "/api/overview": { activeDevices: 17, enrolledDevices: 23, users: 7, liveSessions: 9, gateways: 4, policyDenies24h: 31 },
  };
}

/**
 * A management service on 127.0.0.1:8787. `answer(path)` may return
 * { status, body (string), hold, cors (default true) } or nothing for the default. A held
 * request is never answered: only the page can end it, by giving up. Each request records
 * whether it is `held` and whether it has `ended` (answered in full, or closed by the page).
 */
export async function startManagementFixture({ data = liveData(), answer = () => undefined } = {}) {
  const requests = [];
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
    const a = answer(path) ?? {};
    const request = { path, method: req.method, headers: req.headers, held: a.hold === true, ended: false };
    requests.push(request);
    res.on("close", () => (request.ended = true));
    if (a.hold) return;
    const headers = { "Content-Type": "application/json" };
    if (a.cors !== false) headers["Access-Control-Allow-Origin"] = "*";
    res.writeHead(a.status ?? (path in data ? 200 : 404), headers);
    res.end(a.body ?? JSON.stringify(data[path] ?? { error: "not found" }));
  });
  await new Promise((resolve, reject) => {
    server.once("error", (e) =>
      reject(new Error(`cannot listen on 127.0.0.1:${API_PORT} for the management fixture: ${e.message}`)),
    );
    server.listen(API_PORT, "127.0.0.1", resolve);
  });
  return {
    requests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

const API_ORIGIN = `http://127.0.0.1:${API_PORT}`;

/**
 * Opens the page in a fresh context. Collects console errors, page errors, policy violations
 * and the requests to the management port that failed. `bridge` is a function run in the page
 * before any of its scripts. With `pausedClock` the page's timers run only when the test moves
 * its clock (`page.clock.runFor`): on a slow machine the page's time limit cannot end a request
 * that is merely slow, and the preview's delays cannot move a state on before the test has read it.
 */
export async function openPage(browser, url, { bridge, bridgeArg, pausedClock = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1160, height: 820 } });
  context.setDefaultTimeout(HANG_MS);
  if (pausedClock) {
    const start = Date.parse("2026-01-01T10:00:00Z");
    await context.clock.install({ time: start });
    await context.clock.pauseAt(start + 1000);
  }
  const page = await context.newPage();
  const problems = { consoleErrors: [], pageErrors: [], violations: [], apiFailures: [] };
  page.on("requestfailed", (request) => {
    if (request.url().startsWith(API_ORIGIN)) problems.apiFailures.push(request.url());
  });
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const location = msg.location()?.url ?? "";
    // The browser's own report of a failed request to the management port is expected
    // whenever the service is down or misbehaves; the page itself logs nothing then.
    const text = msg.text();
    if (location.startsWith(API_ORIGIN) || text.includes(API_ORIGIN)) return;
    problems.consoleErrors.push(text);
  });
  page.on("pageerror", (err) => problems.pageErrors.push(String(err)));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__violations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
    });
  });
  if (bridge) await page.addInitScript(bridge, bridgeArg);
  await page.goto(url);
  return {
    context,
    page,
    problems,
    violations: () => page.evaluate(() => window.__violations),
    close: () => context.close(),
  };
}

export function screenshotPath(name) {
  mkdirSync(RESULTS, { recursive: true });
  return join(RESULTS, name);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
