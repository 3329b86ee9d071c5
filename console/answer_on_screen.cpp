#include "answer_on_screen.h"

bool ConsoleClosesWithProgram(const ConsoleFacts& facts) {
  // A second process on the console is the shell, batch file or tool that
  // started this one, and keeps the window after the program ends.
  if (facts.processes_on_console != 1) return false;
  // A hidden console (a detached start, a tool's hidden child) has no one to
  // read the answer; session 0 has no desktop at all.
  if (!facts.window_visible || !facts.interactive_session) return false;
  // Redirected handles mean something else reads the output or feeds input.
  return facts.input_is_console && facts.output_is_console && facts.error_is_console;
}

std::uint32_t KeyWaitMilliseconds(std::chrono::milliseconds limit) {
  // 0xFFFFFFFF is the timed waits' "wait for ever".
  constexpr std::uint32_t kLongestTimedWait = 0xFFFFFFFEU;
  if (limit.count() <= 0) return 0;
  if (limit.count() >= static_cast<std::chrono::milliseconds::rep>(kLongestTimedWait)) {
    return kLongestTimedWait;
  }
  return static_cast<std::uint32_t>(limit.count());
}
