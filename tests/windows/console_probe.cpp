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
#include <windows.h>
//
#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "answer_on_screen_windows.h"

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
  if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "facts") == 0) {
    const ConsoleFacts facts = ReadConsoleFacts();
    char line[200] = {};
    std::snprintf(line, sizeof line,
                  "processes=%u window=%d visible=%d interactive=%d input=%d output=%d error=%d "
                  "closes_with_program=%d\n",
                  static_cast<unsigned>(facts.processes_on_console), GetConsoleWindow() != nullptr,
                  facts.window_visible, facts.interactive_session, facts.input_is_console,
                  facts.output_is_console, facts.error_is_console, ConsoleClosesWithProgram(facts));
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
    const char* said = outcome == KeyWait::kKeyPressed     ? "key"
                       : outcome == KeyWait::kLimitReached ? "limit"
                                                           : "no-console-input";
    std::printf("%s after %lld ms\n", said, static_cast<long long>(waited.count()));
    return 0;
  }
  std::fprintf(stderr,
               "usage: console_probe facts [FILE] | screen IMAGE FILE | wait LIMIT_MS [pending]\n");
  return 2;
}
