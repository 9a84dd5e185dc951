// Sends one control request to a service through the service control
// manager, for requests wine's sc does not offer (interrogate, user-defined
// codes), and prints the state the manager answers with.
//
//   service-control NAME CODE
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: service-control NAME CODE\n", stderr);
    return 2;
  }
  DWORD code = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    std::fprintf(stderr, "OpenSCManagerW: %lu\n", ::GetLastError());
    return 1;
  }
  SC_HANDLE service = ::OpenServiceW(
      manager, argv[1], SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    std::fprintf(stderr, "OpenServiceW: %lu\n", ::GetLastError());
    ::CloseServiceHandle(manager);
    return 1;
  }
  SERVICE_STATUS status{};
  BOOL ok = ::ControlService(service, code, &status);
  DWORD error = ok ? 0 : ::GetLastError();
  std::printf("control %lu: %s error %lu state %lu\n", code, ok ? "accepted" : "refused", error,
              status.dwCurrentState);
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return ok ? 0 : 1;
}
