// Shows what the program reads from its console, and waits for a key as it
// would, with a limit given on the command line.
//   console_probe facts [FILE]             the facts and the decision, also
//                                          into FILE when the screen is not
//                                          the test's to read
//   console_probe screen IMAGE FILE        the text on the console of the
//                                          running process IMAGE, into FILE
//   console_probe wait LIMIT_MS            waits
//   console_probe wait LIMIT_MS pending    puts a key press in the console's
//                                          input first, as typed during a run
//   console_probe wait LIMIT_MS break      holds stops as a run does, then
//                                          sends Ctrl-Break during the wait
//   console_probe start PROGRAM [ARG...]   starts PROGRAM with a console of
//                                          its own, as Explorer starts a
//                                          double-clicked one, and ends with
//                                          its exit status; copied as
//                                          explorer.exe, it is the parent a
//                                          double-click gives
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "answer_on_screen_windows.h"
#include "stop_requests.h"

namespace {
DWORD FindProcess(const char* image) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  DWORD found = 0;
  for (BOOL more = Process32First(snapshot, &entry); more && found == 0;
       more = Process32Next(snapshot, &entry)) {
    if (lstrcmpiA(entry.szExeFile, image) == 0) found = entry.th32ProcessID;
  }
  CloseHandle(snapshot);
  return found;
}

int StartWithAConsoleOfItsOwn(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) line += std::string(i > 0 ? " \"" : "\"") + argv[i] + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started = {};
  if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                     nullptr, &startup, &started) == FALSE) {
    return 1;
  }
  WaitForSingleObject(started.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(started.hProcess, &status);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return static_cast<int>(status);
}

DWORD WINAPI SendCtrlBreakSoon(void* /*unused*/) {
  // Once the wait is under way, which turns processed input off as it starts.
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = ENABLE_PROCESSED_INPUT;
  for (int tries = 0; tries < 300 && (mode & ENABLE_PROCESSED_INPUT) != 0; ++tries) {
    Sleep(100);
    if (GetConsoleMode(input, &mode) == FALSE) mode = ENABLE_PROCESSED_INPUT;
  }
  Sleep(200);
  // As the system delivers a console's Ctrl-Break: a new thread in the
  // process runs CtrlRoutine, which calls the handlers, the last set first.
  // (GenerateConsoleCtrlEvent does not reach a Wine console's processes.)
  const HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
      kernelbase != nullptr ? GetProcAddress(kernelbase, "CtrlRoutine") : nullptr));
  if (routine == nullptr ||
      CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(CTRL_BREAK_EVENT), 0, nullptr) ==
          nullptr) {
    const char line[] = "cannot deliver Ctrl-Break\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, sizeof line - 1, &written, nullptr);
  }
  return 0;
}

// The console's text, row by row, without the blanks that end each row.
int ShowScreen(const char* image, const char* path) {
  const DWORD process = FindProcess(image);
  if (process == 0 || FreeConsole() == FALSE || AttachConsole(process) == FALSE) return 1;
  const HANDLE screen =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info = {};
  if (screen == INVALID_HANDLE_VALUE || GetConsoleScreenBufferInfo(screen, &info) == FALSE) {
    return 1;
  }
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return 1;
  for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
    char text[1024] = {};
    DWORD read = 0;
    const DWORD width = info.dwSize.X < 1024 ? info.dwSize.X : 1024;
    ReadConsoleOutputCharacterA(screen, text, width, COORD{0, row}, &read);
    while (read > 0 && text[read - 1] == ' ') --read;
    std::fwrite(text, 1, read, file);
    std::fputc('\n', file);
  }
  std::fclose(file);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "screen") == 0) return ShowScreen(argv[2], argv[3]);
  if (argc >= 3 && std::strcmp(argv[1], "start") == 0) {
    return StartWithAConsoleOfItsOwn(argc - 2, argv + 2);
  }
  if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "facts") == 0) {
    const ConsoleFacts facts = ReadConsoleFacts();
    char line[200] = {};
    // The window, which the decision no longer reads, for what each start gives.
    const HWND window = GetConsoleWindow();
    std::snprintf(line, sizeof line,
                  "processes=%u explorer=%d window=%d visible=%d interactive=%d input=%d output=%d "
                  "error=%d closes_with_program=%d hold_ms=%lld\n",
                  static_cast<unsigned>(facts.processes_on_console), facts.parent_is_explorer,
                  window != nullptr, window != nullptr && IsWindowVisible(window) != FALSE,
                  facts.interactive_session, facts.input_is_console, facts.output_is_console,
                  facts.error_is_console, ConsoleClosesWithProgram(facts),
                  static_cast<long long>(AnswerHoldLimit(facts).count()));
    std::fputs(line, stdout);
    if (argc == 3) {
      std::FILE* file = std::fopen(argv[2], "ab");
      if (file == nullptr) return 1;
      std::fputs(line, file);
      std::fclose(file);
    }
    return 0;
  }
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "wait") == 0) {
    const std::chrono::milliseconds limit(std::atol(argv[2]));
    if (argc == 4 && std::strcmp(argv[3], "pending") == 0) {
      INPUT_RECORD typed[2] = {};
      for (INPUT_RECORD& record : typed) {
        record.EventType = KEY_EVENT;
        record.Event.KeyEvent.wRepeatCount = 1;
        record.Event.KeyEvent.wVirtualKeyCode = 'X';
        record.Event.KeyEvent.uChar.UnicodeChar = L'x';
      }
      typed[0].Event.KeyEvent.bKeyDown = TRUE;
      DWORD written = 0;
      const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
      DWORD pending = 0;
      if (WriteConsoleInputW(input, typed, 2, &written) == FALSE || written != 2 ||
          GetNumberOfConsoleInputEvents(input, &pending) == FALSE || pending < 2) {
        std::printf("cannot put a key press in the console input\n");
        return 1;
      }
      std::printf("pending=%lu\n", static_cast<unsigned long>(pending));
    } else if (argc == 4 && std::strcmp(argv[3], "break") == 0) {
      // As after a run: stops held, and said, by the stop handling. Then a
      // Ctrl-Break on the console during the wait.
      HoldStopsUntilTheDeviceIsSafe();
      const HANDLE breaker = CreateThread(nullptr, 0, SendCtrlBreakSoon, nullptr, 0, nullptr);
      if (breaker == nullptr) return 1;
    } else if (argc == 4) {
      std::fprintf(stderr, "unknown: %s\n", argv[3]);
      return 2;
    }
    std::printf("waiting\n");
    std::fflush(stdout);
    const auto started = std::chrono::steady_clock::now();
    const KeyWait outcome = WaitForKeyOnConsole(limit);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    const char* said = outcome == KeyWait::kKeyPressed       ? "key"
                       : outcome == KeyWait::kStopKeyPressed ? "stop-key"
                       : outcome == KeyWait::kLimitReached   ? "limit"
                                                             : "no-console-input";
    std::printf("%s after %lld ms\n", said, static_cast<long long>(waited.count()));
    return 0;
  }
  std::fprintf(
      stderr,
      "usage: console_probe facts [FILE] | screen IMAGE FILE | wait LIMIT_MS [pending|break] | "
      "start PROGRAM [ARG...]\n");
  return 2;
}
