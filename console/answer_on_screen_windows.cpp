#include "answer_on_screen_windows.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace {
bool IsConsole(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != FALSE;
}

// Whether the process that started this one runs explorer.exe, read from a
// snapshot of the processes.
bool ParentIsExplorer() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more != FALSE && parent == 0;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  bool explorer = false;
  for (BOOL more = parent != 0 ? Process32FirstW(snapshot, &entry) : FALSE; more != FALSE;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == parent) {
      explorer = lstrcmpiW(entry.szExeFile, L"explorer.exe") == 0;
      break;
    }
  }
  CloseHandle(snapshot);
  return explorer;
}

// While a key wait runs, the event that ends it, for a Ctrl-C or Ctrl-Break.
std::atomic<HANDLE> key_wait_event{nullptr};
static_assert(std::atomic<HANDLE>::is_always_lock_free, "read on a console handler's thread");

// Straight to the console: standard output carries only the result, and a
// console write needs no code page for this text.
void SayOnConsole(HANDLE console, const char* text) {
  const std::string line = std::string("\r\n") + text + "\r\n";
  DWORD written = 0;
  WriteConsoleA(console, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}
}  // namespace

ConsoleFacts ReadConsoleFacts() {
  ConsoleFacts facts;
  // The count comes back whole even when the list is too short for it.
  DWORD processes[2] = {};
  facts.processes_on_console = GetConsoleProcessList(processes, 2);
  facts.parent_is_explorer = ParentIsExplorer();
  DWORD session = 0;
  facts.interactive_session =
      ProcessIdToSessionId(GetCurrentProcessId(), &session) != FALSE && session != 0;
  facts.input_is_console = IsConsole(STD_INPUT_HANDLE);
  facts.output_is_console = IsConsole(STD_OUTPUT_HANDLE);
  facts.error_is_console = IsConsole(STD_ERROR_HANDLE);
  return facts;
}

KeyWait WaitForKeyOnConsole(std::chrono::milliseconds limit) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode) == FALSE) return KeyWait::kNoConsoleInput;
  // A key pressed while the run went on must not close the window at once.
  FlushConsoleInputBuffer(input);
  // Ctrl-C then arrives as a key like any other, not as a stop of a run
  // that has ended.
  SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT));
  // Ctrl-Break stays a signal whatever the mode; the stop handling hands it
  // over. Made once and never closed: a handler's thread may still hold it
  // as the wait ends.
  static const HANDLE stop_key = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const bool stop_keys_end_it = stop_key != nullptr && ResetEvent(stop_key) != FALSE;
  if (stop_keys_end_it) key_wait_event.store(stop_key);
  const HANDLE wakers[2] = {input, stop_key};
  KeyWait outcome = KeyWait::kLimitReached;
  // Mouse, focus and key-up events wake the wait too; they do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (bool waiting = true; waiting;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const DWORD woken =
        WaitForMultipleObjects(stop_keys_end_it ? 2 : 1, wakers, FALSE, KeyWaitMilliseconds(left));
    if (woken == WAIT_TIMEOUT) break;
    if (woken == WAIT_OBJECT_0 + 1) {
      outcome = KeyWait::kStopKeyPressed;
      break;
    }
    INPUT_RECORD records[16] = {};
    DWORD count = 0;
    if (woken != WAIT_OBJECT_0 || ReadConsoleInputW(input, records, 16, &count) == FALSE) {
      outcome = KeyWait::kNoConsoleInput;
      break;
    }
    for (DWORD i = 0; i < count && waiting; ++i) {
      if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown != FALSE) {
        outcome = KeyWait::kKeyPressed;
        waiting = false;
      }
    }
  }
  key_wait_event.store(nullptr);
  SetConsoleMode(input, mode);
  return outcome;
}

bool TakeStopKeyForKeyWait() {
  const HANDLE event = key_wait_event.load();
  if (event == nullptr) return false;
  SetEvent(event);
  return true;
}

void KeepAnswerOnScreen() {
  const std::chrono::milliseconds limit = AnswerHoldLimit(ReadConsoleFacts());
  if (limit.count() <= 0) return;
  // The result must stand above the notice.
  std::fflush(stdout);  // NOLINT(cert-err33-c): a failed flush has nowhere to be told
  SayOnConsole(GetStdHandle(STD_ERROR_HANDLE), kKeyClosesWindowNotice);
  WaitForKeyOnConsole(limit);
}
