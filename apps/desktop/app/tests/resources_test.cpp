// The program's Windows resources, read back the way Windows reads them: this test program is
// linked with the same resource script as veltro_desktop.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The layout of an RT_GROUP_ICON resource (GRPICONDIR and GRPICONDIRENTRY), 2-byte packed.
#pragma pack(push, 2)
struct GroupIconDir {
  WORD reserved;
  WORD type;
  WORD count;
};
struct GroupIconEntry {
  BYTE width;  // 0 means 256
  BYTE height;
  BYTE colours;
  BYTE reserved;
  WORD planes;
  WORD bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

// Reads a resource of this executable (module nullptr) as raw bytes, sized by SizeofResource; a
// missing or unlockable resource gives an empty string, which the size assertions of the callers
// then reject.
std::string resource_bytes(LPCWSTR name, LPCWSTR type) {
  HRSRC found = FindResourceW(nullptr, name, type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(nullptr, found);
  const auto* data = static_cast<const char*>(LockResource(loaded));
  return data == nullptr ? std::string() : std::string(data, SizeofResource(nullptr, found));
}

TEST(WindowsResources, IconGroup32512HoldsSixThirtyTwoBitImages) {
  // Type 14 is RT_GROUP_ICON; its bytes are a GroupIconDir followed by one GroupIconEntry per
  // image.
  const std::string group = resource_bytes(MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));
  ASSERT_GE(group.size(), sizeof(GroupIconDir));
  GroupIconDir dir;
  std::memcpy(&dir, group.data(), sizeof dir);
  EXPECT_EQ(dir.type, 1);  // icons, not cursors
  ASSERT_EQ(dir.count, 6);
  // With 2-byte packing the header is 6 bytes and each entry 14, so six images make exactly 6 + 6
  // * 14 = 90 bytes; any trailing or missing byte fails here.
  ASSERT_EQ(group.size(), sizeof(GroupIconDir) + 6 * sizeof(GroupIconEntry));
  const int sizes[] = {256, 128, 64, 48, 32, 16};
  for (int i = 0; i < 6; ++i) {
    GroupIconEntry e;
    std::memcpy(&e, group.data() + sizeof(GroupIconDir) + i * sizeof(GroupIconEntry), sizeof e);
    SCOPED_TRACE(sizes[i]);
    // A width or height byte of 0 stands for 256, so the first entry is expected to hold 0 there.
    EXPECT_EQ(e.width == 0 ? 256 : e.width, sizes[i]);
    EXPECT_EQ(e.height == 0 ? 256 : e.height, sizes[i]);
    EXPECT_EQ(e.bit_count, 32);
    // Each entry's id names an RT_ICON (type 3) resource, whose size must equal the byte count the
    // group records for it.
    EXPECT_EQ(resource_bytes(MAKEINTRESOURCEW(e.id), MAKEINTRESOURCEW(3)).size(), e.bytes);
  }
  // What the window's default icon is loaded from, at the system's size.
  EXPECT_NE(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(32512), IMAGE_ICON, 32, 32, 0),
            nullptr);
}

std::wstring version_string(const std::vector<BYTE>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  // The block name 040904b0 is language 0x0409 with code page 0x04b0, which is 1200, the pair the
  // Translation check below expects.
  const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
  if (!VerQueryValueW(info.data(), path.c_str(), &value, &length) || length == 0) return L"<none>";
  // For string values the length counts the terminating NUL, hence one character fewer.
  return std::wstring(static_cast<const wchar_t*>(value), length - 1);  // without the NUL
}

TEST(WindowsResources, VersionInformation) {
  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  const DWORD size = GetFileVersionInfoSizeW(path, nullptr);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info.data()));

  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &value, &length));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  // MAKELONG(1, 0) puts 1 in the low word (minor) and 0 in the high word (major), giving 0.1.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 0));  // 0.1
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);              // .0.0
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(1, 0));
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length));
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(static_cast<const WORD*>(value)[0], 0x0409);  // US English
  EXPECT_EQ(static_cast<const WORD*>(value)[1], 1200);    // Unicode

  EXPECT_EQ(version_string(info, L"ProductName"), L"Veltro");
  EXPECT_EQ(version_string(info, L"FileDescription"), L"Veltro");
  EXPECT_EQ(version_string(info, L"CompanyName"), L"veltro");
  EXPECT_EQ(version_string(info, L"FileVersion"), L"0.1.0");
  EXPECT_EQ(version_string(info, L"ProductVersion"), L"0.1.0");
  const std::wstring legal = version_string(info, L"LegalCopyright");
  // The publisher text is widened byte by byte, which matches the stored wide text only while it
  // is ASCII.
  const std::string publisher = VELTRO_TEST_PUBLISHER;
  EXPECT_NE(legal.find(std::wstring(publisher.begin(), publisher.end())), std::wstring::npos);
}

TEST(WindowsResources, ManifestAsksForCommonControlsSix) {
  // Type 24 is RT_MANIFEST; the manifest is searched as plain text, so attribute quoting must
  // match exactly.
  const std::string manifest = resource_bytes(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\""), std::string::npos);
  EXPECT_NE(manifest.find("version=\"6.0.0.0\""), std::string::npos);
  EXPECT_NE(manifest.find("processorArchitecture=\"*\""), std::string::npos);
}

}  // namespace
