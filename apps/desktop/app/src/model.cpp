/*
 * Converts the VPN status model to and from JSON. The writers emit status, toggles, split-tunnel
 * and crypto objects through a json::Writer with keys in a fixed order. The readers turn parsed
 * json::Values into profiles, modes, split tunnels, toggles and connect requests. Record readers
 * first sort an object's keys into ascending byte order, then hand each field index to a callback
 * that fills the matching member. The enum name tables are indexed by the enum's numeric value and
 * serve both reading and writing.
 */
#include "veltro/desktop/model.h"

#include <algorithm>
#include <array>

#include "veltro/json/from_value.h"
#include "veltro/json/writer.h"

namespace veltro::desktop {
namespace {

// Position equals the enum's numeric value; the text functions below clamp to these table sizes.
constexpr std::array<std::string_view, 4> kPhaseNames = {"disconnected", "connecting", "connected",
                                                         "error"};
constexpr std::array<std::string_view, 3> kProfileNames = {"BASE", "STRONG", "ULTRA"};
constexpr std::array<std::string_view, 3> kModeNames = {"classical", "hybrid", "pq"};
// Position is the split kind index used by make_split: 0 full, 1 include, 2 exclude.
constexpr std::array<std::string_view, 3> kSplitKinds = {"full", "include", "exclude"};

// What an array form with more elements than the record has fields is told it should have held:
// the refusal reads "invalid length N, expected fewer elements in array".
constexpr std::string_view kSurplus = "fewer elements in array";

// The position of each entry is the field index handed to the reader's callback in
// toggles_from_json.
constexpr json::Field kTogglesFields[] = {
    {"kill_switch"}, {"dns_protection"}, {"split_tunnel"}, {"auto_connect"}};
constexpr json::Record kToggles{"struct Toggles", "struct Toggles with 4 elements", kTogglesFields,
                                kSurplus};

// Positions 0 to 4 select the member that connect_request_from_json assigns; mode, gateway_id and
// toggles may be left out.
constexpr json::Field kConnectFields[] = {{"gateway"},
                                          {"profile"},
                                          {"mode", /*required=*/false},
                                          {"gateway_id", /*required=*/false},
                                          {"toggles", /*required=*/false}};
constexpr json::Record kConnect{"struct ConnectRequest", "struct ConnectRequest with 5 elements",
                                kConnectFields, kSurplus};

constexpr std::string_view kSplitExpected = "internally tagged enum SplitTunnel";

std::unexpected<Error> failure(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// The keys of an object are examined in ascending byte order; a copy with its members sorted
// (stably, so that a repeated key still meets the record reader twice).
json::Value keys_in_order(const json::Value& value) {
  // Arrays and scalars pass through unchanged, for record_from to read or refuse.
  if (!value.is_object()) return value;
  const json::Object& members = value.as_object();
  const auto by_key = [](const json::Member& a, const json::Member& b) {
    return a.first < b.first;
  };
  // An object already in order is returned as is, without a copy.
  if (std::is_sorted(members.begin(), members.end(), by_key)) return value;
  json::Object sorted = members;
  // Stable, so {"b":1,"a":2,"a":3} becomes a:2, a:3, b:1 and the record reader still sees the
  // duplicate.
  std::stable_sort(sorted.begin(), sorted.end(), by_key);
  return json::Value::object(std::move(sorted));
}

template <typename T>
Result<void> assign(T& slot, Result<T> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  slot = std::move(*read);
  return {};
}

Result<std::vector<std::string>> cidrs_from(const json::Value& value) {
  return json::list_from(value, json::string_from);
}

// The tag of a SplitTunnel: a string naming a variant.
Result<std::size_t> split_kind_from(const json::Value& value) {
  // A non-string tag is a type error; an unknown name is refused with the list of the three
  // accepted names.
  if (!value.is_string()) return std::unexpected(json::type_error(value, "variant identifier"));
  const std::string& text = value.as_string();
  for (std::size_t i = 0; i < kSplitKinds.size(); ++i) {
    if (kSplitKinds[i] == text) return i;
  }
  return failure(json::msg::unknown_variant(text, kSplitKinds));
}

// Index 0, or any index other than 1 and 2, gives a full split.
SplitTunnel make_split(std::size_t kind, std::vector<std::string> cidrs) {
  switch (kind) {
    case 1:
      return SplitTunnel::include(std::move(cidrs));
    case 2:
      return SplitTunnel::exclude(std::move(cidrs));
    default:
      return SplitTunnel::full();
  }
}

void write_split(json::Writer& w, const SplitTunnel& split) {
  // Writes {"kind":"full"} or {"kind":"include"|"exclude","cidrs":[...]}, the object form that
  // split_tunnel_from_json reads.
  w.begin_object().key("kind");
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, SplitTunnel::Full>) {
          w.string("full");
        } else {
          w.string(std::is_same_v<V, SplitTunnel::Include> ? "include" : "exclude");
          w.key("cidrs").begin_array();
          for (const auto& c : v.cidrs) w.string(c);
          w.end_array();
        }
      },
      split.value);
  w.end_object();
}

