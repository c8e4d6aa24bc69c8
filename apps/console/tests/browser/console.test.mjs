// End-to-end tests of the built page in Chromium, served from loopback with the content
// security policy that the desktop program sends.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import {
  HANG_MS,
  launchBrowser,
  liveData,
  openPage,
  screenshotPath,
  sleep,
  startManagementFixture,
  startPageServer,
} from "./harness.mjs";
import { installFakeBridge } from "./fake-bridge.mjs";
import { servedPolicy } from "../../scripts/policy.mjs";

let browser;
let site;

before(async () => {
  browser = await launchBrowser();
  site = await startPageServer();
});

after(async () => {
  await browser?.close();
  await site?.close();
});

async function waitFor(check, what, timeoutMs = HANG_MS) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

const textOf = async (page, selector) => (await page.locator(selector).first().textContent()).trim();

async function assertClean(session, { allowConsole = [] } = {}) {
  assert.deepEqual(await session.violations(), [], "no policy violation");
  assert.deepEqual(session.problems.pageErrors, [], "no uncaught page error");
  const errors = session.problems.consoleErrors.filter((t) => !allowConsole.some((a) => t.includes(a)));
  assert.deepEqual(errors, [], "no console error");
}

async function navCount(page, label) {
  const item = page.locator(".nav-item", { hasText: label });
  return item.locator(".count").innerText();
}

async function chooseMode(page, label) {
  await page.locator(".mode-switch button", { hasText: label }).click();
}

async function openView(page, label) {
  await page.locator(".nav-item", { hasText: new RegExp(`^${label}`) }).first().click();
}

describe("a fresh start with no management service", () => {
  it("shows the sample, the light theme and the Connection view, under the policy", async () => {
    const response = await fetch(`${site.url}/`);
    assert.equal(response.headers.get("content-security-policy"), servedPolicy());
    const s = await openPage(browser, `${site.url}/`);
    try {
      const { page } = s;
      await page.locator(".hero").waitFor();
      assert.equal(await page.title(), "Veltro Console");
      assert.equal(await page.getAttribute("html", "data-theme"), "light");
      assert.equal(await textOf(page, ".topbar-title"), "Connection");
      assert.equal(await textOf(page, ".subtitle"), "Your post-quantum tunnel status and controls.");
      assert.equal(await textOf(page, ".nav-item.active"), "Connection");
      assert.equal(await page.locator(".mode-switch .active").innerText(), "Client");
      await waitFor(() => s.problems.apiFailures.length >= 9, "the nine refused requests");
      await sleep(400); // the page has had time to turn to live data, which it must not
      const badge = page.locator(".data-badge");
      assert.equal(await badge.innerText(), "Sample");
      assert.equal(await badge.getAttribute("title"), "Management API offline — showing sample data");
      assert.equal(
        await textOf(page, ".banner.info"),
        "Preview build. Showing sample data (management API offline). Start veltro-controllerd for live data. Cryptographic claims reflect the implemented core (ML-KEM / ML-DSA / AES-256-GCM).",
      );
      assert.equal(await textOf(page, ".hero-state"), "Not connected");
      assert.match(await textOf(page, ".gateway-card"), /Preview build — a mock tunnel is shown\. The desktop app drives the real Veltro core\./);
      assert.equal(await page.locator(".brand img").evaluate((img) => img.complete && img.naturalWidth > 0), true);
      await chooseMode(page, "Admin");
      assert.equal(await navCount(page, "Users"), "5");
      await assertClean(s);
    } finally {
      await s.close();
    }
  });

  it("is held to the policy: no other origin, no injected inline script", async () => {
    const s = await openPage(browser, `${site.url}/some/deep/path`);
    try {
      const { page } = s;
      await page.locator(".hero").waitFor();
      const outcome = await page.evaluate(async () => {
        const blocked = await fetch("http://127.0.0.1:9/elsewhere").then(
          () => "fetched",
          () => "blocked",
        );
        const script = document.createElement("script");
        script.textContent = "window.__inlineRan = true";
        document.head.appendChild(script);
        await new Promise((r) => setTimeout(r, 50));
        return { blocked, inlineRan: window.__inlineRan === true };
      });
      assert.deepEqual(outcome, { blocked: "blocked", inlineRan: false });
      // The reports are events of their own, which may come after the refusals themselves.
      const reported = async () => {
        const directives = (await s.violations()).map((v) => v.directive);
        return directives.includes("connect-src") && directives.some((d) => d.startsWith("script-src"));
      };
      await waitFor(reported, "the two violation reports");
      const directives = (await s.violations()).map((v) => v.directive);
      assert.ok(directives.includes("connect-src"), `connect-src violation in ${directives}`);
      assert.ok(directives.some((d) => d.startsWith("script-src")), `script-src violation in ${directives}`);
    } finally {
      await s.close();
    }
  });
});

