import { useEffect, useId, useMemo, useRef, useState } from "react";
import { useBundle } from "../data";
import { Icon, type IconName } from "../components/icons";
import { Card, KV, ProfileBadge, Row, SectionHeading, Segmented, Stat, ToggleSwitch } from "../components/ui";
import { buildConnectRequest, flipToggle, formatUptime, profileOf, togglesOf, type ToggleKey } from "../lib/format";
import { readStoredGateway, storeGateway } from "../lib/storage";
import { asList, asText, DASH, field, isRecord, text } from "../lib/values";
import { getController, inDesktop } from "../vpn/controller";
import { isProfileName, type TunnelMode, type VpnController, type VpnStatus } from "../vpn/types";

const MODES: ReadonlyArray<{ value: TunnelMode; label: string }> = [
  { value: "hybrid", label: "Hybrid" },
  { value: "pq", label: "PQ-only" },
  { value: "classical", label: "Classical" },
];

/** A counter of the status record as decimal text; 0 when there is none. */
function counter(value: unknown): string {
  if (value === null || value === undefined) return "0";
  return asText(value);
}

export interface ConnectionViewProps {
  /** Supplies the controller on first use; the page's own by default. */
  controller?: () => VpnController;
  /** Whether the page runs inside the desktop program. */
  desktop?: boolean;
}

