#include <botan/aead.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "veltro/crypto/os_random.h"
#include "veltro/crypto/primitives.h"
#include "veltro/crypto/thread_rng.h"

namespace veltro {
namespace {

Bytes seed_bytes(const auto& secret) {
  return Bytes(secret.begin(), secret.end());
}

// Restores the real random source when a test that replaced it ends.
struct RandomSourceGuard {
  ~RandomSourceGuard() { set_os_random_source_for_testing({}); }
};

TEST(Kem, KeygenEncapsulateDecapsulateEveryLevel) {
  for (std::uint8_t level : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}}) {
    const auto pair = kem_keygen(level);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->encapsulation_key.size(), level_params(level).kem_encapsulation_key);
    const auto enc = kem_encapsulate(level, pair->encapsulation_key);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(enc->ciphertext.size(), level_params(level).kem_ciphertext);
    const auto shared = kem_decapsulate(level, seed_bytes(pair->seed), enc->ciphertext);
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(*shared, enc->shared_secret);

    // Implicit rejection: an altered ciphertext of the right size gives another key, no error.
    Bytes altered = enc->ciphertext;
    altered[10] ^= 1;
    const auto rejected = kem_decapsulate(level, seed_bytes(pair->seed), altered);
    ASSERT_TRUE(rejected.has_value());
    EXPECT_NE(*rejected, enc->shared_secret);
  }
}

TEST(Kem, RefusalsInOrder) {
  const auto pair = kem_keygen(1);
  ASSERT_TRUE(pair.has_value());
  const Bytes seed = seed_bytes(pair->seed);
  struct Case {
    Bytes seed;
    Bytes ciphertext;
    const char* text;
  };
  const Case cases[] = {
      {Bytes(63), Bytes(5), "invalid ML-KEM seed length"},  // the seed is checked first
      {Bytes(65), Bytes(1088), "invalid ML-KEM seed length"},
      {seed, Bytes(1087), "invalid ML-KEM ciphertext length"},
      {seed, Bytes(1568), "invalid ML-KEM ciphertext length"},
      {seed, Bytes{}, "invalid ML-KEM ciphertext length"},
  };
  for (const auto& c : cases) {
    const auto r = kem_decapsulate(1, c.seed, c.ciphertext);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ProtocolError::crypto(c.text));
  }
}

TEST(Kem, KeygenDrawsDThenZFromTheOperatingSystem) {
  RandomSourceGuard guard;
  int requests = 0;
  set_os_random_source_for_testing([&](std::span<std::uint8_t> out) {
    EXPECT_EQ(out.size(), 32u);
    std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(++requests));
    return true;
  });
  const auto pair = kem_keygen(0);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(pair->seed[0], 1);
  EXPECT_EQ(pair->seed[63], 2);
}

TEST(Kem, FailedRandomSourceYieldsNoKey) {
  RandomSourceGuard guard;
  set_os_random_source_for_testing([](std::span<std::uint8_t>) { return false; });
  const auto pair = kem_keygen(2);
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error(), ProtocolError::crypto("random source failed"));
}

TEST(Sig, DeterministicSignaturesVerify) {
  for (std::uint8_t level : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}}) {
    const auto pair = sig_keygen(level);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->public_key.size(), level_params(level).sig_public_key);
    const Bytes message{'h', 'e', 'l', 'l', 'o'};
    const auto a = sig_sign(level, seed_bytes(pair->seed), message);
    const auto b = sig_sign(level, seed_bytes(pair->seed), message);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->size(), level_params(level).sig_signature);
    EXPECT_TRUE(sig_verify(level, pair->public_key, message, *a));
    EXPECT_EQ(sig_public_key(level, seed_bytes(pair->seed)), pair->public_key);

    Bytes other = message;
    other[0] ^= 1;
    EXPECT_FALSE(sig_verify(level, pair->public_key, other, *a));
    Bytes garbled = *a;
    garbled[garbled.size() - 1] ^= 0xFF;  // the hint part
    EXPECT_FALSE(sig_verify(level, pair->public_key, message, garbled));
  }
}

