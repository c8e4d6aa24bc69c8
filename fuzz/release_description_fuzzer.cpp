// The update endpoint's 200 answer over arbitrary bytes, read as the program reads it: with the
// updater's production options (no plain http anywhere, the program's platform key). Besides the
// sanitizers it checks that every refusal is one of the reader's own texts (so that nothing of the
// description, which is anyone's, can reach a user through it), that an accepted release
// downloads only over https, and that an accepted release written out again as a description
// reads back as the same release.
// Built as a libFuzzer target (fuzz/smoke.sh) and as a replay program for CTest that runs the seeds
// and deterministic mutations of them.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "release.h"
#include "veltro/json/fault.h"
#include "veltro/json/writer.h"
#include "veltro/updater/updater.h"

namespace veltro::fuzz {

std::vector<Bytes> seeds() {
  return {
      text_bytes(R"({"version":"1.2.0","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z",)"
                 R"("platforms":{"windows-x86_64":{"url":"https://veltro.app/d/1.2.0.msi",)"
                 R"("signature":"dW50cnVzdGVk"}}})"),
      text_bytes(R"({"version":"2.0.0","notes":null,"platforms":{"linux-x86_64":{"url":"x"},)"
                 R"("windows-x86_64":{"signature":"c2ln","url":"HTTPS://[::1]:8443/p?a#b",)"
                 R"("extra":[1,2]}},"signed":{"body":"e30","keyId":"k"}})"),
      text_bytes(R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":)"
                 R"("http://127.0.0.1/p.msi","signature":"s"}}})"),
      text_bytes(R"({"version":1,"platforms":[]})"),
  };
}

}  // namespace veltro::fuzz

namespace {

using namespace veltro;

std::string description_text(const updater::AvailableRelease& r, std::string_view target) {
  json::Writer w;
  w.begin_object().key("version").string(r.version);
  if (r.notes) w.key("notes").string(*r.notes);
  if (r.pub_date) w.key("pub_date").string(*r.pub_date);
  w.key("platforms").begin_object().key(target).begin_object();
  w.key("url").string(r.url).key("signature").string(r.signature);
  w.end_object().end_object().end_object();
  return w.take();
}

// The reader's own texts for a refused description: fixed ones, and the JSON grammar's faults
// with their position, which quote nothing of the text.
bool own_refusal(std::string_view message, std::string_view target) {
  const std::string fixed[] = {
      "the release description is not a JSON object",
      "the release description has no version",
      "the release description's version is not a string",
      "the release description's notes is not a string",
      "the release description's pub_date is not a string",
      "the release description has no platforms",
      "the release description's platforms are not a JSON object",
      "the release description has no package for " + std::string(target),
      "the release description's " + std::string(target) + " is not a JSON object",
      "the release description has no package address",
      "the package address in the release description is not a string",
      "the release description has no package signature",
      "the package signature in the release description is not a string",
      "the package address in the release description is not an https address",
      "the package address in the release description is not an absolute address",
      "the package address in the release description is an address without a host",
  };
  for (const auto& text : fixed) {
    if (message == text) return true;
  }
  constexpr std::string_view kNotJson = "the release description is not valid JSON: ";
  if (!message.starts_with(kNotJson)) return false;
  message.remove_prefix(kNotJson.size());
  const auto at = message.find(" at line ");
  if (at == std::string_view::npos) return false;
  namespace msg = json::msg;
  for (const std::string_view fault :
       {msg::kEofValue, msg::kEofList, msg::kEofObject, msg::kEofString, msg::kExpectedValue,
        msg::kExpectedIdent, msg::kExpectedColon, msg::kExpectedListCommaOrEnd,
        msg::kExpectedObjectCommaOrEnd, msg::kKeyMustBeString, msg::kTrailingComma,
        msg::kTrailingCharacters, msg::kInvalidNumber, msg::kNumberOutOfRange,
        msg::kRecursionLimit, msg::kControlCharacter, msg::kInvalidEscape,
        msg::kUnexpectedEndOfHexEscape, msg::kLoneLeadingSurrogate}) {
    if (message.substr(0, at) == fault) {
      const std::string_view place = message.substr(at + 9);
      return place.find_first_not_of("0123456789 columnie") == std::string_view::npos;
    }
  }
  return false;
}

bool https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The program sets only its own version, which reading a description does not use: the other
  // defaults are the production ones.
  static const updater::UpdaterOptions options;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto release = updater::detail::read_release_description(body, options);
  if (!release) {
    fuzz::require(own_refusal(release.error().chain(), options.target),
                  "a refusal is the reader's own text");
    return 0;
  }
  fuzz::require(https(release->url), "an accepted release downloads over https");
  auto again = updater::detail::read_release_description(description_text(*release, options.target),
                                                         options);
  fuzz::require(again && again->version == release->version && again->notes == release->notes &&
                    again->pub_date == release->pub_date && again->url == release->url &&
                    again->signature == release->signature,
                "an accepted release written out reads back the same");
  return 0;
}
