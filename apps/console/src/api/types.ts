// Records of the management API as the views read them. Keys are camelCase as the
// service sends them. Live records are not trusted to match these shapes: the views read
// every field through the helpers in lib/values.ts.

export interface ProfileRecord {
  id: string;
  title: string;
  kem: string;
  sig: string;
  aead: string;
  kdf: string;
  category: number;
  use: string;
}

export interface UserRecord {
  name: string;
  email: string;
  role: string;
  groups: string[];
  devices: number;
  mfa: boolean;
}

export interface DeviceRecord {
  name: string;
  user: string;
  os: string;
  vpnIp: string;
  profile: string;
  posture: string;
  status: string;
  lastSeen: string;
}

export interface GatewayRecord {
  name: string;
  region: string;
  subnet: string;
  peers: number;
  profile: string;
  health: string;
  load: number;
}

export interface SiteRecord {
  a: string;
  b: string;
  remote: string;
  status: string;
  profile: string;
}

export interface PolicyRecord {
  name: string;
  subjects: string;
  resource: string;
  posture: string;
  expiry: string;
  effect: string;
}

export interface SessionRecord {
  device: string;
  user: string;
  gateway: string;
  profile: string;
  mode: string;
  duration: string;
  rekeys: number;
}

export interface AuditEvent {
  time: string;
  actor: string;
  event: string;
  detail: string;
  kind: string;
}

export interface Overview {
  activeDevices: number;
  enrolledDevices: number;
  users: number;
  liveSessions: number;
  gateways: number;
  policyDenies24h: number;
}

export interface DataBundle {
  profiles: ProfileRecord[];
  users: UserRecord[];
  devices: DeviceRecord[];
  gateways: GatewayRecord[];
  sites: SiteRecord[];
  policies: PolicyRecord[];
  sessions: SessionRecord[];
  audit: AuditEvent[];
  overview: Overview;
}

export interface ConsoleData {
  bundle: DataBundle;
  live: boolean;
}
