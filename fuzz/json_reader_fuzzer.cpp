// Arbitrary bytes through every JSON reading path. Besides the sanitizers, it checks that a value
// that parses is written back to text that parses to the same value, that skipping accepts what
// parsing accepts, and that every failure names a position inside the text.
// Built as a libFuzzer target (fuzz/smoke.sh) and as a replay program for CTest that runs the seed
// files and deterministic mutations of a few small documents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "veltro/json/json.h"
#include "veltro/update/manifest.h"

namespace veltro::fuzz {

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  for (const std::string_view text : {
           R"([1,-0,0.5,1e16,-9223372036854775808,"x",[[[]]],{"a":{"a":{}}},true,false,null])",
           R"({"schemaVersion":1,"generatedAt":2,"keyId":"k","releases":[{"version":{"major":0,)"
           R"("minor":2,"patch":0,"pre":["rc","1"]},"channel":{"beta":null},"published":3,)"
           R"("rollout":50,"notes":null,"artifacts":[["windows","x86_64","msi",)"
           R"("https://x/y.msi",10,"ab",null]]}],"minSupported":[["windows",[0,1,0]]],)"
           R"("features":[["k",[0,1,0],5,"e","d"]]})",
           R"({"keyId":"k","body":"e30=","signature":"00","a":"\u00e9\ud83d\ude00"})",
       }) {
    out.emplace_back(text.begin(), text.end());
  }
  return out;
}

}  // namespace veltro::fuzz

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