describe("with a management service", () => {
  it("shows live data everywhere once it has arrived", async () => {
    const api = await startManagementFixture();
    // The page's clock stands still: its time limit for the requests cannot end them first.
    const s = await openPage(browser, `${site.url}/`, { pausedClock: true });
    try {
      const { page } = s;
      await page.locator(".data-badge", { hasText: "Live" }).waitFor();
      assert.equal(await page.locator(".data-badge").getAttribute("title"), "Connected to veltro-controllerd");
      assert.equal(
        await textOf(page, ".banner.info"),
        "Live data from veltro-controllerd. Device enrollment and revocation here mutate the real directory. Cryptographic claims reflect the implemented core (ML-KEM / ML-DSA / AES-256-GCM).",
      );
      // The Connection view's profile cards come from the service too.
      assert.equal(await page.locator(".profile-card").count(), 2);
      assert.deepEqual(
        api.requests.map((r) => r.path).sort(),
        Object.keys(liveData()).sort(),
      );
      for (const r of api.requests) {
        assert.equal(r.method, "GET");
        assert.equal(r.headers.cookie, undefined);
        assert.equal(r.headers.authorization, undefined);
      }

      await chooseMode(page, "Admin");
      assert.equal(await navCount(page, "Users"), "7");
      assert.equal(await navCount(page, "Devices"), "1");
      assert.equal(await navCount(page, "Access Policies"), "1");
      assert.equal(await navCount(page, "Gateways"), "1");
      assert.equal(await navCount(page, "Sessions"), "0");
      const tiles = await page.locator(".stat").allInnerTexts();
      assert.deepEqual(
        tiles.map((t) => t.split("\n").filter(Boolean)),
        [
          ["Active devices", "17", "of 23 enrolled"],
          ["Live sessions", "9", "4 gateways"],
          ["Gateways", "4", "fleet health"],
          ["Policy denies (24h)", "31", "default-deny working"],
        ],
      );
      assert.equal(await page.locator(".site-links .badge.green").innerText(), "Down");
      await openView(page, "Access Policies");
      assert.equal(await page.locator(".table .badge.red").innerText(), "Deny");
      await openView(page, "Encryption Profiles");
      assert.equal(await textOf(page, ".topbar-title"), "Encryption");
      const uses = await page.locator(".profile-use").allInnerTexts();
      assert.deepEqual(uses, ["Live use case text", "Ultra own use"]);
      await chooseMode(page, "Client");
      await openView(page, "Activity");
      assert.deepEqual(await page.locator(".event-list .r-title").allInnerTexts(), ["Live event"]);
      await assertClean(s);
    } finally {
      await s.close();
      await api.close();
    }
  });

  const failures = [
    ["one resource answers 500", (p) => (p === "/api/audit" ? { status: 500 } : undefined)],
    ["one resource never answers", (p) => (p === "/api/gateways" ? { hold: true } : undefined)],
    ["one body is not JSON", (p) => (p === "/api/users" ? { body: "<html>not json</html>" } : undefined)],
    ["a list comes as an object", (p) => (p === "/api/devices" ? { body: '{"name":"x"}' } : undefined)],
    ["the overview comes as a list", (p) => (p === "/api/overview" ? { body: "[]" } : undefined)],
    ["one answer lacks the CORS header", (p) => (p === "/api/sessions" ? { cors: false } : undefined)],
  ];

  for (const [name, answer] of failures) {
    it(`shows the sample for every view when ${name}`, async () => {
      const api = await startManagementFixture({ answer });
      // The page's clock stands still, so that each case fails for its own fault and not for
      // the page's time limit; the held request meets that limit when the test moves the clock.
      const s = await openPage(browser, `${site.url}/`, { pausedClock: true });
      try {
        const { page } = s;
        await waitFor(() => api.requests.length >= 9, "the nine requests");
        if (api.requests.some((r) => r.held)) await page.clock.runFor(HANG_MS);
        await waitFor(() => api.requests.every((r) => r.ended), "every request answered or given up by the page");
        await sleep(400); // the page has had time to turn to live data, which it must not
        assert.equal(await page.locator(".data-badge").innerText(), "Sample");
        assert.match(await textOf(page, ".banner.info"), /^Preview build\./);
        assert.equal(await page.locator(".profile-card").count(), 3);
        await chooseMode(page, "Admin");
        assert.equal(await navCount(page, "Users"), "5");
        assert.equal(await navCount(page, "Devices"), "6");
        assert.match(await page.locator(".stat").first().innerText(), /of 6 enrolled/);
        await assertClean(s);
      } finally {
        await s.close();
        await api.close();
      }
    });
  }

  it("shows markup and odd values from the service as plain text", async () => {
    const data = liveData();
    const markup = '<img src=x onerror="window.__pwned=1">';
    data["/api/users"][0] = { name: markup, email: "<b>bold</b>", role: 5, groups: "solo", devices: { n: 1 }, mfa: "yes" };
    data["/api/users"][1] = null;
    data["/api/audit"][0] = { time: 1, actor: "<script>window.__pwned=2</script>", event: markup, detail: ["a"], kind: "<i>" };
    data["/api/overview"] = { activeDevices: { n: 1 }, enrolledDevices: "<u>9</u>" };
    data["/api/profiles"][0].id = 'x" class="evil';
    const api = await startManagementFixture({ data });
    const s = await openPage(browser, `${site.url}/`, { pausedClock: true });
    try {
      const { page } = s;
      await page.locator(".data-badge", { hasText: "Live" }).waitFor();
      await openView(page, "Activity");
      assert.equal(await page.locator(".event-list .r-title").first().innerText(), markup);
      await chooseMode(page, "Admin");
      assert.match(await page.locator(".stat").first().innerText(), /\{"n":1\}[\s\S]*of <u>9<\/u> enrolled/);
      await openView(page, "Users");
      const firstRow = page.locator(".table tbody tr").first();
      assert.match(await firstRow.innerText(), /<img src=x onerror="window.__pwned=1">[\s\S]*<b>bold<\/b>/);
      assert.match(await firstRow.innerText(), /solo[\s\S]*\{"n":1\}[\s\S]*Off/);
      assert.equal(await page.locator(".table img, .table b, .table script").count(), 0);
      await openView(page, "Encryption Profiles");
      assert.equal(await page.locator(".badge.evil").count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.locator(".view-failed").count(), 0);
      await assertClean(s);
    } finally {
      await s.close();
      await api.close();
    }
  });
});

