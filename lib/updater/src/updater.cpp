/*
 * Reads the updater's settings, asks the endpoint for a newer release, and downloads, verifies and
 * hands a package to the installer. Updater::create checks the settings, the key, the endpoint
 * address and the program's own version up front, so later calls may rely on endpoints.front() and
 * current_. DescriptionReader turns each bad field of the description into a message and passes
 * the raw value only to options.on_refused_value. download_and_install repeats the version rule
 * and checks the signer before any byte arrives. It then holds the process-wide InstallTurn while
 * it streams the package to a private file, hashes it with SHA-512, verifies it, and runs the
 * installer.
 */
#include "veltro/updater/updater.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <botan/hash.h>
#include <fmt/format.h>

#include "http.h"
#include "install.h"
#include "release.h"
#include "transfers.h"
#include "veltro/base/bytes.h"
#include "veltro/json/json.h"
#include "veltro/json/writer.h"
#include "veltro/update/error.h"
#include "veltro/updater/lifetime.h"
#include "veltro/updater/minisign.h"

namespace veltro::updater {
namespace {

// Within this file it reads only the settings text, whose errors use display() rather than the
// description's display_plain().
Result<json::Value> parse_json(std::string_view text) {
  auto value = json::read_document(text, [](json::Cursor& c) { return c.read_value(); });
  if (!value) return fail("{}", value.error().display());
  return std::move(*value);
}

// An absent key and a wrong type give different messages; the wrong-type one is prefixed with the
// key in backticks.
Result<std::string> required_string(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr) return fail("missing field `{}`", key);
  auto s = json::string_from(*v);
  if (!s) return fail("`{}`: {}", key, s.error().message());
  return s;
}

Result<std::optional<std::string>> optional_string(const json::Value& object,
                                                   std::string_view key) {
  const json::Value* v = object.find(key);
  // A JSON null counts as absent, so `"installMode": null` leaves the default in place.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  auto s = json::string_from(*v);
  if (!s) return fail("`{}`: {}", key, s.error().message());
  return std::optional<std::string>(std::move(*s));
}

Result<MinisignPublicKey> decode_pubkey(std::string_view pubkey) {
  // The settings hold the key as base64 of a minisign public-key file; decoding and parsing it
  // here is how create refuses a bad key before any request.
  const auto file = base64_decode(pubkey);
  if (!file) return fail("the updater's public key is not base64: {}", file.error().message());
  return parse_minisign_public_key(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

// The limits every request shares; each request adds its own time-out and size cap.
detail::HttpLimits common_limits(const UpdaterOptions& options) {
  detail::HttpLimits limits;
  limits.allow_loopback_http = options.allow_loopback_http;
  limits.ca_file = options.ca_file;
  limits.connect_timeout = options.connect_timeout;
  limits.max_header_bytes = options.max_header_bytes;
  return limits;
}

// How failures of the package's download name its address: it is the release description's.
constexpr std::string_view kPackageAddress = "the package address";

// The reader of the release description, which is anyone's who answers at the endpoint: each
// refusal names the field and what was wrong in words of ours, and hands the value itself to the
// log alone.
class DescriptionReader {
 public:
  explicit DescriptionReader(const UpdaterOptions& options) : options_(options) {}

  // A refused value: `value` to the log, `message` to the caller.
  std::unexpected<Error> refuse(std::string_view field, std::string_view value,
                                std::string message) const {
    if (options_.on_refused_value) options_.on_refused_value(field, value);
    return std::unexpected(Error(std::move(message)));
  }
  std::unexpected<Error> refuse(std::string_view field, const json::Value& value,
                                std::string message) const {
    // A string is logged as its text and any other value as its JSON form, so an object or a
    // number still reaches the log.
    return refuse(field, value.is_string() ? value.as_string() : json::to_json(value),
                  std::move(message));
  }

  // `named` is how the message names the field ("the release description's version").
  Result<std::string> text(const json::Value& object, std::string_view key, std::string_view named,
                           std::string_view absent) const {
    const json::Value* v = object.find(key);
    // An absent field fails without calling the log hook, since there is no value to hand over.
    if (v == nullptr) return fail("{}", absent);
    if (!v->is_string()) return refuse(key, *v, fmt::format("{} is not a string", named));
    return v->as_string();
  }
  Result<std::optional<std::string>> optional_text(const json::Value& object, std::string_view key,
                                                   std::string_view named) const {
    const json::Value* v = object.find(key);
    // Null is read as absent, as in optional_string.
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return refuse(key, *v, fmt::format("{} is not a string", named));
    return std::optional<std::string>(v->as_string());
  }

  Result<AvailableRelease> read(std::string_view body) const {
    // Fields are read in a fixed order (version, notes, pub_date, platforms, then the target's url
    // and signature), so the first bad one decides the message.
    auto doc = json::read_document(body, [](json::Cursor& c) { return c.read_value(); });
    if (!doc) {
      // The grammar's faults quote nothing of the text; the plain form holds that.
      return fail("the release description is not valid JSON: {}", doc.error().display_plain());
    }
    if (!doc->is_object()) {
      return refuse("description", *doc, "the release description is not a JSON object");
    }
    AvailableRelease release;
    auto version = text(*doc, "version", "the release description's version",
                        "the release description has no version");
    if (!version) return std::unexpected(version.error());
    release.version = std::move(*version);
    auto notes = optional_text(*doc, "notes", "the release description's notes");
    if (!notes) return std::unexpected(notes.error());
    release.notes = std::move(*notes);
    auto pub_date = optional_text(*doc, "pub_date", "the release description's pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    release.pub_date = std::move(*pub_date);
    const json::Value* platforms = doc->find("platforms");
    if (platforms == nullptr) return fail("the release description has no platforms");
    if (!platforms->is_object()) {
      return refuse("platforms", *platforms,
                    "the release description's platforms are not a JSON object");
    }
    // Only the entry under options.target is read, so a malformed entry for another platform does
    // not fail this one.
    const json::Value* mine = platforms->find(options_.target);
    if (mine == nullptr) {
      return fail("the release description has no package for {}", options_.target);
    }
    if (!mine->is_object()) {
      return refuse(
          options_.target, *mine,
          fmt::format("the release description's {} is not a JSON object", options_.target));
    }
    auto url = text(*mine, "url", "the package address in the release description",
                    "the release description has no package address");
    if (!url) return std::unexpected(url.error());
    auto signature = text(*mine, "signature", "the package signature in the release description",
                          "the release description has no package signature");
    if (!signature) return std::unexpected(signature.error());
    // The address is checked only after both fields exist, under the rule the endpoint passed in
    // create; an http address to a non-loopback host stops here.
    if (auto ok = detail::check_url(*url, options_.allow_loopback_http); !ok) {
      return refuse("url", *url,
                    fmt::format("the package address in the release description is {}",
                                ok.error().message()));
    }
    release.url = std::move(*url);
    release.signature = std::move(*signature);
    return release;
  }

  // A release's version against the running program's: the one rule both install roads share.
  Result<bool> is_newer(std::string_view offered_text, const Version& current) const {
    const auto offered = parse_version(offered_text);
    if (!offered) return refuse("version", offered_text, std::string(kDescriptionVersionInvalid));
    // Only a strictly greater version counts: an equal one gives false, so check reports nothing
    // and download_and_install refuses.
    return compare_versions(*offered, current) == std::strong_ordering::greater;
  }

 private:
  const UpdaterOptions& options_;
};

// One download and install at a time in the process, whichever road asks (the updater plugin's
// command or the program's apply): two installers racing over one program would leave it in
// whichever state won. Process-wide because the roads build updaters of their own.
std::atomic<bool> g_installing{false};

// A move-only token for g_installing: one holder at a time, and the destructor clears the flag
// unless keep() ran.
class InstallTurn {
 public:
  static std::optional<InstallTurn> take() {
    // exchange returns the previous value, so a take while another turn is held gets nullopt.
    if (g_installing.exchange(true)) return std::nullopt;
    return InstallTurn();
  }
  // The moved-from token stops holding, so only the last owner clears the flag.
  InstallTurn(InstallTurn&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  InstallTurn& operator=(InstallTurn&&) = delete;
  ~InstallTurn() {
    if (held_) g_installing.store(false);
  }
  // The installer runs and is about to replace this program: no second one may follow.
  void keep() { held_ = false; }

 private:
  InstallTurn() = default;
  bool held_ = true;
};

}  // namespace

// It uses the same reader that check uses, but needs no network.
Result<AvailableRelease> detail::read_release_description(std::string_view body,
                                                          const UpdaterOptions& options) {
  return DescriptionReader(options).read(body);
}

std::string check_answer_json(const std::optional<AvailableRelease>& release) {
  // No release is written as the JSON literal null.
  if (!release) return "null";
  return check_answer_json(release->version, release->notes, release->pub_date);
}

std::string check_answer_json(std::string_view version, const std::optional<std::string>& notes,
                              const std::optional<std::string>& pub_date) {
  json::Writer w;
  w.begin_object()
      .key("version")
      .string(version)
      .key("notes")
      .optional_string(notes)
      .key("pub_date")
      .optional_string(pub_date)
      .end_object();
  return w.take();
}

Result<UpdaterSettings> parse_updater_settings(std::string_view text) {
  auto doc = parse_json(text);
  // Every failure gets the same context naming the updater's settings.
  if (!doc)
    return with_context(Result<UpdaterSettings>(std::unexpected(doc.error())),
                        "the updater's settings");
  auto invalid = [](std::string message) {
    return with_context(Result<UpdaterSettings>(std::unexpected(Error(std::move(message)))),
                        "the updater's settings");
  };
  if (!doc->is_object()) return invalid(json::type_error(*doc, "a map").message());
  UpdaterSettings settings;
  const json::Value* endpoints = doc->find("endpoints");
  if (endpoints == nullptr) return invalid("missing field `endpoints`");
  auto list = json::list_from(*endpoints, json::string_from);
  if (!list) return invalid(fmt::format("`endpoints`: {}", list.error().message()));
  // Exactly one address is accepted, which is what lets create and check read endpoints.front()
  // without a size test.
  if (list->size() != 1) {
    return invalid(fmt::format("`endpoints`: {} addresses, expected exactly one", list->size()));
  }
  settings.endpoints = std::move(*list);
  auto pubkey = required_string(*doc, "pubkey");
  if (!pubkey) return invalid(pubkey.error().message());
  settings.pubkey = std::move(*pubkey);
  // `windows` may be missing or null; when present it must be an object, and a missing installMode
  // keeps settings.install_mode as UpdaterSettings sets it.
  if (const json::Value* windows = doc->find("windows");
      windows != nullptr && !windows->is_null()) {
    if (!windows->is_object()) {
      return invalid(fmt::format("`windows`: {}", json::type_error(*windows, "a map").message()));
    }
    auto mode = optional_string(*windows, "installMode");
    if (!mode) return invalid(mode.error().message());
    if (*mode) settings.install_mode = std::move(**mode);
  }
  // The test runs after any default is applied, so the default must be one of these three names
  // too.
  if (settings.install_mode != "passive" && settings.install_mode != "basicUi" &&
      settings.install_mode != "quiet") {
    return invalid(fmt::format("unknown install mode `{}`", settings.install_mode));
  }
  return settings;
}

Updater::Updater(UpdaterSettings settings, UpdaterOptions options, Version current)
    : settings_(std::move(settings)), options_(std::move(options)), current_(std::move(current)) {}

Result<Updater> Updater::create(std::string_view settings_json, UpdaterOptions options) {
  auto settings = parse_updater_settings(settings_json);
  if (!settings) return std::unexpected(settings.error());
  // The decoded key is only tested here and dropped; download_and_install decodes it again.
  if (auto key = decode_pubkey(settings->pubkey); !key) return std::unexpected(key.error());
  if (auto ok = detail::check_url(settings->endpoints.front(), options.allow_loopback_http); !ok) {
    return fail("refusing the update endpoint {}: {}", settings->endpoints.front(),
                ok.error().message());
  }
  auto current = parse_version(options.current_version);
  if (!current) {
    return fail("the program's own {}", update_error_message(current.error()));
  }
  return Updater(std::move(*settings), std::move(options), std::move(*current));
}

Result<std::optional<AvailableRelease>> Updater::check() const {
  const std::string& endpoint = settings_.endpoints.front();
  detail::HttpLimits limits = common_limits(options_);
  limits.total_timeout = options_.check_timeout;
  limits.max_bytes = options_.max_description_bytes;
  std::string body;
  // The endpoint is the program's own setting: its failures may name it.
  const auto status = detail::http_get(endpoint, endpoint, limits,
                                       [&](std::string_view piece, std::optional<std::uint64_t>) {
                                         body.append(piece);
                                         return true;
                                       });
  if (!status) return std::unexpected(status.error());
  // 204 means no release is offered; any status other than 200 or 204 is a failure.
  if (*status == 204) return std::optional<AvailableRelease>();
  if (*status != 200) return fail("the update endpoint answered HTTP {}", *status);
  const DescriptionReader reader(options_);
  auto release = reader.read(body);
  if (!release) return std::unexpected(release.error());
  const auto newer = reader.is_newer(release->version, current_);
  if (!newer) return std::unexpected(newer.error());
  if (!*newer) return std::optional<AvailableRelease>();  // never a downgrade, nor the same again
  // The raw body is attached only to a release that is returned as newer.
  release->document = std::move(body);
  return std::optional<AvailableRelease>(std::move(*release));
}

Result<void> Updater::download_and_install(const AvailableRelease& release, const OnChunk& on_chunk,
                                           const OnFinished& on_finished,
                                           const Approve& approve) const {
  // Everything that can be refused without the package is refused before its first byte: the
  // release description is anyone's who answers at the endpoint.
  const DescriptionReader reader(options_);
  // The release can come from a caller rather than from check, so the version rule runs again
  // here.
  const auto newer = reader.is_newer(release.version, current_);
  if (!newer) return std::unexpected(newer.error());
  if (!*newer) {
    return reader.refuse("version", release.version,
                         fmt::format("the release description's version is not newer than this "
                                     "program's {}",
                                     format_version(current_)));
  }
  const auto key = decode_pubkey(settings_.pubkey);
  if (!key) return std::unexpected(key.error());
  const auto signature_file = base64_decode(release.signature);
  if (!signature_file) {
    return reader.refuse("signature", release.signature,
                         fmt::format("the package signature in the release description is not "
                                     "base64: {}",
                                     signature_file.error().message()));
  }
  const auto signature = parse_minisign_signature(std::string_view(
      reinterpret_cast<const char*>(signature_file->data()), signature_file->size()));
  if (!signature) return std::unexpected(signature.error());
  // The signer is checked before the turn is taken or the download starts, so a refused signature
  // fetches nothing and blocks no other install.
  if (auto ok = minisign_verify_signer(*key, *signature); !ok) return ok;
  // The legacy form must be held whole to be verified: its cap ends the download itself, at the
  // announced length or at the first byte past it.
  const bool legacy = !signature->prehashed;
  bool legacy_too_large = false;

  // The turn is taken after every check that needs no package, and each return below releases it
  // through the destructor unless keep() runs.
  auto turn = InstallTurn::take();
  if (!turn) return fail("an update is already in progress");

  auto file = detail::PrivateFile::create(options_.download_dir);
  if (!file) return std::unexpected(file.error());
  auto sha512 = Botan::HashFunction::create_or_throw("SHA-512");
  std::uint64_t size = 0;
  detail::HttpLimits limits = common_limits(options_);
  limits.total_timeout = options_.download_timeout;
  limits.stall_timeout = options_.stall_timeout;
  limits.min_rate = options_.min_download_rate;
  limits.max_bytes = options_.max_package_bytes;
  const auto status = detail::http_get(
      release.url, kPackageAddress, limits,
      [&](std::string_view piece, std::optional<std::uint64_t> total) {
        // A legacy package is cut off early: an announced total over kMaxLegacySignedBytes stops
        // at the first piece, and a running size that would cross the cap stops at the piece that
        // crosses it; returning false ends the download there.
        if (legacy && (size + piece.size() > kMaxLegacySignedBytes ||
                       (total && *total > kMaxLegacySignedBytes))) {
          legacy_too_large = true;
          return false;
        }
        // A short write ends the download. size and the hash count only bytes that reached the
        // file, so pieces of 4 and then 6 bytes leave size at 10.
        if (std::fwrite(piece.data(), 1, piece.size(), file->stream()) != piece.size()) {
          return false;
        }
        sha512->update(as_bytes(piece));
        size += piece.size();
        if (on_chunk) on_chunk(piece.size(), total);
        return true;
      });
  // This is tested before the status so that the size message is reported, whatever the stopped
  // request says.
  if (legacy_too_large) return fail("{}", legacy_too_large_message());
  if (!status) {
    // The end of the program stopped it: the address has nothing to do with that.
    if (detail::transfers_stopped()) return std::unexpected(status.error());
    // The failure names no address; which one it was goes to the log.
    return reader.refuse("url", release.url, status.error().message());
  }
  if (*status != 200) {
    return reader.refuse("url", release.url,
                         fmt::format("the package download answered HTTP {}", *status));
  }
  // The file is closed before on_finished and before verification reads it back by path.
  if (auto closed = file->close(); !closed) return closed;
  if (on_finished) on_finished();

  // The whole file is verified after the download, and the approver also gets the size and the hex
  // SHA-512 computed while streaming.
  if (auto ok = minisign_verify_file(*key, *signature, file->path()); !ok) return ok;
  const DownloadedPackage package{file->path(), size, hex_encode(sha512->final_stdvec())};
  if (approve) {
    if (auto ok = approve(package); !ok) return ok;
  }
  // The end of the program has removed the file, or is about to: no installer for it.
  if (detail::transfers_stopped()) return fail("{}", kProgramEnding);
  if (auto started = detail::run_installer(package.path, settings_.install_mode); !started) {
    return started;
  }
  file->keep();  // the installer reads it after this program has ended
  // The flag then stays set for the rest of the process, so no second install can start.
  turn->keep();
  return {};
}

}  // namespace veltro::updater
