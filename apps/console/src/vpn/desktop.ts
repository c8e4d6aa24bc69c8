import type { ConnectRequest, ProfileName, Toggles, VpnController, VpnStatus } from "./types";

type CoreModule = { invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> };
type EventModule = {
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
};

export interface PageInterfaceLoaders {
  core: () => Promise<CoreModule>;
  event: () => Promise<EventModule>;
}

const defaultLoaders: PageInterfaceLoaders = {
  core: () => import("./core"),
  event: () => import("./event"),
};

export const STATUS_EVENT = "vpn://status";

/** The controller seam over the desktop program's commands and its status event. */
export class DesktopVpnController implements VpnController {
  private core: Promise<CoreModule> | null = null;
  private events: Promise<EventModule> | null = null;

  constructor(private readonly loaders: PageInterfaceLoaders = defaultLoaders) {}

  private loadCore(): Promise<CoreModule> {
    if (!this.core) {
      this.core = this.loaders.core();
      // A failed load is tried again on the next call rather than cached for ever.
      this.core.catch(() => {
        this.core = null;
      });
    }
    return this.core;
  }

  private loadEvents(): Promise<EventModule> {
    if (!this.events) {
      this.events = this.loaders.event();
      this.events.catch(() => {
        this.events = null;
      });
    }
    return this.events;
  }

  private call(cmd: string, args: Record<string, unknown>): Promise<VpnStatus> {
    return this.loadCore().then((m) => m.invoke<VpnStatus>(cmd, args));
  }

  status(): Promise<VpnStatus> {
    return this.call("vpn_status", {});
  }

  connect(request: ConnectRequest): Promise<VpnStatus> {
    return this.call("vpn_connect", { request });
  }

  disconnect(): Promise<VpnStatus> {
    return this.call("vpn_disconnect", {});
  }

  setToggles(toggles: Toggles): Promise<VpnStatus> {
    return this.call("vpn_set_toggles", { toggles });
  }

  selectProfile(profile: ProfileName): Promise<VpnStatus> {
    return this.call("vpn_select_profile", { profile });
  }

  onStatus(listener: (status: VpnStatus) => void): () => void {
    let active = true;
    let unlisten: (() => void) | null = null;
    this.loadEvents()
      .then((m) =>
        m.listen(STATUS_EVENT, (payload) => {
          if (active) listener(payload as VpnStatus);
        }),
      )
      .then(
        (fn) => {
          // Unsubscribed while the subscription was being set up: remove it now.
          if (active) unlisten = fn;
          else fn();
        },
        () => undefined,
      );
    return () => {
      if (!active) return;
      active = false;
      if (unlisten) {
        const fn = unlisten;
        unlisten = null;
        fn();
      }
    };
  }
}