describe("the preview tunnel", () => {
  // The preview's tunnel runs on the page's timers: with its clock standing still the test sees
  // each state for as long as it looks, and moves on by moving the clock.
  it("connects and disconnects with the texts and tiles, and keeps the gateway across a reload", async () => {
    const s = await openPage(browser, `${site.url}/`, { pausedClock: true });
    try {
      const { page } = s;
      const endpoint = page.getByLabel("Gateway endpoint");
      await endpoint.fill("  192.0.2.7:51820 ");
      await page.getByLabel("Gateway identity pin").fill("  abcd  ");
      await page.locator(".segmented button", { hasText: "PQ-only" }).click();
      await page.locator(".profile-card", { hasText: "Enhanced PQC Protection" }).click();
      await page.locator(".profile-card.chosen", { hasText: "STRONG" }).waitFor();
      const button = page.locator(".btn-large");
      await button.click();
      assert.equal(await textOf(page, ".hero-state"), "Connecting…");
      assert.equal(await textOf(page, ".hero-title"), "Establishing tunnel");
      assert.equal(await button.innerText(), "Connecting…");
      assert.equal(await button.isDisabled(), true);

      await page.clock.runFor(1000); // past the preview's connect delay, short of its first tick
      await page.locator(".hero-title", { hasText: "Secure tunnel active" }).waitFor();
      assert.equal(await textOf(page, ".hero-state"), "● Protected");
      assert.equal(await textOf(page, ".hero-meta"), "192.0.2.7:51820 · STRONG · ML-KEM-768 · post-quantum");
      assert.equal(await button.innerText(), "Disconnect");
      assert.equal(await page.locator(".btn-large.danger").count(), 1);
      assert.equal(await page.locator(".gateway-card").isVisible(), false);
      assert.equal(await page.locator(".profile-card.dim").count(), 2);
      const tiles = async () => (await page.locator(".connection .stat").allInnerTexts()).map((t) => t.split("\n").filter(Boolean));
      await page.clock.runFor(1000); // its first tick
      await waitFor(async () => (await tiles())[2][1] !== "0", "a keepalive");
      const t = await tiles();
      assert.deepEqual(t[0][0], "Connection time");
      assert.match(t[0][1], /^0:0\d m:s$/);
      assert.equal(t[0][2], "live tunnel");
      assert.deepEqual(t[1], ["Rekeys", "0 gen", "forward secret"]);
      assert.deepEqual(t[2].slice(2), ["tunnel alive"]);
      assert.deepEqual(t[3], ["MTU", "1380 bytes", "negotiated"]);
      const details = await page.locator(".kv").allInnerTexts();
      assert.deepEqual(
        details.map((d) => d.replace(/\s*\n\s*/g, "=")),
        [
          "Security profile=STRONG",
          "Key exchange=ML-KEM-768",
          "Authentication=ML-DSA-65 · verified",
          "Cipher=AES-256-GCM",
          "Assigned IP=10.77.0.2",
          "VPN DNS=10.77.0.1",
        ],
      );
      assert.equal(await page.evaluate(() => localStorage.getItem("veltro.gateway")), "192.0.2.7:51820");

      await button.click();
      await page.locator(".hero-state", { hasText: "Not connected" }).waitFor();
      assert.equal(await textOf(page, ".hero-title"), "Disconnected");
      assert.equal(await textOf(page, ".hero-meta"), "Press Connect to establish a post-quantum tunnel.");
      assert.equal(await button.innerText(), "Connect");
      assert.equal(await endpoint.inputValue(), "  192.0.2.7:51820 ");
      assert.deepEqual((await tiles())[3], ["MTU", "1380 bytes", "—"]);

      await page.reload();
      await page.locator(".hero").waitFor();
      assert.equal(await page.getByLabel("Gateway endpoint").inputValue(), "192.0.2.7:51820");
      assert.equal(await page.getByLabel("Gateway identity pin").inputValue(), "");
      assert.equal(await page.locator(".gateway-card .segmented .active").innerText(), "Hybrid");
      assert.equal(await textOf(page, ".hero-state"), "Not connected");
      await assertClean(s);
    } finally {
      await s.close();
    }
  });

  it("sends an empty endpoint in the preview and stores nothing", async () => {
    const s = await openPage(browser, `${site.url}/`, { pausedClock: true });
    try {
      const { page } = s;
      await page.locator(".btn-large").click();
      await page.clock.runFor(1000);
      await page.locator(".hero-title", { hasText: "Secure tunnel active" }).waitFor();
      assert.match(await textOf(page, ".hero-meta"), /^hq-gateway-01 · ULTRA · ML-KEM-1024 \+ X25519 \(hybrid\) · post-quantum$/);
      assert.equal(await page.evaluate(() => localStorage.getItem("veltro.gateway")), null);
      // The tunnel keeps running while another view is shown.
      await openView(page, "Activity");
      await page.clock.runFor(1100);
      await openView(page, "Connection");
      // The view asks for the status again when it is shown; on a loaded machine the answer may
      // come a moment after the first paint.
      await page.locator(".hero-title", { hasText: "Secure tunnel active" }).waitFor();
      assert.match(await textOf(page, ".hero-meta"), /^hq-gateway-01 · ULTRA /);
      await assertClean(s);
    } finally {
      await s.close();
    }
  });
});

