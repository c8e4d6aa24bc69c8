/*
 * Makes random bytes with a per-thread ChaCha12 keystream keyed from os_random_fill. fill copies
 * from a 256-byte buffer and calls refill when the buffer is used up. refill rekeys from the
 * operating system when no key is set or the byte budget is spent. Each byte handed out is zeroed
 * in the buffer.
 */
#include "veltro/crypto/thread_rng.h"

#include <botan/stream_cipher.h>

#include <algorithm>
#include <array>
#include <memory>

#include "per_thread.h"
#include "veltro/base/secret.h"
#include "veltro/crypto/os_random.h"

namespace veltro {
namespace {

constexpr std::size_t kBlockBytes = 256;       // four ChaCha blocks per refill
// After a key the budget starts at 65,280 and loses 256 per refill, so each key gives 256 blocks
// of 256 bytes before the next one is fetched.
constexpr std::int64_t kReseedBudget = 65536;  // bytes produced between two keys

class ChaChaGenerator {
 public:
  ChaChaGenerator() : cipher_(Botan::StreamCipher::create_or_throw("ChaCha(12)")) {}
  ~ChaChaGenerator() { secure_zero(buffer_.data(), buffer_.size()); }

  // On failure all of out is zeroed, including bytes already copied this call.
  bool fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      // used_ starts at kBlockBytes, so the first call on a thread refills before it copies
      // anything.
      if (used_ == kBlockBytes && !refill()) {
        secure_zero(out.data(), out.size());
        return false;
      }
      const std::size_t n = std::min(out.size() - done, kBlockBytes - used_);
      std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(used_), n, out.begin() + done);
      secure_zero(buffer_.data() + used_, n);  // handed-out bytes never stay behind
      used_ += n;
      done += n;
    }
    return true;
  }

  std::uint64_t key_count() const { return key_count_; }

 private:
  bool refill() {
    if (!keyed_ || budget_ <= 0) {
      Key32 key;
      if (!os_random_fill(key.span())) {
        keyed_ = false;  // try again on the next request; never run on a stale or empty key
        return false;
      }
      cipher_->set_key(key.data(), key.size());
      // The keystream for each new key starts at the same fixed nonce; only the key changes
      // between keyings.
      static constexpr std::array<std::uint8_t, 8> zero_nonce{};
      cipher_->set_iv(zero_nonce.data(), zero_nonce.size());
      keyed_ = true;
      ++key_count_;
      budget_ = kReseedBudget - static_cast<std::int64_t>(kBlockBytes);
    } else {
      budget_ -= static_cast<std::int64_t>(kBlockBytes);
    }
    cipher_->write_keystream(buffer_.data(), buffer_.size());
    used_ = 0;
    return true;
  }

  std::unique_ptr<Botan::StreamCipher> cipher_;
  std::array<std::uint8_t, kBlockBytes> buffer_{};
  // used_ equal to kBlockBytes means no unread bytes are left.
  std::size_t used_ = kBlockBytes;
  std::int64_t budget_ = 0;
  bool keyed_ = false;
  std::uint64_t key_count_ = 0;
};

ChaChaGenerator& generator() {
  return per_thread<ChaChaGenerator>();
}

}  // namespace

bool thread_rng_fill(std::span<std::uint8_t> out) {
  return generator().fill(out);
}

std::uint64_t thread_rng_key_count() {
  return generator().key_count();
}

}  // namespace veltro
