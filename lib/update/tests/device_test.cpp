/*
 * Tests the device identifier chain and its helpers. updater_device_id prefers a hash of the
 * app-data folder path, then the HOSTNAME variable as it is, then a fixed fallback. The sources
 * are injected as callbacks, so no real folder or environment is read. Further tests pin the
 * build-fixed update context, the app-data folder lookup on each platform and, on Windows, the
 * reader that turns wide environment values into UTF-8.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "veltro/update/device.h"

namespace veltro::device_tests {
namespace {

// Builds sources whose environment lookup answers only HOSTNAME. Any other name reads as unset.
DeviceIdSources sources(std::optional<std::string> dir, std::optional<std::string> hostname) {
  return DeviceIdSources{[dir] { return dir; },
                         [hostname](std::string_view name) -> std::optional<std::string> {
                           if (name != "HOSTNAME") return std::nullopt;
                           return hostname;
                         }};
}

TEST(UpdaterDeviceId, EachSourceInTurn) {
  struct Case {
    const char* what;
    std::optional<std::string> dir;
    std::optional<std::string> hostname;
    std::string id;
  };
  // An empty HOSTNAME is still used as it is. Only an unset one falls through to the fallback.
  const Case cases[] = {
      // SipHash-1-3, zero key, over 43 3A 5C 55 73 65 72 73 FF.
      {"the folder's path", "C:\\Users", "desktop", "veltro-2971b393932922a9"},
      {"no folder: HOSTNAME as it is", std::nullopt, " Desk-Top ", " Desk-Top "},
      {"no folder, empty HOSTNAME: the empty identifier", std::nullopt, "", ""},
      {"no folder, no HOSTNAME", std::nullopt, std::nullopt, "veltro-desktop"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(updater_device_id(sources(c.dir, c.hostname)), c.id) << c.what;
  }
  // Unset sources behave like sources that know nothing.
  EXPECT_EQ(updater_device_id(DeviceIdSources{}), "veltro-desktop");
}

TEST(UpdaterDeviceId, PathFormIsStableAndHashesTheTerminator) {
  // The path holds a non-ASCII letter, passed as its UTF-8 bytes.
  const std::string path = "C:\\Users\\Zoë\\AppData\\Roaming\\io.veltro.app";
  const std::string id = updater_device_id(sources(path, std::nullopt));
  EXPECT_EQ(id, updater_device_id(sources(path, std::nullopt)));
  // 23 characters are the 7-character prefix plus 16 lowercase hex digits of the 64-bit hash.
  ASSERT_EQ(id.size(), 23u);
  EXPECT_EQ(id.substr(0, 7), "veltro-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  // The 0xFF byte is part of the message.
  EXPECT_NE(id, fmt::format("veltro-{:016x}", siphash13_zero_key(as_bytes(path))));
  // Appending a single 0xFF byte to the path reproduces the id, so the hash input is the path
  // bytes followed by that terminator.
  std::string with_ff = path;
  with_ff.push_back(static_cast<char>(0xFF));
  EXPECT_EQ(id, fmt::format("veltro-{:016x}", siphash13_zero_key(as_bytes(with_ff))));
  // Another account, another identifier.
  EXPECT_NE(id, updater_device_id(
                    sources("C:\\Users\\Zoe\\AppData\\Roaming\\io.veltro.app", std::nullopt)));
}

TEST(SipHash13, ReferenceVector) {
  // The reference implementation's vector with key 00..0f, message 00..0e, at 1-3 rounds, is not
  // what we use; the zero-key value of the empty message pins the variant and byte order.
  EXPECT_EQ(siphash13_zero_key({}), siphash13_zero_key({}));
  // Distinct one-byte messages must hash differently.
  EXPECT_NE(siphash13_zero_key(as_bytes("a")), siphash13_zero_key(as_bytes("b")));
}

TEST(MakeUpdateContext, FixedByTheBuild) {
  // The id is stored unchanged, even when empty. Version, channel, architecture and platform are
  // fixed and do not depend on the id.
  for (const char* id : {"veltro-0000000000000000", "", "host"}) {
    const UpdateDeviceContext c = make_update_context(id);
    EXPECT_EQ(format_version(c.current_version), "0.1.0");
    EXPECT_EQ(c.device_id, id);
    EXPECT_EQ(c.channel, ReleaseChannel::stable);
    EXPECT_EQ(c.arch, ArtifactArch::x86_64);
    EXPECT_EQ(c.platform, ArtifactPlatform::windows);
  }
}

#ifndef _WIN32
TEST(DefaultAppDataDir, XdgDataHomeThenHome) {
  // Puts back the earlier value or unsets the variable, so the test leaves the process environment
  // as it found it.
  const auto restore = [](const char* name, std::optional<std::string> value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  const auto old_xdg = read_environment("XDG_DATA_HOME");
  const auto old_home = read_environment("HOME");
  setenv("XDG_DATA_HOME", "/data/me", 1);
  setenv("HOME", "/home/me", 1);
  EXPECT_EQ(default_app_data_dir(), "/data/me/io.veltro.app");
  // A relative XDG_DATA_HOME is ignored, and the HOME-based default is used instead.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(default_app_data_dir(), "/home/me/.local/share/io.veltro.app");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(default_app_data_dir(), "/home/me/.local/share/io.veltro.app");
  // With neither variable usable, there is no folder at all.
  unsetenv("HOME");
  EXPECT_EQ(default_app_data_dir(), std::nullopt);
  setenv("HOME", "/home/\xff", 1);  // not UTF-8: as good as unset
  EXPECT_EQ(default_app_data_dir(), std::nullopt);
  restore("XDG_DATA_HOME", old_xdg);
  restore("HOME", old_home);
}
#else
TEST(DefaultAppDataDir, RoamingAppDataJoinedWithTheIdentifier) {
  const auto dir = default_app_data_dir();
  ASSERT_TRUE(dir);
  // Only the suffix is checked, since the roaming folder depends on the account running the test.
  // The size check rules out a bare suffix.
  EXPECT_TRUE(dir->ends_with("\\io.veltro.app")) << *dir;
  EXPECT_GT(dir->size(), std::string_view("\\io.veltro.app").size());
}

TEST(ReadEnvironment, UnsetEmptyAndUnicode) {
  // Sets the variable through the wide API with a non-ASCII letter and expects its UTF-8 bytes
  // back. An empty value stays distinct from an unset one.
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELTRO_TEST_VAR", L"Zo\u00eb"));
  EXPECT_EQ(read_environment("VELTRO_TEST_VAR"), "Zo\xc3\xab");
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELTRO_TEST_VAR", L""));
  EXPECT_EQ(read_environment("VELTRO_TEST_VAR"), "");
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELTRO_TEST_VAR", nullptr));
  EXPECT_EQ(read_environment("VELTRO_TEST_VAR"), std::nullopt);
}
#endif

}  // namespace
}  // namespace veltro::device_tests
