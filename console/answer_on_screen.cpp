#include "answer_on_screen.h"

bool ConsoleClosesWithProgram(const ConsoleFacts& facts) {
  // Explorer starts a double-clicked program itself. A scheduled task, a
  // service or a deployment tool starts it from a process of its own, even
  // where the program gets a window of its own that nobody may be watching.
  // Whether the window is shown tells nothing more: under a terminal
  // (Windows Terminal) the console's own window may say it is hidden.
  if (!facts.parent_is_explorer) return false;
  // A second process on the console is the shell, batch file or tool that
  // started this one, and keeps the window after the program ends.
  if (facts.processes_on_console != 1) return false;
  // Session 0 has no desktop at all.
  if (!facts.interactive_session) return false;
  // Redirected handles mean something else reads the output or feeds input.
  return facts.input_is_console && facts.output_is_console && facts.error_is_console;
}

std::chrono::milliseconds AnswerHoldLimit(const ConsoleFacts& facts) {
  if (!ConsoleClosesWithProgram(facts)) return std::chrono::milliseconds(0);
  return kKeyWaitLimit;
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
