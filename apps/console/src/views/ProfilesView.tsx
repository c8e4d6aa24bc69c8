import { useBundle } from "../data";
import { Banner, ProfileBadge } from "../components/ui";
import { asList, field, text } from "../lib/values";

/** The security profiles of the bundle, one card each. */
export function ProfilesView() {
  const bundle = useBundle();
  return (
    <div className="profiles">
      <div className="stack">
        {asList(bundle.profiles).map((p, i) => (
          <section className="card profile-row" key={i}>
            <ProfileBadge profile={field(p, "id")} />
            <div className="profile-main">
              <div className="profile-title">{text(p, "title")}</div>
              <div className="profile-algos mono">
                {[text(p, "kem"), text(p, "sig"), text(p, "aead"), text(p, "kdf")].join(" · ")}
              </div>
              <div className="profile-use">{text(p, "use")}</div>
            </div>
            <div className="profile-category">
              <div className="profile-category-label">NIST category</div>
              <div className="profile-category-value">{text(p, "category")}</div>
            </div>
          </section>
        ))}
      </div>
      <div className="spaced">
        <Banner icon="lock">
          {"Organization-wide "}
          <b>minimum profile</b>
          {
            " is enforced server-side. Users may select a stronger compatible profile but cannot drop below the minimum. A post-quantum badge is shown only when the negotiated tunnel actually supports it."
          }
        </Banner>
      </div>
    </div>
  );
}
