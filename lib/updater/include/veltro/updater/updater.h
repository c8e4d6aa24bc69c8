// The application updater of the web-view framework: it looks for a release at the configured
// endpoint, downloads the package, checks its minisign signature and installs it. It knows
// nothing of the program that uses it.
//
// How the program provides it: the framework's updater plugin holds the configuration's
// "updater" settings as JSON text ({"endpoints": ["https://..."], "pubkey": "<base64 of the
// minisign public-key file>", "windows": {"installMode": "passive"}}); whoever needs an updater
// constructs one from that text with Updater::create(settings_json, options). The program sets
// only `current_version`, its own version; the other defaults are the production ones, and only
// tests loosen them.
//
// Whoever calls it, the updater offers and installs only a release newer than the running
// program, and starts one installer at a time in the process: the updater plugin's commands and
// the program's own apply road share both rules.
//
// The endpoint answers 204 when there is nothing to install, or 200 with a JSON release
// description: {"version": "1.2.0", "notes": "...", "pub_date": "...", "platforms":
// {"windows-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig file>"}}}.
// Keys it does not know are skipped, so the same document may carry other readers' keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltro/base/result.h"
#include "veltro/update/unsigned.h"
#include "veltro/update/version.h"

namespace veltro::updater {

struct UpdaterSettings {
  std::vector<std::string> endpoints;    // exactly one is supported
  std::string pubkey;                    // base64 of the minisign public-key file
  std::string install_mode = "passive";  // "passive", "basicUi" or "quiet"
};

// Reads the settings text. Fails on malformed JSON, a missing "endpoints" or "pubkey", a number
// of endpoints other than one, or an unknown install mode.
Result<UpdaterSettings> parse_updater_settings(std::string_view json);

struct UpdaterOptions {
  // The running program's own version ("0.1.0"). Required: create() refuses a text that does not
  // parse, so that no default could let an older release through.
  std::string current_version;
  // Tests only: plain http to 127.0.0.1, ::1 or localhost. The program never sets it.
  bool allow_loopback_http = false;
  // Tests only: the certificates trusted for https in place of the system's, for a test server
  // with a certificate of its own (libcurl's transport; WinHTTP refuses it). The program never
  // sets it.
  std::filesystem::path ca_file;
  // Told each value of the release description that was refused: no failure's text carries one.
  RefusedValueLog on_refused_value;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // The whole exchange for the release description.
  std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};
  // A download slower than min_download_rate bytes a second for this long is abandoned. A rate
  // of one byte would let a server that trickles a byte a second hold the updater for as long as
  // the package cap allows (years).
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(30)};
  std::uint64_t min_download_rate = 1024;
  // The whole download, however steadily it moves.
  std::chrono::milliseconds download_timeout{std::chrono::hours(1)};
  // The header lines of every answer to one request (redirects included): libcurl caps one line,
  // not their number.
  std::size_t max_header_bytes = 64 * 1024;
  // Room for a signed manifest served as the same document: its ML-DSA-87 signature alone is
  // over 9 KiB of hex.
  std::size_t max_description_bytes = 256 * 1024;
  std::uint64_t max_package_bytes = std::uint64_t{512} * 1024 * 1024;
  // Where the private download file is made; empty: the system's temporary folder.
  std::filesystem::path download_dir;
  // The platform key of the release description.
  std::string target = "windows-x86_64";
};

// A release the endpoint offers for this platform.
struct AvailableRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  // The endpoint's whole answer that this release was read from: the signed manifest served in
  // the same document must be judged on these bytes, not on a second request's, which the server
  // could answer differently.
  std::string document;
};

// What the updater knows of a downloaded, verified package before it installs it.
struct DownloadedPackage {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string sha512_hex;  // lower-case
};

// The updater plugin's answer to "check": {"version", "notes", "pub_date"} of the release, or
// null when there is nothing to install.
std::string check_answer_json(const std::optional<AvailableRelease>& release);
// The same answer from texts that a caller took from elsewhere (a signed manifest, say).
std::string check_answer_json(std::string_view version, const std::optional<std::string>& notes,
                              const std::optional<std::string>& pub_date);

class Updater {
 public:
  // Obtain: the settings are read, the public key decoded and the program's version parsed;
  // nothing touches the network.
  static Result<Updater> create(std::string_view settings_json, UpdaterOptions options);

  // Check: 204 is nothing to install, 200 a release description; anything else fails. A release
  // that is not newer than the program is nothing to install; one whose version does not parse
  // fails with kDescriptionVersionInvalid. The release keeps the answer's text in `document`.
  // The description is anyone's who answers at the endpoint: a failure says which field was wrong
  // and how, never what it held (that goes to `on_refused_value`).
  Result<std::optional<AvailableRelease>> check() const;

  // Called with each chunk's length and the announced total length, when there is one.
  using OnChunk = std::function<void(std::size_t, std::optional<std::uint64_t>)>;
  using OnFinished = std::function<void()>;
  // Runs after the signature has verified, right before the installer starts; its error ends
  // the operation unchanged.
  using Approve = std::function<Result<void>(const DownloadedPackage&)>;

  // Download and install. Refused before any request: a release that is not newer than the
  // program (or whose version does not parse), a signature file that does not parse, one made
  // with another key, one whose trusted comment does not verify; and, while another download and
  // install runs in this process, "an update is already in progress". Failures of the download
  // name "the package address", never the address itself. Then the package goes to a
  // private temporary file (size capped; a legacy "Ed" signature caps it at
  // kMaxLegacySignedBytes), its minisign signature is verified, `approve` is asked, then the
  // installer runs. Once an installer has started, every later call is refused as in progress. On
  // Windows that is msiexec.exe /i <file> /passive, started and not waited for: the caller is
  // expected to end the program with exit code 0 when this returns. Elsewhere it fails with
  // "installing is not supported on this platform" after every check has passed.
  Result<void> download_and_install(const AvailableRelease& release, const OnChunk& on_chunk,
                                    const OnFinished& on_finished,
                                    const Approve& approve = {}) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(UpdaterSettings settings, UpdaterOptions options, Version current);
  UpdaterSettings settings_;
  UpdaterOptions options_;
  Version current_;
};

}  // namespace veltro::updater
