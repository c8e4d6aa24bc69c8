import { afterEach, describe, expect, it } from "vitest";
import { buildConnectRequest, flipToggle, formatUptime, initials, profileOf, togglesOf } from "./format";
import { GATEWAY_KEY, readStoredGateway, storeGateway } from "./storage";
import { defaultToggles, type SplitTunnel, type Toggles, type VpnStatus } from "../vpn/types";

describe("formatUptime", () => {
  it.each([
    [0, "0:00"],
    [59, "0:59"],
    [125, "2:05"],
    [3599, "59:59"],
    [3600, "1:00"],
    [3725, "1:02"],
    [90000, "25:00"],
    [59.9, "0:59"],
    [-5, "0:00"],
    [Number.NaN, "0:00"],
    [null, "0:00"],
    ["120", "0:00"],
  ])("formats %j as %s", (secs, text) => {
    expect(formatUptime(secs)).toBe(text);
  });
});

describe("buildConnectRequest", () => {
  const toggles: Toggles = {
    kill_switch: false,
    dns_protection: true,
    split_tunnel: { kind: "exclude", cidrs: [] },
    auto_connect: true,
  };

  it("sends all five keys in order, trimmed, with the toggles in field order", () => {
    const r = buildConnectRequest("  10.0.0.1:51820 \t", "  ab12  ", "STRONG", "pq", toggles);
    expect(JSON.stringify(r)).toBe(
      '{"gateway":"10.0.0.1:51820","profile":"STRONG","mode":"pq","gateway_id":"ab12",' +
        '"toggles":{"kill_switch":false,"dns_protection":true,"split_tunnel":{"kind":"exclude","cidrs":[]},"auto_connect":true}}',
    );
  });

  it.each(["", "   ", "\n\t "])("sends a blank pin %j as null, never as text", (pin) => {
    expect(buildConnectRequest("1.2.3.4:5", pin, "ULTRA", "hybrid", defaultToggles).gateway_id).toBeNull();
  });

  it("keeps an empty endpoint empty", () => {
    expect(buildConnectRequest("   ", "", "BASE", "classical", defaultToggles).gateway).toBe("");
  });
});

describe("toggles", () => {
  it.each([
    ["kill_switch", { kill_switch: false }],
    ["dns_protection", { dns_protection: false }],
    ["auto_connect", { auto_connect: true }],
    ["split_tunnel", { split_tunnel: { kind: "exclude", cidrs: [] } }],
  ] as const)("flipping %s changes only that field", (key, change) => {
    const next = flipToggle(defaultToggles, key);
    expect(next).toEqual({ ...defaultToggles, ...change });
    expect(Object.keys(next)).toEqual(["kill_switch", "dns_protection", "split_tunnel", "auto_connect"]);
  });

  it.each<[SplitTunnel, SplitTunnel]>([
    [{ kind: "exclude", cidrs: [] }, { kind: "full" }],
    [{ kind: "include", cidrs: ["10.0.0.0/8"] }, { kind: "full" }],
  ])("switches split tunnel %j back to %j", (split, expected) => {
    expect(flipToggle({ ...defaultToggles, split_tunnel: split }, "split_tunnel").split_tunnel).toEqual(expected);
  });

  it("takes defaults field by field from a damaged record", () => {
    const status = {
      toggles: { kill_switch: "yes", dns_protection: false, split_tunnel: { kind: "sideways" }, auto_connect: true },
    } as unknown as VpnStatus;
    expect(togglesOf(status)).toEqual({
      kill_switch: true,
      dns_protection: false,
      split_tunnel: { kind: "full" },
      auto_connect: true,
    });
    expect(togglesOf(null)).toEqual(defaultToggles);
    expect(togglesOf({ toggles: [1, 2] } as unknown as VpnStatus)).toEqual(defaultToggles);
  });

  it("reads the profile of a record, ULTRA without a usable one", () => {
    expect(profileOf({ profile: "BASE" } as VpnStatus)).toBe("BASE");
    expect(profileOf({ profile: "ultra" } as unknown as VpnStatus)).toBe("ULTRA");
    expect(profileOf(null)).toBe("ULTRA");
  });
});

describe("initials", () => {
  it.each([
    ["Maren Holt", "MH"],
    ["Cher", "C"],
    ["Ana Maria Lopez", "AML"],
    ["  spaced   out  ", "so"],
    ["Ørjan Ålund", "ØÅ"],
    ["", ""],
    [42, ""],
  ])("of %j is %j", (name, expected) => {
    expect(initials(name)).toBe(expected);
  });
});

describe("stored gateway", () => {
  const g = globalThis as Record<string, unknown>;
  const original = Object.getOwnPropertyDescriptor(globalThis, "localStorage");

  function memoryStorage(): Storage {
    const map = new Map<string, string>();
    return {
      getItem: (k: string) => map.get(k) ?? null,
      setItem: (k: string, v: string) => void map.set(k, v),
      removeItem: (k: string) => void map.delete(k),
      clear: () => map.clear(),
      key: () => null,
      get length() {
        return map.size;
      },
    };
  }

  afterEach(() => {
    if (original) Object.defineProperty(globalThis, "localStorage", original);
    else delete g.localStorage;
  });

  it("stores only the trimmed endpoint and reads it back", () => {
    const s = memoryStorage();
    Object.defineProperty(globalThis, "localStorage", { value: s, configurable: true });
    storeGateway("  10.0.0.1:51820  ");
    expect(s.getItem(GATEWAY_KEY)).toBe("10.0.0.1:51820");
    expect(readStoredGateway()).toBe("10.0.0.1:51820");
    storeGateway("   ");
    expect(s.getItem(GATEWAY_KEY)).toBe("10.0.0.1:51820");
  });

  it.each([
    ["missing", () => Object.defineProperty(globalThis, "localStorage", { value: undefined, configurable: true })],
    [
      "forbidden",
      () =>
        Object.defineProperty(globalThis, "localStorage", {
          configurable: true,
          get() {
            throw new DOMException("denied", "SecurityError");
          },
        }),
    ],
    [
      "throwing",
      () =>
        Object.defineProperty(globalThis, "localStorage", {
          configurable: true,
          value: {
            getItem() {
              throw new Error("broken");
            },
            setItem() {
              throw new DOMException("full", "QuotaExceededError");
            },
          },
        }),
    ],
  ])("copes with %s storage", (_kind, install) => {
    install();
    expect(readStoredGateway()).toBe("");
    expect(() => storeGateway("10.0.0.1:1")).not.toThrow();
  });
});
