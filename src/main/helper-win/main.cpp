// tarnik-helper-win: the privileged network helper for Windows, run as the
// service TarnikHelper or from a console.
#include <windows.h>

#include <string>

#include "service.hpp"
#include "text.hpp"
#include "win_log.hpp"
#include "win_messages.hpp"

int wmain() {
  using namespace tarnik::win;
  std::string error;
  std::optional<bool> service = runsAsService(error);
  if (!service) fatal(tarnik::format(kFmtDetectFailed, error));
  if (*service) {
    runAsService();
  } else {
    runInteractive();
  }
  // Connection threads may still be running; ending the process here skips
  // the destructors of the statics they use.
  ::ExitProcess(0);
}
