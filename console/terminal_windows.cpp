// The status and the notices, said on the console handler's thread, take
// turns on standard error under one lock.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "status_line.h"
#include "terminal.h"

namespace {
std::mutex standard_error;
bool line_open = false;  // under standard_error
}  // namespace

void WriteWholeToStandardError(const char* data, std::size_t size) {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(error, data, static_cast<DWORD>(size), &written, nullptr);
}

bool StandardErrorIsInteractive() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool TerminalRewritesLines() {
  // A console always knows a carriage return; TERM says otherwise only when
  // the console stands on a terminal that does not.
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

unsigned StandardErrorColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info = {};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) == FALSE) return 0;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<unsigned>(columns) : 0;
}

const char* StandardErrorLineEnd() { return "\r\n"; }

void WriteStatusBytes(const std::string& bytes, bool leaves_line_open) {
  const std::lock_guard<std::mutex> lock(standard_error);
  WriteWholeToStandardError(bytes.data(), bytes.size());
  line_open = leaves_line_open;
}

StandardErrorTurn::StandardErrorTurn() {
  standard_error.lock();
  if (line_open) WriteWholeToStandardError("\r\n", 2);
  line_open = false;
}

StandardErrorTurn::~StandardErrorTurn() { standard_error.unlock(); }
