#include "veltro/tunnel/messages.h"

#include "veltro/tunnel/codec.h"

namespace veltro::tunnel {
namespace {

// Shorthand inside the decoders: unwrap a read or return its message as a Serialization error.
#define VELTRO_READ(var, expr)                                                             \
  auto var##_result = (expr);                                                              \
  if (!var##_result)                                                                       \
    return std::unexpected(ProtocolError::serialization(std::move(var##_result.error()))); \
  auto var = std::move(*var##_result)

void write_core(Writer& w, const ServerHelloCore& m) {
  w.u16(m.version);
  w.u8(m.profile);
  w.fixed(m.gateway_random);
  w.bytes(m.kem_ciphertext);
  w.fixed(m.x25519_public_key);
  w.bytes(m.identity_public_key);
}

ProtoResult<ServerHelloCore> read_core(Reader& r) {
  VELTRO_READ(version, r.u16());
  VELTRO_READ(profile, r.u8());
  VELTRO_READ(gateway_random, r.array32());
  VELTRO_READ(kem_ciphertext, r.bytes());
  VELTRO_READ(x25519_public_key, r.array32());
  VELTRO_READ(identity_public_key, r.bytes());
  return ServerHelloCore{version,           profile,
                         gateway_random,    std::move(kem_ciphertext),
                         x25519_public_key, std::move(identity_public_key)};
}

}  // namespace

std::size_t encoded_size(const ClientHello& m) {
  return 2 + encoded_string_size(m.profiles.size()) + 1 + 1 + 32 +
         encoded_string_size(m.kem_public_key.size()) + 32 +
         encoded_string_size(m.identity_public_key.size());
}

std::size_t encoded_size(const ServerHelloCore& m) {
  return 2 + 1 + 32 + encoded_string_size(m.kem_ciphertext.size()) + 32 +
         encoded_string_size(m.identity_public_key.size());
}

std::size_t encoded_size(const ServerHello& m) {
  return encoded_size(m.core) + encoded_string_size(m.gateway_signature.size());
}

std::size_t encoded_size(const ClientAuth& m) {
  return encoded_string_size(m.signature.size()) + encoded_string_size(m.key_confirmation.size());
}

ProtoResult<Bytes> encode_client_hello(const ClientHello& m) {
  Writer w(encoded_size(m));
  w.u16(m.version);
  w.bytes(m.profiles);
  w.u8(m.profile);
  w.u8(m.mode);
  w.fixed(m.client_random);
  w.bytes(m.kem_public_key);
  w.fixed(m.x25519_public_key);
  w.bytes(m.identity_public_key);
  return std::move(w).finish();
}

ProtoResult<Bytes> encode_server_hello_core(const ServerHelloCore& m) {
  Writer w(encoded_size(m));
  write_core(w, m);
  return std::move(w).finish();
}

ProtoResult<Bytes> encode_server_hello(const ServerHello& m) {
  Writer w(encoded_size(m));
  write_core(w, m.core);
  w.bytes(m.gateway_signature);
  return std::move(w).finish();
}

ProtoResult<Bytes> encode_client_auth(const ClientAuth& m) {
  Writer w(encoded_size(m));
  w.bytes(m.signature);
  w.bytes(m.key_confirmation);
  return std::move(w).finish();
}

ProtoResult<ServerHello> decode_server_hello(ByteView payload) {
  Reader r(payload);
  auto core = read_core(r);
  if (!core) return std::unexpected(std::move(core.error()));
  VELTRO_READ(gateway_signature, r.bytes());
  return ServerHello{std::move(*core), std::move(gateway_signature)};
}

ProtoResult<ClientHello> decode_client_hello(ByteView payload) {
  Reader r(payload);
  VELTRO_READ(version, r.u16());
  VELTRO_READ(profiles, r.bytes());
  VELTRO_READ(profile, r.u8());
  VELTRO_READ(mode, r.u8());
  VELTRO_READ(client_random, r.array32());
  VELTRO_READ(kem_public_key, r.bytes());
  VELTRO_READ(x25519_public_key, r.array32());
  VELTRO_READ(identity_public_key, r.bytes());
  return ClientHello{
      version,       std::move(profiles),       profile,           mode,
      client_random, std::move(kem_public_key), x25519_public_key, std::move(identity_public_key)};
}

ProtoResult<ClientAuth> decode_client_auth(ByteView payload) {
  Reader r(payload);
  VELTRO_READ(signature, r.bytes());
  VELTRO_READ(key_confirmation, r.bytes());
  return ClientAuth{std::move(signature), std::move(key_confirmation)};
}

#undef VELTRO_READ

}  // namespace veltro::tunnel
