// A system-required power request, which the system keeps while any handle to
// it is open: each tool command's interpreter holds a copy, so a flash that
// outlives the program still holds off sleep. Before Windows 7 there are no
// power requests; the thread's execution state serves instead, for the
// program's own lifetime only.
#include "sleep_inhibitor.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

#include "held_with_commands.h"

namespace {
using CreateRequest = HANDLE(WINAPI*)(REASON_CONTEXT*);
using SetRequest = BOOL(WINAPI*)(HANDLE, POWER_REQUEST_TYPE);

template <typename Function>
Function Resolve(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool MakePowerRequest() {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return false;
  const auto create = Resolve<CreateRequest>(kernel, "PowerCreateRequest");
  const auto set = Resolve<SetRequest>(kernel, "PowerSetRequest");
  if (create == nullptr || set == nullptr) return false;

  // The reason as powercfg /requests shows it; plain ASCII, widened as is.
  wchar_t why[sizeof kSleepInhibitorWhy];
  for (std::size_t i = 0; i < sizeof kSleepInhibitorWhy; ++i) {
    why[i] = static_cast<unsigned char>(kSleepInhibitorWhy[i]);
  }
  REASON_CONTEXT context{};
  context.Version = POWER_REQUEST_CONTEXT_VERSION;
  context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
  context.Reason.SimpleReasonString = why;
  const HANDLE request = create(&context);
  if (request == nullptr || request == INVALID_HANDLE_VALUE) return false;
  if (set(request, PowerRequestSystemRequired) == FALSE) {
    CloseHandle(request);
    return false;
  }
  // Never closed: the request lasts to the process's end, and past it in the
  // hands of a running command.
  HoldWithEachCommand(request);
  return true;
}
}  // namespace

bool InhibitSleepAndShutdown() {
  static const bool inhibited =
      MakePowerRequest() ||
      SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != static_cast<EXECUTION_STATE>(0);
  return inhibited;
}
