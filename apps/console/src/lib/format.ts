import {
  defaultToggles,
  isProfileName,
  type ConnectRequest,
  type ProfileName,
  type SplitTunnel,
  type Toggles,
  type TunnelMode,
  type VpnStatus,
} from "../vpn/types";
import { isRecord } from "./values";

function pad2(n: number): string {
  return n < 10 ? `0${n}` : String(n);
}

/** Session time: "h:mm" from one hour on, "m:ss" below. */
export function formatUptime(secs: unknown): string {
  const s = typeof secs === "number" && Number.isFinite(secs) && secs > 0 ? Math.floor(secs) : 0;
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = s % 60;
  return hours >= 1 ? `${hours}:${pad2(minutes)}` : `${minutes}:${pad2(seconds)}`;
}

/** Letters of an avatar: the first character of every blank-separated word. */
export function initials(name: unknown): string {
  if (typeof name !== "string") return "";
  return name
    .split(" ")
    .filter((word) => word !== "")
    .map((word) => Array.from(word)[0])
    .join("");
}

function isSplitTunnel(value: unknown): value is SplitTunnel {
  if (!isRecord(value)) return false;
  if (value.kind === "full") return true;
  return (
    (value.kind === "include" || value.kind === "exclude") &&
    Array.isArray(value.cidrs) &&
    value.cidrs.every((c) => typeof c === "string")
  );
}

/**
 * The toggles of a status record, field by field; a field that is missing or of the
 * wrong type takes its default, so that what is sent back is always well formed.
 */
export function togglesOf(record: VpnStatus | null | undefined): Toggles {
  const t = isRecord(record) ? (record as unknown as Record<string, unknown>).toggles : undefined;
  if (!isRecord(t)) return defaultToggles;
  return {
    kill_switch: typeof t.kill_switch === "boolean" ? t.kill_switch : defaultToggles.kill_switch,
    dns_protection: typeof t.dns_protection === "boolean" ? t.dns_protection : defaultToggles.dns_protection,
    split_tunnel: isSplitTunnel(t.split_tunnel) ? t.split_tunnel : defaultToggles.split_tunnel,
    auto_connect: typeof t.auto_connect === "boolean" ? t.auto_connect : defaultToggles.auto_connect,
  };
}

/** The profile of a status record; "ULTRA" without a usable record. */
export function profileOf(record: VpnStatus | null | undefined): ProfileName {
  const p = isRecord(record) ? (record as unknown as Record<string, unknown>).profile : undefined;
  return isProfileName(p) ? p : "ULTRA";
}

/** The connect request as the Connection view sends it: five keys in this order. */
export function buildConnectRequest(
  endpoint: string,
  pin: string,
  profile: ProfileName,
  mode: TunnelMode,
  toggles: Toggles,
): ConnectRequest {
  const trimmedPin = pin.trim();
  return {
    gateway: endpoint.trim(),
    profile,
    mode,
    gateway_id: trimmedPin === "" ? null : trimmedPin,
    toggles: {
      kill_switch: toggles.kill_switch,
      dns_protection: toggles.dns_protection,
      split_tunnel: toggles.split_tunnel,
      auto_connect: toggles.auto_connect,
    },
  };
}

export type ToggleKey = "kill_switch" | "dns_protection" | "split_tunnel" | "auto_connect";

/** All four toggles with one of them switched the other way. */
export function flipToggle(toggles: Toggles, key: ToggleKey): Toggles {
  const next: Toggles = {
    kill_switch: toggles.kill_switch,
    dns_protection: toggles.dns_protection,
    split_tunnel: toggles.split_tunnel,
    auto_connect: toggles.auto_connect,
  };
  switch (key) {
    case "kill_switch":
      next.kill_switch = !toggles.kill_switch;
      break;
    case "dns_protection":
      next.dns_protection = !toggles.dns_protection;
      break;
    case "auto_connect":
      next.auto_connect = !toggles.auto_connect;
      break;
    case "split_tunnel":
      next.split_tunnel = toggles.split_tunnel.kind === "full" ? { kind: "exclude", cidrs: [] } : { kind: "full" };
      break;
  }
  return next;
}
