import { useBundle } from "../data";
import { Icon } from "../components/icons";
import { Badge, Card, Dot, KV, ProfileBadge, Row, SectionHeading, Stat, Table } from "../components/ui";
import { initials } from "../lib/format";
import { asList, field, text, textList } from "../lib/values";

export function DashboardView() {
  const bundle = useBundle();
  const o = bundle.overview;
  return (
    <div className="dashboard">
      <div className="grid-4">
        <Stat
          label="Active devices"
          icon="monitor"
          value={text(o, "activeDevices")}
          sub={`of ${text(o, "enrolledDevices")} enrolled`}
        />
        <Stat label="Live sessions" icon="pulse" value={text(o, "liveSessions")} sub={`${text(o, "gateways")} gateways`} />
        <Stat label="Gateways" icon="server" value={text(o, "gateways")} sub="fleet health" />
        <Stat label="Policy denies (24h)" icon="sliders" value={text(o, "policyDenies24h")} sub="default-deny working" />
      </div>
      <div className="grid-2 spaced">
        <Card title="Gateway health" icon="server" className="gateway-health">
          {asList(bundle.gateways).map((g, i) => (
            <Row
              key={i}
              lead={<Dot tone={field(g, "health") === "Healthy" ? "green" : "amber"} />}
              title={text(g, "name")}
              sub={`${text(g, "region")} · ${text(g, "subnet")}`}
              right={
                <>
                  <ProfileBadge profile={field(g, "profile")} />
                  <span className="peers">{`${text(g, "peers")} peers`}</span>
                </>
              }
            />
          ))}
        </Card>
        <Card title="Recent activity" icon="list" className="recent-activity">
          {asList(bundle.audit)
            .slice(0, 5)
            .map((e, i) => (
              <Row
                key={i}
                lead={<Dot tone={field(e, "kind") === "ok" ? "green" : "amber"} />}
                title={text(e, "event")}
                sub={text(e, "detail")}
                right={<span className="time mono">{text(e, "time")}</span>}
              />
            ))}
        </Card>
      </div>
      <SectionHeading>Site-to-site links</SectionHeading>
      <Card className="site-links">
        {asList(bundle.sites).map((s, i) => (
          <Row
            key={i}
            lead={<Icon name="arrows" size={18} className="accent" />}
            title={`${text(s, "a")} ⟷ ${text(s, "b")}`}
            sub={`remote ${text(s, "remote")}`}
            right={
              <>
                <ProfileBadge profile={field(s, "profile")} />
                <Badge tone="green">{text(s, "status")}</Badge>
              </>
            }
          />
        ))}
      </Card>
    </div>
  );
}

export function UsersView() {
  const bundle = useBundle();
  return (
    <Card className="table-card">
      <Table columns={["User", "Role", "Groups", "Devices", "MFA"]}>
        {asList(bundle.users).map((u, i) => (
          <tr key={i}>
            <td>
              <div className="user-cell">
                <span className="avatar small">{initials(field(u, "name"))}</span>
                <div className="flex-col">
                  <span className="strong-cell">{text(u, "name")}</span>
                  <span className="cell-sub">{text(u, "email")}</span>
                </div>
              </div>
            </td>
            <td>{text(u, "role")}</td>
            <td>
              <div className="badges">
                {textList(u, "groups").map((g, j) => (
                  <Badge tone="neutral" key={j}>
                    {g}
                  </Badge>
                ))}
              </div>
            </td>
            <td>{text(u, "devices")}</td>
            <td>{field(u, "mfa") === true ? <Badge tone="green">On</Badge> : <Badge tone="amber">Off</Badge>}</td>
          </tr>
        ))}
      </Table>
    </Card>
  );
}

export function DevicesView() {
  const bundle = useBundle();
  return (
    <Card className="table-card">
      <Table columns={["Device", "User", "OS", "VPN IP", "Profile", "Posture", "Status"]}>
        {asList(bundle.devices).map((d, i) => {
          const posture = field(d, "posture");
          const status = field(d, "status");
          return (
            <tr key={i}>
              <td className="strong-cell">{text(d, "name")}</td>
              <td className="secondary">{text(d, "user")}</td>
              <td className="secondary">{text(d, "os")}</td>
              <td className="mono">{text(d, "vpnIp")}</td>
              <td>
                <ProfileBadge profile={field(d, "profile")} />
              </td>
              <td>
                <Badge tone={posture === "Healthy" ? "green" : posture === "Revoked" ? "red" : "amber"}>
                  {text(d, "posture")}
                </Badge>
              </td>
              <td>
                <span className="status-cell">
                  <Dot tone={status === "Online" ? "green" : status === "Blocked" ? "red" : "amber"} />
                  {text(d, "status")}
                </span>
              </td>
            </tr>
          );
        })}
      </Table>
    </Card>
  );
}

export function PoliciesView() {
  const bundle = useBundle();
  return (
    <Card className="table-card">
      <Table columns={["Policy", "Subjects", "Resource", "Device posture", "Session", "Effect"]}>
        {asList(bundle.policies).map((p, i) => (
          <tr key={i}>
            <td className="strong-cell">{text(p, "name")}</td>
            <td className="secondary">{text(p, "subjects")}</td>
            <td className="mono">{text(p, "resource")}</td>
            <td className="secondary">{text(p, "posture")}</td>
            <td className="secondary">{text(p, "expiry")}</td>
            <td>{field(p, "effect") === "Allow" ? <Badge tone="green">Allow</Badge> : <Badge tone="red">Deny</Badge>}</td>
          </tr>
        ))}
      </Table>
    </Card>
  );
}

export function GatewaysView() {
  const bundle = useBundle();
  return (
    <div className="grid-3">
      {asList(bundle.gateways).map((g, i) => (
        <section className="card gateway-card-admin" key={i}>
          <div className="gw-head">
            <Icon name="server" size={18} className="accent" />
            <span className="gw-name">{text(g, "name")}</span>
            <Dot tone={field(g, "health") === "Healthy" ? "green" : "amber"} />
          </div>
          <div className="gw-region">{text(g, "region")}</div>
          <div className="gw-kvs">
            <KV k="Subnet">
              <span className="mono">{text(g, "subnet")}</span>
            </KV>
            <KV k="Peers">{text(g, "peers")}</KV>
            <KV k="Min. profile">
              <ProfileBadge profile={field(g, "profile")} />
            </KV>
            <KV k="Load">{`${text(g, "load")}%`}</KV>
          </div>
        </section>
      ))}
    </div>
  );
}

export function SessionsView() {
  const bundle = useBundle();
  return (
    <Card className="table-card">
      <Table columns={["Device", "User", "Gateway", "Profile", "Key exchange", "Duration", "Rekeys"]}>
        {asList(bundle.sessions).map((s, i) => (
          <tr key={i}>
            <td className="strong-cell">{text(s, "device")}</td>
            <td className="secondary">{text(s, "user")}</td>
            <td className="secondary">{text(s, "gateway")}</td>
            <td>
              <ProfileBadge profile={field(s, "profile")} />
            </td>
            <td className="secondary">{text(s, "mode")}</td>
            <td className="mono">{text(s, "duration")}</td>
            <td>{text(s, "rekeys")}</td>
          </tr>
        ))}
      </Table>
    </Card>
  );
}
