import { Component, useId, type ReactNode } from "react";
import { Icon, type IconName } from "./icons";
import { asText } from "../lib/values";

export type Tone = "green" | "amber" | "red" | "neutral";

// Class names taken from data come only from this map; any other value is neutral.
const PROFILE_CLASS: Readonly<Record<string, string>> = Object.freeze({
  BASE: "base",
  STRONG: "strong",
  ULTRA: "ultra",
});

export function profileClass(name: unknown): string {
  return typeof name === "string" && Object.prototype.hasOwnProperty.call(PROFILE_CLASS, name)
    ? PROFILE_CLASS[name]
    : "neutral";
}

/** The profile name, upper case, in the profile's colours. */
export function ProfileBadge({ profile }: { profile: unknown }) {
  const label = asText(profile);
  return <span className={`badge ${profileClass(profile)}`}>{typeof profile === "string" ? label.toUpperCase() : label}</span>;
}

export function Badge({ tone, children, title }: { tone: Tone; children: ReactNode; title?: string }) {
  return (
    <span className={`badge ${tone}`} title={title}>
      {children}
    </span>
  );
}

export function Dot({ tone }: { tone: Exclude<Tone, "neutral"> }) {
  return <span className={`dot ${tone}`} aria-hidden="true" />;
}

export function ToggleSwitch({ on, onClick, label }: { on: boolean; onClick: () => void; label: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={on ? "toggle on" : "toggle"}
      onClick={onClick}
    >
      <span className="knob" />
    </button>
  );
}

export function Card({
  title,
  icon,
  className,
  children,
}: {
  title?: string;
  icon?: IconName;
  className?: string;
  children?: ReactNode;
}) {
  return (
    <section className={className ? `card ${className}` : "card"}>
      {title !== undefined && (
        <div className="card-head">
          <span className="card-title">{title}</span>
          {icon && (
            <span className="card-icon">
              <Icon name={icon} size={18} />
            </span>
          )}
        </div>
      )}
      {children}
    </section>
  );
}

export function Stat({
  label,
  icon,
  value,
  unit,
  sub,
}: {
  label: string;
  icon: IconName;
  value: string;
  unit?: string;
  sub?: string;
}) {
  // A group named by the label, so that assistive technology reads the value as the label's.
  const labelId = useId();
  return (
    <div className="stat" role="group" aria-labelledby={labelId}>
      <div className="label">
        <Icon name={icon} size={14} />
        <span id={labelId}>{label}</span>
      </div>
      <div className="value">
        {value}
        {unit !== undefined && <span className="unit"> {unit}</span>}
      </div>
      {sub !== undefined && <div className="sub">{sub}</div>}
    </div>
  );
}

export function Row({
  lead,
  title,
  sub,
  right,
  className,
}: {
  lead?: ReactNode;
  title: ReactNode;
  sub?: ReactNode;
  right?: ReactNode;
  className?: string;
}) {
  return (
    <div className={className ? `row ${className}` : "row"}>
      {lead !== undefined && <div className="r-lead">{lead}</div>}
      <div className="flex-col">
        <div className="r-title">{title}</div>
        {sub !== undefined && <div className="r-sub">{sub}</div>}
      </div>
      {right !== undefined && <div className="r-right">{right}</div>}
    </div>
  );
}

/** A label and its value on one line; the value is a group named by the label. */
export function KV({ k, children }: { k: string; children: ReactNode }) {
  const keyId = useId();
  return (
    <div className="kv" role="group" aria-labelledby={keyId}>
      <span className="k" id={keyId}>
        {k}
      </span>
      <span className="v">{children}</span>
    </div>
  );
}

export function Segmented<T extends string>({
  label,
  options,
  value,
  onChange,
  className,
}: {
  /** What the buttons choose; the group's accessible name. */
  label: string;
  options: ReadonlyArray<{ value: T; label: string }>;
  value: T;
  onChange: (value: T) => void;
  className?: string;
}) {
  return (
    <div className={className ? `segmented ${className}` : "segmented"} role="group" aria-label={label}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          className={o.value === value ? "active" : undefined}
          aria-pressed={o.value === value}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Banner({ icon, info, children }: { icon: IconName; info?: boolean; children: ReactNode }) {
  return (
    <div className={info ? "banner info" : "banner"}>
      <Icon name={icon} size={18} />
      <div>{children}</div>
    </div>
  );
}

export function Table({ columns, children }: { columns: readonly string[]; children: ReactNode }) {
  return (
    <table className="table">
      <thead>
        <tr>
          {columns.map((c) => (
            <th key={c}>{c}</th>
          ))}
        </tr>
      </thead>
      <tbody>{children}</tbody>
    </table>
  );
}

export function SectionHeading({ children }: { children: ReactNode }) {
  return <h3 className="section-title">{children}</h3>;
}

/** Keeps a fault in one view from taking the whole page down. */
export class ViewBoundary extends Component<{ children: ReactNode; resetKey: unknown }, { failed: boolean; key: unknown }> {
  state = { failed: false, key: this.props.resetKey };

  static getDerivedStateFromError(): Partial<{ failed: boolean }> {
    return { failed: true };
  }

  static getDerivedStateFromProps(props: { resetKey: unknown }, state: { failed: boolean; key: unknown }) {
    return props.resetKey !== state.key ? { failed: false, key: props.resetKey } : null;
  }

  render() {
    if (this.state.failed) {
      return (
        <div className="card view-failed" role="alert">
          This view could not be shown.
        </div>
      );
    }
    return this.props.children;
  }
}