void write_toggles(json::Writer& w, const Toggles& t) {
  w.begin_object();
  w.key("kill_switch").boolean(t.kill_switch);
  w.key("dns_protection").boolean(t.dns_protection);
  w.key("split_tunnel");
  write_split(w, t.split_tunnel);
  w.key("auto_connect").boolean(t.auto_connect);
  w.end_object();
}

void write_crypto(json::Writer& w, const CryptoInfo& c) {
  w.begin_object();
  w.key("kem").string(c.kem);
  w.key("sig").string(c.sig);
  w.key("aead").string(c.aead);
  w.key("mode").string(c.mode);
  w.key("post_quantum").boolean(c.post_quantum);
  w.key("gateway_identity").string(c.gateway_identity);
  w.end_object();
}

}  // namespace

std::string_view phase_text(VpnPhase phase) {
  // Out-of-range values print as the last name, so a phase with numeric value 7 prints "error"
  // rather than reading past the table.
  return kPhaseNames[std::min<std::size_t>(static_cast<std::size_t>(phase), 3)];
}
std::string_view profile_text(VpnProfile profile) {
  return kProfileNames[std::min<std::size_t>(static_cast<std::size_t>(profile), 2)];
}
std::string_view tunnel_mode_text(TunnelMode mode) {
  return kModeNames[std::min<std::size_t>(static_cast<std::size_t>(mode), 2)];
}

// ---- Writers --------------------------------------------------------------------------------

std::string status_to_json(VpnStatus s) {
  // Keys are written in a fixed order whatever the field values; a missing mtu is written as null.
  json::Writer w;
  w.begin_object();
  w.key("phase").string(phase_text(s.phase));
  w.key("profile").string(profile_text(s.profile));
  w.key("toggles");
  write_toggles(w, s.toggles);
  w.key("gateway").optional_string(s.gateway);
  w.key("assigned_ip").optional_string(s.assigned_ip);
  w.key("gateway_ip").optional_string(s.gateway_ip);
  w.key("dns_servers").begin_array();
  for (const auto& d : s.dns_servers) w.string(d);
  w.end_array();
  w.key("mtu");
  if (s.mtu) {
    w.number(static_cast<std::uint64_t>(*s.mtu));
  } else {
    w.null();
  }
  w.key("crypto").optional(s.crypto, write_crypto);
  w.key("uptime_secs").number(s.uptime_secs);
  w.key("rekeys").number(static_cast<std::uint64_t>(s.rekeys));
  w.key("keepalives").number(s.keepalives);
  w.key("error").optional_string(s.error);
  w.key("system_tunnel_active").boolean(s.system_tunnel_active);
  w.end_object();
  return w.take();
}

std::string crypto_info_to_json(const CryptoInfo& info) {
  json::Writer w;
  write_crypto(w, info);
  return w.take();
}

std::string toggles_to_json(const Toggles& toggles) {
  json::Writer w;
  write_toggles(w, toggles);
  return w.take();
}

std::string split_tunnel_to_json(const SplitTunnel& split) {
  json::Writer w;
  write_split(w, split);
  return w.take();
}

// ---- Readers --------------------------------------------------------------------------------

Result<VpnProfile> profile_from_json(const json::Value& value) {
  return json::enum_from<VpnProfile>(value, kProfileNames);
}

Result<TunnelMode> tunnel_mode_from_json(const json::Value& value) {
  return json::enum_from<TunnelMode>(value, kModeNames);
}

