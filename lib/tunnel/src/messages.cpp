/*
 * Encodes and decodes the three handshake messages field by field with the codec's Writer and
 * Reader. Fixed fields go out as they are; byte strings get a 64-bit little-endian length in
 * front. Each encoder hands its message's encoded_size to the Writer, and those sums list the same
 * fields in the same order as the writers. m2 is the core followed by the signature, so one core
 * writer serves both the signable core and the full reply. Each decoder starts a fresh Reader and
 * turns the codec's text error into a Serialization error exactly once.
 */
#include "veltro/tunnel/messages.h"

#include "veltro/tunnel/codec.h"

namespace veltro::tunnel {
namespace {

// Shared by encode_server_hello_core, whose output the client hashes, and encode_server_hello, so
// the core is laid out the same in both.
void write_core(Writer& w, const ServerHelloCore& m) {
  w.u16(m.version);
  w.u8(m.profile);
  w.fixed(m.gateway_random);
  w.bytes(m.kem_ciphertext);
  w.fixed(m.x25519_public_key);
  w.bytes(m.identity_public_key);
}

// The decoders read with the codec's plain-text errors and turn a failure into Serialization once,
// at the public boundary (the same unwrapping as the session configuration's decoder).
DecodeResult<ServerHelloCore> read_core(Reader& r) {
  ServerHelloCore m;
  // Fields are read in the writer's order. The first failing read stops the decode, and its text
  // is returned with the later fields left unread.
  if (auto e = read_to(r.u16(), m.version)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.u8(), m.profile)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.array32(), m.gateway_random)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.bytes(), m.kem_ciphertext)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.array32(), m.x25519_public_key)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.bytes(), m.identity_public_key)) return std::unexpected(std::move(*e));
  return m;
}

DecodeResult<ServerHello> read_server_hello(Reader& r) {
  ServerHello m;
  if (auto e = read_to(read_core(r), m.core)) return std::unexpected(std::move(*e));
  // Reading stops after the signature; whatever is left in the reader is never looked at.
  if (auto e = read_to(r.bytes(), m.gateway_signature)) return std::unexpected(std::move(*e));
  return m;
}

DecodeResult<ClientHello> read_client_hello(Reader& r) {
  ClientHello m;
  if (auto e = read_to(r.u16(), m.version)) return std::unexpected(std::move(*e));
  // The offered profiles are read as one length-prefixed byte string. Neither their count nor
  // their values are checked here.
  if (auto e = read_to(r.bytes(), m.profiles)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.u8(), m.profile)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.u8(), m.mode)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.array32(), m.client_random)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.bytes(), m.kem_public_key)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.array32(), m.x25519_public_key)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.bytes(), m.identity_public_key)) return std::unexpected(std::move(*e));
  return m;
}

DecodeResult<ClientAuth> read_client_auth(Reader& r) {
  ClientAuth m;
  if (auto e = read_to(r.bytes(), m.signature)) return std::unexpected(std::move(*e));
  if (auto e = read_to(r.bytes(), m.key_confirmation)) return std::unexpected(std::move(*e));
  return m;
}

// Wraps the codec's message text as a Serialization error; a successful value passes through
// unchanged.
template <typename T>
ProtoResult<T> as_serialization(DecodeResult<T>&& decoded) {
  if (!decoded) return std::unexpected(ProtocolError::serialization(std::move(decoded.error())));
  return std::move(*decoded);
}

}  // namespace

// The fixed fields are added as literals: 2 for the version, 1 each for profile and mode, 32 for
// each array.
std::size_t encoded_size(const ClientHello& m) {
  return 2 + encoded_string_size(m.profiles.size()) + 1 + 1 + 32 +
         encoded_string_size(m.kem_public_key.size()) + 32 +
         encoded_string_size(m.identity_public_key.size());
}

std::size_t encoded_size(const ServerHelloCore& m) {
  return 2 + 1 + 32 + encoded_string_size(m.kem_ciphertext.size()) + 32 +
         encoded_string_size(m.identity_public_key.size());
}

// The core's size plus the length-prefixed signature, matching what encode_server_hello writes.
std::size_t encoded_size(const ServerHello& m) {
  return encoded_size(m.core) + encoded_string_size(m.gateway_signature.size());
}

std::size_t encoded_size(const ClientAuth& m) {
  return encoded_string_size(m.signature.size()) + encoded_string_size(m.key_confirmation.size());
}

// This field order is the wire order that read_client_hello expects; the two must change together.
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

// A fresh Reader over the payload, so decoding always starts at its first byte.
ProtoResult<ServerHello> decode_server_hello(ByteView payload) {
  Reader r(payload);
  return as_serialization(read_server_hello(r));
}

ProtoResult<ClientHello> decode_client_hello(ByteView payload) {
  Reader r(payload);
  return as_serialization(read_client_hello(r));
}

// Both lengths are taken from the wire; the key confirmation is not held to kKeyConfirmationSize
// here.
ProtoResult<ClientAuth> decode_client_auth(ByteView payload) {
  Reader r(payload);
  return as_serialization(read_client_auth(r));
}

}  // namespace veltro::tunnel