describe("inside the desktop program (fake bridge)", () => {
  const connectedStatus = {
    phase: "connected",
    profile: "STRONG",
    toggles: { kill_switch: true, dns_protection: true, split_tunnel: { kind: "full" }, auto_connect: false },
    gateway: "198.51.100.4:51820",
    assigned_ip: "10.77.0.9",
    gateway_ip: "10.77.0.1",
    dns_servers: ["10.77.0.1", "10.77.0.53"],
    mtu: null,
    crypto: {
      kem: "ML-KEM-768 + X25519 (hybrid)",
      sig: "ML-DSA-65",
      aead: "AES-256-GCM",
      mode: "Hybrid",
      post_quantum: true,
      gateway_identity: "ab",
    },
    uptime_secs: 3725,
    rekeys: 2,
    keepalives: 249,
    error: null,
    system_tunnel_active: false,
  };

  const bridgeState = (page) => page.evaluate(() => ({
    calls: window.__bridge.calls,
    listens: window.__bridge.listens,
    unlistens: window.__bridge.unlistens,
  }));
  const emit = (page, payload) => page.evaluate((p) => window.__bridge.emit(p), payload);
  const callsOf = async (page, cmd) => (await bridgeState(page)).calls.filter((c) => c.cmd === cmd);

  async function openDesktop(options = {}) {
    const s = await openPage(browser, `${site.url}/`, { bridge: installFakeBridge, bridgeArg: options });
    await s.page.locator(".hero").waitFor();
    await waitFor(async () => (await bridgeState(s.page)).listens.length === 1, "the status subscription");
    return s;
  }

  it("sends nothing and stores nothing for an empty endpoint", async () => {
    const s = await openDesktop();
    try {
      const { page } = s;
      assert.equal(await page.locator(".preview-note").count(), 0);
      await page.getByLabel("Gateway endpoint").fill("   ");
      await page.locator(".btn-large").click();
      await sleep(100);
      assert.deepEqual(await callsOf(page, "vpn_connect"), []);
      assert.equal(await page.evaluate(() => localStorage.getItem("veltro.gateway")), null);
      const first = (await bridgeState(page)).calls[0];
      assert.deepEqual(first, { cmd: "vpn_status", json: "{}" });
      await assertClean(s);
    } finally {
      await s.close();
    }
  });

  it("sends the connect request with its keys in order and follows the status events", async () => {
    const s = await openDesktop();
    try {
      const { page } = s;
      await page.getByLabel("Gateway endpoint").fill("  198.51.100.4:51820 ");
      await page.getByLabel("Gateway identity pin").fill("  AbC123  ");
      await page.locator(".segmented button", { hasText: "Classical" }).click();
      await page.locator(".btn-large").click();
      await waitFor(async () => (await callsOf(page, "vpn_connect")).length === 1, "vpn_connect");
      assert.equal(
        (await callsOf(page, "vpn_connect"))[0].json,
        '{"request":{"gateway":"198.51.100.4:51820","profile":"ULTRA","mode":"classical","gateway_id":"AbC123",' +
          '"toggles":{"kill_switch":true,"dns_protection":true,"split_tunnel":{"kind":"full"},"auto_connect":false}}}',
      );
      assert.equal(await page.evaluate(() => localStorage.getItem("veltro.gateway")), "198.51.100.4:51820");
      // The answer of the connect call is not a status for the view: only events are.
      assert.equal(await textOf(page, ".hero-state"), "Not connected");

      await emit(page, { ...connectedStatus, phase: "connecting", crypto: null, uptime_secs: 0 });
      await page.locator(".hero-state", { hasText: "Connecting…" }).waitFor();
      assert.equal(await page.locator(".btn-large").isDisabled(), true);

      await emit(page, connectedStatus);
      await page.locator(".hero-title", { hasText: "Secure tunnel active" }).waitFor();
      assert.equal(
        await textOf(page, ".hero-meta"),
        "198.51.100.4:51820 · STRONG · ML-KEM-768 + X25519 (hybrid) · post-quantum",
      );
      const tiles = (await page.locator(".connection .stat").allInnerTexts()).map((t) => t.split("\n").filter(Boolean));
      assert.deepEqual(tiles, [
        ["Connection time", "1:02 h:m", "live tunnel"],
        ["Rekeys", "2 gen", "forward secret"],
        ["Keepalives", "249", "tunnel alive"],
        ["MTU", "—", "negotiated"],
      ]);
      assert.match(await page.locator(".kv", { hasText: "VPN DNS" }).innerText(), /10\.77\.0\.1, 10\.77\.0\.53/);

      await emit(page, {
        ...connectedStatus,
        phase: "error",
        crypto: null,
        error: "tunnel lost: <b>network unreachable</b>",
      });
      await page.locator(".hero-state", { hasText: "Connection error" }).waitFor();
      assert.equal(await textOf(page, ".hero-title"), "Disconnected");
      assert.equal(await textOf(page, ".hero-meta"), "tunnel lost: <b>network unreachable</b>");
      assert.equal(await page.locator(".btn-large").isDisabled(), false);
      assert.equal(await page.locator(".gateway-card").isVisible(), true);
      await emit(page, { ...connectedStatus, phase: "error", crypto: null, error: null });
      await page.locator(".hero-meta", { hasText: "Could not establish the tunnel." }).waitFor();
      await assertClean(s);
    } finally {
      await s.close();
    }
  });

  it("lets assistive technology follow: named controls, a polite status, an alert for errors", async () => {
    const s = await openDesktop();
    try {
      const { page } = s;
      const status = page.getByRole("status");
      assert.equal(await status.getAttribute("aria-live"), "polite");
      // (textContent: the line is shown in capitals by the style sheet, but read as written)
      assert.equal(await status.textContent(), "Not connected");

      // Each profile card: a short name, its title and algorithms as the description.
      for (const name of ["BASE profile", "STRONG profile", "ULTRA profile"]) {
        assert.equal(await page.getByRole("button", { name, exact: true }).count(), 1, name);
      }
      const ultra = page.getByRole("button", { name: "ULTRA profile", exact: true });
      assert.equal(await ultra.getAttribute("aria-pressed"), "true");
      const description = await ultra.evaluate((card) =>
        card
          .getAttribute("aria-describedby")
          .split(" ")
          .map((id) => document.getElementById(id).textContent)
          .join(" / "),
      );
      assert.equal(description, "Maximum PQC Profile / ML-KEM-1024 · ML-DSA-87");

      // The segmented controls are groups with names.
      assert.equal(await page.getByRole("group", { name: "Key exchange mode" }).getByRole("button").count(), 3);
      assert.deepEqual(await page.getByRole("group", { name: "Console mode" }).getByRole("button").allInnerTexts(), [
        "Client",
        "Admin",
      ]);

      // Each value is read with its label: the group that holds it is named by the label.
      await emit(page, connectedStatus);
      await page.getByRole("status").filter({ hasText: "Protected" }).waitFor();
      assert.equal(await status.textContent(), "● Protected");
      const valueOf = (label) =>
        page.getByRole("group", { name: label, exact: true }).locator(".value, .v").textContent();
      assert.equal(await valueOf("Rekeys"), "2 gen");
      assert.equal(await valueOf("Keepalives"), "249");
      assert.equal(await valueOf("Cipher"), "AES-256-GCM");
      assert.equal(await valueOf("Assigned IP"), "10.77.0.9");
      assert.equal(await page.getByRole("alert").count(), 0);

      // An error is an alert; the status says what happened.
      await emit(page, { ...connectedStatus, phase: "error", crypto: null, error: "tunnel lost: io error: gone" });
      const alert = page.getByRole("alert");
      await alert.waitFor();
      assert.equal(await alert.textContent(), "tunnel lost: io error: gone");
      assert.equal(await status.textContent(), "Connection error");
      await assertClean(s);
    } finally {
      await s.close();
    }
  });

  it("sends all four toggles and moves a switch only on the next event", async () => {
    const s = await openDesktop();
    try {
      const { page } = s;
      const kill = page.getByRole("switch", { name: "Kill switch" });
      assert.equal(await kill.getAttribute("aria-checked"), "true");
      await kill.click();
      await waitFor(async () => (await callsOf(page, "vpn_set_toggles")).length === 1, "vpn_set_toggles");
      assert.equal(
        (await callsOf(page, "vpn_set_toggles"))[0].json,
        '{"toggles":{"kill_switch":false,"dns_protection":true,"split_tunnel":{"kind":"full"},"auto_connect":false}}',
      );
      assert.equal(await kill.getAttribute("aria-checked"), "true");
      const toggled = { kill_switch: false, dns_protection: true, split_tunnel: { kind: "full" }, auto_connect: false };
      await emit(page, { ...connectedStatus, phase: "disconnected", crypto: null, toggles: toggled });
      await waitFor(async () => (await kill.getAttribute("aria-checked")) === "false", "the kill switch to move");

      await page.getByRole("switch", { name: "Full tunnel" }).click();
      await waitFor(async () => (await callsOf(page, "vpn_set_toggles")).length === 2, "the second vpn_set_toggles");
      assert.equal(
        (await callsOf(page, "vpn_set_toggles"))[1].json,
        '{"toggles":{"kill_switch":false,"dns_protection":true,"split_tunnel":{"kind":"exclude","cidrs":[]},"auto_connect":false}}',
      );
      await emit(page, {
        ...connectedStatus,
        phase: "disconnected",
        crypto: null,
        toggles: { ...toggled, split_tunnel: { kind: "exclude", cidrs: [] } },
      });
      const split = page.getByRole("switch", { name: "Split tunnel" });
      await split.waitFor();
      assert.equal(await split.getAttribute("aria-checked"), "false");
      assert.match(await page.locator(".row", { hasText: "Split tunnel" }).innerText(), /All traffic through the tunnel/);

      await page.locator(".profile-card", { hasText: "Standard PQC Protection" }).click();
      await waitFor(async () => (await callsOf(page, "vpn_select_profile")).length === 1, "vpn_select_profile");
      assert.equal((await callsOf(page, "vpn_select_profile"))[0].json, '{"profile":"BASE"}');
      assert.match(await page.locator(".profile-card.chosen").innerText(), /STRONG/);
      await assertClean(s);
    } finally {
      await s.close();
    }
  });

  it("unsubscribes on leaving the view and asks again on return", async () => {
    const s = await openDesktop();
    try {
      const { page } = s;
      const firstId = (await bridgeState(page)).listens[0].id;
      await openView(page, "Activity");
      await waitFor(async () => (await bridgeState(page)).unlistens.length === 1, "unlisten");
      assert.deepEqual((await bridgeState(page)).unlistens, [{ event: "vpn://status", id: firstId }]);
      assert.equal(await page.evaluate(() => window.__bridge.handlerCount()), 0);
      await openView(page, "Connection");
      await waitFor(async () => (await bridgeState(page)).listens.length === 2, "a new subscription");
      assert.equal((await callsOf(page, "vpn_status")).length, 2);
      assert.deepEqual(
        [...new Set((await bridgeState(page)).calls.map((c) => c.cmd))].sort(),
        ["vpn_status"],
        "no other command is called just by opening views",
      );
      await assertClean(s);
    } finally {
      await s.close();
    }
  });

  it("drops a status answer that arrives after an event", async () => {
    const s = await openDesktop({ hold: ["vpn_status"] });
    try {
      const { page } = s;
      await emit(page, connectedStatus);
      await page.locator(".hero-title", { hasText: "Secure tunnel active" }).waitFor();
      await page.evaluate(() => window.__bridge.release("vpn_status"));
      await sleep(100);
      assert.equal(await textOf(page, ".hero-title"), "Secure tunnel active");
      await assertClean(s);
    } finally {
      await s.close();
    }
  });

  it("logs a refused connect and shows nothing else; a pending disconnect disables the button", async () => {
    const s = await openDesktop({ fail: { vpn_connect: "already connected or connecting" }, hold: ["vpn_disconnect"] });
    try {
      const { page } = s;
      const button = page.locator(".btn-large");
      await page.getByLabel("Gateway endpoint").fill("not-an-endpoint");
      await button.click();
      await waitFor(() => s.problems.consoleErrors.length > 0, "the console report");
      assert.match(s.problems.consoleErrors[0], /^connect failed/);
      assert.match(s.problems.consoleErrors[0], /already connected or connecting/);
      await waitFor(async () => !(await button.isDisabled()), "the button to come back");
      assert.equal(await button.innerText(), "Connect");
      assert.equal(await textOf(page, ".hero-state"), "Not connected");
      assert.equal(await page.evaluate(() => localStorage.getItem("veltro.gateway")), "not-an-endpoint");

      await emit(page, connectedStatus);
      await page.locator(".hero-title", { hasText: "Secure tunnel active" }).waitFor();
      await button.click();
      await waitFor(async () => (await callsOf(page, "vpn_disconnect")).length === 1, "vpn_disconnect");
      assert.equal((await callsOf(page, "vpn_disconnect"))[0].json, "{}");
      assert.equal(await button.innerText(), "Disconnect");
      assert.equal(await button.isDisabled(), true);
      await page.evaluate(() => window.__bridge.release("vpn_disconnect"));
      await waitFor(async () => !(await button.isDisabled()), "the button to come back");
      await assertClean(s, { allowConsole: ["connect failed"] });
    } finally {
      await s.close();
    }
  });
});

