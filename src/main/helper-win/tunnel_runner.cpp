// The Win32 side of the tunnel: the tun2socks child, the taskkill run, and
// the allow-list in the registry.
#include <windows.h>

#include <thread>

#include "cmdline.hpp"
#include "commands.hpp"
#include "log.hpp"
#include "process.hpp"
#include "tunnel.hpp"
#include "wide_text.hpp"
#include "win32.hpp"
#include "win_messages.hpp"

namespace tarnik::win {

namespace {

// The service's Parameters key under HKEY_LOCAL_MACHINE, from which readAllowList reads the
// multi-string value named below.
constexpr const wchar_t* kParametersKey =
    L"SYSTEM\\CurrentControlSet\\Services\\TarnikHelper\\Parameters";
constexpr const wchar_t* kAllowListValue = L"Tun2socksAllowList";
// The same location written out in full; it is used only in the log line when the value cannot be
// read.
constexpr std::string_view kAllowListName =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TarnikHelper\\Parameters\\Tun2socksAllowList";

// Wraps one spawned Child for the tunnel code: ended polls the process handle, and kill terminates
// the process with exit code 1.
class ProcessChild : public Tun2socksChild {
 public:
  explicit ProcessChild(Child child) : child_(std::move(child)) {}
  int64_t pid() const override { return child_.pid; }
  // A zero timeout makes this a poll that never blocks; a timeout or a failed wait both count as
  // still running.
  bool ended() override { return ::WaitForSingleObject(child_.process.get(), 0) == WAIT_OBJECT_0; }
  // TerminateProcess only requests the end, so the unbounded wait that follows makes sure the
  // process is gone by the time kill returns.
  void kill() override {
    ::TerminateProcess(child_.process.get(), 1);
    ::WaitForSingleObject(child_.process.get(), INFINITE);
  }

 private:
  Child child_;
};

// The real TunnelRunner, handed out as the single static instance from systemTunnelRunner.
class SystemRunner : public TunnelRunner {
 public:
  std::optional<std::string> runCmd(std::string_view name,
                                    const std::vector<std::string>& args) override {
    return win::runCmd(name, args);
  }

  std::unique_ptr<Tun2socksChild> startTun2socks(const std::vector<std::string>& argv,
                                                 std::string& error) override {
    // argv.at throws on an empty argv instead of reading past it; with argv[0] =
    // C:\t\tun2socks.exe, each failure reads exec: "C:\t\tun2socks.exe": followed by the cause.
    const std::string prefix = "exec: \"" + argv.at(0) + "\": ";
    // The child writes nowhere the helper reads: nobody would drain a pipe,
    // and it must not hold the helper's own streams open.
    UniqueHandle nul = openNullDevice(error);
    if (!nul) {
      error = prefix + error;
      return nullptr;
    }
    SpawnRequest request;
    request.application = widen(argv[0]);
    request.commandLine =
        widen(buildCommandLine(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end())));
    request.hideWindow = true;
    request.input = nul.get();
    request.output = nul.get();
    request.error = nul.get();
    std::optional<Child> child = spawnProcess(request, error);
    if (!child) {
      error = prefix + error;
      return nullptr;
    }
    return std::make_unique<ProcessChild>(std::move(*child));
  }

  // Kills by image name, so every tun2socks.exe on the machine is hit, not only the child started
  // here. It returns quietly if taskkill cannot be found or NUL cannot be opened.
  void killAllTun2socks() override {
    const std::vector<std::string> args = {"/F", "/IM", "tun2socks.exe"};
    LookupResult found = findProgram("taskkill");
    if (!found) return;
    std::string error;
    UniqueHandle nul = openNullDevice(error);
    if (!nul) return;
    SpawnRequest request;
    request.application = widen(found.path);
    request.commandLine = widen(buildCommandLine("taskkill", args));
    request.input = nul.get();
    request.output = nul.get();
    request.error = nul.get();
    std::optional<Child> child = spawnProcess(request, error);
    // Waiting for taskkill to exit means the forced kills have been issued before the caller
    // continues.
    if (child) ::WaitForSingleObject(child->process.get(), INFINITE);
  }

  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// The value's entries, or none with `error` set; a missing key or value is
// an empty list.
std::optional<std::vector<std::string>> readAllowList(std::string& error) {
  // Each attempt asks for the size, then reads. A value that keeps growing between the two calls
  // is retried up to four times before giving up.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD bytes = 0;
    LSTATUS status = ::RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, kAllowListValue,
                                    RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &bytes);
    if (status == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    if (status != ERROR_SUCCESS) {
      error = systemErrorText(status);
      return std::nullopt;
    }
    // Two spare code units allow for terminators the read may add; for example, 20 reported bytes
    // give 12 units, a 24-byte buffer.
    std::u16string buffer(bytes / sizeof(char16_t) + 2, u'\0');
    DWORD got = static_cast<DWORD>(buffer.size() * sizeof(char16_t));
    status = ::RegGetValueW(HKEY_LOCAL_MACHINE, kParametersKey, kAllowListValue,
                            RRF_RT_REG_MULTI_SZ, nullptr, buffer.data(), &got);
    if (status == ERROR_MORE_DATA) continue;  // grew between the two reads
    if (status == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    if (status != ERROR_SUCCESS) {
      error = systemErrorText(status);
      return std::nullopt;
    }
    // got holds the bytes actually written, so the buffer is cut to those units before the entries
    // are split.
    buffer.resize(got / sizeof(char16_t));
    std::vector<std::string> paths;
    for (const auto& entry : splitMultiString(buffer)) paths.push_back(utf16ToUtf8(entry));
    return paths;
  }
  error = "the value keeps changing size";
  return std::nullopt;
}

}  // namespace

TunnelRunner& systemTunnelRunner() {
  static SystemRunner runner;
  return runner;
}

// An unreadable value is logged and then loaded as an empty list. The count logged leaves out the
// entries setTun2socksAllowList rejects; for example, 3 entries with 1 rejected log 2.
void loadTun2socksAllowList() {
  std::string error;
  std::optional<std::vector<std::string>> read = readAllowList(error);
  if (!read) logInfo(kFmtAllowListUnreadable, kAllowListName, error);
  const std::vector<std::string> paths = read.value_or(std::vector<std::string>{});
  std::vector<std::string> ignored = setTun2socksAllowList(paths);
  for (const auto& p : ignored) logInfo(kFmtAllowListIgnored, p);
  logInfo(kFmtAllowListLoaded, paths.size() - ignored.size());
}

}  // namespace tarnik::win
