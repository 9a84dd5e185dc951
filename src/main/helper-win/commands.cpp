/*
 * Runs Windows system tools hidden and captures their output. findProgram gathers PATH, PATHEXT,
 * the NoDefaultCurrentDirectoryInExePath flag and the current directory, then resolves the name
 * through lookPath. During that lookup, probeFile maps each candidate to a volume and file index.
 * runHidden spawns the resolved program with one pipe for both output streams and the null device
 * as input, reads until the pipe closes, then takes the exit code. runCmd logs any failure
 * together with the captured output.
 */
#include "commands.hpp"

#include <windows.h>

#include "cmdline.hpp"
#include "dispatch.hpp"
#include "log.hpp"
#include "lookpath.hpp"
#include "process.hpp"
#include "text.hpp"
#include "win32.hpp"
#include "win_messages.hpp"

namespace tarnik::win {

namespace {

std::optional<std::wstring> environmentVariable(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) {
    // An empty variable also answers 0, but without ERROR_ENVVAR_NOT_FOUND.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  // The first call's size counts the terminator; the second returns the length without it, so this
  // resize drops the terminator.
  value.resize(n);
  return value;
}

std::string currentDirectory() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring dir(n, L'\0');
  n = ::GetCurrentDirectoryW(n, dir.data());
  // Same two-call pattern: the first size includes the terminator, the second return value does
  // not.
  dir.resize(n);
  return narrow(dir);
}

SearchEnvironment searchEnvironment() {
  SearchEnvironment env;
  env.path = narrow(environmentVariable(L"PATH").value_or(L""));
  env.pathExt = narrow(environmentVariable(L"PATHEXT").value_or(L""));
  // Only existence matters, so even an empty value turns off the current-directory search.
  env.noDefaultCurrentDirectory =
      environmentVariable(L"NoDefaultCurrentDirectoryInExePath").has_value();
  env.currentDirectory = currentDirectory();
  return env;
}

std::optional<FileIdentity> probeFile(const std::string& path) {
  std::wstring w = widen(path);
  DWORD attributes = ::GetFileAttributesW(w.c_str());
  // Directories are refused here because FILE_FLAG_BACKUP_SEMANTICS would otherwise let
  // CreateFileW open them.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  // Access 0 asks for metadata only, and full sharing lets the probe open files that other
  // processes hold open.
  UniqueHandle h(::CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  // The 64-bit index is built from its two halves; with the volume serial it names the file
  // whatever path reached it.
  return FileIdentity{info.dwVolumeSerialNumber,
                      (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// Runs the tool to its end; the error text, or none for exit code 0.
std::optional<std::string> runHidden(std::string_view name, const std::vector<std::string>& args,
                                     std::string& output) {
  LookupResult found = findProgram(name);
  if (!found) return found.error;
  const std::string prefix = "exec: \"" + std::string(name) + "\": ";

  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return prefix + lastErrorText();
  UniqueHandle reader(readEnd);
  UniqueHandle writer(writeEnd);
  // The pipe starts non-inheritable; only the write end is made inheritable, so the child never
  // holds the read end.
  if (!::SetHandleInformation(writer.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return prefix + lastErrorText();
  }
  std::string error;
  UniqueHandle nul = openNullDevice(error);
  if (!nul) return prefix + error;

  SpawnRequest request;
  request.application = widen(found.path);
  // The command line starts with the name as given, while the resolved path travels separately in
  // application.
  request.commandLine = widen(buildCommandLine(name, args));
  request.hideWindow = true;
  request.input = nul.get();
  request.output = writer.get();
  request.error = writer.get();
  std::optional<Child> child = spawnProcess(request, error);
  // Only the child may hold the write end now, so the reads below end when
  // it (and whatever it started with that handle) has gone.
  writer.reset();
  // The parent's copy of the null device is no longer needed once the child has, or failed to get,
  // its own.
  nul.reset();
  if (!child) return prefix + error;

  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    // A failed read, such as a broken pipe once every write end is closed, ends the loop. The
    // output is read before waiting, so a child that fills the pipe is never left blocked.
    if (!::ReadFile(reader.get(), buffer, sizeof buffer, &n, nullptr) || n == 0) break;
    output.append(buffer, n);
  }
  ::WaitForSingleObject(child->process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(child->process.get(), &code)) return prefix + lastErrorText();
  // A nonzero exit code reports the exit status alone, without the exec prefix.
  if (code != 0) return exitStatusText(code);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> runCmd(std::string_view name, const std::vector<std::string>& args) {
  std::string output;
  std::optional<std::string> error = runHidden(name, args, output);
  // A failure is logged here with the command and its captured output, then still returned to the
  // caller.
  if (error) logMessage(commandFailedMessage(name, args, *error, output));
  return error;
}

LookupResult findProgram(std::string_view name) {
  // The environment is read afresh on each call, so a PATH change is seen by the next lookup.
  return lookPath(name, searchEnvironment(), probeFile);
}

}  // namespace tarnik::win
