import type { IconName } from "./components/icons";

export type Mode = "client" | "admin";
export type Theme = "light" | "dark";
export type CountKey = "users" | "devices" | "policies" | "gateways" | "sessions";

export interface NavItem {
  id: string;
  label: string;
  icon: IconName;
  countKey?: CountKey;
}

export interface NavGroup {
  heading: string;
  items: NavItem[];
}

export const clientNav: NavGroup[] = [
  {
    heading: "VPN",
    items: [
      { id: "connection", label: "Connection", icon: "shieldCheck" },
      { id: "profiles", label: "Encryption", icon: "lock" },
      { id: "activity", label: "Activity", icon: "pulse" },
    ],
  },
];

export const adminNav: NavGroup[] = [
  { heading: "Overview", items: [{ id: "dashboard", label: "Dashboard", icon: "tiles" }] },
  {
    heading: "Identity & Access",
    items: [
      { id: "users", label: "Users", icon: "users", countKey: "users" },
      { id: "devices", label: "Devices", icon: "monitor", countKey: "devices" },
      { id: "policies", label: "Access Policies", icon: "sliders", countKey: "policies" },
    ],
  },
  {
    heading: "Network",
    items: [
      { id: "gateways", label: "Gateways", icon: "server", countKey: "gateways" },
      { id: "profiles", label: "Encryption Profiles", icon: "lock" },
    ],
  },
  {
    heading: "Monitoring",
    items: [
      { id: "sessions", label: "Sessions", icon: "pulse", countKey: "sessions" },
      { id: "audit", label: "Audit Log", icon: "list" },
    ],
  },
];

export const viewTitles: Readonly<Record<string, { title: string; subtitle: string }>> = {
  connection: { title: "Connection", subtitle: "Your post-quantum tunnel status and controls." },
  profiles: { title: "Encryption", subtitle: "The three Veltro post-quantum security profiles." },
  activity: { title: "Activity", subtitle: "Recent events on this device." },
  dashboard: { title: "Dashboard", subtitle: "Fleet health across your self-hosted Veltro deployment." },
  users: { title: "Users", subtitle: "People who can enroll devices and connect." },
  devices: { title: "Devices", subtitle: "Enrolled device identities (ML-DSA keys) and posture." },
  policies: { title: "Access Policies", subtitle: "Zero-Trust least-privilege rules, evaluated per connection." },
  gateways: { title: "Gateways", subtitle: "Self-hosted VPN gateways and site-to-site links." },
  sessions: { title: "Sessions", subtitle: "Live tunnels across all gateways." },
  audit: { title: "Audit Log", subtitle: "Authentication, enrollment and policy events." },
};

export function titlesOf(view: string): { title: string; subtitle: string } {
  return Object.prototype.hasOwnProperty.call(viewTitles, view) ? viewTitles[view] : { title: "", subtitle: "" };
}

export const firstView: Record<Mode, string> = { client: "connection", admin: "dashboard" };
