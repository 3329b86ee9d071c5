// The run lock as a named mutex in the Global namespace, so that runs in every
// session (a service or logon script, and the user at the console) exclude
// each other. A mutex dies with its owner, even when the owner is terminated
// while its tool still flashes; so each run also makes a named event whose
// copies every tool command's interpreter holds. The next run, once it has
// the mutex, waits for that name to be gone: for the last command of the
// earlier run to end.
#include "run_lock.h"

#include <windows.h>
#include <sddl.h>

#include <cstdint>

#include "held_with_commands.h"
#include "standard_error.h"

namespace {
constexpr wchar_t kRunLockName[] = L"Global\\korrind_bootloader_update.run";
constexpr wchar_t kToolsName[] = L"Global\\korrind_bootloader_update.tools";

// Waiting and releasing for everyone, so that a run of a plain user can wait
// on the mutex that a run as an administrator or service made first; full
// control only for the system and administrators.
constexpr wchar_t kRunLockAccess[] = L"D:(A;;0x00100001;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)";
// Opening for everyone (SYNCHRONIZE), so that any user's run sees whether an
// earlier run's tool command is still going.
constexpr wchar_t kToolsAccess[] = L"D:(A;;0x00100000;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)";

constexpr DWORD kToolsPollMs = 100;

HANDLE held_mutex = nullptr;
HANDLE held_tools = nullptr;

// Says once that the run waits, when it has waited past its patience.
class WaitNotice {
 public:
  WaitNotice() : started_(GetTickCount()) {}
  // Milliseconds until the notice is due, 0 once it is or has been said.
  DWORD Remaining() const {
    if (said_) return 0;
    const DWORD waited = GetTickCount() - started_;
    return waited >= kRunLockPatienceMs ? 0 : kRunLockPatienceMs - waited;
  }
  void SayIfDue() {
    if (said_ || Remaining() > 0) return;
    said_ = true;
    // Windows does not tell who owns a mutex or holds a handle: no one named.
    SayOnStandardError(kRunLockWaitNotice);
    SayOnStandardError(".\n");
  }

 private:
  DWORD started_;
  bool said_ = false;
};

// An object made with the given access for everyone, or the existing one of
// that name opened for just those rights. Null, with the system's error, when
// the name is taken by something that cannot be used.
template <typename Make>
HANDLE MakeShared(const wchar_t* access, Make make) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(access, SDDL_REVISION_1, &descriptor,
                                                           nullptr) == FALSE) {
    return nullptr;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE made = make(&attributes);
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  SetLastError(error);
  return made;
}

HANDLE TakeMutex(WaitNotice& notice) {
  // Only the rights everyone is granted: an existing mutex opens for them.
  HANDLE mutex = MakeShared(kRunLockAccess, [](SECURITY_ATTRIBUTES* attributes) {
    return CreateMutexExW(attributes, kRunLockName, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
  });
  if (mutex == nullptr) return nullptr;
  // The handle stays open to the end: a run's end, a killed one's too,
  // abandons the mutex, and an abandoned mutex is the next run's to take.
  DWORD waited = WaitForSingleObject(mutex, notice.Remaining());
  if (waited == WAIT_TIMEOUT) {
    notice.SayIfDue();
    waited = WaitForSingleObject(mutex, INFINITE);
  }
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return mutex;
  CloseHandle(mutex);
  return nullptr;
}

// Waits, holding the mutex, until no earlier run's tool command holds the
// name, then makes it. Null when the name is taken by something unusable.
HANDLE TakeTools(WaitNotice& notice) {
  for (;;) {
    const HANDLE earlier = OpenEventW(SYNCHRONIZE, FALSE, kToolsName);
    if (earlier != nullptr) {
      CloseHandle(earlier);
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
      // Another kind of object (ERROR_INVALID_HANDLE) or one that shuts us
      // out (ERROR_ACCESS_DENIED).
      return nullptr;
    } else {
      HANDLE tools = MakeShared(kToolsAccess, [](SECURITY_ATTRIBUTES* attributes) {
        return CreateEventExW(attributes, kToolsName, CREATE_EVENT_MANUAL_RESET, SYNCHRONIZE);
      });
      if (tools == nullptr) return nullptr;
      if (GetLastError() != ERROR_ALREADY_EXISTS) return tools;
      // Made by someone else since the check: wait for it as for any other.
      CloseHandle(tools);
    }
    Sleep(kToolsPollMs);
    notice.SayIfDue();
  }
}

bool TakeRunLock() {
  WaitNotice notice;
  // Not to be made or opened (a name taken by another kind of object, or by a
  // mutex that grants us less): the run goes on unguarded rather than let
  // anyone who can take the name block every update.
  held_mutex = TakeMutex(notice);
  if (held_mutex == nullptr) {
    SayOnStandardError(kRunLockUnusableNotice);
    return false;
  }
  held_tools = TakeTools(notice);
  if (held_tools == nullptr) {
    // The mutex still keeps other runs out while this one lives.
    SayOnStandardError(kRunLockUnusableNotice);
    return false;
  }
  HoldWithEachCommand(held_tools);
  return true;
}
}  // namespace

bool HoldMachineRunLock() {
  static const bool held = TakeRunLock();
  return held;
}

void ReleaseMachineRunLock() {
  if (held_mutex != nullptr) {
    ReleaseMutex(held_mutex);
    CloseHandle(held_mutex);
    held_mutex = nullptr;
  }
  if (held_tools != nullptr) {
    CloseHandle(held_tools);
    held_tools = nullptr;
  }
}
