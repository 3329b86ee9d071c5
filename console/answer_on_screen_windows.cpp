#include "answer_on_screen_windows.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {
bool IsConsole(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != FALSE;
}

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
  const HWND window = GetConsoleWindow();
  facts.window_visible = window != nullptr && IsWindowVisible(window) != FALSE;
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
  KeyWait outcome = KeyWait::kLimitReached;
  // Mouse, focus and key-up events wake the wait too; they do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (bool waiting = true; waiting;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const DWORD woken = WaitForSingleObject(input, KeyWaitMilliseconds(left));
    if (woken == WAIT_TIMEOUT) break;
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
  SetConsoleMode(input, mode);
  return outcome;
}

void KeepAnswerOnScreen() {
  if (!ConsoleClosesWithProgram(ReadConsoleFacts())) return;
  // The result must stand above the notice.
  std::fflush(stdout);  // NOLINT(cert-err33-c): a failed flush has nowhere to be told
  SayOnConsole(GetStdHandle(STD_ERROR_HANDLE), kKeyClosesWindowNotice);
  WaitForKeyOnConsole(kKeyWaitLimit);
}