TEST(Sig, VerifyAnswersFalseForEveryMisfit) {
  const auto pair65 = sig_keygen(1);
  ASSERT_TRUE(pair65.has_value());
  const Bytes message{1, 2, 3};
  const auto sig65 = sig_sign(1, seed_bytes(pair65->seed), message);
  ASSERT_TRUE(sig65.has_value());
  const Bytes short_sig(sig65->begin(), sig65->end() - 1);
  struct Case {
    std::uint8_t level;
    Bytes key;
    Bytes signature;
  };
  const Case cases[] = {
      {0, pair65->public_key, *sig65},             // ML-DSA-65 key at level 0
      {1, pair65->public_key, short_sig},          // one byte short
      {1, pair65->public_key, Bytes{}},            // empty signature
      {1, Bytes{}, *sig65},                        // empty key
      {1, Bytes(1952, 0), *sig65},                 // right size, wrong key
      {1, pair65->public_key, Bytes(3309, 0xFF)},  // malformed encoding
      {2, pair65->public_key, *sig65},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(sig_verify(c.level, c.key, message, c.signature));
  }
}

TEST(Sig, SeedLengthIsCheckedBeforeTheLibrarySeesIt) {
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    const auto r = sig_sign(0, Bytes(size, 7), Bytes{1});
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_EQ(r.error(), ProtocolError::crypto("invalid ML-DSA seed length"));
  }
}

TEST(X25519, AgreementAndRefusals) {
  auto a = random_seed32();
  auto b = random_seed32();
  ASSERT_TRUE(a && b);
  const Bytes a_pub = x25519_public(*a);
  const Bytes b_pub = x25519_public(*b);
  Key32 a_copy = *a;
  const auto ab = x25519_shared(*a, b_pub);
  const auto ba = x25519_shared(*b, a_pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(*a, Key32{});  // the secret was taken over and wiped

  for (std::size_t size : {0u, 31u, 33u}) {
    Key32 secret = a_copy;
    const auto r = x25519_shared(secret, Bytes(size, 9));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ProtocolError::crypto("bad X25519 public key length"));
    EXPECT_EQ(secret, Key32{});  // wiped on the failure path too
  }
  // A low-order point gives all zeros, which is refused rather than used as a key.
  Key32 secret = a_copy;
  const auto zero = x25519_shared(secret, Bytes(32, 0));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), ProtocolError::crypto("X25519 shared secret is all zero"));
}

