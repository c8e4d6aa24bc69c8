// WinTUN adapters. Only the three driver-library functions we call are declared here, from their
// documented signatures; the address and MTU are set through the IP Helper API.
// Order matters: winsock2 before windows, the IP definitions before the IP Helper API.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
// clang-format on

#include <fmt/format.h>

#include "veltro/base/bytes.h"
#include "veltro/base/os_error.h"
#include "veltro/helper/wintun_adapter.h"
#include "windows_text.h"

namespace veltro::helper {
namespace {

using WintunAdapter = void*;
using CreateAdapterFn = WintunAdapter(WINAPI*)(const wchar_t* name, const wchar_t* tunnel_type,
                                               const GUID* requested_guid);
using CloseAdapterFn = void(WINAPI*)(WintunAdapter adapter);
using GetAdapterLuidFn = void(WINAPI*)(WintunAdapter adapter, NET_LUID* luid);

// The loaded driver library; adapters keep it loaded while they exist.
class Library {
 public:
  // The DLL is looked up only in the application directory and System32. Each load takes a new
  // module reference, and adapters share it through the pointer.
  static Result<std::shared_ptr<Library>> load() {
    HMODULE module = LoadLibraryExW(
        L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return fail("load wintun.dll: {}", win::error_text(GetLastError()));
    // The constructor is private, so the shared pointer is built with new rather than make_shared.
    auto library = std::shared_ptr<Library>(new Library(module));
    library->create = reinterpret_cast<CreateAdapterFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "WintunCreateAdapter")));
    library->close = reinterpret_cast<CloseAdapterFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "WintunCloseAdapter")));
    library->luid = reinterpret_cast<GetAdapterLuidFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "WintunGetAdapterLUID")));
    // When any entry point is missing, the returned error drops the only reference, which frees
    // the module.
    if (!library->create || !library->close || !library->luid) {
      return fail("wintun.dll lacks a required function");
    }
    return library;
  }
  ~Library() { FreeLibrary(module_); }

  CreateAdapterFn create = nullptr;
  CloseAdapterFn close = nullptr;
  GetAdapterLuidFn luid = nullptr;

 private:
  explicit Library(HMODULE module) : module_(module) {}
  HMODULE module_;
};

class Adapter : public TunnelAdapter {
 public:
  Adapter(std::shared_ptr<Library> library, WintunAdapter handle, std::string name)
      : library_(std::move(library)), handle_(handle), name_(std::move(name)) {}
  // The library_ member is destroyed after this body runs, so the DLL is still loaded while the
  // close function is called.
  ~Adapter() override { library_->close(handle_); }
  std::string_view name() const override { return name_; }

 private:
  std::shared_ptr<Library> library_;
  WintunAdapter handle_;
  std::string name_;
};

}  // namespace

Result<AdapterHandle> WintunFactory::create(const AdapterSettings& settings) {
  if (settings.prefix_len > 32) return fail("invalid IP prefix length");
  auto wide = utf8_to_utf16(settings.name);
  // The name is rejected when it can't be converted to UTF-16 or converts to nothing.
  if (!wide || wide->empty()) return fail("invalid adapter name '{}'", settings.name);
  std::wstring name(wide->begin(), wide->end());

  auto library = Library::load();
  if (!library) return std::unexpected(library.error());
  // No GUID is requested for the new adapter.
  WintunAdapter handle = (*library)->create(name.c_str(), L"Veltro", nullptr);
  if (handle == nullptr) return fail("create adapter: {}", win::error_text(GetLastError()));
  // The handle is wrapped at once, so every failure return below closes the adapter again.
  auto adapter = std::make_unique<Adapter>(*library, handle, settings.name);

  NET_LUID luid{};
  (*library)->luid(handle, &luid);

  // The address row is initialized to defaults first. Marking it preferred skips the tentative
  // state.
  MIB_UNICASTIPADDRESS_ROW address;
  InitializeUnicastIpAddressEntry(&address);
  address.InterfaceLuid = luid;
  address.Address.Ipv4.sin_family = AF_INET;
  address.Address.Ipv4.sin_addr.s_addr = htonl(settings.address);
  address.OnLinkPrefixLength = settings.prefix_len;
  address.DadState = IpDadStatePreferred;
  DWORD rc = CreateUnicastIpAddressEntry(&address);
  // An address that already exists on the interface counts as success.
  if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) {
    return fail("set adapter address: {}", win::error_text(rc));
  }

  MIB_IPINTERFACE_ROW interface_row;
  InitializeIpInterfaceEntry(&interface_row);
  interface_row.Family = AF_INET;
  interface_row.InterfaceLuid = luid;
  // The current IPv4 interface row is read first, so writing it back changes only the MTU.
  rc = GetIpInterfaceEntry(&interface_row);
  if (rc != NO_ERROR) return fail("read adapter interface: {}", win::error_text(rc));
  interface_row.NlMtu = settings.mtu;
  interface_row.SitePrefixLength = 0;  // must be 0 for IPv4 when writing the row back
  rc = SetIpInterfaceEntry(&interface_row);
  if (rc != NO_ERROR) return fail("set adapter MTU {}: {}", settings.mtu, win::error_text(rc));
  return adapter;
}

// Each call returns a new factory. The library is loaded per create, not per factory.
std::shared_ptr<AdapterFactory> platform_adapter_factory() {
  return std::make_shared<WintunFactory>();
}

}  // namespace veltro::helper
