// The update endpoint's 200 answer over arbitrary bytes, read as the program reads it: with the
// updater's production options (no plain http anywhere, the program's platform key). Besides the
// sanitizers it checks that every refusal is the description's error text, that an accepted
// release downloads only over https, and that an accepted release written out again as a
// description reads back as the same release.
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
    fuzz::require(release.error().message().starts_with("the release description is not valid: "),
                  "a refused description says so");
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
