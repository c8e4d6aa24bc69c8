import { useEffect, useState, type ReactNode } from "react";
import { loadConsoleData } from "./api/client";
import { sampleBundle } from "./api/sample";
import type { ConsoleData } from "./api/types";
import { BundleContext } from "./data";
import { Icon } from "./components/icons";
import { Banner, Dot, Segmented, ViewBoundary } from "./components/ui";
import { count } from "./lib/values";
import { adminNav, clientNav, firstView, titlesOf, type Mode, type Theme } from "./nav";
import { ConnectionView } from "./views/ConnectionView";
import { ProfilesView } from "./views/ProfilesView";
import { EventList } from "./views/EventList";
import { DashboardView, DevicesView, GatewaysView, PoliciesView, SessionsView, UsersView } from "./views/AdminViews";

const MODES: ReadonlyArray<{ value: Mode; label: string }> = [
  { value: "client", label: "Client" },
  { value: "admin", label: "Admin" },
];

/** The console user's initials in the top bar; constant text. */
const CONSOLE_USER_INITIALS = "MH";

function renderView(view: string): ReactNode {
  switch (view) {
    case "connection":
      return <ConnectionView />;
    case "profiles":
      return <ProfilesView />;
    case "activity":
    case "audit":
      return <EventList />;
    case "dashboard":
      return <DashboardView />;
    case "users":
      return <UsersView />;
    case "devices":
      return <DevicesView />;
    case "policies":
      return <PoliciesView />;
    case "gateways":
      return <GatewaysView />;
    case "sessions":
      return <SessionsView />;
    default:
      return null;
  }
}

export interface AppProps {
  /** Reads the management data once at start; the management API by default. */
  load?: () => Promise<ConsoleData>;
}

export function App({ load = loadConsoleData }: AppProps) {
  const [theme, setTheme] = useState<Theme>("light");
  const [mode, setMode] = useState<Mode>("client");
  const [view, setView] = useState<string>("connection");
  const [data, setData] = useState<ConsoleData>({ bundle: sampleBundle, live: false });

  useEffect(() => {
    document.documentElement.setAttribute("data-theme", theme);
  }, [theme]);

  useEffect(() => {
    let alive = true;
    load().then(
      (answer) => {
        if (alive) setData(answer);
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [load]);

  const { bundle, live } = data;
  const nav = mode === "client" ? clientNav : adminNav;
  const { title, subtitle } = titlesOf(view);

  const chooseMode = (next: Mode) => {
    setMode(next);
    setView(firstView[next]);
  };

  return (
    <BundleContext.Provider value={bundle}>
      <div className="app">
        <aside className="sidebar">
          <div className="brand">
            <img src="/veltro-icon.svg" width={30} height={30} alt="" />
            <span className="brand-name">
              Veltro<sup>™</sup>
            </span>
          </div>
          <nav className="nav">
            {nav.map((group) => (
              <div className="nav-group" key={group.heading}>
                <div className="nav-heading">{group.heading}</div>
                {group.items.map((item) => (
                  <button
                    type="button"
                    key={item.label}
                    className={item.id === view ? "nav-item active" : "nav-item"}
                    aria-current={item.id === view ? "page" : undefined}
                    onClick={() => setView(item.id)}
                  >
                    <Icon name={item.icon} size={17} />
                    <span className="nav-label">{item.label}</span>
                    {item.countKey && <span className="count">{count(bundle[item.countKey])}</span>}
                  </button>
                ))}
              </div>
            ))}
          </nav>
          <Segmented className="mode-switch" label="Console mode" options={MODES} value={mode} onChange={chooseMode} />
        </aside>
        <main className="main">
          <header className="topbar">
            <h1 className="topbar-title">{title}</h1>
            <div className="spacer" />
            {live ? (
              <span className="badge green data-badge" title="Connected to veltro-controllerd">
                <Dot tone="green" />
                Live
              </span>
            ) : (
              <span className="badge neutral data-badge" title="Management API offline — showing sample data">
                <Dot tone="amber" />
                Sample
              </span>
            )}
            <button
              type="button"
              className="icon-btn theme-btn"
              title="Toggle theme"
              aria-label="Toggle theme"
              onClick={() => setTheme(theme === "light" ? "dark" : "light")}
            >
              <Icon name={theme === "light" ? "moon" : "sun"} size={18} />
            </button>
            <span className="avatar" aria-hidden="true">
              {CONSOLE_USER_INITIALS}
            </span>
          </header>
          <div className="content">
            {subtitle !== "" && <p className="subtitle">{subtitle}</p>}
            <ViewBoundary resetKey={view}>{renderView(view)}</ViewBoundary>
            <div className="spaced">
              <Banner info icon="shield">
                {live ? (
                  <>
                    <b>Live data</b>
                    {" from "}
                    <code className="mono">veltro-controllerd</code>
                    {
                      ". Device enrollment and revocation here mutate the real directory. Cryptographic claims reflect the implemented core (ML-KEM / ML-DSA / AES-256-GCM)."
                    }
                  </>
                ) : (
                  <>
                    <b>Preview build.</b>
                    {" Showing sample data (management API offline). Start "}
                    <code className="mono">veltro-controllerd</code>
                    {" for live data. Cryptographic claims reflect the implemented core (ML-KEM / ML-DSA / AES-256-GCM)."}
                  </>
                )}
              </Banner>
            </div>
          </div>
        </main>
      </div>
    </BundleContext.Provider>
  );
}
