import { createServer, type IncomingHttpHeaders, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import {
  API_TIMEOUT_MS,
  bundleFromAnswers,
  DEFAULT_API_BASE,
  fetchApi,
  loadConsoleData,
  normalizeBase,
  RESOURCES,
} from "./client";
import { sampleBundle } from "./sample";

// A management service on loopback whose answers each test sets per path. A held answer is
// sent only when the test releases it (or never).
type Answer = { status?: number; body?: string; hold?: boolean };

// Long enough that only a hang reaches it: for the test's own waits, and as the client's time
// limit where a test needs every answer to arrive however slow the machine.
const HANG_MS = 60_000;

const liveBody: Record<string, unknown> = {
  "/api/profiles": [
    { id: "BASE", title: "B", kem: "k", sig: "s", aead: "a", kdf: "d", category: 1, use: "own use", useCase: "case use" },
    { id: "STRONG", title: "S", kem: "k", sig: "s", aead: "a", kdf: "d", category: 3, use: "only use" },
    { id: "ULTRA", title: "U", kem: "k", sig: "s", aead: "a", kdf: "d", category: 5, use: "kept", useCase: null },
  ],
  "/api/users": [{ name: "Live User", email: "live@example.net", role: "Owner", groups: [], devices: 1, mfa: true }],
  "/api/devices": [],
  "/api/gateways": [],
  "/api/sites": [],
  "/api/policies": [],
  "/api/sessions": [],
  "/api/audit": [{ time: "10:00:00", actor: "system", event: "Rekey", detail: "x", kind: "ok" }],
  "/api/overview": { activeDevices: 40, enrolledDevices: 50, users: 9, liveSessions: 7, gateways: 2, policyDenies24h: 0 },
};

let server: Server;
let base = "";
let answers: Record<string, Answer> = {};
const seen: Array<{ path: string; method: string; headers: IncomingHttpHeaders }> = [];
const held: Array<() => void> = [];

beforeAll(async () => {
  server = createServer((req, res) => {
    const path = req.url ?? "";
    seen.push({ path, method: req.method ?? "", headers: req.headers });
    const answer = answers[path] ?? {};
    const send = () => {
      res.writeHead(answer.status ?? 200, { "Content-Type": "application/json" });
      res.end(answer.body ?? JSON.stringify(liveBody[path] ?? null));
    };
    if (answer.hold) held.push(send);
    else send();
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(async () => {
  server.closeAllConnections();
  await new Promise((r) => server.close(r));
});

afterEach(() => {
  answers = {};
  seen.length = 0;
  held.length = 0;
  vi.useRealTimers();
});

describe("loadConsoleData against a service", () => {
  it("reads all nine resources in order and marks the bundle live", async () => {
    const result = await loadConsoleData({ base, timeoutMs: HANG_MS });
    expect(result.live).toBe(true);
    expect(seen.map((s) => s.path)).toEqual(RESOURCES.map(([, p]) => p));
    expect(seen.every((s) => s.method === "GET")).toBe(true);
    for (const s of seen) {
      expect(s.headers.cookie).toBeUndefined();
      expect(s.headers.authorization).toBeUndefined();
    }
    expect(result.bundle.users).toEqual(liveBody["/api/users"]);
    expect(result.bundle.overview).toEqual(liveBody["/api/overview"]);
    expect(result.bundle.audit).toEqual(liveBody["/api/audit"]);
  });

  it("takes the use text from useCase when it is present and not null", async () => {
    const { bundle } = await loadConsoleData({ base, timeoutMs: HANG_MS });
    expect(bundle.profiles.map((p) => p.use)).toEqual(["case use", "only use", "kept"]);
  });

  const failures: Array<[string, Record<string, Answer>]> = [
    ["one resource answers 500", { "/api/audit": { status: 500, body: "{}" } }],
    ["one resource answers 404", { "/api/sites": { status: 404, body: "[]" } }],
    ["one body is not JSON", { "/api/users": { body: "<html>oops</html>" } }],
    ["one body is empty", { "/api/devices": { body: "" } }],
    ["one resource does not answer within the time limit", { "/api/gateways": { hold: true } }],
    ["a list is an object", { "/api/users": { body: JSON.stringify({ name: "x" }) } }],
    ["profiles is not a list", { "/api/profiles": { body: JSON.stringify({ BASE: {} }) } }],
    ["a list is null", { "/api/sessions": { body: "null" } }],
    ["the overview is a list", { "/api/overview": { body: "[1,2]" } }],
    ["the overview is null", { "/api/overview": { body: "null" } }],
    ["the overview is a number", { "/api/overview": { body: "12" } }],
  ];

  it.each(failures)("falls back to the whole sample when %s", async (_name, failing) => {
    answers = failing;
    // The held answer meets the client's own time limit; every other case falls back for its
    // fault alone, however slowly the answers come.
    const holds = Object.values(failing).some((a) => a.hold);
    const result = await loadConsoleData({ base, timeoutMs: holds ? undefined : HANG_MS });
    expect(result.live).toBe(false);
    expect(result.bundle).toBe(sampleBundle);
  });

  it("starts all nine requests before any has answered", async () => {
    answers = Object.fromEntries(RESOURCES.map(([, p]) => [p, { hold: true }]));
    const pending = loadConsoleData({ base, timeoutMs: HANG_MS });
    await vi.waitFor(() => expect(seen.length).toBe(9), { timeout: HANG_MS, interval: 5 });
    for (const send of held.splice(0)) send();
    expect((await pending).live).toBe(true);
  });

  it("falls back when nothing listens", async () => {
    const closed = createServer();
    await new Promise<void>((r) => closed.listen(0, "127.0.0.1", r));
    const port = (closed.address() as AddressInfo).port;
    await new Promise((r) => closed.close(r));
    const result = await loadConsoleData({ base: `http://127.0.0.1:${port}` });
    expect(result).toEqual({ bundle: sampleBundle, live: false });
  });
});

describe("fetchApi", () => {
  it("fails with the path and the status", async () => {
    answers = { "/api/users": { status: 503, body: "[]" } };
    await expect(fetchApi("/api/users", { base, timeoutMs: HANG_MS })).rejects.toThrow("/api/users 503");
  });

  it("reads a 2xx body as JSON", async () => {
    answers = { "/api/overview": { status: 203, body: '{"users":3}' } };
    await expect(fetchApi("/api/overview", { base, timeoutMs: HANG_MS })).resolves.toEqual({ users: 3 });
  });

  it("asks without credentials and with nothing but a GET", async () => {
    const calls: Array<[string, RequestInit | undefined]> = [];
    const fake = (async (url: string, init?: RequestInit) => {
      calls.push([url, init]);
      return new Response("[]", { status: 200 });
    }) as unknown as typeof fetch;
    await fetchApi("/api/users", { base: "http://h:1", fetch: fake });
    expect(calls[0][0]).toBe("http://h:1/api/users");
    expect(calls[0][1]?.method).toBe("GET");
    expect(calls[0][1]?.credentials).toBe("omit");
    expect(calls[0][1]?.headers).toBeUndefined();
    expect(calls[0][1]?.body).toBeUndefined();
  });

  it("gives up after the time limit even while the body is still being read", async () => {
    vi.useFakeTimers();
    let aborted = false;
    const fake = (async (_url: string, init?: RequestInit) => {
      init?.signal?.addEventListener("abort", () => (aborted = true));
      // Headers arrive at once, the body never does.
      return { status: 200, text: () => new Promise<string>(() => undefined) } as unknown as Response;
    }) as unknown as typeof fetch;
    const result = fetchApi("/api/audit", { base: "http://h", fetch: fake });
    const check = expect(result).rejects.toThrow("timed out");
    await vi.advanceTimersByTimeAsync(API_TIMEOUT_MS - 1);
    expect(aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await check;
    expect(aborted).toBe(true);
  });
});

describe("loadConsoleData with an injected fetch", () => {
  it("answers at the first failure without waiting for the others", async () => {
    vi.useFakeTimers();
    const fake = ((url: string) =>
      url.endsWith("/api/users")
        ? Promise.resolve(new Response("x", { status: 500 }))
        : new Promise<Response>(() => undefined)) as unknown as typeof fetch;
    // No timer is advanced: the answer must come from the failure alone.
    const result = await loadConsoleData({ base: "http://h", fetch: fake });
    expect(result.live).toBe(false);
  });

  it("never fails, even when fetch itself throws", async () => {
    const fake = (() => {
      throw new TypeError("no network");
    }) as unknown as typeof fetch;
    await expect(loadConsoleData({ base: "http://h", fetch: fake })).resolves.toEqual({
      bundle: sampleBundle,
      live: false,
    });
  });
});

describe("bundleFromAnswers", () => {
  const good = RESOURCES.map(([key]) => (key === "overview" ? {} : []));

  it("keeps records of an odd shape inside lists for the views to show as text", () => {
    const answers = [...good];
    answers[1] = [null, 3, "text", { name: 5 }];
    answers[0] = [null, "x", { id: "BASE", useCase: 7 }];
    const bundle = bundleFromAnswers(answers);
    expect(bundle.users).toEqual([null, 3, "text", { name: 5 }]);
    expect(bundle.profiles).toEqual([null, "x", { id: "BASE", useCase: 7, use: 7 }]);
  });

  it("refuses a short answer", () => {
    expect(() => bundleFromAnswers(good.slice(1))).toThrow();
  });
});

describe("base address", () => {
  it.each([
    [undefined, DEFAULT_API_BASE],
    ["", DEFAULT_API_BASE],
    ["   ", DEFAULT_API_BASE],
    ["http://10.1.2.3:9000/", "http://10.1.2.3:9000"],
    ["https://mgmt.example.com/base//", "https://mgmt.example.com/base"],
    [" http://127.0.0.1:8787 ", "http://127.0.0.1:8787"],
  ])("normalizes %j to %j", (input, expected) => {
    expect(normalizeBase(input)).toBe(expected);
  });

  it("defaults to the loopback port 8787", () => {
    expect(DEFAULT_API_BASE).toBe("http://127.0.0.1:8787");
  });
});
