#include "veltro/update/device.h"

#include <array>
#include <cstdlib>
#include <memory>

#include <botan/mac.h>
#include <fmt/format.h>

#ifdef _WIN32
// windows.h first: the other two build on its definitions.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#endif

namespace veltro {

UpdateDeviceContext make_update_context(std::string device_id) {
  UpdateDeviceContext context;
  // A constant of the build; a failure here is a fault of the build, not of the input.
  context.current_version = parse_version(kRunningVersion).value();
  context.device_id = std::move(device_id);
  context.channel = ReleaseChannel::stable;
  context.arch = ArtifactArch::x86_64;
  context.platform = ArtifactPlatform::windows;
  return context;
}

std::uint64_t siphash13_zero_key(ByteView message) {
  auto mac = Botan::MessageAuthenticationCode::create_or_throw("SipHash(1,3)");
  const std::array<std::uint8_t, 16> zero_key{};
  mac->set_key(zero_key.data(), zero_key.size());
  mac->update(message.data(), message.size());
  std::array<std::uint8_t, 8> out{};
  mac->final(out.data());
  // Botan writes the 64-bit result little-endian.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < out.size(); ++i) value |= std::uint64_t{out[i]} << (8 * i);
  return value;
}

std::string updater_device_id(const DeviceIdSources& sources) {
  std::optional<std::string> dir;
  if (sources.app_data_dir) dir = sources.app_data_dir();
  if (dir) {
    // The 0xFF byte ends the message: a byte that never occurs in UTF-8, so no path is a prefix
    // of another's message.
    std::string message = *dir;
    message.push_back(static_cast<char>(0xFF));
    return fmt::format("veltro-{:016x}", siphash13_zero_key(as_bytes(message)));
  }
  std::optional<std::string> host;
  if (sources.environment) host = sources.environment("HOSTNAME");
  if (host) return *host;
  return "veltro-desktop";
}

#ifdef _WIN32

namespace {

// UTF-16 to UTF-8 with every unpaired surrogate replaced by U+FFFD.
std::string utf16_lossy(std::wstring_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<char16_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
        static_cast<char16_t>(text[i + 1]) >= 0xDC00 &&
        static_cast<char16_t>(text[i + 1]) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::optional<std::string> default_app_data_dir() {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  if (FAILED(hr) || path == nullptr) {
    if (path != nullptr) CoTaskMemFree(path);
    return std::nullopt;
  }
  std::string dir = utf16_lossy(path);
  CoTaskMemFree(path);
  dir += '\\';
  dir += kApplicationId;
  return dir;
}

#else

std::optional<std::string> default_app_data_dir() {
  // XDG Base Directory: a relative $XDG_DATA_HOME is invalid and ignored.
  if (auto xdg = read_environment("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return *xdg + "/" + std::string(kApplicationId);
  }
  auto home = read_environment("HOME");
  if (!home || home->empty()) return std::nullopt;
  return *home + "/.local/share/" + std::string(kApplicationId);
}

#endif

}  // namespace veltro
