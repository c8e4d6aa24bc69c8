import type { ReactElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { App } from "../App";
import { sampleBundle } from "../api/sample";
import type { DataBundle } from "../api/types";
import { ProfileBadge } from "../components/ui";
import { BundleContext } from "../data";
import { PreviewVpnController } from "../vpn/preview";
import { DashboardView, DevicesView, GatewaysView, PoliciesView, SessionsView, UsersView } from "./AdminViews";
import { ConnectionView } from "./ConnectionView";
import { EventList } from "./EventList";
import { ProfilesView } from "./ProfilesView";

function render(view: ReactElement, bundle: DataBundle = sampleBundle): string {
  return renderToStaticMarkup(<BundleContext.Provider value={bundle}>{view}</BundleContext.Provider>);
}

const count = (html: string, needle: string) => html.split(needle).length - 1;

const previewController = () => new PreviewVpnController();

const views: Array<[string, ReactElement]> = [
  ["Connection", <ConnectionView controller={previewController} desktop={false} />],
  ["Encryption", <ProfilesView />],
  ["EventList", <EventList />],
  ["Dashboard", <DashboardView />],
  ["Users", <UsersView />],
  ["Devices", <DevicesView />],
  ["Policies", <PoliciesView />],
  ["Gateways", <GatewaysView />],
  ["Sessions", <SessionsView />],
];

const MARKUP = '<img src=x onerror="alert(1)">';

// Every field of every record is markup, and records of the wrong shape are mixed in.
function hostileBundle(): DataBundle {
  const rec = (keys: string[]) => Object.fromEntries(keys.map((k) => [k, MARKUP]));
  const odd = [null, 7, "text", [1, 2], { nested: { deep: true } }];
  const list = (keys: string[]) => [rec(keys), ...odd, Object.fromEntries(keys.map((k) => [k, { k }]))];
  return {
    profiles: list(["id", "title", "kem", "sig", "aead", "kdf", "category", "use"]),
    users: [...list(["name", "email", "role", "groups", "devices", "mfa"]), { name: "X", groups: "admins", mfa: "yes" }],
    devices: list(["name", "user", "os", "vpnIp", "profile", "posture", "status", "lastSeen"]),
    gateways: list(["name", "region", "subnet", "peers", "profile", "health", "load"]),
    sites: list(["a", "b", "remote", "status", "profile"]),
    policies: list(["name", "subjects", "resource", "posture", "expiry", "effect"]),
    sessions: list(["device", "user", "gateway", "profile", "mode", "duration", "rekeys"]),
    audit: list(["time", "actor", "event", "detail", "kind"]),
    overview: { activeDevices: MARKUP, enrolledDevices: [1], users: null, liveSessions: { a: 1 }, gateways: true },
  } as unknown as DataBundle;
}

describe("views with hostile live data", () => {
  it.each(views)("%s shows markup as text and does not fail on odd records", (_name, view) => {
    const html = render(view, hostileBundle());
    expect(html).not.toContain("<img");
    expect(html).not.toMatch(/<[^>]*\sonerror=/);
  });

  it.each(views)("%s shows markup literally", (name, view) => {
    if (name === "Connection") return; // shows no bundle text but the profile cards' titles
    const html = render(view, hostileBundle());
    expect(html).toContain("&lt;img src=x onerror=");
  });

  it("never turns a profile name into a class name of its own", () => {
    expect(renderToStaticMarkup(<ProfileBadge profile={'x" onclick="y'} />)).toContain('class="badge neutral"');
    expect(renderToStaticMarkup(<ProfileBadge profile="hidden" />)).toContain('class="badge neutral"');
    expect(renderToStaticMarkup(<ProfileBadge profile="STRONG" />)).toBe('<span class="badge strong">STRONG</span>');
    expect(renderToStaticMarkup(<ProfileBadge profile={{ a: 1 }} />)).toContain("{&quot;a&quot;:1}");
  });
});

describe("views with the sample bundle", () => {
  it("Dashboard shows the overview numbers, five recent events and the site links", () => {
    const html = render(<DashboardView />);
    for (const text of ["of 6 enrolled", "3 gateways", "fleet health", "default-deny working", ">12<", "24 peers"]) {
      expect(html).toContain(text);
    }
    expect(html).toContain("hq-gateway-01 ⟷ cloud-gateway-aws");
    expect(html).toContain("remote 10.79.0.0/24");
    expect(count(html, 'class="badge green">Up<')).toBe(2);
    expect(html).not.toContain("Policy updated"); // the sixth, oldest event
    expect(html).toContain("Rekey");
  });

  it("Dashboard takes its tiles from the overview even when the lists disagree", () => {
    const bundle = { ...sampleBundle, overview: { ...sampleBundle.overview, activeDevices: 99, enrolledDevices: 120 } };
    const html = render(<DashboardView />, bundle);
    expect(html).toContain(">99<");
    expect(html).toContain("of 120 enrolled");
  });

  it("EventList shows every event with green and amber dots", () => {
    const html = render(<EventList />);
    expect(count(html, 'class="row"')).toBe(6);
    expect(count(html, "dot amber")).toBe(2);
    expect(count(html, "dot green")).toBe(4);
    const odd = { ...sampleBundle, audit: [{ ...sampleBundle.audit[0], kind: "info" }] };
    expect(render(<EventList />, odd)).toContain("dot amber");
  });

  it("Users shows initials, groups and the amber Off for the user without MFA", () => {
    const html = render(<UsersView />);
    expect(html).toContain(">MH<");
    expect(count(html, 'class="badge amber">Off<')).toBe(1);
    expect(count(html, 'class="badge green">On<')).toBe(4);
    expect(html).toContain('class="badge neutral">engineering<');
  });

  it("Devices colours posture and status", () => {
    const html = render(<DevicesView />);
    expect(html).toContain('class="badge amber">Update required<');
    expect(html).toContain('class="badge red">Revoked<');
    expect(count(html, "dot red")).toBe(1);
    expect(count(html, "dot amber")).toBe(2); // Idle and Offline
  });

  it("Policies show Deny for anything but Allow", () => {
    expect(count(render(<PoliciesView />), 'class="badge red">Deny<')).toBe(1);
    const live = { ...sampleBundle, policies: [{ ...sampleBundle.policies[0], effect: "allow" }] };
    expect(render(<PoliciesView />, live)).toContain('class="badge red">Deny<');
  });

  it("Encryption lists the three profiles with their category", () => {
    const html = render(<ProfilesView />);
    const titles = ["Standard PQC Protection", "Enhanced PQC Protection", "Maximum PQC Profile"];
    const positions = titles.map((t) => html.indexOf(t));
    expect(positions.every((p) => p > 0)).toBe(true);
    expect([...positions].sort((a, b) => a - b)).toEqual(positions);
    expect(html).toContain("ML-KEM-768 · ML-DSA-65 · AES-256-GCM · HKDF-SHA-512");
    expect(html).toContain("minimum profile");
  });

  it("Encryption with no profiles shows only the banner", () => {
    const html = render(<ProfilesView />, { ...sampleBundle, profiles: [] });
    expect(html).not.toContain("profile-row");
    expect(html).toContain("banner");
  });

  it("Gateways show the load with a percent sign", () => {
    expect(render(<GatewaysView />)).toContain(">71%<");
  });

  it("Sessions list every session", () => {
    expect(count(render(<SessionsView />), "<tr>")).toBe(4);
  });
});

describe("the Connection view before the first record", () => {
  it("shows Not connected, ULTRA chosen and the default toggles", () => {
    const html = render(<ConnectionView controller={previewController} desktop={false} />);
    expect(html).toContain("Not connected");
    expect(html).toContain("Press Connect to establish a post-quantum tunnel.");
    expect(html).toContain("Full tunnel");
    expect(count(html, 'role="switch" aria-checked="true"')).toBe(3);
    expect(html).toMatch(/profile-card chosen[^>]*>.*?ULTRA/);
    expect(html).toContain("Preview build — a mock tunnel is shown.");
  });

  it("leaves out the preview line inside the desktop program", () => {
    const html = render(<ConnectionView controller={previewController} desktop={true} />);
    expect(html).not.toContain("Preview build");
  });
});

describe("the shell", () => {
  it("starts in client mode on the Connection view with the sample", () => {
    const html = renderToStaticMarkup(<App load={() => new Promise(() => undefined)} />);
    expect(html).toContain('title="Management API offline — showing sample data"');
    expect(html).toContain("Sample");
    expect(html).toContain("<b>Preview build.</b>");
    expect(html).toContain("Your post-quantum tunnel status and controls.");
    expect(html).toContain('title="Toggle theme"');
  });
});

describe("what assistive technology reads", () => {
  const connection = () => render(<ConnectionView controller={previewController} desktop={false} />);

  // The element with this id, and its text up to the next tag.
  const textOfId = (html: string, id: string) => {
    const at = html.indexOf(`id="${id}"`);
    if (at < 0) return null;
    const start = html.indexOf(">", at) + 1;
    return html.slice(start, html.indexOf("<", start));
  };

  it("announces the phase politely", () => {
    expect(connection()).toMatch(/<div class="hero-state" role="status" aria-live="polite" aria-atomic="true">Not connected<\/div>/);
  });

  it("gives each profile card a short name and its title and algorithms as description", () => {
    const html = connection();
    const cards = [...html.matchAll(/role="button" aria-label="([^"]*)" aria-describedby="([^"]*)"/g)];
    expect(cards.map((c) => c[1])).toEqual(["BASE profile", "STRONG profile", "ULTRA profile"]);
    const [titleId, algosId] = cards[2][2].split(" ");
    expect(textOfId(html, titleId)).toBe("Maximum PQC Profile");
    expect(textOfId(html, algosId)).toBe("ML-KEM-1024 · ML-DSA-87");
  });

  it("names the segmented controls", () => {
    expect(connection()).toContain('role="group" aria-label="Key exchange mode"');
    const shell = renderToStaticMarkup(<App load={() => new Promise(() => undefined)} />);
    expect(shell).toContain('class="segmented mode-switch" role="group" aria-label="Console mode"');
  });

  it.each([
    ["Connection", () => connection(), ["Connection time", "Rekeys", "Keepalives", "MTU", "Security profile", "Cipher", "VPN DNS"]],
    ["Dashboard", () => render(<DashboardView />), ["Live sessions", "Gateways", "Policy denies (24h)"]],
    ["Gateways", () => render(<GatewaysView />), ["Subnet", "Peers", "Min. profile", "Load"]],
  ] as const)("%s names every stat tile and label/value line by its label", (_name, draw, labels) => {
    const html = draw();
    const named = [...html.matchAll(/class="(?:stat|kv)" role="group" aria-labelledby="([^"]*)"/g)].map((m) =>
      textOfId(html, m[1]),
    );
    expect(named.length).toBe(count(html, 'class="stat"') + count(html, 'class="kv"'));
    expect(named.every((n) => n !== null && n !== "")).toBe(true);
    for (const label of labels) expect(named).toContain(label);
  });
});
