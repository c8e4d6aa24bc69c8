import type {
  AuditEvent,
  DataBundle,
  DeviceRecord,
  GatewayRecord,
  PolicyRecord,
  ProfileRecord,
  SessionRecord,
  SiteRecord,
  UserRecord,
} from "./types";

// Built-in sample shown whenever the management service cannot be read in full.
// Every person, address and machine below is made up.

const profiles: ProfileRecord[] = [
  {
    id: "BASE",
    title: "Standard PQC Protection",
    kem: "ML-KEM-512",
    sig: "ML-DSA-44",
    aead: "AES-256-GCM",
    kdf: "HKDF-SHA-512",
    category: 1,
    use: "Everyday remote access and general business traffic.",
  },
  {
    id: "STRONG",
    title: "Enhanced PQC Protection",
    kem: "ML-KEM-768",
    sig: "ML-DSA-65",
    aead: "AES-256-GCM",
    kdf: "HKDF-SHA-512",
    category: 3,
    use: "Corporate, financial, IP and government-contractor networks.",
  },
  {
    id: "ULTRA",
    title: "Maximum PQC Profile",
    kem: "ML-KEM-1024",
    sig: "ML-DSA-87",
    aead: "AES-256-GCM",
    kdf: "HKDF-SHA-512",
    category: 5,
    use: "Defense-related and long-term confidential systems.",
  },
];

const users: UserRecord[] = [
  { name: "Maren Holt", email: "maren.holt@example.com", role: "Owner", groups: ["admins", "engineering"], devices: 3, mfa: true },
  { name: "Tobias Lindqvist", email: "tobias.lindqvist@example.com", role: "Admin", groups: ["admins"], devices: 2, mfa: true },
  { name: "Priya Raman", email: "priya.raman@example.com", role: "Engineer", groups: ["engineering"], devices: 2, mfa: true },
  { name: "Jonas Weber", email: "jonas.weber@example.com", role: "Analyst", groups: ["finance"], devices: 1, mfa: false },
  { name: "Elena Duarte", email: "elena.duarte@example.org", role: "Contractor", groups: ["contractors"], devices: 1, mfa: true },
];

const [maren, tobias, priya, jonas, elena] = users.map((u) => u.name);

const devices: DeviceRecord[] = [
  { name: "maren-macbook-pro", user: maren, os: "macOS 27.2", vpnIp: "10.77.0.2", profile: "ULTRA", posture: "Healthy", status: "Online", lastSeen: "now" },
  { name: "maren-iphone", user: maren, os: "iOS 26.1", vpnIp: "10.77.0.7", profile: "STRONG", posture: "Healthy", status: "Online", lastSeen: "2m ago" },
  { name: "tobias-thinkpad", user: tobias, os: "Ubuntu 26.04", vpnIp: "10.77.0.4", profile: "STRONG", posture: "Healthy", status: "Online", lastSeen: "now" },
  { name: "priya-workstation", user: priya, os: "Fedora 42", vpnIp: "10.77.0.9", profile: "STRONG", posture: "Healthy", status: "Idle", lastSeen: "18m ago" },
  { name: "jonas-surface", user: jonas, os: "Windows 11", vpnIp: "—", profile: "BASE", posture: "Update required", status: "Offline", lastSeen: "3h ago" },
  { name: "ed-macbook-air", user: elena, os: "macOS 26.4", vpnIp: "—", profile: "STRONG", posture: "Revoked", status: "Blocked", lastSeen: "1d ago" },
];

const gateways: GatewayRecord[] = [
  { name: "hq-gateway-01", region: "US-East / HQ", subnet: "10.77.0.0/24", peers: 24, profile: "STRONG", health: "Healthy", load: 38 },
  { name: "cloud-gateway-aws", region: "AWS us-west-2", subnet: "10.78.0.0/24", peers: 11, profile: "STRONG", health: "Healthy", load: 22 },
  { name: "edge-gateway-tactical", region: "Edge / Field", subnet: "10.79.0.0/24", peers: 3, profile: "ULTRA", health: "Degraded", load: 71 },
];

const sites: SiteRecord[] = [
  { a: "hq-gateway-01", b: "cloud-gateway-aws", remote: "10.78.0.0/24", status: "Up", profile: "STRONG" },
  { a: "hq-gateway-01", b: "edge-gateway-tactical", remote: "10.79.0.0/24", status: "Up", profile: "ULTRA" },
];

const policies: PolicyRecord[] = [
  { name: "Engineering → Git & CI", subjects: "group: engineering", resource: "10.77.20.0/24 : 22,443", posture: "Healthy", expiry: "8h", effect: "Allow" },
  { name: "Finance → ERP", subjects: "group: finance", resource: "erp.corp.example.com : 443", posture: "Healthy + managed", expiry: "4h", effect: "Allow" },
  { name: "Admins → Infrastructure", subjects: "group: admins", resource: "10.77.0.0/16 : any", posture: "Healthy", expiry: "1h", effect: "Allow" },
  { name: "Contractors → Scoped app", subjects: "group: contractors", resource: "portal.corp.example.com : 443", posture: "Healthy", expiry: "2h", effect: "Allow" },
  { name: "Default", subjects: "everyone", resource: "any", posture: "—", expiry: "—", effect: "Deny" },
];

const sessions: SessionRecord[] = [
  { device: devices[0].name, user: maren, gateway: "hq-gateway-01", profile: "ULTRA", mode: "Hybrid", duration: "2h 14m", rekeys: 8 },
  { device: devices[2].name, user: tobias, gateway: "hq-gateway-01", profile: "STRONG", mode: "Hybrid", duration: "47m", rekeys: 2 },
  { device: devices[3].name, user: priya, gateway: "cloud-gateway-aws", profile: "STRONG", mode: "PQ-only", duration: "1h 09m", rekeys: 4 },
];

const audit: AuditEvent[] = [
  { time: "09:42:11", actor: users[1].email, event: "Device enrolled", detail: `${devices[2].name} via OIDC (Entra ID)`, kind: "ok" },
  { time: "09:40:03", actor: "system", event: "Tunnel established", detail: `${devices[0].name} · ULTRA · Hybrid`, kind: "ok" },
  { time: "09:31:55", actor: "admin", event: "Device revoked", detail: `${devices[5].name} — contract ended`, kind: "warn" },
  { time: "09:12:40", actor: "system", event: "Policy denied", detail: `${devices[3].name} → 10.77.0.5:3389 (no rule)`, kind: "warn" },
  { time: "08:58:22", actor: "system", event: "Rekey", detail: "hq-gateway-01 · generation 8", kind: "ok" },
  { time: "08:30:10", actor: users[0].email, event: "Policy updated", detail: "Finance → ERP expiry 4h", kind: "ok" },
];

function freeze<T>(value: T): T {
  if (value !== null && typeof value === "object") {
    for (const inner of Object.values(value)) freeze(inner);
    Object.freeze(value);
  }
  return value;
}

/** The sample bundle; deeply frozen so that no view can change it by accident. */
export const sampleBundle: DataBundle = freeze({
  profiles,
  users,
  devices,
  gateways,
  sites,
  policies,
  sessions,
  audit,
  overview: {
    activeDevices: devices.filter((d) => d.status === "Online" || d.status === "Idle").length,
    enrolledDevices: devices.length,
    users: users.length,
    liveSessions: sessions.length,
    gateways: gateways.length,
    policyDenies24h: 12,
  },
});
