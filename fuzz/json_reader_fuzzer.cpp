// Arbitrary bytes through every JSON reading path. Besides the sanitizers, it checks that a value
// that parses is written back to text that parses to the same value, that skipping accepts what
// parsing accepts, and that every failure names a position inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "veltro/json/json.h"
#include "veltro/update/manifest.h"

namespace {

using namespace veltro;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_position(std::string_view text, const json::Fault& fault) {
  for (const auto policy : {json::Policy::kNextByte, json::Policy::kLastRead}) {
    const json::Position p = fault.position(text, policy);
    require(p.line >= 1 && p.column <= text.size());
    if (policy == json::Policy::kNextByte) require(text.empty() ? p.column == 0 : p.column >= 1);
  }
  require(!fault.message.empty());
}

template <typename T>
void check_document(std::string_view text, json::FaultOr<T> (*read)(json::Cursor&)) {
  json::Cursor c(text);
  auto got = json::read_whole(c, read);
  if (!got) check_position(text, got.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto value = json::parse_value(text);
  if (value) {
    const auto again = json::parse_value(json::to_json(*value));
    require(again.has_value() && *again == *value);
    (void)json::to_json(json::sorted_unique(*value));
  } else {
    check_position(text, value.error());
  }

  json::Cursor skipper(text);
  const auto skipped = json::read_whole(skipper, [](json::Cursor& c) { return c.skip_value(); });
  if (value) require(skipped.has_value());
  if (!skipped) check_position(text, skipped.error());

  check_document(text, read_signed_manifest);
  check_document(text, read_manifest);
  check_document(text, read_release);
  check_document(text, read_version);
  if (const auto envelope = read_signed_manifest_document(text)) {
    (void)read_manifest_document(envelope->body);
  }
  return 0;
}