export function ConnectionView({ controller = getController, desktop = inDesktop }: ConnectionViewProps) {
  const bundle = useBundle();
  const ctl = useMemo(controller, [controller]);
  const [endpoint, setEndpoint] = useState(readStoredGateway);
  const [pin, setPin] = useState("");
  const [mode, setMode] = useState<TunnelMode>("hybrid");
  const [busy, setBusy] = useState(false);
  const [record, setRecord] = useState<VpnStatus | null>(null);
  const open = useRef(true);
  const busyNow = useRef(false);
  const cardIds = useId();

  useEffect(() => {
    open.current = true;
    let alive = true;
    let fromEvent = false;
    ctl.status().then(
      (status) => {
        // An answer that arrives after an event is older than what the view shows.
        if (alive && !fromEvent) setRecord(status);
      },
      () => undefined,
    );
    const unsubscribe = ctl.onStatus((status) => {
      if (!alive) return;
      fromEvent = true;
      setRecord(status);
    });
    return () => {
      alive = false;
      open.current = false;
      unsubscribe();
    };
  }, [ctl]);

  const rawPhase = field(record, "phase");
  const phase = record && typeof rawPhase === "string" ? rawPhase : "disconnected";
  const connected = phase === "connected";
  const connecting = phase === "connecting" || busy;
  const profile = profileOf(record);
  const toggles = togglesOf(record);
  const crypto = isRecord(field(record, "crypto")) ? field(record, "crypto") : null;
  const full = toggles.split_tunnel.kind === "full";

  const finish = () => {
    busyNow.current = false;
    if (open.current) setBusy(false);
  };

  const press = () => {
    if (busyNow.current) return;
    if (connected) {
      busyNow.current = true;
      setBusy(true);
      ctl.disconnect().then(finish, finish);
      return;
    }
    const gateway = endpoint.trim();
    if (desktop && gateway === "") return;
    storeGateway(gateway);
    busyNow.current = true;
    setBusy(true);
    ctl.connect(buildConnectRequest(endpoint, pin, profile, mode, toggles)).then(finish, (error: unknown) => {
      console.error("connect failed", error);
      finish();
    });
  };

  const sendToggle = (key: ToggleKey) => {
    ctl.setToggles(flipToggle(toggles, key)).catch(() => undefined);
  };

  const chooseProfile = (id: unknown) => {
    if (connected || !isProfileName(id)) return;
    ctl.selectProfile(id).catch(() => undefined);
  };

  const stateLine = connected
    ? "Protected"
    : connecting
      ? "Connecting…"
      : phase === "error"
        ? "Connection error"
        : "Not connected";
  const heading = connected ? "Secure tunnel active" : connecting ? "Establishing tunnel" : "Disconnected";

  let meta;
  if (connected && crypto) {
    meta = (
      <>
        <span>{asText(field(record, "gateway"))}</span>
        {" · "}
        <ProfileBadge profile={profile} />
        {" · "}
        <span>{text(crypto, "kem")}</span>
        {field(crypto, "post_quantum") === true && " · post-quantum"}
      </>
    );
  } else if (phase === "error") {
    const err = field(record, "error");
    meta = (
      <span className="error-text" role="alert">
        {err === null || err === undefined || err === "" ? "Could not establish the tunnel." : asText(err)}
      </span>
    );
  } else {
    meta = "Press Connect to establish a post-quantum tunnel.";
  }

  const uptime = field(record, "uptime_secs");
  const mtu = field(record, "mtu");
  const hasMtu = mtu !== null && mtu !== undefined && mtu !== 0;
  const dns = asList(field(record, "dns_servers"));
  const assigned = field(record, "assigned_ip");

  const protection: ReadonlyArray<{ key: ToggleKey; icon: IconName; title: string; desc: string; on: boolean }> = [
    { key: "kill_switch", icon: "shield", title: "Kill switch", desc: "Blocks all traffic if the tunnel drops", on: toggles.kill_switch },
    { key: "dns_protection", icon: "plusCircle", title: "DNS leak protection", desc: "DNS routed only to the VPN resolver", on: toggles.dns_protection },
    { key: "split_tunnel", icon: "globe", title: full ? "Full tunnel" : "Split tunnel", desc: "All traffic through the tunnel", on: full },
    { key: "auto_connect", icon: "bolt", title: "Auto-connect", desc: "Reconnect on wake and network change", on: toggles.auto_connect },
  ];

  return (
    <div className="connection">
      <div className={connected ? "hero connected" : "hero"}>
        <div className="hero-shield">
          <Icon name="shieldCheck" size={42} />
        </div>
        <div className="hero-text">
          {/* A polite live region: each change of phase is read out once it happens. */}
          <div className="hero-state" role="status" aria-live="polite" aria-atomic="true">
            {connected && <span aria-hidden="true">{"● "}</span>}
            {stateLine}
          </div>
          <div className="hero-title">{heading}</div>
          <div className="hero-meta">{meta}</div>
        </div>
        <button
          type="button"
          className={connected ? "btn-large danger" : "btn-large"}
          disabled={connecting}
          onClick={press}
        >
          <Icon name="power" size={18} />
          <span>{connected ? "Disconnect" : connecting ? "Connecting…" : "Connect"}</span>
        </button>
      </div>

      <div hidden={connected}>
        <Card title="Gateway" icon="server" className="gateway-card">
          <Row
            title="Gateway endpoint"
            sub="host:port of your self-hosted Veltro gateway"
            right={
              <input
                className="input mono"
                type="text"
                aria-label="Gateway endpoint"
                placeholder="10.0.0.1:51820"
                spellCheck={false}
                autoComplete="off"
                value={endpoint}
                onChange={(e) => setEndpoint(e.target.value)}
              />
            }
          />
          <Row
            title="Gateway identity pin (optional)"
            sub="hex ML-DSA key to pin; blank = authenticate by signature only"
            right={
              <input
                className="input mono"
                type="text"
                aria-label="Gateway identity pin"
                placeholder="(optional)"
                spellCheck={false}
                autoComplete="off"
                value={pin}
                onChange={(e) => setPin(e.target.value)}
              />
            }
          />
          <Row
            title="Key exchange"
            sub="post-quantum hybrid is recommended"
            right={<Segmented label="Key exchange mode" options={MODES} value={mode} onChange={setMode} />}
          />
          {!desktop && (
            <div className="preview-note">
              {"Preview build — a mock tunnel is shown. The desktop app drives the real Veltro core."}
            </div>
          )}
        </Card>
      </div>

      <div className="grid-4 spaced">
        <Stat
          label="Connection time"
          icon="pulse"
          value={formatUptime(uptime)}
          unit={connected && typeof uptime === "number" && uptime >= 3600 ? "h:m" : "m:s"}
          sub={connected ? "live tunnel" : DASH}
        />
        <Stat label="Rekeys" icon="key" value={counter(field(record, "rekeys"))} unit="gen" sub="forward secret" />
        <Stat
          label="Keepalives"
          icon="arrows"
          value={counter(field(record, "keepalives"))}
          sub={connected ? "tunnel alive" : DASH}
        />
        <Stat
          label="MTU"
          icon="server"
          value={hasMtu ? asText(mtu) : DASH}
          unit={hasMtu ? "bytes" : undefined}
          sub={connected ? "negotiated" : DASH}
        />
      </div>

      <div className="grid-2 spaced">
        <Card title="Protection" icon="lock">
          {protection.map((p) => (
            <Row
              key={p.key}
              lead={<Icon name={p.icon} size={18} className={p.on ? "accent" : "idle"} />}
              title={p.title}
              sub={p.desc}
              right={<ToggleSwitch on={p.on} label={p.title} onClick={() => sendToggle(p.key)} />}
            />
          ))}
        </Card>
        <Card title="Tunnel details" icon="server">
          <KV k="Security profile">
            <ProfileBadge profile={profile} />
          </KV>
          <KV k="Key exchange">{crypto ? text(crypto, "kem") : DASH}</KV>
          <KV k="Authentication">{crypto ? `${text(crypto, "sig")} · verified` : DASH}</KV>
          <KV k="Cipher">{crypto ? text(crypto, "aead") : DASH}</KV>
          <KV k="Assigned IP">
            {assigned === null || assigned === undefined ? DASH : <span className="mono">{asText(assigned)}</span>}
          </KV>
          <KV k="VPN DNS">{dns.length === 0 ? DASH : <span className="mono">{dns.map(asText).join(", ")}</span>}</KV>
        </Card>
      </div>

      <SectionHeading>Security profile</SectionHeading>
      <div className="grid-3">
        {asList(bundle.profiles).map((p, i) => {
          const id = field(p, "id");
          const chosen = id === profile;
          // A short name ("ULTRA profile"); the title and algorithms are its description.
          const name = `${typeof id === "string" ? asText(id).toUpperCase() : asText(id)} profile`;
          const titleId = `${cardIds}-${i}-title`;
          const algosId = `${cardIds}-${i}-algos`;
          const classes = ["card", "profile-card"];
          if (chosen) classes.push("chosen");
          if (connected) classes.push("inert");
          if (connected && !chosen) classes.push("dim");
          return (
            <div
              key={i}
              className={classes.join(" ")}
              role="button"
              aria-label={name}
              aria-describedby={`${titleId} ${algosId}`}
              tabIndex={connected ? -1 : 0}
              aria-pressed={chosen}
              aria-disabled={connected}
              onClick={() => chooseProfile(id)}
              onKeyDown={(e) => {
                if (e.key === "Enter" || e.key === " ") {
                  e.preventDefault();
                  chooseProfile(id);
                }
              }}
            >
              <div className="profile-card-head">
                <ProfileBadge profile={id} />
                {chosen && <Icon name="check" size={18} className="accent" />}
              </div>
              <div className="profile-card-title" id={titleId}>
                {text(p, "title")}
              </div>
              <div className="profile-card-algos" id={algosId}>
                {text(p, "kem")} · {text(p, "sig")}
              </div>
            </div>
          );
        })}
      </div>
    </div>
  );
}
