// The Windows random source: ProcessPrng from System32's bcryptprimitives.dll, nothing else.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "os_random_windows.h"
#include "veltro/crypto/os_random.h"

namespace veltro {
namespace {

using os_random_windows::load_process_prng;
using os_random_windows::ProcessPrngFn;

// Only the stand-in that scripts/windows-test.sh installs into its Wine prefix exports this.
using CallCounterFn = LONG64(WINAPI*)();

CallCounterFn stand_in_call_counter(HMODULE module) {
  FARPROC proc = GetProcAddress(module, "VeltroStandInProcessPrngCalls");
  return reinterpret_cast<CallCounterFn>(reinterpret_cast<void (*)()>(proc));
}

BOOL WINAPI refusing_prng(PBYTE, SIZE_T) {
  return FALSE;
}

std::wstring lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](wchar_t c) { return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c; });
  return text;
}

std::wstring folder_of(HMODULE module) {
  std::array<wchar_t, 1024> path{};
  const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
  std::wstring text(path.data(), n);
  return lower(text.substr(0, text.find_last_of(L"\\/")));
}

std::wstring system_folder() {
  std::array<wchar_t, 1024> path{};
  const UINT n = GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
  return lower(std::wstring(path.data(), n));
}

class OsRandomWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_os_random_source_for_testing({}); }
  void TearDown() override { set_os_random_source_for_testing({}); }
};

TEST_F(OsRandomWindowsTest, DrawsFromProcessPrngOfSystem32) {
  std::array<std::uint8_t, 64> first{};
  std::array<std::uint8_t, 64> second{};
  ASSERT_TRUE(os_random_fill(first));

  HMODULE module = GetModuleHandleW(L"bcryptprimitives.dll");
  ASSERT_NE(module, nullptr) << "the random source did not load bcryptprimitives.dll";
  EXPECT_EQ(folder_of(module), system_folder());
  const auto exported = reinterpret_cast<ProcessPrngFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "ProcessPrng")));
  EXPECT_EQ(load_process_prng(L"bcryptprimitives.dll"), exported);

  // Under Wine the module is the counting stand-in: every request is exactly one ProcessPrng call,
  // however large.
  if (CallCounterFn calls = stand_in_call_counter(module)) {
    const LONG64 before = calls();
    ASSERT_TRUE(os_random_fill(second));
    EXPECT_EQ(calls(), before + 1);
    std::vector<std::uint8_t> large(1 << 20);
    ASSERT_TRUE(os_random_fill(large));
    EXPECT_EQ(calls(), before + 2);
  } else {
    ASSERT_TRUE(os_random_fill(second));
  }
  EXPECT_NE(first, second);
  EXPECT_NE(first, decltype(first){});
}

TEST(OsRandomWindowsLoadTest, FailsCleanlyWhenModuleOrExportIsMissing) {
  struct Case {
    const wchar_t* module;
    const char* why;
  };
  const Case cases[] = {
      {L"veltro-no-such-module.dll", "no such module anywhere"},
      {L"kernel32.dll", "a System32 module without a ProcessPrng export"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(load_process_prng(c.module), nullptr);
  }

  // No source at all, or one that reports failure: false, never success.
  std::array<std::uint8_t, 16> out{};
  EXPECT_FALSE(os_random_windows::fill_with(nullptr, out));
  EXPECT_FALSE(os_random_windows::fill_with(refusing_prng, out));
}

TEST(OsRandomWindowsLoadTest, IgnoresAModuleOutsideSystem32) {
  // The decoy sits beside this program, where a plain LoadLibraryW looks first. The restricted
  // load must come first: once a module of that name is loaded, any later load returns it.
  EXPECT_EQ(load_process_prng(L"veltro_prng_decoy.dll"), nullptr);

  HMODULE decoy = LoadLibraryW(L"veltro_prng_decoy.dll");
  ASSERT_NE(decoy, nullptr) << "the decoy must be reachable through the ordinary search";
  EXPECT_NE(GetProcAddress(decoy, "ProcessPrng"), nullptr);
  FreeLibrary(decoy);
}

}  // namespace
}  // namespace veltro
