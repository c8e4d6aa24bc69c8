import {
  defaultToggles,
  type ConnectRequest,
  type CryptoInfo,
  type ProfileName,
  type Toggles,
  type VpnController,
  type VpnStatus,
} from "./types";

export const PREVIEW_CONNECT_DELAY_MS = 650;
export const PREVIEW_TICK_MS = 1000;
export const PREVIEW_DEFAULT_GATEWAY = "hq-gateway-01";

function copy<T>(value: T): T {
  return structuredClone(value);
}

export function initialPreviewStatus(): VpnStatus {
  return {
    phase: "disconnected",
    profile: "ULTRA",
    toggles: copy(defaultToggles),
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
  };
}

/** The suite the preview pretends to have negotiated for a profile and a mode. */
export function previewCrypto(profile: string, mode: string): CryptoInfo {
  const kemName = profile === "BASE" ? "ML-KEM-512" : profile === "STRONG" ? "ML-KEM-768" : "ML-KEM-1024";
  const sigName = profile === "BASE" ? "ML-DSA-44" : profile === "STRONG" ? "ML-DSA-65" : "ML-DSA-87";
  const kem = mode === "hybrid" ? `${kemName} + X25519 (hybrid)` : mode === "pq" ? kemName : "X25519";
  return {
    kem,
    sig: sigName,
    aead: "AES-256-GCM",
    mode: mode === "hybrid" ? "Hybrid" : mode === "pq" ? "PQ-only" : "Classical",
    post_quantum: mode !== "classical",
    gateway_identity: "preview-mode-no-real-identity",
  };
}

/** A simulated tunnel for the page outside the desktop program. Sends nothing anywhere. */
export class PreviewVpnController implements VpnController {
  private state: VpnStatus = initialPreviewStatus();
  private readonly subs = new Set<(status: VpnStatus) => void>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private pending: ReturnType<typeof setTimeout> | null = null;
  private settlePending: (() => void) | null = null;
  private started = 0;
  // Bumped by every connect and disconnect, so that a completion from an earlier
  // connect can tell it has been overtaken.
  private generation = 0;

  private emit(): void {
    for (const listener of [...this.subs]) {
      try {
        listener(copy(this.state));
      } catch {
        // One failing listener must not starve the others.
      }
    }
  }

  private stopTimers(): void {
    if (this.timer !== null) clearInterval(this.timer);
    if (this.pending !== null) clearTimeout(this.pending);
    this.timer = null;
    this.pending = null;
    // A connect that is overtaken still answers its caller, with the state as it is now.
    const settle = this.settlePending;
    this.settlePending = null;
    settle?.();
  }

  status(): Promise<VpnStatus> {
    return Promise.resolve(copy(this.state));
  }

  connect(request: ConnectRequest): Promise<VpnStatus> {
    this.stopTimers();
    const generation = ++this.generation;
    this.state.phase = "connecting";
    this.state.profile = request.profile;
    this.state.toggles = copy(request.toggles);
    this.state.gateway = request.gateway ? request.gateway : PREVIEW_DEFAULT_GATEWAY;
    this.state.error = null;
    this.emit();

    return new Promise<VpnStatus>((resolve) => {
      this.settlePending = () => resolve(copy(this.state));
      this.pending = setTimeout(() => {
        this.pending = null;
        this.settlePending = null;
        if (generation !== this.generation) {
          resolve(copy(this.state));
          return;
        }
        this.state.phase = "connected";
        this.state.assigned_ip = "10.77.0.2";
        this.state.gateway_ip = "10.77.0.1";
        this.state.dns_servers = ["10.77.0.1"];
        this.state.mtu = 1380;
        this.state.uptime_secs = 0;
        this.state.rekeys = 0;
        this.state.keepalives = 0;
        this.state.crypto = previewCrypto(request.profile, request.mode);
        this.started = Date.now();
        this.emit();
        this.timer = setInterval(() => this.tick(generation), PREVIEW_TICK_MS);
        resolve(copy(this.state));
      }, PREVIEW_CONNECT_DELAY_MS);
    });
  }

  private tick(generation: number): void {
    if (generation !== this.generation || this.state.phase !== "connected") return;
    this.state.uptime_secs = Math.max(0, Math.floor((Date.now() - this.started) / 1000));
    this.state.keepalives += 1;
    this.emit();
  }

  disconnect(): Promise<VpnStatus> {
    this.stopTimers();
    this.generation++;
    this.state.phase = "disconnected";
    this.state.assigned_ip = null;
    this.state.gateway_ip = null;
    this.state.crypto = null;
    this.state.uptime_secs = 0;
    this.emit();
    return Promise.resolve(copy(this.state));
  }

  setToggles(toggles: Toggles): Promise<VpnStatus> {
    this.state.toggles = copy(toggles);
    this.emit();
    return Promise.resolve(copy(this.state));
  }

  selectProfile(profile: ProfileName): Promise<VpnStatus> {
    if (this.state.phase === "disconnected" || this.state.phase === "error") {
      this.state.profile = profile;
      this.emit();
    }
    return Promise.resolve(copy(this.state));
  }

  onStatus(listener: (status: VpnStatus) => void): () => void {
    // Each subscription is its own entry, even when the same function subscribes twice.
    const entry = (status: VpnStatus) => listener(status);
    this.subs.add(entry);
    entry(copy(this.state));
    return () => {
      this.subs.delete(entry);
    };
  }
}
