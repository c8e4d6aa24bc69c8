// The three handshake messages and their compact binary encoding. The client encodes ClientHello,
// ClientAuth and ServerHelloCore and decodes ServerHello; the reverse directions serve the test
// gateway, the fuzzers and round-trip tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "veltro/base/bytes.h"
#include "veltro/crypto/protocol_error.h"

namespace veltro::tunnel {

inline constexpr std::uint16_t kProtocolVersion = 1;
// Wire ids of every profile the client offers, in this order.
inline constexpr std::array<std::uint8_t, 3> kOfferedProfiles{1, 3, 5};

using Array32 = std::array<std::uint8_t, 32>;

// m1, client to gateway.
struct ClientHello {
  std::uint16_t version = kProtocolVersion;
  Bytes profiles;
  std::uint8_t profile = 0;
  std::uint8_t mode = 0;
  Array32 client_random{};
  Bytes kem_public_key;
  Array32 x25519_public_key{};
  Bytes identity_public_key;

  friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

// The part of m2 that the gateway signs.
struct ServerHelloCore {
  std::uint16_t version = kProtocolVersion;
  std::uint8_t profile = 0;
  Array32 gateway_random{};
  Bytes kem_ciphertext;
  Array32 x25519_public_key{};
  Bytes identity_public_key;

  friend bool operator==(const ServerHelloCore&, const ServerHelloCore&) = default;
};

// m2, gateway to client: the core in place, then the signature.
struct ServerHello {
  ServerHelloCore core;
  Bytes gateway_signature;

  friend bool operator==(const ServerHello&, const ServerHello&) = default;
};

// The client's authentication, client to gateway.
struct ClientAuth {
  Bytes signature;
  Bytes key_confirmation;

  friend bool operator==(const ClientAuth&, const ClientAuth&) = default;
};

// Exact encoded sizes: 95, 83 and 16 bytes of fixed parts plus the variable fields.
std::size_t encoded_size(const ClientHello& m);
std::size_t encoded_size(const ServerHelloCore& m);
std::size_t encoded_size(const ServerHello& m);
std::size_t encoded_size(const ClientAuth& m);

ProtoResult<Bytes> encode_client_hello(const ClientHello& m);
ProtoResult<Bytes> encode_server_hello_core(const ServerHelloCore& m);
ProtoResult<Bytes> encode_client_auth(const ClientAuth& m);

// Decodes the payload of the gateway's reply. Bytes after the signature are ignored. Field values
// are not judged here; the handshake does that.
ProtoResult<ServerHello> decode_server_hello(ByteView payload);

// The gateway's side.
ProtoResult<Bytes> encode_server_hello(const ServerHello& m);
ProtoResult<ClientHello> decode_client_hello(ByteView payload);
ProtoResult<ClientAuth> decode_client_auth(ByteView payload);

}  // namespace veltro::tunnel
