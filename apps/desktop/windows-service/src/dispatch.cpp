#include "veltro/helper/dispatch.h"

#include <fmt/format.h>

#include "veltro/helper/log.h"
#include "veltro/helper/plan.h"

namespace veltro::helper {
namespace {

std::string bad_address(std::string_view field, std::string_view value) {
  return fmt::format("bad {} '{}': invalid IPv4 address syntax", field, value);
}

HelperResponse start_tunnel(StartTunnel request, HelperState& state) {
  const PrivilegeScope scope = request.scope;
  const TunnelParams& params = request.params;

  const PrivilegeScope missing = scope.without(state.authorized);
  if (missing.any()) {
    log::emit(log::Level::warn, log::kTargetDispatch, "StartTunnel refused — scope not authorized",
              {{"missing", debug_string(missing)}});
    return Unauthorized{missing};
  }

  // The gateway reaches the pin route and the firewall's gateway rule: both need a real IPv4
  // address, checked before anything changes.
  if ((scope.system_tunnel || scope.kill_switch) && !parse_ipv4(params.gateway_ip)) {
    return Failed{bad_address("gateway_ip", params.gateway_ip)};
  }

  auto apply = [&]() -> StepResult {
    if (scope.kill_switch) {
      if (auto r = run_plan(kill_switch_plan(kill_switch_config(params)), state.tools); !r) {
        return r;
      }
    }
    if (scope.system_tunnel) {
      auto assigned = parse_ipv4(params.assigned_ip);
      if (!assigned) return std::unexpected(bad_address("assigned_ip", params.assigned_ip));
      auto adapter = create_adapter(*state.adapters, kAdapterName, assigned->value,
                                    params.prefix_len, params.mtu);
      if (!adapter) {
        return std::unexpected(fmt::format(
            "WinTUN adapter create failed (is wintun.dll present?): {}", adapter.error().chain()));
      }
      log::emit(log::Level::info, log::kTargetWinnet, "WinTUN adapter up",
                {{"adapter", std::string(kAdapterName)},
                 {"addr", to_string(*assigned)},
                 {"mtu", std::to_string(params.mtu)}});
      // A tunnel that is replaced leaves its routes first, while its adapter still exists: the
      // system refuses to add a route that exists, so the same pin or network would fail.
      if (state.applied.system_tunnel && state.params) {
        run_undo_plan(route_removal_plan(*state.params), state.tools);
      }
      // The new adapter exists before the old one is closed.
      state.adapter = std::move(*adapter);
      auto routes = route_plan(params);
      if (!routes) return std::unexpected(routes.error().chain());
      if (auto r = run_plan(*routes, state.tools); !r) return r;
    }
    if (scope.system_dns && !params.dns_servers.empty()) {
      if (auto r = run_plan(dns_plan(parse_dns_servers(params.dns_servers)), state.tools); !r) {
        return r;
      }
    }
    return {};
  };

  // An exception from starting a child or creating the adapter is a failed step: the undo runs
  // and the client hears "failed" instead of losing its connection with host changes half made.
  StepResult result;
  try {
    result = apply();
  } catch (const std::exception& e) {
    result = std::unexpected(fmt::format("start_tunnel failed: {}", e.what()));
  }
  if (!result) {
    // The whole requested scope goes, with the routes of the tunnel held before (its parameters
    // are dropped now) and of this request.
    const TunnelParams* held[] = {state.params ? &*state.params : nullptr, &params};
    unwind_features(state.tools, state.adapter, scope, held);
    state.applied = state.applied.without(scope);
    state.params.reset();
    return Failed{result.error()};
  }
  state.applied = state.applied.with(scope);
  state.params = std::move(request.params);
  return Ok{state.applied};
}

}  // namespace

HelperResponse dispatch_request(HelperRequest request, HelperState& state) {
  struct Visitor {
    HelperState& state;

    HelperResponse operator()(Ping&) { return Pong{std::string(kHelperVersion)}; }

    HelperResponse operator()(QueryStatus&) { return Ok{state.applied}; }

    HelperResponse operator()(Authorize& r) {
      state.authorized = state.authorized.with(r.scope);
      log::emit(log::Level::info, log::kTargetDispatch, "scope authorized",
                {{"authorized", debug_string(state.authorized)}});
      return Ok{state.applied};
    }

    HelperResponse operator()(Deauthorize& r) {
      state.authorized = state.authorized.without(r.scope);
      const PrivilegeScope undo = r.scope.both(state.applied);
      if (undo.any()) {
        const TunnelParams* held[] = {state.params ? &*state.params : nullptr};
        unwind_features(state.tools, state.adapter, undo, held);
        state.applied = state.applied.without(r.scope);
        if (!state.applied.system_tunnel) state.params.reset();
      }
      return Ok{state.applied};
    }

    HelperResponse operator()(StopTunnel&) {
      const TunnelParams* held[] = {state.params ? &*state.params : nullptr};
      unwind_features(state.tools, state.adapter, state.applied, held);
      state.applied = {};
      state.params.reset();
      return Ok{state.applied};
    }

    HelperResponse operator()(StartTunnel& r) { return start_tunnel(std::move(r), state); }
  };
  try {
    return std::visit(Visitor{state}, request);
  } catch (const std::exception& e) {
    return Failed{fmt::format("request failed: {}", e.what())};
  }
}

}  // namespace veltro::helper
