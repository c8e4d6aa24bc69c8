// Child processes on Windows: CreateProcessW by absolute path, no command interpreter.
#include <windows.h>

#include <thread>

#include <fmt/format.h>

#include "veltro/helper/winnet.h"
#include "windows_text.h"

namespace veltro::helper {
namespace {

// Quotes one argument so that the child's standard argument splitting gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  // Plain arguments are appended as they are; an empty one falls through and is written as "", so
  // it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  // Backslashes are literal unless they precede a quote, so a run is counted and written out only
  // when the next character shows which case applies. For example, a\"b becomes "a\\\"b": one
  // pending backslash before the quote gives 1*2+1 = 3.
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Reads until ReadFile fails or returns no bytes, which happens once every write handle of the
// pipe is closed; keep == nullptr discards the data.
void drain(HANDLE pipe, std::string* keep) {
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    if (keep != nullptr) keep->append(buffer, got);
  }
}

}  // namespace

// Tools are taken from the system directory by absolute path, never looked up on PATH.
Result<HostTools> HostTools::system() {
  wchar_t buffer[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  // A result above MAX_PATH is the size the buffer would have needed, so the path did not fit.
  if (n == 0 || n > MAX_PATH)
    return fail("GetSystemDirectoryW failed: {}", win::error_text(GetLastError()));
  std::filesystem::path system32(std::wstring(buffer, n));
  HostTools tools;
  tools.fixed_ = {
      {"route", system32 / L"route.exe"},
      {"netsh", system32 / L"netsh.exe"},
      {"ipconfig", system32 / L"ipconfig.exe"},
      {"powershell", system32 / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe"},
  };
  return tools;
}

std::expected<ChildResult, std::string> run_child(const std::filesystem::path& path,
                                                  const std::vector<std::string>& args) {
  // Handles made with these attributes can be inherited; CreateProcessW below passes TRUE, so the
  // child gets them.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::OwnedHandle out_read, out_write, err_read, err_write;
  if (!CreatePipe(out_read.out(), out_write.out(), &inheritable, 0) ||
      !CreatePipe(err_read.out(), err_write.out(), &inheritable, 0)) {
    return std::unexpected(win::error_text(GetLastError()));
  }
  // The read ends stay with this process only, so the child holds just the ends it writes to.
  SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  win::OwnedHandle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_in.valid()) return std::unexpected(win::error_text(GetLastError()));

  std::wstring application = path.wstring();
  std::wstring command_line;
  // The program's own path is the first token, quoted by the same rule; the application name is
  // also passed separately, so no search takes place.
  append_quoted(command_line, application);
  for (const auto& arg : args) {
    command_line += L' ';
    append_quoted(command_line, win::widen(arg));
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in.get();
  startup.hStdOutput = out_write.get();
  startup.hStdError = err_write.get();
  PROCESS_INFORMATION info{};
  // command_line.data() is passed as a writable buffer, which CreateProcessW requires.
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                      nullptr, &startup, &info)) {
    return std::unexpected(win::error_text(GetLastError()));
  }
  win::OwnedHandle process(info.hProcess);
  win::OwnedHandle thread(info.hThread);
  // Closing this process's write copies lets drain see the pipes close when the child ends;
  // otherwise ReadFile would block forever.
  out_write.reset();
  err_write.reset();
  null_in.reset();

  // Drain both pipes together so that a child filling one of them never blocks.
  ChildResult result;
  // Standard error is read on its own thread while this thread drains standard output; only that
  // thread touches result.standard_error until join.
  std::thread error_reader(drain, err_read.get(), &result.standard_error);
  drain(out_read.get(), nullptr);
  error_reader.join();

  // The pipes can close before the process has fully ended, so the wait comes before reading the
  // exit code.
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  if (!GetExitCodeProcess(process.get(), &code))
    return std::unexpected(win::error_text(GetLastError()));
  result.status = {ExitStatus::Kind::code, static_cast<std::uint32_t>(code)};
  return result;
}

}  // namespace veltro::helper
