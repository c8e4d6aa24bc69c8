// The helper's server transport on Windows: the named pipe, overlapped I/O through Asio, and the
// client check by the client process's image path.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include "veltro/base/os_error.h"
#include "veltro/helper/pipe.h"
#include "windows_text.h"

namespace veltro::helper {
namespace {

// The folder of a file, normalised by the file system (links, short names and case resolved as
// the volume stores them); empty when the file cannot be opened. Only for files on a local drive
// in the helper's own folder: opening a path makes the system reach whatever the path names, and
// as LocalSystem a UNC or WebDAV path would authenticate to its host with the machine account.
std::wstring final_folder(const std::wstring& file) {
  win::OwnedHandle h(CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return {};
  std::wstring path(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h.get(), path.data(), static_cast<DWORD>(path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring own_image_path() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  return path;
}

bool same_folder(const std::wstring& a, const std::wstring& b) {
  return !a.empty() && a.size() == b.size() &&
         CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

class NamedPipeInstance final : public PipeInstance {
 public:
  NamedPipeInstance(asio::io_context& io, HANDLE pipe, const std::wstring& helper_folder)
      : handle_(io, pipe), helper_folder_(helper_folder) {}

  void start_connect(std::function<void(std::error_code)> done) override {
    asio::windows::overlapped_ptr overlapped(
        handle_.get_executor(),
        [done = std::move(done)](std::error_code error, std::size_t) { done(error); });
    BOOL ok = ConnectNamedPipe(handle_.native_handle(), overlapped.get());
    DWORD last = GetLastError();
    if (!ok && last == ERROR_PIPE_CONNECTED) {
      // The client came between the instance's creation and this call: connected.
      overlapped.complete(std::error_code(), 0);
    } else if (!ok && last != ERROR_IO_PENDING) {
      overlapped.complete(std::error_code(static_cast<int>(last), asio::system_category()), 0);
    } else {
      overlapped.release();
    }
  }

  void cancel() override { CancelIoEx(handle_.native_handle(), nullptr); }

  std::expected<std::string, std::string> verify_peer() override {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(handle_.native_handle(), &pid)) {
      return std::unexpected("GetNamedPipeClientProcessId failed");
    }
    win::OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return std::unexpected(fmt::format("OpenProcess({}) failed", pid));
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) {
      return std::unexpected("QueryFullProcessImageNameW failed");
    }
    image.resize(size);
    auto text = win::narrow_lossy(image);
    // The image check is defence in depth, not the boundary: a process may open the pipe and
    // then start Veltro.exe (or hand it the handle), so any process of an admitted user can pose
    // as the client. Who may open the pipe (kPipeSddl) is what keeps others out.
    //
    // The rules on the text come first; a path that is not on a local drive or not in the
    // helper's folder is refused before the system is asked anything about it.
    if (auto checked = check_windows_peer_path(text, win::narrow_lossy(helper_folder_)); !checked) {
      return std::unexpected(checked.error());
    }
    // Now a local file in the helper's own folder: the file system may resolve it, and it must
    // lead back to that folder (no link placed there that leads elsewhere).
    if (!same_folder(final_folder(image), helper_folder_)) {
      return std::unexpected(not_beside_helper(text));
    }
    return text;
  }

  asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(
      asio::mutable_buffer buffer) override {
    std::error_code error;
    auto n =
        co_await handle_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, error));
    co_return std::pair{error, n};
  }

  asio::awaitable<std::error_code> write_all(asio::const_buffer bytes) override {
    std::error_code error;
    co_await asio::async_write(handle_, bytes, asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  }

  void close() override {
    if (!handle_.is_open()) return;
    DisconnectNamedPipe(handle_.native_handle());
    std::error_code ignored;
    handle_.close(ignored);
  }

 private:
  asio::windows::stream_handle handle_;
  const std::wstring& helper_folder_;
};

class NamedPipeTransport final : public PipeTransport {
 public:
  ~NamedPipeTransport() override {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }

  Result<void> prepare() override {
    // The helper's own folder as the file system resolves it: the one place whose Veltro.exe is
    // served.
    helper_folder_ = final_folder(own_image_path());
    auto sddl = win::widen(kPipeSddl);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr)) {
      return fail("ConvertStringSecurityDescriptorToSecurityDescriptorW failed");
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
    return {};
  }

  std::string name() const override { return std::string(kPipeName); }

  // The first instance claims the name: a name already held means someone else holds it, and the
  // pipe is never shared with them. Every later instance is made while the server still holds the
  // one before (see serve_pipe), so the name is never free for anyone to take.
  Result<std::unique_ptr<PipeInstance>> listen(asio::io_context& io) override {
    // Not every system enforces the first-instance flag (Wine does not): a pipe of that name that
    // answers a wait is someone else's, and refused as the flag would.
    if (WaitNamedPipeW(win::widen(kPipeName).c_str(), NMPWAIT_NOWAIT) ||
        GetLastError() != ERROR_FILE_NOT_FOUND) {
      return std::unexpected(Error(win::error_text(ERROR_ACCESS_DENIED)));
    }
    return create(io, FILE_FLAG_FIRST_PIPE_INSTANCE);
  }

  Result<std::unique_ptr<PipeInstance>> create_instance(asio::io_context& io) override {
    return create(io, 0);
  }

 private:
  Result<std::unique_ptr<PipeInstance>> create(asio::io_context& io, DWORD first_flag) {
    HANDLE pipe = CreateNamedPipeW(
        win::widen(kPipeName).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first_flag,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, &attributes_);
    if (pipe == INVALID_HANDLE_VALUE) {
      return std::unexpected(Error(win::error_text(GetLastError())));
    }
    return std::make_unique<NamedPipeInstance>(io, pipe, helper_folder_);
  }

  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
  std::wstring helper_folder_;
};

}  // namespace

std::unique_ptr<PipeTransport> platform_transport(SocketSettings) {
  return std::make_unique<NamedPipeTransport>();
}

}  // namespace veltro::helper
