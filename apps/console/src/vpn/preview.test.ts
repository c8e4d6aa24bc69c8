import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PreviewVpnController } from "./preview";
import { defaultToggles, type ConnectRequest, type VpnStatus } from "./types";

function request(overrides: Partial<ConnectRequest> = {}): ConnectRequest {
  return {
    gateway: "10.0.0.1:51820",
    profile: "STRONG",
    mode: "pq",
    gateway_id: null,
    toggles: { ...defaultToggles, split_tunnel: { kind: "full" } },
    ...overrides,
  };
}

function subscribe(ctl: PreviewVpnController) {
  const seen: VpnStatus[] = [];
  const stop = ctl.onStatus((s) => seen.push(s));
  return { seen, stop, last: () => seen[seen.length - 1] };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-01-01T10:00:00Z"));
});

afterEach(() => {
  vi.useRealTimers();
});

describe("PreviewVpnController", () => {
  it("starts disconnected with the backend's initial record", async () => {
    const s = await new PreviewVpnController().status();
    expect(s).toEqual({
      phase: "disconnected",
      profile: "ULTRA",
      toggles: { kill_switch: true, dns_protection: true, split_tunnel: { kind: "full" }, auto_connect: false },
      gateway: null,
      assigned_ip: null,
      gateway_ip: null,
      dns_servers: [],
      mtu: null,
      crypto: null,
      uptime_secs: 0,
      rekeys: 0,
      keepalives: 0,
      error: null,
      system_tunnel_active: false,
    });
  });

  it("connects after 650 ms and then ticks every second", async () => {
    const ctl = new PreviewVpnController();
    const sub = subscribe(ctl);
    const done = ctl.connect(request());
    expect(sub.last().phase).toBe("connecting");
    expect(sub.last().profile).toBe("STRONG");
    expect(sub.last().gateway).toBe("10.0.0.1:51820");

    await vi.advanceTimersByTimeAsync(649);
    expect(sub.last().phase).toBe("connecting");
    await vi.advanceTimersByTimeAsync(1);
    const connected = await done;
    expect(connected.phase).toBe("connected");
    expect(connected).toMatchObject({
      assigned_ip: "10.77.0.2",
      gateway_ip: "10.77.0.1",
      dns_servers: ["10.77.0.1"],
      mtu: 1380,
      uptime_secs: 0,
      rekeys: 0,
      keepalives: 0,
      crypto: {
        kem: "ML-KEM-768",
        sig: "ML-DSA-65",
        aead: "AES-256-GCM",
        mode: "PQ-only",
        post_quantum: true,
        gateway_identity: "preview-mode-no-real-identity",
      },
    });

    await vi.advanceTimersByTimeAsync(1000);
    expect(sub.last()).toMatchObject({ uptime_secs: 1, keepalives: 1 });
    await vi.advanceTimersByTimeAsync(2000);
    expect(sub.last()).toMatchObject({ uptime_secs: 3, keepalives: 3, rekeys: 0 });
  });

  it("follows the clock for the uptime, not the number of ticks", async () => {
    const ctl = new PreviewVpnController();
    const sub = subscribe(ctl);
    ctl.connect(request());
    await vi.advanceTimersByTimeAsync(650);
    vi.setSystemTime(Date.now() + 59_500); // the clock jumps, as after a sleep
    await vi.advanceTimersByTimeAsync(1000);
    expect(sub.last()).toMatchObject({ uptime_secs: 60, keepalives: 1 });
  });

  it.each([
    ["BASE", "hybrid", "ML-KEM-512 + X25519 (hybrid)", "ML-DSA-44", "Hybrid", true],
    ["STRONG", "pq", "ML-KEM-768", "ML-DSA-65", "PQ-only", true],
    ["ULTRA", "classical", "X25519", "ML-DSA-87", "Classical", false],
    ["ULTRA", "hybrid", "ML-KEM-1024 + X25519 (hybrid)", "ML-DSA-87", "Hybrid", true],
  ] as const)("negotiates %s with mode %s", async (profile, mode, kem, sig, modeName, pq) => {
    const ctl = new PreviewVpnController();
    const done = ctl.connect(request({ profile, mode }));
    await vi.advanceTimersByTimeAsync(650);
    expect((await done).crypto).toMatchObject({ kem, sig, mode: modeName, post_quantum: pq });
  });

  it("shows its default gateway for an empty endpoint and ignores the pin", async () => {
    const ctl = new PreviewVpnController();
    ctl.connect(request({ gateway: "", gateway_id: "abcd" }));
    await vi.advanceTimersByTimeAsync(650);
    const s = await ctl.status();
    expect(s.gateway).toBe("hq-gateway-01");
    expect(s.crypto?.gateway_identity).toBe("preview-mode-no-real-identity");
  });

  it("disconnects, keeping profile, toggles, gateway and counters, and stops ticking", async () => {
    const ctl = new PreviewVpnController();
    const sub = subscribe(ctl);
    ctl.connect(request({ toggles: { ...defaultToggles, auto_connect: true } }));
    await vi.advanceTimersByTimeAsync(3650);
    const s = await ctl.disconnect();
    expect(s).toMatchObject({
      phase: "disconnected",
      assigned_ip: null,
      gateway_ip: null,
      crypto: null,
      uptime_secs: 0,
      profile: "STRONG",
      gateway: "10.0.0.1:51820",
      dns_servers: ["10.77.0.1"],
      mtu: 1380,
      keepalives: 3,
      error: null,
    });
    expect(s.toggles.auto_connect).toBe(true);
    const count = sub.seen.length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(sub.seen.length).toBe(count);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("ignores a pending completion once it was disconnected", async () => {
    const ctl = new PreviewVpnController();
    const sub = subscribe(ctl);
    const first = ctl.connect(request());
    await vi.advanceTimersByTimeAsync(300);
    await ctl.disconnect();
    await vi.advanceTimersByTimeAsync(2000);
    expect(sub.last().phase).toBe("disconnected");
    expect(sub.seen.some((s) => s.phase === "connected")).toBe(false);
    // The overtaken connect still answers its caller.
    await expect(first).resolves.toBeDefined();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("restarts cleanly on a second connect: one timer, the second request wins", async () => {
    const ctl = new PreviewVpnController();
    const sub = subscribe(ctl);
    ctl.connect(request({ profile: "BASE" }));
    await vi.advanceTimersByTimeAsync(650 + 2000);
    ctl.connect(request({ profile: "ULTRA", mode: "hybrid", gateway: "10.9.9.9:1" }));
    expect(sub.last()).toMatchObject({ phase: "connecting", profile: "ULTRA", gateway: "10.9.9.9:1" });
    await vi.advanceTimersByTimeAsync(650);
    expect(sub.last()).toMatchObject({ phase: "connected", keepalives: 0, uptime_secs: 0 });
    expect(vi.getTimerCount()).toBe(1);
    const before = sub.seen.length;
    await vi.advanceTimersByTimeAsync(1000);
    expect(sub.seen.length).toBe(before + 1);
    expect(sub.last().keepalives).toBe(1);
  });

  it("ignores a stale completion from a connect that a second connect overtook", async () => {
    const ctl = new PreviewVpnController();
    const sub = subscribe(ctl);
    ctl.connect(request({ profile: "BASE" }));
    await vi.advanceTimersByTimeAsync(400);
    ctl.connect(request({ profile: "STRONG" }));
    await vi.advanceTimersByTimeAsync(300); // the first one's 650 ms have passed
    expect(sub.last()).toMatchObject({ phase: "connecting", profile: "STRONG" });
    await vi.advanceTimersByTimeAsync(350);
    expect(sub.last()).toMatchObject({ phase: "connected", profile: "STRONG" });
    expect(sub.seen.filter((s) => s.phase === "connected").length).toBe(1);
  });

  it("changes the profile only while disconnected or in error", async () => {
    const ctl = new PreviewVpnController();
    const sub = subscribe(ctl);
    await ctl.selectProfile("BASE");
    expect(sub.last().profile).toBe("BASE");
    ctl.connect(request({ profile: "STRONG" }));
    await vi.advanceTimersByTimeAsync(650);
    const count = sub.seen.length;
    const answer = await ctl.selectProfile("ULTRA");
    expect(answer.profile).toBe("STRONG");
    expect(sub.seen.length).toBe(count);
  });

  it("replaces the toggles in any phase and emits", async () => {
    const ctl = new PreviewVpnController();
    const sub = subscribe(ctl);
    ctl.connect(request());
    await vi.advanceTimersByTimeAsync(650);
    const t = { ...defaultToggles, kill_switch: false, split_tunnel: { kind: "exclude" as const, cidrs: [] } };
    await ctl.setToggles(t);
    expect(sub.last().toggles).toEqual(t);
    expect(sub.last().phase).toBe("connected");
  });

  it("hands out copies: changing one changes nothing inside", async () => {
    const ctl = new PreviewVpnController();
    const a: VpnStatus[] = [];
    const b: VpnStatus[] = [];
    ctl.onStatus((s) => a.push(s));
    ctl.onStatus((s) => b.push(s));
    a[0].toggles.kill_switch = false;
    a[0].dns_servers.push("1.1.1.1");
    expect(b[0].toggles.kill_switch).toBe(true);
    const s = await ctl.status();
    expect(s.toggles.kill_switch).toBe(true);
    expect(s.dns_servers).toEqual([]);
    const t = { ...defaultToggles, split_tunnel: { kind: "exclude" as const, cidrs: ["10.0.0.0/8"] } };
    await ctl.setToggles(t);
    (t.split_tunnel.cidrs as string[]).push("x");
    expect((await ctl.status()).toggles.split_tunnel).toEqual({ kind: "exclude", cidrs: ["10.0.0.0/8"] });
  });

  it("calls a new listener at once and stops calling it after unsubscribing", async () => {
    const ctl = new PreviewVpnController();
    const seen: string[] = [];
    const stop = ctl.onStatus((s) => seen.push(s.phase));
    expect(seen).toEqual(["disconnected"]);
    stop();
    ctl.connect(request());
    await vi.advanceTimersByTimeAsync(2000);
    expect(seen).toEqual(["disconnected"]);
  });

  it("keeps serving the other listeners when one throws", async () => {
    const ctl = new PreviewVpnController();
    let calls = 0;
    ctl.onStatus(() => {
      calls++;
      if (calls > 1) throw new Error("listener fault");
    });
    const sub = subscribe(ctl);
    await ctl.selectProfile("BASE");
    expect(sub.last().profile).toBe("BASE");
  });
});
