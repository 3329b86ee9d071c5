// The run lock as a named mutex in the Global namespace, so that runs in every
// session (a service or logon script, and the user at the console) exclude
// each other.
#include "run_lock.h"

#include <windows.h>
#include <sddl.h>

namespace {
constexpr wchar_t kRunLockName[] = L"Global\\korrind_bootloader_update.run";

// Waiting and releasing for everyone, so that a run of a plain user can wait
// on the mutex that a run as an administrator or service made first; full
// control only for the system and administrators.
constexpr wchar_t kRunLockAccess[] = L"D:(A;;0x00100001;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)";

HANDLE MakeRunLock() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kRunLockAccess, SDDL_REVISION_1,
                                                           &descriptor, nullptr) == FALSE) {
    return nullptr;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // Only the rights everyone is granted: an existing mutex opens for them.
  HANDLE mutex = CreateMutexExW(&attributes, kRunLockName, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
  LocalFree(descriptor);
  return mutex;
}

bool TakeRunLock() {
  // Not to be made or opened (a mutex of that name that grants us less, say):
  // the run goes on unguarded.
  HANDLE mutex = MakeRunLock();
  if (mutex == nullptr) return false;
  // The handle stays open to the end: a run's end, a killed one's too,
  // abandons the mutex, and an abandoned mutex is the next run's to take.
  const DWORD waited = WaitForSingleObject(mutex, INFINITE);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return true;
  CloseHandle(mutex);
  return false;
}
}  // namespace

bool HoldMachineRunLock() {
  static const bool held = TakeRunLock();
  return held;
}
