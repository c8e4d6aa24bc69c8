// The running program as the update planner sees it, and the device identifier that places it in
// a release's staged rollout. The identifier is recomputed on every use and never stored or sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "veltro/base/bytes.h"
#include "veltro/base/environment.h"
#include "veltro/update/plan.h"

namespace veltro {

// The program's own version; it always parses.
inline constexpr std::string_view kRunningVersion = "0.1.0";
// The application identifier that the data folder is named after.
inline constexpr std::string_view kApplicationId = "io.veltro.app";

// Channel stable, arch x86_64, platform windows, version kRunningVersion: fixed in the build,
// never queried from the machine.
UpdateDeviceContext make_update_context(std::string device_id);

// SipHash-1-3 with a 128-bit key of zeros over the bytes, as a 64-bit value (blocks read
// little-endian, the length modulo 256 in the top byte of the last block).
std::uint64_t siphash13_zero_key(ByteView message);

// Where the identifier comes from: the application data folder (nothing when the folder cannot
// be determined) and one environment variable (nothing when unset or not valid Unicode).
struct DeviceIdSources {
  std::function<std::optional<std::string>()> app_data_dir;
  std::function<std::optional<std::string>(std::string_view)> environment;
};

// "veltro-" and 16 lower-case hex digits of SipHash-1-3 over the folder path's UTF-8 bytes and
// one 0xFF byte; without a folder the value of "HOSTNAME" unchanged (empty included); without
// that "veltro-desktop". Never fails.
std::string updater_device_id(const DeviceIdSources& sources);

// The framework's path resolver for this application: on Windows the roaming application-data
// known folder joined with kApplicationId (unpaired UTF-16 surrogates become U+FFFD); elsewhere
// $XDG_DATA_HOME, else $HOME/.local/share, joined with it. Only names the folder.
std::optional<std::string> default_app_data_dir();

}  // namespace veltro
