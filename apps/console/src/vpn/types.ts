// Records exchanged with the desktop backend. Keys are snake_case as the backend writes them.

export type ProfileName = "BASE" | "STRONG" | "ULTRA";
export type TunnelMode = "hybrid" | "pq" | "classical";
export type VpnPhase = "disconnected" | "connecting" | "connected" | "error";

export type SplitTunnel =
  | { kind: "full" }
  | { kind: "include"; cidrs: string[] }
  | { kind: "exclude"; cidrs: string[] };

export interface Toggles {
  kill_switch: boolean;
  dns_protection: boolean;
  split_tunnel: SplitTunnel;
  auto_connect: boolean;
}

export interface CryptoInfo {
  kem: string;
  sig: string;
  aead: string;
  mode: string;
  post_quantum: boolean;
  gateway_identity: string;
}

export interface VpnStatus {
  phase: VpnPhase;
  profile: ProfileName;
  toggles: Toggles;
  gateway: string | null;
  assigned_ip: string | null;
  gateway_ip: string | null;
  dns_servers: string[];
  mtu: number | null;
  crypto: CryptoInfo | null;
  uptime_secs: number;
  rekeys: number;
  keepalives: number;
  error: string | null;
  system_tunnel_active: boolean;
}

export interface ConnectRequest {
  gateway: string;
  profile: ProfileName;
  mode: TunnelMode;
  gateway_id: string | null;
  toggles: Toggles;
}

export const defaultToggles: Toggles = Object.freeze({
  kill_switch: true,
  dns_protection: true,
  split_tunnel: Object.freeze({ kind: "full" }) as SplitTunnel,
  auto_connect: false,
}) as Toggles;

export const PROFILE_NAMES: readonly ProfileName[] = ["BASE", "STRONG", "ULTRA"];

export function isProfileName(value: unknown): value is ProfileName {
  return value === "BASE" || value === "STRONG" || value === "ULTRA";
}

/** The controller seam through which the Connection view drives the tunnel. */
export interface VpnController {
  status(): Promise<VpnStatus>;
  connect(request: ConnectRequest): Promise<VpnStatus>;
  disconnect(): Promise<VpnStatus>;
  setToggles(toggles: Toggles): Promise<VpnStatus>;
  selectProfile(profile: ProfileName): Promise<VpnStatus>;
  onStatus(listener: (status: VpnStatus) => void): () => void;
}
