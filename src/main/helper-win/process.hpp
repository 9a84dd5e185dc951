// Starting a child with exactly the handles it is meant to have. Handles are
// made inheritable only to pass them to one child, and the child is limited
// to that list: a tool started at the same moment by another thread never
// picks up this child's output pipe and so never keeps it open.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "win32.hpp"

namespace tarnik::win {

struct SpawnRequest {
  std::wstring application;  // full path of the program
  std::wstring commandLine;  // as buildCommandLine makes it
  bool hideWindow = false;
  // Standard handles of the child; each must be inheritable, or null for
  // none. The child inherits these and nothing else.
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
  DWORD creationFlags = 0;
};

struct Child {
  UniqueHandle process;
  DWORD pid = 0;
};

// The started child, or none with `error` set to the system's reason.
std::optional<Child> spawnProcess(const SpawnRequest& request, std::string& error);

// The null device, opened for reading and writing, inheritable so it can be
// one of a child's standard handles.
UniqueHandle openNullDevice(std::string& error);

}  // namespace tarnik::win
