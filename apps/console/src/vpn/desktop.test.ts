import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { BRIDGE_GLOBAL, findBridge, isBridge, type VeltroBridge } from "./bridge";
import { DesktopVpnController, STATUS_EVENT } from "./desktop";
import { initialPreviewStatus } from "./preview";
import type { ConnectRequest } from "./types";

// A stand-in for the object the window layer injects: records every call, answers with
// a status unless told to fail, and lets a test hold back the answer to listen.
class FakeBridge implements VeltroBridge {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  listens: Array<{ event: string; id: number }> = [];
  unlistens: Array<{ event: string; id: number }> = [];
  handlers = new Map<number, (payload: unknown) => void>();
  fail: unknown = null;
  holdListen = false;
  private releaseListen: Array<() => void> = [];
  private nextId = 41;

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    if (this.fail !== null) return Promise.reject(this.fail);
    return Promise.resolve({ ...initialPreviewStatus(), via: cmd });
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<number> {
    const id = this.nextId++;
    this.listens.push({ event, id });
    const register = () => this.handlers.set(id, handler);
    if (!this.holdListen) {
      register();
      return Promise.resolve(id);
    }
    return new Promise((resolve) =>
      this.releaseListen.push(() => {
        register();
        resolve(id);
      }),
    );
  }

  unlisten(event: string, id: number): Promise<void> {
    this.unlistens.push({ event, id });
    this.handlers.delete(id);
    return Promise.resolve();
  }

  release(): void {
    for (const r of this.releaseListen.splice(0)) r();
  }

  emit(payload: unknown): void {
    for (const h of [...this.handlers.values()]) h(payload);
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0));
// Waits for what the bridge records; the bound is one only a hang reaches.
const until = (check: () => void) => vi.waitFor(check, { timeout: 60_000, interval: 2 });

beforeAll(async () => {
  // Load the lazily imported modules once, so that later loads settle at once.
  await Promise.all([import("./core"), import("./event")]);
});

let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  (globalThis as Record<string, unknown>)[BRIDGE_GLOBAL] = bridge;
});

afterEach(() => {
  delete (globalThis as Record<string, unknown>)[BRIDGE_GLOBAL];
});

const request: ConnectRequest = {
  gateway: "192.0.2.10:51820",
  profile: "STRONG",
  mode: "pq",
  gateway_id: null,
  toggles: { kill_switch: true, dns_protection: false, split_tunnel: { kind: "full" }, auto_connect: false },
};

describe("DesktopVpnController commands", () => {
  it.each([
    ["status", (c: DesktopVpnController) => c.status(), "vpn_status", {}],
    ["connect", (c: DesktopVpnController) => c.connect(request), "vpn_connect", { request }],
    ["disconnect", (c: DesktopVpnController) => c.disconnect(), "vpn_disconnect", {}],
    [
      "setToggles",
      (c: DesktopVpnController) => c.setToggles(request.toggles),
      "vpn_set_toggles",
      { toggles: request.toggles },
    ],
    ["selectProfile", (c: DesktopVpnController) => c.selectProfile("BASE"), "vpn_select_profile", { profile: "BASE" }],
  ] as const)("%s calls %s with its argument object", async (_op, run, cmd, args) => {
    const answer = await run(new DesktopVpnController());
    expect(bridge.calls).toHaveLength(1);
    expect(bridge.calls[0].cmd).toBe(cmd);
    expect(bridge.calls[0].args).toEqual(args);
    expect(Object.keys(bridge.calls[0].args)).toEqual(Object.keys(args));
    expect((answer as unknown as { via: string }).via).toBe(cmd);
  });

  it("passes the connect request through unchanged, keys in order", async () => {
    await new DesktopVpnController().connect(request);
    const sent = bridge.calls[0].args.request as ConnectRequest;
    expect(Object.keys(sent)).toEqual(["gateway", "profile", "mode", "gateway_id", "toggles"]);
    expect(JSON.stringify(sent)).toBe(JSON.stringify(request));
  });

  it.each([
    ["a string", "already connected or connecting", "already connected or connecting"],
    ["an Error", new Error("bridge broke"), "bridge broke"],
    ["an object", { code: 1 }, '{"code":1}'],
  ])("rejects with plain text when the bridge rejects with %s", async (_kind, reason, text) => {
    bridge.fail = reason;
    await expect(new DesktopVpnController().connect(request)).rejects.toBe(text);
  });

  it("rejects with text when the bridge has gone away", async () => {
    delete (globalThis as Record<string, unknown>)[BRIDGE_GLOBAL];
    await expect(new DesktopVpnController().status()).rejects.toBe("desktop bridge unavailable");
  });

  it("loads the command module once and only when first needed", async () => {
    let loads = 0;
    const core = () => {
      loads++;
      return import("./core");
    };
    const ctl = new DesktopVpnController({ core, event: () => import("./event") });
    expect(loads).toBe(0);
    await ctl.status();
    await ctl.disconnect();
    expect(loads).toBe(1);
  });

  it("tries the module again after a failed load", async () => {
    let attempt = 0;
    const core = () => (++attempt === 1 ? Promise.reject(new Error("load failed")) : import("./core"));
    const ctl = new DesktopVpnController({ core, event: () => import("./event") });
    await expect(ctl.status()).rejects.toThrow("load failed");
    await expect(ctl.status()).resolves.toBeDefined();
  });
});