describe("theme and administrator views", () => {
  it("switches the theme and back; a reload starts light", async () => {
    const s = await openPage(browser, `${site.url}/`);
    try {
      const { page } = s;
      await page.locator(".hero").waitFor();
      const themeButton = page.getByTitle("Toggle theme");
      await page.getByLabel("Gateway endpoint").fill("192.0.2.7:51820");
      await page.locator(".btn-large").click();
      await page.locator(".hero-title", { hasText: "Secure tunnel active" }).waitFor();
      await page.screenshot({ path: screenshotPath("connection-light.png") });
      const bgLight = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      await themeButton.click();
      assert.equal(await page.getAttribute("html", "data-theme"), "dark");
      const bgDark = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(bgLight, "rgb(245, 245, 247)");
      assert.equal(bgDark, "rgb(0, 0, 0)");
      await page.screenshot({ path: screenshotPath("connection-dark.png") });
      await chooseMode(page, "Admin");
      await page.screenshot({ path: screenshotPath("dashboard-dark.png") });
      await themeButton.click();
      assert.equal(await page.getAttribute("html", "data-theme"), "light");
      await page.screenshot({ path: screenshotPath("dashboard-light.png") });
      await themeButton.click();
      await page.reload();
      await page.locator(".hero").waitFor();
      assert.equal(await page.getAttribute("html", "data-theme"), "light");
      await assertClean(s);
    } finally {
      await s.close();
    }
  });

  it("shows every administrator view from the sample", async () => {
    const s = await openPage(browser, `${site.url}/`);
    try {
      const { page } = s;
      await page.locator(".hero").waitFor();
      await openView(page, "Activity");
      await chooseMode(page, "Client");
      assert.equal(await textOf(page, ".topbar-title"), "Connection");

      await chooseMode(page, "Admin");
      assert.equal(await textOf(page, ".topbar-title"), "Dashboard");
      assert.deepEqual(await page.locator(".nav-heading").allInnerTexts(), ["OVERVIEW", "IDENTITY & ACCESS", "NETWORK", "MONITORING"]);
      for (const [label, n] of [["Users", "5"], ["Devices", "6"], ["Access Policies", "5"], ["Gateways", "3"], ["Sessions", "3"]]) {
        assert.equal(await navCount(page, label), n, label);
      }
      const tiles = (await page.locator(".stat").allInnerTexts()).map((t) => t.split("\n").filter(Boolean));
      assert.deepEqual(tiles.map((t) => t.slice(1)), [
        ["4", "of 6 enrolled"],
        ["3", "3 gateways"],
        ["3", "fleet health"],
        ["12", "default-deny working"],
      ]);
      const health = page.locator(".gateway-health .row");
      assert.equal(await health.count(), 3);
      assert.equal(await health.nth(2).locator(".dot.amber").count(), 1);
      assert.equal(await page.locator(".recent-activity .row").count(), 5);
      assert.deepEqual(await page.locator(".site-links .badge.green").allInnerTexts(), ["Up", "Up"]);

      await openView(page, "Users");
      assert.equal(await textOf(page, ".subtitle"), "People who can enroll devices and connect.");
      assert.deepEqual(await page.locator(".table th").allInnerTexts(), ["USER", "ROLE", "GROUPS", "DEVICES", "MFA"]);
      assert.equal(await page.locator(".table tbody tr").nth(3).locator(".badge.amber").innerText(), "Off");

      await openView(page, "Devices");
      const rows = page.locator(".table tbody tr");
      assert.equal(await rows.count(), 6);
      assert.equal(await rows.nth(4).locator(".badge.amber").innerText(), "Update required");
      assert.equal(await rows.nth(4).locator(".dot.amber").count(), 1);
      assert.equal(await rows.nth(5).locator(".badge.red").innerText(), "Revoked");
      assert.equal(await rows.nth(5).locator(".dot.red").count(), 1);
      assert.equal(await rows.nth(3).locator(".dot.amber").count(), 1);

      await openView(page, "Access Policies");
      assert.equal(await page.locator(".table tbody tr").nth(4).locator(".badge.red").innerText(), "Deny");

      await openView(page, "Gateways");
      assert.equal(await page.locator(".gateway-card-admin").count(), 3);
      assert.match(await page.locator(".gateway-card-admin").nth(2).innerText(), /Load\s*71%/);

      await openView(page, "Encryption Profiles");
      assert.equal(await textOf(page, ".topbar-title"), "Encryption");
      assert.equal(await page.locator(".profile-row").count(), 3);

      await openView(page, "Sessions");
      assert.equal(await page.locator(".table tbody tr").count(), 3);

      await openView(page, "Audit Log");
      assert.equal(await textOf(page, ".subtitle"), "Authentication, enrollment and policy events.");
      assert.equal(await page.locator(".event-list .row").count(), 6);
      assert.equal(await page.locator(".event-list .dot.amber").count(), 2);
      await page.screenshot({ path: screenshotPath("audit-light.png"), fullPage: true });
      await assertClean(s);
    } finally {
      await s.close();
    }
  });
});
