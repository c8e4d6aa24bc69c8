// The records that the desktop backend and the page exchange, with their JSON readers and
// writers. Readers take an already parsed JSON value; writers produce compact JSON with every key
// present, in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltro/base/result.h"
#include "veltro/crypto/profile.h"
#include "veltro/json/value.h"

namespace veltro::desktop {

// The connection phase.
enum class VpnPhase : std::uint8_t { disconnected = 0, connecting = 1, connected = 2, error = 3 };

std::string_view phase_text(VpnPhase phase);
std::string_view profile_text(VpnProfile profile);
std::string_view tunnel_mode_text(TunnelMode mode);

// Which traffic the tunnel is meant to carry. The CIDR texts are stored exactly as received.
struct SplitTunnel {
  struct Full {
    friend bool operator==(const Full&, const Full&) = default;
  };
  struct Include {
    std::vector<std::string> cidrs;
    friend bool operator==(const Include&, const Include&) = default;
  };
  struct Exclude {
    std::vector<std::string> cidrs;
    friend bool operator==(const Exclude&, const Exclude&) = default;
  };
  std::variant<Full, Include, Exclude> value = Full{};

  static SplitTunnel full() { return {}; }
  static SplitTunnel include(std::vector<std::string> cidrs) { return {Include{std::move(cidrs)}}; }
  static SplitTunnel exclude(std::vector<std::string> cidrs) { return {Exclude{std::move(cidrs)}}; }

  friend bool operator==(const SplitTunnel&, const SplitTunnel&) = default;
};

// The user's protection settings; stored and echoed, nothing else.
struct Toggles {
  bool kill_switch = true;
  bool dns_protection = true;
  SplitTunnel split_tunnel;
  bool auto_connect = false;

  friend bool operator==(const Toggles&, const Toggles&) = default;
};

// What the page sends with a connect command. The texts are not interpreted here.
struct ConnectRequest {
  std::string gateway;
  VpnProfile profile = VpnProfile::ULTRA;
  TunnelMode mode = TunnelMode::hybrid;
  std::optional<std::string> gateway_id;
  Toggles toggles;

  friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};

// The negotiated suite while connected.
struct CryptoInfo {
  std::string kem;
  std::string sig;
  std::string aead;
  std::string mode;
  bool post_quantum = false;
  std::string gateway_identity;

  friend bool operator==(const CryptoInfo&, const CryptoInfo&) = default;
};

// The status record: returned by every VPN command and pushed with every change.
struct VpnStatus {
  VpnPhase phase = VpnPhase::disconnected;
  VpnProfile profile = VpnProfile::ULTRA;
  Toggles toggles;
  std::optional<std::string> gateway;
  std::optional<std::string> assigned_ip;
  std::optional<std::string> gateway_ip;
  std::vector<std::string> dns_servers;
  std::optional<std::uint16_t> mtu;
  std::optional<CryptoInfo> crypto;
  std::uint64_t uptime_secs = 0;
  std::uint32_t rekeys = 0;
  std::uint64_t keepalives = 0;
  std::optional<std::string> error;
  bool system_tunnel_active = false;

  friend bool operator==(const VpnStatus&, const VpnStatus&) = default;
};

// ---- Writers --------------------------------------------------------------------------------

std::string status_to_json(VpnStatus status);
std::string crypto_info_to_json(const CryptoInfo& info);
std::string toggles_to_json(const Toggles& toggles);
std::string split_tunnel_to_json(const SplitTunnel& split);

// ---- Readers --------------------------------------------------------------------------------
// A failure is an Error whose message is the reader's text (the expectation texts of the records
// are fixed; the rest is the JSON component's wording).

Result<VpnProfile> profile_from_json(const json::Value& value);
Result<TunnelMode> tunnel_mode_from_json(const json::Value& value);
Result<SplitTunnel> split_tunnel_from_json(const json::Value& value);
Result<Toggles> toggles_from_json(const json::Value& value);
Result<ConnectRequest> connect_request_from_json(const json::Value& value);

}  // namespace veltro::desktop