Result<SplitTunnel> split_tunnel_from_json(const json::Value& value) {
  if (value.is_object()) {
    // The tag is settled first, whatever the key order.
    const json::Value* kind_value = nullptr;
    const json::Value* cidrs_value = nullptr;
    bool kind_twice = false;
    bool cidrs_twice = false;
    // Keys other than kind and cidrs are ignored.
    for (const auto& [key, member] : value.as_object()) {
      if (key == "kind") {
        // A repeat is remembered but the last value is kept; the duplicate is reported only after
        // the scan.
        kind_twice = kind_twice || kind_value != nullptr;
        kind_value = &member;
      } else if (key == "cidrs") {
        cidrs_twice = cidrs_twice || cidrs_value != nullptr;
        cidrs_value = &member;
      }
    }
    if (kind_twice) return failure(json::msg::duplicate_field("kind"));
    if (kind_value == nullptr) return failure(json::msg::missing_field("kind"));
    auto kind = split_kind_from(*kind_value);
    if (!kind) return std::unexpected(std::move(kind.error()));
    // A full split returns here, so cidrs is never checked: {"cidrs":5,"kind":"full"} reads as
    // full.
    if (*kind == 0) return SplitTunnel::full();
    // Duplicate or missing cidrs counts only for include and exclude.
    if (cidrs_twice) return failure(json::msg::duplicate_field("cidrs"));
    if (cidrs_value == nullptr) return failure(json::msg::missing_field("cidrs"));
    auto cidrs = cidrs_from(*cidrs_value);
    if (!cidrs) return std::unexpected(std::move(cidrs.error()));
    return make_split(*kind, std::move(*cidrs));
  }
  // Array form: [tag] for full, [tag, cidrs] for include or exclude.
  if (value.is_array()) {
    const json::Array& elements = value.as_array();
    if (elements.empty()) return failure(json::msg::invalid_length(0, kSplitExpected));
    auto kind = split_kind_from(elements[0]);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == 0) {
      // ["full", []] is refused with length 2, as a surplus element.
      if (elements.size() > 1) return failure(json::msg::invalid_length(elements.size(), kSurplus));
      return SplitTunnel::full();
    }
    // The reported length counts the variant's own fields, so ["include"] reads as 0 of the 1
    // expected.
    if (elements.size() < 2) {
      return failure(json::msg::invalid_length(
          0, *kind == 1 ? "struct variant SplitTunnel::Include with 1 element"
                        : "struct variant SplitTunnel::Exclude with 1 element"));
    }
    auto cidrs = cidrs_from(elements[1]);
    if (!cidrs) return std::unexpected(std::move(cidrs.error()));
    // The list is read before the surplus check, so a bad list is reported first even when
    // elements are extra.
    if (elements.size() > 2) return failure(json::msg::invalid_length(elements.size(), kSurplus));
    return make_split(*kind, std::move(*cidrs));
  }
  // Strings, numbers, booleans and null are refused as a type error.
  return std::unexpected(json::type_error(value, kSplitExpected));
}

Result<Toggles> toggles_from_json(const json::Value& value) {
  Toggles t;
  // The field index follows kTogglesFields; index 3 reaches auto_connect through default.
  auto fields = [&](const json::Value& v, std::size_t field) -> Result<void> {
    switch (field) {
      case 0:
        return assign(t.kill_switch, json::bool_from(v));
      case 1:
        return assign(t.dns_protection, json::bool_from(v));
      case 2:
        return assign(t.split_tunnel, split_tunnel_from_json(v));
      default:
        return assign(t.auto_connect, json::bool_from(v));
    }
  };
  // After sorting, the fields are met as auto_connect, dns_protection, kill_switch, split_tunnel,
  // so if both kill_switch and auto_connect are invalid, the auto_connect error is the one
  // returned.
  if (auto ok = json::record_from(keys_in_order(value), kToggles, fields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return t;
}

Result<ConnectRequest> connect_request_from_json(const json::Value& value) {
  ConnectRequest r;  // mode hybrid, no pin, default toggles
  // The field index follows kConnectFields; index 4 reaches toggles through default.
  auto fields = [&](const json::Value& v, std::size_t field) -> Result<void> {
    switch (field) {
      case 0:
        return assign(r.gateway, json::string_from(v));
      case 1:
        return assign(r.profile, profile_from_json(v));
      case 2:
        return assign(r.mode, tunnel_mode_from_json(v));
      case 3:
        return assign(r.gateway_id, json::optional_from(v, json::string_from));
      default:
        // Nested toggles go through toggles_from_json, which sorts their keys in turn.
        return assign(r.toggles, toggles_from_json(v));
    }
  };
  // Sorted order here is gateway, gateway_id, mode, profile, toggles, since "gateway" is a prefix
  // of "gateway_id"; a request with a bad profile and a bad gateway_id is refused over its
  // gateway_id.
  if (auto ok = json::record_from(keys_in_order(value), kConnect, fields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return r;
}

}  // namespace veltro::desktop