describe("DesktopVpnController status events", () => {
  it("delivers the payload of each status event until unsubscribed", async () => {
    const ctl = new DesktopVpnController();
    const seen: unknown[] = [];
    const stop = ctl.onStatus((s) => seen.push(s));
    await until(() => expect(bridge.handlers.size).toBe(1));
    expect(bridge.listens).toEqual([{ event: STATUS_EVENT, id: 41 }]);
    bridge.emit({ phase: "connecting" });
    bridge.emit({ phase: "connected" });
    stop();
    expect(bridge.unlistens).toEqual([{ event: "vpn://status", id: 41 }]);
    bridge.emit({ phase: "error" });
    expect(seen).toEqual([{ phase: "connecting" }, { phase: "connected" }]);
    stop();
    expect(bridge.unlistens).toHaveLength(1);
  });

  it("removes a subscription that was cancelled before it was in place", async () => {
    bridge.holdListen = true;
    const ctl = new DesktopVpnController();
    const seen: unknown[] = [];
    const stop = ctl.onStatus((s) => seen.push(s));
    await until(() => expect(bridge.listens).toHaveLength(1));
    stop();
    expect(bridge.unlistens).toHaveLength(0);
    bridge.release();
    await until(() => expect(bridge.unlistens).toHaveLength(1));
    expect(bridge.unlistens).toEqual([{ event: STATUS_EVENT, id: 41 }]);
    expect(bridge.handlers.size).toBe(0);
    bridge.emit({ phase: "connected" });
    expect(seen).toEqual([]);
  });

  it("cancels before even the event module has loaded", async () => {
    let resolveLoad: (m: typeof import("./event")) => void = () => undefined;
    const event = () => new Promise<typeof import("./event")>((r) => (resolveLoad = r));
    const ctl = new DesktopVpnController({ core: () => import("./core"), event });
    const stop = ctl.onStatus(() => undefined);
    stop();
    resolveLoad(await import("./event"));
    await until(() => expect(bridge.unlistens).toHaveLength(1));
    expect(bridge.listens).toHaveLength(1);
    expect(bridge.handlers.size).toBe(0);
  });

  it("keeps two subscriptions apart", async () => {
    const ctl = new DesktopVpnController();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const stopA = ctl.onStatus((s) => a.push(s));
    ctl.onStatus((s) => b.push(s));
    await until(() => expect(bridge.handlers.size).toBe(2));
    stopA();
    bridge.emit(1);
    expect(a).toEqual([]);
    expect(b).toEqual([1]);
  });

  it("survives a bridge that refuses to listen", async () => {
    let refused = false;
    bridge.listen = () => {
      refused = true;
      return Promise.reject("Command plugin:event|listen not allowed by ACL");
    };
    const ctl = new DesktopVpnController();
    const stop = ctl.onStatus(() => undefined);
    await until(() => expect(refused).toBe(true));
    await flush();
    await flush();
    expect(() => stop()).not.toThrow();
  });
});

describe("bridge detection", () => {
  const fn = () => Promise.resolve();
  it.each([
    [{ invoke: fn, listen: fn, unlisten: fn }, true],
    [{ invoke: fn, listen: fn }, false],
    [{ invoke: "x", listen: fn, unlisten: fn }, false],
    [null, false],
    [undefined, false],
    [42, false],
  ])("isBridge(%j) is %s", (value, expected) => {
    expect(isBridge(value)).toBe(expected);
  });

  it("finds the bridge under its global name and never throws", () => {
    expect(findBridge({ [BRIDGE_GLOBAL]: bridge })).toBe(bridge);
    expect(findBridge({})).toBeNull();
    expect(findBridge(null)).toBeNull();
    const hostile = Object.defineProperty({}, BRIDGE_GLOBAL, {
      get() {
        throw new Error("no access");
      },
    });
    expect(findBridge(hostile)).toBeNull();
  });

  it("uses the same global name in the lazily loaded modules", async () => {
    const { readFileSync } = await import("node:fs");
    for (const file of ["core.ts", "event.ts"]) {
      const source = readFileSync(new URL(`./${file}`, import.meta.url), "utf8");
      expect(source).toContain(`.${BRIDGE_GLOBAL}`);
    }
  });
});