TEST(Aead, SealOpenAndTamper) {
  Key32 key;
  key[0] = 1;
  const AeadContext ctx = aead_init(key);
  const std::array<std::uint8_t, 12> nonce{1, 2, 3};
  const Bytes plaintext(64, 0x5A);
  const Bytes ad{9, 9};
  const auto sealed = aead_seal(ctx, nonce, plaintext, ad);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 80u);
  EXPECT_EQ(aead_open(ctx, nonce, *sealed, ad), plaintext);

  const auto refused = ProtocolError::authentication("AES-GCM tag verification failed");
  Bytes flipped = *sealed;
  flipped[3] ^= 0x10;
  EXPECT_EQ(aead_open(ctx, nonce, flipped, ad).error(), refused);
  EXPECT_EQ(aead_open(ctx, nonce, *sealed, Bytes{9}).error(), refused);
  for (std::size_t size : {0u, 1u, 15u}) {
    EXPECT_EQ(aead_open(ctx, nonce, Bytes(size), ad).error(), refused) << size;
  }
  // After every kind of failure the context still works.
  EXPECT_EQ(aead_open(ctx, nonce, *sealed, ad), plaintext);
  const auto empty = aead_seal(ctx, nonce, Bytes{}, Bytes{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_EQ(aead_open(ctx, nonce, *empty, Bytes{}), Bytes{});
}

// A packet header stays in front, serves as associated data from inside the same buffer, and the
// result matches Botan's own AES-256-GCM over a separate copy (lengths around the block size).
TEST(Aead, SealInPlaceBehindAHeader) {
  Key32 key;
  key[5] = 7;
  const AeadContext ctx = aead_init(key);
  auto reference = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::Cipher_Dir::Encryption);
  reference->set_key(key.span());
  const std::array<std::uint8_t, 12> nonce{0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9};
  const Bytes header{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  for (const std::size_t length : {0, 1, 15, 16, 17, 100}) {
    SCOPED_TRACE(length);
    const Bytes plaintext(length, 0xC3);
    Bytes buffer = header;
    buffer.reserve(header.size() + length + kAeadTagSize);
    buffer.insert(buffer.end(), plaintext.begin(), plaintext.end());
    const std::uint8_t* before = buffer.data();
    ASSERT_TRUE(
        aead_seal_in_place(ctx, nonce, buffer, header.size(), ByteView(buffer).first(header.size()))
            .has_value());
    EXPECT_EQ(buffer.data(), before);  // the reserved room was enough: no reallocation

    Botan::secure_vector<std::uint8_t> expected(plaintext.begin(), plaintext.end());
    reference->set_associated_data(header);
    reference->start(nonce);
    reference->finish(expected);
    Bytes want = header;
    want.insert(want.end(), expected.begin(), expected.end());
    EXPECT_EQ(buffer, want);
    EXPECT_EQ(aead_open(ctx, nonce, ByteView(buffer).subspan(header.size()), header), plaintext);
  }
  Bytes short_buffer(3);
  EXPECT_EQ(aead_seal_in_place(ctx, nonce, short_buffer, 4, {}).error(),
            ProtocolError::crypto("AES-GCM seal failed"));
}

TEST(Aead, OneContextServesManyThreads) {
  const AeadContext ctx = aead_init(Key32{});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::array<std::uint8_t, 12> nonce{};
      nonce[0] = static_cast<std::uint8_t>(t);
      for (int i = 0; i < 200; ++i) {
        nonce[1] = static_cast<std::uint8_t>(i);
        const Bytes msg(100, static_cast<std::uint8_t>(i));
        const auto sealed = aead_seal(ctx, nonce, msg, Bytes{});
        if (!sealed || aead_open(ctx, nonce, *sealed, Bytes{}) != msg) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ThreadRng, RekeysFromTheOperatingSystemEvery64KiB) {
  // A fresh thread gives a fresh generator whose requests we can count.
  std::thread([] {
    RandomSourceGuard guard;
    int requests = 0;
    set_os_random_source_for_testing([&](std::span<std::uint8_t> out) {
      EXPECT_EQ(out.size(), 32u);
      ++requests;
      std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(requests));
      return true;
    });
    const auto a = random_seed32();
    const auto b = random_seed32();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(requests, 1);
    // 64 bytes used; 65,472 more finish the first key's budget without a new request.
    Bytes sink(65536 - 64);
    ASSERT_TRUE(random_fill(sink).has_value());
    EXPECT_EQ(requests, 1);
    ASSERT_TRUE(random_seed32().has_value());
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(thread_rng_key_count(), 2u);
  }).join();
}

TEST(ThreadRng, FailedKeyYieldsNothing) {
  std::thread([] {
    RandomSourceGuard guard;
    set_os_random_source_for_testing([](std::span<std::uint8_t>) { return false; });
    const auto seed = random_seed32();
    ASSERT_FALSE(seed.has_value());
    EXPECT_EQ(seed.error(), ProtocolError::crypto("random source failed"));
    EXPECT_EQ(sig_keygen(0).error(), ProtocolError::crypto("random source failed"));
    set_os_random_source_for_testing({});
    EXPECT_TRUE(random_seed32().has_value());  // recovers once the source works
  }).join();
}

}  // namespace
}  // namespace veltro

namespace veltro {
namespace {

// Without the carry-less multiply GHASH, AES-GCM runs about eleven times slower: make sure the
// library we link was built with it and picks it on processors that have it.
TEST(Aead, UsesCarryLessMultiplyWhenTheProcessorHasIt) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (!__builtin_cpu_supports("pclmul")) GTEST_SKIP() << "processor without PCLMULQDQ";
  const auto gcm = Botan::AEAD_Mode::create_or_throw("AES-256/GCM", Botan::Cipher_Dir::Encryption);
  EXPECT_EQ(gcm->provider(), "clmul");
#else
  GTEST_SKIP() << "not an x86-64 build";
#endif
}

}  // namespace
}  // namespace veltro
