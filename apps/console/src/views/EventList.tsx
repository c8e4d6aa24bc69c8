import { useBundle } from "../data";
import { Card, Dot, Row } from "../components/ui";
import { asList, field, text } from "../lib/values";

/** Every audit event of the bundle, in the bundle's order. */
export function EventList() {
  const bundle = useBundle();
  return (
    <Card className="event-list">
      {asList(bundle.audit).map((e, i) => (
        <Row
          key={i}
          lead={<Dot tone={field(e, "kind") === "ok" ? "green" : "amber"} />}
          title={text(e, "event")}
          sub={text(e, "detail")}
          right={
            <>
              <span className="actor">{text(e, "actor")}</span>
              <span className="time mono">{text(e, "time")}</span>
            </>
          }
        />
      ))}
    </Card>
  );
}
