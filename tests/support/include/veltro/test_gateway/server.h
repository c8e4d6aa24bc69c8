// An in-process gateway on a UDP socket (127.0.0.1:0 by default) for the project's own tests: it
// serves any number of clients on its own thread, answers with the behaviour it was given and
// records what it saw.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "veltro/base/bytes.h"
#include "veltro/test_gateway/responder.h"

namespace veltro::test_gateway {

struct Observed {
  std::size_t client_hellos = 0;            // 0x01 datagrams received
  std::size_t client_auths = 0;             // 0x03 datagrams received
  std::size_t authenticated = 0;            // of those, the ones that checked out
  std::size_t keepalives = 0;               // 0x11 datagrams that opened as kind Keepalive
  std::vector<std::string> errors;          // what the gateway refused, as display texts
  std::vector<tunnel::ClientHello> hellos;  // every decoded ClientHello, in order
  std::vector<std::uint32_t> keepalive_generations;
  std::size_t last_keepalive_datagram_size = 0;  // type byte included
};

class TestGateway {
 public:
  // Binds the socket at once; fails with Io when the address cannot be bound.
  static ProtoResult<std::unique_ptr<TestGateway>> start(
      Behaviour behaviour = {},
      asio::ip::udp::endpoint listen = {asio::ip::address_v4::loopback(), 0},
      std::optional<GatewayIdentity> identity = std::nullopt);
  ~TestGateway();

  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  asio::ip::udp::endpoint endpoint() const { return endpoint_; }
  const GatewayIdentity& identity() const { return identity_; }
  // The identity key a client would pin for the profile.
  Bytes identity_public_key(VpnProfile profile) const;

  Observed observed() const;
  // Waits (without a busy loop) until `count` keepalives have arrived or `limit` has passed.
  bool wait_for_keepalives(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until `count` ClientAuth datagrams have been handled or `limit` has passed.
  bool wait_for_client_auths(std::size_t count, std::chrono::milliseconds limit) const;

  // From now on the system hands the gateway only what `peer` sends: its socket is connected
  // there. Anyone else's datagrams find no receiver on the port, and the system answers each as for
  // a closed port (with an ICMP port unreachable, on Linux). The gateway's own endpoint turns
  // everyone away. The sessions stay. False when the system refuses.
  bool only_from(const asio::ip::udp::endpoint& peer);

  // Stops serving; the destructor calls it.
  void stop();

  struct State;

 private:
  TestGateway(GatewayIdentity identity, std::shared_ptr<State> state,
              asio::ip::udp::endpoint endpoint);

  GatewayIdentity identity_;
  std::shared_ptr<State> state_;
  asio::ip::udp::endpoint endpoint_;
};

}  // namespace veltro::test_gateway
