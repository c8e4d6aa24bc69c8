import { describe, expect, it } from "vitest";
import { sampleBundle } from "./sample";

describe("sampleBundle", () => {
  it("holds the counts the views rely on", () => {
    const b = sampleBundle;
    expect([b.profiles, b.users, b.devices, b.gateways, b.sites, b.policies, b.sessions, b.audit].map((l) => l.length)).toEqual([
      3, 5, 6, 3, 2, 5, 3, 6,
    ]);
    expect(b.overview).toEqual({
      activeDevices: 4,
      enrolledDevices: 6,
      users: 5,
      liveSessions: 3,
      gateways: 3,
      policyDenies24h: 12,
    });
  });

  it("uses only reserved example domains for people and hosts", () => {
    const text = JSON.stringify(sampleBundle);
    const domains = [...text.matchAll(/[\w.-]+@([\w.-]+)/g)].map((m) => m[1]);
    expect(domains.length).toBe(7);
    for (const d of domains) expect(d).toMatch(/^example\.(com|org|net)$/);
    const company = sampleBundle.users.slice(0, 4).map((u) => u.email.split("@")[1]);
    expect(new Set(company).size).toBe(1);
    expect(sampleBundle.users[4].email.split("@")[1]).not.toBe(company[0]);
    for (const p of sampleBundle.policies.filter((p) => /[a-z]\.[a-z]/.test(p.resource))) {
      expect(p.resource).toMatch(/^[a-z-]+\.corp\.example\.com : 443$/);
    }
  });

  it("ties devices, sessions and audit events to the sample's people", () => {
    const names = new Set(sampleBundle.users.map((u) => u.name));
    for (const d of sampleBundle.devices) expect(names.has(d.user)).toBe(true);
    for (const d of sampleBundle.devices) expect(d.name).toMatch(/^[a-z]+(-[a-z]+)+$/);
    const devices = new Set(sampleBundle.devices.map((d) => d.name));
    for (const s of sampleBundle.sessions) expect(devices.has(s.device)).toBe(true);
    expect(sampleBundle.audit[0].detail).toBe(`${sampleBundle.devices[2].name} via OIDC (Entra ID)`);
  });

  it("cannot be changed by a view", () => {
    expect(Object.isFrozen(sampleBundle.users[0])).toBe(true);
    expect(Object.isFrozen(sampleBundle.users[0].groups)).toBe(true);
  });
});
