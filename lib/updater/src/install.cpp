#include "install.h"

#include <array>
#include <string>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include "veltro/base/bytes.h"
#include "veltro/crypto/os_random.h"

namespace veltro::updater::detail {

#ifdef _WIN32

Result<PrivateFile> PrivateFile::create(const std::filesystem::path& dir_in) {
  std::filesystem::path dir = dir_in;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
    if (ec) return fail("no temporary folder: {}", ec.message());
  }
  // The user's own temporary folder is private to the user; CREATE_NEW refuses any name that
  // already exists, a planted link included.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<std::uint8_t, 8> random{};
    if (!os_random_fill(random)) return fail("the random source failed");
    const auto path = dir / ("veltro-update-" + hex_encode(random) + ".msi");
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return fail("cannot create the download file (error {})", GetLastError());
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
      CloseHandle(h);
      return fail("cannot open the download file");
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (f == nullptr) {
      _close(fd);
      return fail("cannot open the download file");
    }
    return PrivateFile(f, path);
  }
  return fail("cannot create the download file: every name was taken");
}

Result<void> run_installer(const std::filesystem::path& package, std::string_view install_mode) {
  std::array<wchar_t, MAX_PATH> system{};
  const UINT n = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (n == 0 || n >= system.size()) return fail("cannot find the Windows system folder");
  // By absolute path: a bare "msiexec.exe" would be looked up in the current folder first.
  const std::wstring exe = std::wstring(system.data(), n) + L"\\msiexec.exe";
  const wchar_t* mode = L"/passive";
  if (install_mode == "basicUi") mode = L"/qb";
  if (install_mode == "quiet") mode = L"/quiet";
  // A Windows path never holds a quotation mark, so quoting it is enough.
  std::wstring command = L"\"" + exe + L"\" /i \"" + package.wstring() + L"\" " + mode;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return fail("cannot start the Windows installer (error {})", GetLastError());
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

#else

Result<PrivateFile> PrivateFile::create(const std::filesystem::path& dir_in) {
  std::filesystem::path dir = dir_in;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
    if (ec) return fail("no temporary folder: {}", ec.message());
  }
  // mkstemp: a fresh name, O_EXCL, mode 0600.
  std::string name = (dir / "veltro-update-XXXXXX").string();
  const int fd = mkstemp(name.data());
  if (fd < 0) return fail("cannot create the download file in {}", dir.string());
  std::FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    ::close(fd);
    ::unlink(name.c_str());
    return fail("cannot open the download file");
  }
  return PrivateFile(f, name);
}

Result<void> run_installer(const std::filesystem::path&, std::string_view) {
  return fail("installing is not supported on this platform");
}

#endif

PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      path_(std::move(other.path_)),
      keep_(std::exchange(other.keep_, true)) {}

PrivateFile::~PrivateFile() {
  if (file_ != nullptr) std::fclose(file_);
  if (!keep_ && !path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

Result<void> PrivateFile::close() {
  if (file_ == nullptr) return {};
  const bool flushed = std::fflush(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed) return fail("cannot write the download file");
  return {};
}

}  // namespace veltro::updater::detail
