// Starting the platform's installer for a verified package, and the private file it is
// downloaded to.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "veltro/base/result.h"

namespace veltro::updater::detail {

// A new file that only this user can read, created exclusively (never an existing file or a
// planted link) in `dir` (empty: the system's temporary folder). Removed on destruction unless
// kept, and also when the program ends while it is still in use (a download on a thread that
// the ending program does not wait for); once the program is ending, no new one is created.
class PrivateFile {
 public:
  static Result<PrivateFile> create(const std::filesystem::path& dir);
  // Takes over a file that was just created for this purpose.
  static PrivateFile adopt(std::FILE* file, std::filesystem::path path);
  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&&) = delete;
  ~PrivateFile();

  std::FILE* stream() const { return file_; }
  const std::filesystem::path& path() const { return path_; }
  // Flushes and closes the stream; the file stays until destruction.
  Result<void> close();
  // The file outlives this object and the program (the installer reads it after the program has
  // ended).
  void keep();

 private:
  PrivateFile(std::FILE* file, std::filesystem::path path) : file_(file), path_(std::move(path)) {}
  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
  bool keep_ = false;
  bool listed_ = false;  // among the files the end of the program removes
};

// The end of the program: removes every download file still being written or checked, and refuses
// new ones (PrivateFile::create then fails "... the program is ending"). Also run by exit().
void remove_partial_downloads();

// Opens a downloaded file for reading (closed on exec), so that it can still be removed while it
// is read: the end of the program removes a download that is being checked (Windows: deleting is
// shared, as with the file's writer). Null when it cannot be opened.
std::FILE* open_download_for_reading(const std::filesystem::path& path);

// Windows: msiexec.exe by its absolute System32 path, "/i", the package and the mode's switch,
// started and not waited for. Elsewhere: "installing is not supported on this platform".
Result<void> run_installer(const std::filesystem::path& package, std::string_view install_mode);

}  // namespace veltro::updater::detail
