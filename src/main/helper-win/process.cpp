/*
 * Starts child processes whose inherited handles are limited to exactly their standard streams.
 * spawnProcess gathers the distinct non-null handles, places them in a
 * PROC_THREAD_ATTRIBUTE_HANDLE_LIST held by AttributeList, and passes that list to CreateProcessW.
 * openNullDevice supplies an inheritable NUL handle for any stream that should go nowhere.
 */
#include "process.hpp"

#include <memory>
#include <vector>

namespace tarnik::win {

namespace {

// Sizes and initializes an attribute list with the usual two calls. The first call, with no list,
// only reports the size needed. The second builds the list in storage_. If that second call fails,
// list_ stays null, and spawnProcess reports that as an error.
class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_ = std::make_unique<unsigned char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (::InitializeProcThreadAttributeList(list, count, 0, &size)) list_ = list;
  }
  ~AttributeList() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

std::optional<Child> spawnProcess(const SpawnRequest& request, std::string& error) {
  // The list must name each handle once, though output and error are often
  // the same pipe.
  std::vector<HANDLE> inherit;
  // Example: input null and output and error both the same pipe H give inherit = {H}, one entry.
  for (HANDLE h : {request.input, request.output, request.error}) {
    if (h == nullptr) continue;
    bool seen = false;
    for (HANDLE k : inherit) seen = seen || k == h;
    if (!seen) inherit.push_back(h);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  if (request.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  AttributeList attributes(1);
  DWORD flags = request.creationFlags;
  // With no handles, no attribute list is attached and bInheritHandles is FALSE, so the child
  // inherits nothing and keeps its default streams.
  if (!inherit.empty()) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = request.input;
    si.StartupInfo.hStdOutput = request.output;
    si.StartupInfo.hStdError = request.error;
    if (attributes.get() == nullptr ||
        !::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     inherit.data(), inherit.size() * sizeof(HANDLE), nullptr,
                                     nullptr)) {
      error = lastErrorText();
      return std::nullopt;
    }
    si.lpAttributeList = attributes.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  // CreateProcessW may write into the command line.
  std::wstring commandLine = request.commandLine;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(request.application.c_str(), commandLine.data(), nullptr, nullptr,
                        inherit.empty() ? FALSE : TRUE, flags, nullptr, nullptr, &si.StartupInfo,
                        &pi)) {
    error = lastErrorText();
    return std::nullopt;
  }
  ::CloseHandle(pi.hThread);
  return Child{UniqueHandle(pi.hProcess), pi.dwProcessId};
}

UniqueHandle openNullDevice(std::string& error) {
  SECURITY_ATTRIBUTES sa = inheritableAttributes();
  UniqueHandle h(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h) error = lastErrorText();
  return h;
}

}  // namespace tarnik::win
