// The helper as a Windows service: the entry that the service control dispatcher calls, its
// control handler, and the install and uninstall subcommands.
#include <windows.h>

#include <fmt/format.h>
#include <cstdio>
#include <string>

#include "veltro/base/os_error.h"
#include "veltro/helper/log.h"
#include "veltro/helper/pipe.h"
#include "veltro/helper/service.h"
#include "windows_text.h"

namespace veltro::helper {
namespace {

constexpr wchar_t kServiceNameW[] = L"VeltroHelper";

// A failed service-control call: the layer's error, caused by the system's message for the code.
Error scm_error(DWORD code, std::string context) {
  return Error(win::error_text(code))
      .context("service control call failed")
      .context(std::move(context));
}

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The control handler's context. It is never freed: the manager may deliver a second stop or a
// shutdown after the first, even after `service_main` has returned, and the handler must find it
// still there. One small object per service start, and a service process starts once.
struct HandlerContext {
  StopFlag stop = make_stop_flag();
};

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void* context) {
  auto* handler = static_cast<HandlerContext*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      handler->stop->store(true);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:  // pre-shutdown, pause, continue, parameter changes, ...
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

SERVICE_STATUS status_record(DWORD state, DWORD accepted, DWORD exit_code, DWORD specific) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  status.dwWin32ExitCode = exit_code;
  status.dwServiceSpecificExitCode = specific;
  return status;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  auto& context = *new HandlerContext;
  auto body = [&]() -> Result<void> {
    SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerExW(kServiceNameW, control_handler, &context);
    if (handle == nullptr)
      return std::unexpected(scm_error(GetLastError(), "register SCM control handler"));
    auto running =
        status_record(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0);
    if (!SetServiceStatus(handle, &running)) {
      return std::unexpected(scm_error(GetLastError(), "set service RUNNING"));
    }
    auto result = run_pipe_server(context.stop);
    if (!result) {
      // Logged before the stopped report: once stopped is reported the process may end at once.
      log::emit(log::Level::error, log::kTargetService,
                fmt::format("service exited with error: {}", result.error().chain()));
    }
    // A failed server shows as a failed service, so the manager's recovery options apply.
    auto stopped = result ? status_record(SERVICE_STOPPED, 0, NO_ERROR, 0)
                          : status_record(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 1);
    SetServiceStatus(handle, &stopped);
    return {};
  };
  if (auto result = body(); !result) {
    log::emit(log::Level::error, log::kTargetService,
              fmt::format("service exited with error: {}", result.error().chain()));
  }
}

}  // namespace

Result<void> run_service_dispatcher() {
  static wchar_t name[] = L"VeltroHelper";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    return std::unexpected(
        scm_error(GetLastError(), "SCM dispatcher start (run this via the SCM, not directly)"));
  }
  return {};
}

Result<void> install_service() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return std::unexpected(scm_error(GetLastError(), "open SCM (run elevated)"));
  std::wstring exe(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
  if (n == 0 || n >= exe.size()) {
    return std::unexpected(Error(win::error_text(GetLastError())).context("resolve own exe path"));
  }
  exe.resize(n);
  // Always quoted: an unquoted path with a blank ("C:\Program Files\...") would let the manager
  // start "C:\Program.exe" first.
  std::wstring command_line = L"\"" + exe + L"\" run-service";
  auto display = win::widen(kServiceDisplayName);
  ServiceHandle service(
      CreateServiceW(manager.get(), kServiceNameW, display.c_str(), SERVICE_CHANGE_CONFIG,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                     command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) return std::unexpected(scm_error(GetLastError(), "create service"));
  auto description = win::widen(kServiceDescription);
  SERVICE_DESCRIPTIONW info{description.data()};
  ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &info);
  log::emit(log::Level::info, log::kTargetService, "installed (OnDemand / LocalSystem)",
            {{"service", std::string(kServiceName)}});
  print_line(fmt::format("Installed service '{}' (manual start, LocalSystem).\n", kServiceName));
  return {};
}

Result<void> uninstall_service() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return std::unexpected(scm_error(GetLastError(), "open SCM (run elevated)"));
  ServiceHandle service(
      OpenServiceW(manager.get(), kServiceNameW, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) return std::unexpected(scm_error(GetLastError(), "open service"));
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                           sizeof status, &needed) &&
      status.dwCurrentState != SERVICE_STOPPED) {
    SERVICE_STATUS ignored{};
    ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored);
    Sleep(2000);
  }
  if (!DeleteService(service.get())) {
    return std::unexpected(scm_error(GetLastError(), "delete service"));
  }
  log::emit(log::Level::info, log::kTargetService, "uninstalled",
            {{"service", std::string(kServiceName)}});
  print_line(fmt::format("Uninstalled service '{}'.\n", kServiceName));
  return {};
}

}  // namespace veltro::helper
