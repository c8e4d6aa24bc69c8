#include "install.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
#include "veltro/updater/lifetime.h"

namespace veltro::updater::detail {

namespace {

// The download files still being written or checked. A download runs on a thread that nobody
// waits for when the program ends, and that thread's own clean-up never runs then: the end of
// the program removes what is listed here instead. Never destroyed, since such a thread may still
// reach it while the process ends.
struct PartialDownloads {
  static PartialDownloads& get() {
    static PartialDownloads* const partial = [] {
      auto* made = new PartialDownloads();
      std::atexit([] { get().remove_all(); });
      return made;
    }();
    return *partial;
  }

  // The owner's road: removes its file (unless it is kept for the installer) and forgets it. A
  // file that the end of the program removed already is left alone: its name may be another's by
  // now.
  void release(const std::filesystem::path& path, bool remove_file) {
    std::lock_guard lock(mutex);
    const auto listed = std::find(paths.begin(), paths.end(), path);
    if (listed == paths.end()) return;
    paths.erase(listed);
    if (remove_file) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }

  // The end of the program: every listed file goes, and no new one may start. A download still
  // writing keeps its open file until the process ends (POSIX: the name is gone; Windows: the
  // file was opened to allow this, and goes with the last handle).
  void remove_all() {
    std::lock_guard lock(mutex);
    ending = true;
    for (const auto& path : paths) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
    paths.clear();
  }

  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
  bool ending = false;
};

}  // namespace

#ifdef _WIN32

namespace {

Result<PrivateFile> create_private_file(const std::filesystem::path& dir_in) {
  std::filesystem::path dir = dir_in;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec);
    if (ec) return fail("no temporary folder: {}", ec.message());
  }
  // The user's own temporary folder is private to the user; CREATE_NEW refuses any name that
  // already exists, a planted link included. Deleting is shared so that the end of the program
  // can remove the file while a download still holds it open.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<std::uint8_t, 8> random{};
    if (!os_random_fill(random)) return fail("the random source failed");
    auto path = dir / ("veltro-update-" + hex_encode(random) + ".msi");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return fail("cannot create the download file (error {})", GetLastError());
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
      CloseHandle(h);
      DeleteFileW(path.c_str());
      return fail("cannot open the download file");
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (f == nullptr) {
      _close(fd);
      DeleteFileW(path.c_str());
      return fail("cannot open the download file");
    }
    return PrivateFile::adopt(f, std::move(path));
  }
  return fail("cannot create the download file: every name was taken");
}

}  // namespace

std::FILE* open_download_for_reading(const std::filesystem::path& path) {
  // Nobody may write to it while it is read; removing it stays possible.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_RDONLY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "rb");
  if (f == nullptr) _close(fd);
  return f;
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

namespace {

Result<PrivateFile> create_private_file(const std::filesystem::path& dir_in) {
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
  try {
    return PrivateFile::adopt(f, std::filesystem::path(name));
  } catch (...) {
    // No memory for the path: the file is not left behind for that either.
    std::fclose(f);
    ::unlink(name.c_str());
    throw;
  }
}

}  // namespace

std::FILE* open_download_for_reading(const std::filesystem::path& path) {
  return std::fopen(path.c_str(), "rbe");
}

Result<void> run_installer(const std::filesystem::path&, std::string_view) {
  return fail("installing is not supported on this platform");
}

#endif

void remove_partial_downloads() {
  PartialDownloads::get().remove_all();
}

Result<PrivateFile> PrivateFile::create(const std::filesystem::path& dir) {
  // Made and listed under the list's lock: the end of the program either finds the new file
  // listed or has closed the list before it was made.
  PartialDownloads& partial = PartialDownloads::get();
  std::lock_guard lock(partial.mutex);
  if (partial.ending) return fail("cannot create the download file: {}", kProgramEnding);
  auto made = create_private_file(dir);
  if (!made) return made;
  // Should listing it fail, the file is not listed yet and removes itself, without the lock.
  partial.paths.push_back(made->path_);
  made->listed_ = true;
  return made;
}

PrivateFile PrivateFile::adopt(std::FILE* file, std::filesystem::path path) {
  return PrivateFile(file, std::move(path));
}

PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      path_(std::exchange(other.path_, {})),
      keep_(std::exchange(other.keep_, true)),
      listed_(std::exchange(other.listed_, false)) {}

PrivateFile::~PrivateFile() {
  if (file_ != nullptr) std::fclose(file_);
  if (path_.empty()) return;
  if (listed_) {
    PartialDownloads::get().release(path_, !keep_);
  } else if (!keep_) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

void PrivateFile::keep() {
  keep_ = true;
  // No longer partial: the end of the program leaves it to the installer.
  if (listed_) PartialDownloads::get().release(path_, false);
  listed_ = false;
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
