// Installed into the page before its scripts run: a stand-in for the object that the
// desktop program's window layer injects. It records every call and lets the test push
// status events and hold answers back.
export function installFakeBridge(options) {
  const initial = {
    phase: "disconnected",
    profile: "ULTRA",
    toggles: { kill_switch: true, dns_protection: true, split_tunnel: { kind: "full" }, auto_connect: false },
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
  const handlers = new Map();
  const held = {};
  let nextId = 7;
  const state = {
    calls: [],
    listens: [],
    unlistens: [],
    initial,
    emit(payload) {
      for (const h of [...handlers.values()]) h(JSON.parse(JSON.stringify(payload)));
    },
    release(cmd, value) {
      const r = held[cmd];
      delete held[cmd];
      if (r) r(value ?? JSON.parse(JSON.stringify(initial)));
    },
    handlerCount: () => handlers.size,
  };
  window.__bridge = state;
  window.__VELTRO_BRIDGE__ = {
    invoke(cmd, args) {
      state.calls.push({ cmd, json: JSON.stringify(args) });
      if (options.fail && options.fail[cmd] !== undefined) return Promise.reject(options.fail[cmd]);
      if (options.hold && options.hold.includes(cmd)) return new Promise((resolve) => (held[cmd] = resolve));
      return Promise.resolve(JSON.parse(JSON.stringify(initial)));
    },
    listen(event, handler) {
      const id = nextId++;
      handlers.set(id, handler);
      state.listens.push({ event, id });
      return Promise.resolve(id);
    },
    unlisten(event, id) {
      handlers.delete(id);
      state.unlistens.push({ event, id });
      return Promise.resolve();
    },
  };
}
