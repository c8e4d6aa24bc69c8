// What the client's side of one ULTRA handshake costs against its floor: in every iteration the
// project's handshake (identity, first message, the reply's checks, key schedule and client
// authentication) and then the same primitives called straight on Botan, each timed on its own,
// so that the ratio comes out of one run on one machine state. The gateway's work (its reply,
// encapsulation and signature) is done between the timed parts and counted nowhere.
//
// The floor includes what the protocol itself asks for beyond one call per primitive: the ML-KEM
// key pair is re-derived from its seed for decapsulation and the ML-DSA signing key from its seed
// for the signature, as the project does. What it leaves out is the project's own work: message
// encoding and decoding, the checks, copies and the wiping of secrets. ML-DSA signing takes a
// message-dependent number of rounds (rejection sampling), so even equal work shows a spread of a
// percent or two between the figures; run longer (--benchmark_min_time) to narrow it.
//   build/bench/veltro_bench --benchmark_filter=UltraHandshake
#include <benchmark/benchmark.h>
#include <botan/hash.h>
#include <botan/kdf.h>
#include <botan/ml_dsa.h>
#include <botan/ml_kem.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>
#include <botan/x25519.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "veltro/test_gateway/responder.h"
#include "veltro/tunnel/handshake.h"

namespace veltro {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr auto kProfile = VpnProfile::ULTRA;
constexpr auto kMode = TunnelMode::hybrid;

// ---- The floor: the same primitives straight on Botan ------------------------------------------

// The X25519 functions the project's wrappers call, deprecated in Botan 3 in favour of key objects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using SecureBytes = Botan::secure_vector<std::uint8_t>;

void absorb_framed(Botan::HashFunction& h, std::string_view label, ByteView data) {
  const std::uint32_t n = static_cast<std::uint32_t>(label.size());
  const std::array<std::uint8_t, 4> label_len{
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  std::array<std::uint8_t, 8> data_len{};
  for (int i = 0; i < 8; ++i) {
    data_len[7 - i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(data.size()) >> (8 * i));
  }
  h.update(label_len);
  h.update(as_bytes(label));
  h.update(data_len);
  h.update(data);
}

Bytes hkdf(Botan::KDF& kdf, ByteView ikm, std::string_view salt, ByteView info) {
  Bytes out(32);
  kdf.derive_key(out, ikm, as_bytes(salt), info);
  return out;
}

// The gateway's long-term key and what it sends, made between the timed parts of the floor.
struct RawGateway {
  Botan::System_RNG rng;
  std::array<std::uint8_t, 32> seed{};
  std::optional<Botan::ML_DSA_PrivateKey> key;
  Bytes public_key;

  RawGateway() {
    rng.randomize(seed);
    key.emplace(std::span<const std::uint8_t>(seed), Botan::ML_DSA_Mode::ML_DSA_8x7);
    public_key = key->public_key_bits();
  }
};

struct RawClientStart {
  SecureBytes kem_seed;
  SecureBytes x25519_secret;
  std::array<std::uint8_t, 32> x25519_public{};
  std::array<std::uint8_t, 32> identity_seed{};
  Bytes kem_public;
  Bytes identity_public;
  std::unique_ptr<Botan::HashFunction> transcript;
};

RawClientStart raw_client_start(Botan::RandomNumberGenerator& rng) {
  RawClientStart c;
  // Identity: ML-DSA-87 key generation from a fresh seed.
  rng.randomize(c.identity_seed);
  c.identity_public = Botan::ML_DSA_PrivateKey(std::span<const std::uint8_t>(c.identity_seed),
                                               Botan::ML_DSA_Mode::ML_DSA_8x7)
                          .public_key_bits();
  // ML-KEM-1024 key generation from d || z.
  c.kem_seed = rng.random_vec(64);
  c.kem_public = Botan::ML_KEM_PrivateKey(std::span<const std::uint8_t>(c.kem_seed),
                                          Botan::ML_KEM_Mode::ML_KEM_1024)
                     .public_key_bits();
  // X25519 key pair and the client random.
  c.x25519_secret = rng.random_vec(32);
  c.x25519_secret[0] &= 248;
  c.x25519_secret[31] &= 127;
  c.x25519_secret[31] |= 64;
  Botan::curve25519_basepoint(c.x25519_public.data(), c.x25519_secret.data());
  std::array<std::uint8_t, 32> client_random{};
  rng.randomize(client_random);
  // The transcript over the first message: roughly its size, made of the same parts.
  c.transcript = Botan::HashFunction::create_or_throw("SHA-512");
  c.transcript->update(as_bytes(kTranscriptDomain));
  absorb_framed(*c.transcript, kHandshakeLabel, {});
  Bytes m1;
  m1.reserve(100 + c.kem_public.size() + c.identity_public.size());
  m1.insert(m1.end(), client_random.begin(), client_random.end());
  m1.insert(m1.end(), c.kem_public.begin(), c.kem_public.end());
  m1.insert(m1.end(), c.x25519_public.begin(), c.x25519_public.end());
  m1.insert(m1.end(), c.identity_public.begin(), c.identity_public.end());
  absorb_framed(*c.transcript, "m1", m1);
  return c;
}

struct RawReply {
  Bytes core;  // the signed part as the client absorbs it
  Bytes kem_ciphertext;
  std::array<std::uint8_t, 32> x25519_public{};
  Bytes signature;
};

RawReply raw_gateway_reply(RawGateway& gw, const RawClientStart& c) {
  RawReply r;
  Botan::ML_KEM_PublicKey client_kem(c.kem_public, Botan::ML_KEM_Mode::ML_KEM_1024);
  Botan::PK_KEM_Encryptor encryptor(client_kem, "Raw");
  const auto encapsulated = encryptor.encrypt(gw.rng, 32);
  r.kem_ciphertext.assign(encapsulated.encapsulated_shared_key().begin(),
                          encapsulated.encapsulated_shared_key().end());
  std::array<std::uint8_t, 32> secret{};
  gw.rng.randomize(secret);
  secret[0] &= 248;
  secret[31] &= 127;
  secret[31] |= 64;
  Botan::curve25519_basepoint(r.x25519_public.data(), secret.data());
  std::array<std::uint8_t, 32> gateway_random{};
  gw.rng.randomize(gateway_random);
  r.core.insert(r.core.end(), gateway_random.begin(), gateway_random.end());
  r.core.insert(r.core.end(), r.kem_ciphertext.begin(), r.kem_ciphertext.end());
  r.core.insert(r.core.end(), r.x25519_public.begin(), r.x25519_public.end());
  r.core.insert(r.core.end(), gw.public_key.begin(), gw.public_key.end());
  auto h = c.transcript->copy_state();
  absorb_framed(*h, "m2", r.core);
  const SecureBytes h1 = h->final();
  Botan::PK_Signer signer(*gw.key, gw.rng, "Deterministic");
  r.signature = signer.sign_message(h1, gw.rng);
  return r;
}

// The client's second step on the floor; returns false when something does not check out.
bool raw_client_finish(RawClientStart& c, const RawReply& r, const Bytes& gateway_public,
                       Botan::RandomNumberGenerator& rng) {
  absorb_framed(*c.transcript, "m2", r.core);
  const SecureBytes h1 = c.transcript->copy_state()->final();

  // The gateway's signature over H1.
  const Botan::ML_DSA_PublicKey gateway_key(gateway_public, Botan::ML_DSA_Mode::ML_DSA_8x7);
  Botan::PK_Verifier verifier(gateway_key, "");
  if (!verifier.verify_message(h1, r.signature)) return false;

  // ML-KEM: the key pair re-derived from the seed, then decapsulation.
  const Botan::ML_KEM_PrivateKey kem_key(std::span<const std::uint8_t>(c.kem_seed),
                                         Botan::ML_KEM_Mode::ML_KEM_1024);
  Botan::PK_KEM_Decryptor decryptor(kem_key, rng, "Raw");
  const SecureBytes kem_secret = decryptor.decrypt(r.kem_ciphertext, 32);

  // X25519.
  SecureBytes x25519_secret(32);
  Botan::curve25519_donna(x25519_secret.data(), c.x25519_secret.data(), r.x25519_public.data());

  // Key schedule: master, then the two traffic keys.
  auto kdf = Botan::KDF::create_or_throw("HKDF(SHA-512)");
  SecureBytes ikm;
  for (const SecureBytes* s : std::array<const SecureBytes*, 2>{&x25519_secret, &kem_secret}) {
    ikm.insert(ikm.end(), {0, 0, 0, 32});
    ikm.insert(ikm.end(), s->begin(), s->end());
  }
  const Bytes master = hkdf(*kdf, ikm, "zeder-k2-lumberan", h1);
  Bytes info(92, 0);
  std::copy(h1.begin(), h1.end(), info.begin() + 28);
  const Bytes c2g = hkdf(*kdf, master, "zeder-k2-dowsemil", info);
  info[17] = 'g';
  benchmark::DoNotOptimize(hkdf(*kdf, master, "zeder-k2-dowsemil", info));

  // The client's signature over H2 with the signing key re-derived from the seed.
  absorb_framed(*c.transcript, "client-auth", {});
  const SecureBytes h2 = c.transcript->final();
  const Botan::ML_DSA_PrivateKey identity(std::span<const std::uint8_t>(c.identity_seed),
                                          Botan::ML_DSA_Mode::ML_DSA_8x7);
  Botan::PK_Signer signer(identity, rng, "Deterministic");
  benchmark::DoNotOptimize(signer.sign_message(h2, rng));

  // Key confirmation: AES-256-GCM over H2.
  auto gcm = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::Cipher_Dir::Encryption);
  gcm->set_key(c2g);
  gcm->set_associated_data(as_bytes(tunnel::kKeyConfirmationAad));
  gcm->start(tunnel::kKeyConfirmationNonce);
  SecureBytes confirmation(h2.begin(), h2.end());
  gcm->finish(confirmation);
  benchmark::DoNotOptimize(confirmation);
  return true;
}

#pragma GCC diagnostic pop

// ---- Both, side by side ------------------------------------------------------------------------

void BM_UltraHandshakeAgainstRawPrimitives(benchmark::State& state) {
  const auto gateway = test_gateway::GatewayIdentity::generate();
  if (!gateway) {
    state.SkipWithError(gateway.error().message().c_str());
    return;
  }
  const test_gateway::Behaviour behaviour;
  RawGateway raw_gateway;
  Botan::System_RNG rng;
  Seconds project{0};
  Seconds raw{0};

  for (auto _ : state) {
    // The project's handshake, in two timed parts around the gateway's reply.
    auto began = Clock::now();
    auto identity = tunnel::generate_client_identity(kProfile);
    if (!identity) {
      state.SkipWithError("identity");
      return;
    }
    auto start = tunnel::handshake_start(*identity, kProfile, kMode, gateway->public_key(kProfile));
    Seconds this_project = Clock::now() - began;
    if (!start) {
      state.SkipWithError(start.error().message().c_str());
      return;
    }
    auto accepted = test_gateway::GatewaySession::accept(*gateway, behaviour, start->client_hello);
    if (!accepted || !accepted->reply) {
      state.SkipWithError("the test gateway refused the first message");
      return;
    }
    const ByteView reply = ByteView(*accepted->reply).subspan(1);  // behind the type byte
    began = Clock::now();
    auto finish = tunnel::handshake_finish(std::move(start->state), reply);
    this_project += Clock::now() - began;
    if (!finish) {
      state.SkipWithError(finish.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(finish->client_auth);

    // The floor, likewise.
    began = Clock::now();
    RawClientStart c = raw_client_start(rng);
    Seconds this_raw = Clock::now() - began;
    const RawReply r = raw_gateway_reply(raw_gateway, c);
    began = Clock::now();
    const bool ok = raw_client_finish(c, r, raw_gateway.public_key, rng);
    this_raw += Clock::now() - began;
    if (!ok) {
      state.SkipWithError("the raw handshake did not verify");
      return;
    }

    project += this_project;
    raw += this_raw;
    state.SetIterationTime(this_project.count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_us"] = benchmark::Counter(raw.count() * 1e6 / n);
  state.counters["project_us"] = benchmark::Counter(project.count() * 1e6 / n);
  state.counters["overhead_pct"] = benchmark::Counter((project / raw - 1.0) * 100.0);
  state.SetLabel("ML-KEM-1024 + X25519, ML-DSA-87; time column: the project's handshake");
}
BENCHMARK(BM_UltraHandshakeAgainstRawPrimitives)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace veltro
