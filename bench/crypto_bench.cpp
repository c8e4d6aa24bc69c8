// Costs of the client's handshake cryptography and of packet sealing, with raw Botan AES-256-GCM
// beside our wrappers for comparison. Run by hand: build/bench/veltro_bench
#include <benchmark/benchmark.h>
#include <botan/aead.h>

#include <array>

#include "veltro/crypto/kdf.h"
#include "veltro/crypto/primitives.h"

namespace veltro {
namespace {

// Every benchmark below reuses this one 12-byte nonce, so each iteration seals or opens with the
// same inputs and the runs stay comparable.
constexpr std::array<std::uint8_t, 12> kNonce{};

void BM_AeadSeal(benchmark::State& state) {
  // The context is built once, outside the timed loop, so the loop times only the sealing.
  const AeadContext ctx = aead_init(Key32{});
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  const Bytes header(14, 1);
  for (auto _ : state) {
    auto sealed = aead_seal(ctx, kNonce, plaintext, header);
    benchmark::DoNotOptimize(sealed);
  }
  // Throughput is iterations times payload bytes; with Arg(0) this reports zero bytes, and only
  // the time per iteration says anything.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Two runs: an empty payload and a 1400-byte one.
BENCHMARK(BM_AeadSeal)->Arg(0)->Arg(1400);

void BM_AeadOpen(benchmark::State& state) {
  const AeadContext ctx = aead_init(Key32{});
  const Bytes header(14, 1);
  // The input is sealed once before the loop, so the loop times only aead_open on the same sealed
  // bytes.
  const Bytes sealed =
      aead_seal(ctx, kNonce, Bytes(static_cast<std::size_t>(state.range(0)), 0x42), header).value();
  for (auto _ : state) {
    auto opened = aead_open(ctx, kNonce, sealed, header);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadOpen)->Arg(0)->Arg(1400);

// The same work done straight on Botan, allocation of the output included.
void BM_RawBotanGcmSeal(benchmark::State& state) {
  auto mode = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::Cipher_Dir::Encryption);
  mode->set_key(Bytes(32, 0));
  const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x42);
  const Bytes header(14, 1);
  for (auto _ : state) {
    Bytes buf;
    // Room for the plaintext and GCM's 16-byte tag, which finish appends, so the buffer is
    // allocated once per iteration as a wrapper's output would be.
    buf.reserve(plaintext.size() + 16);
    buf.assign(plaintext.begin(), plaintext.end());
    // Associated data and nonce are given for each message, so every iteration pays for them as a
    // per-packet seal would.
    mode->set_associated_data(header);
    mode->start(kNonce);
    mode->finish(buf);
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawBotanGcmSeal)->Arg(0)->Arg(1400);

void BM_RawBotanGcmOpen(benchmark::State& state) {
  auto enc = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::Cipher_Dir::Encryption);
  auto dec = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::Cipher_Dir::Decryption);
  enc->set_key(Bytes(32, 0));
  dec->set_key(Bytes(32, 0));
  const Bytes header(14, 1);
  Bytes sealed(static_cast<std::size_t>(state.range(0)), 0x42);
  enc->set_associated_data(header);
  enc->start(kNonce);
  // After finish, sealed holds the ciphertext followed by its tag.
  enc->finish(sealed);
  for (auto _ : state) {
    // Decryption works in place and strips the tag, so each iteration opens a fresh copy; reusing
    // sealed would fail from the second iteration on.
    Bytes buf(sealed.begin(), sealed.end());
    dec->set_associated_data(header);
    dec->start(kNonce);
    dec->finish(buf);
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawBotanGcmOpen)->Arg(0)->Arg(1400);

// The client's share of one handshake: its key pairs, the decapsulation and X25519 agreement, the
// check of the gateway's signature, its own signature, the key schedule and the key confirmation.
// The gateway's messages are made once, outside the timed loop.
void BM_ClientHandshakeCrypto(benchmark::State& state) {
  // range(0) is the level and range(1) the mode, each 0 to 2 per the ArgsProduct below.
  const auto level = static_cast<std::uint8_t>(state.range(0));
  const auto mode = static_cast<TunnelMode>(state.range(1));
  // Classical mode skips the KEM and pq mode skips X25519; any other mode does both.
  const bool use_kem = mode != TunnelMode::classical;
  const bool use_x25519 = mode != TunnelMode::pq;

  const SigKeyPair gateway_identity = sig_keygen(level).value();
  const KemKeyPair sample_kem = kem_keygen(level).value();
  const KemEncapsulation gateway_kem = kem_encapsulate(level, sample_kem.encapsulation_key).value();
  const Key32 gateway_x_secret = random_seed32().value();
  const Bytes gateway_x_public = x25519_public(gateway_x_secret);
  // The gateway's signed part: its KEM ciphertext's length plus 200 filler bytes when a KEM is
  // used, otherwise just the 200.
  const Bytes signed_part(use_kem ? level_params(level).kem_ciphertext + 200 : 200, 7);
  const Bytes gateway_signature =
      sig_sign(level, Bytes(gateway_identity.seed.begin(), gateway_identity.seed.end()),
               signed_part)
          .value();

  for (auto _ : state) {
    Transcript t = transcript_new(kHandshakeLabel);
    Bytes client_random(32);
    (void)random_fill(client_random);
    std::optional<KemKeyPair> kem;
    if (use_kem) kem = kem_keygen(level).value();
    Key32 x_secret = random_seed32().value();
    // Without X25519, 32 zero bytes are absorbed in its place, so the transcript still gets an m1.
    Bytes x_public = use_x25519 ? x25519_public(x_secret) : Bytes(32, 0);
    transcript_append(t, "m1", x_public);
    // The client's identity key pair is made inside the loop, so its cost counts.
    const SigKeyPair client_identity = sig_keygen(level).value();

    transcript_append(t, "m2", signed_part);
    const auto h1 = transcript_finish(t);
    // The result goes to DoNotOptimize so that the check is not dropped.
    benchmark::DoNotOptimize(
        sig_verify(level, gateway_identity.public_key, signed_part, gateway_signature));
    std::vector<Key32> secrets;
    // Secrets are collected X25519 first, then KEM, whichever of them the mode uses.
    if (use_x25519) secrets.push_back(x25519_shared(x_secret, gateway_x_public).value());
    if (use_kem) {
      secrets.push_back(
          kem_decapsulate(level, Bytes(kem->seed.begin(), kem->seed.end()), gateway_kem.ciphertext)
              .value());
    }
    std::vector<ByteView> views(secrets.begin(), secrets.end());
    const Key32 master = kdf_combine(views, h1);
    const Key32 c2g = kdf_traffic(master, h1, "c2g", 0);
    // Only c2g is used further on; the other three keys are derived for their cost alone.
    benchmark::DoNotOptimize(kdf_traffic(master, h1, "g2c", 0));
    benchmark::DoNotOptimize(kdf_chain(master, h1, "c2g"));
    benchmark::DoNotOptimize(kdf_chain(master, h1, "g2c"));

    transcript_append(t, "client-auth", ByteView{});
    // h2 covers the same transcript as h1 plus the empty client-auth entry.
    const auto h2 = transcript_finish(t);
    auto signature =
        sig_sign(level, Bytes(client_identity.seed.begin(), client_identity.seed.end()), h2);
    benchmark::DoNotOptimize(signature);
    // A fresh aead_init under c2g, so key setup is part of the measured confirmation.
    auto confirmation = aead_seal(aead_init(c2g), kNonce, h2, ByteView{});
    benchmark::DoNotOptimize(confirmation);
  }
}
// Nine runs, every level with every mode, reported in microseconds.
BENCHMARK(BM_ClientHandshakeCrypto)
    ->ArgNames({"level", "mode"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veltro
