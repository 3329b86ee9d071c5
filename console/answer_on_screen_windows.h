// The Windows layer under KeepAnswerOnScreen, for tests that watch the real
// calls on a console.
#pragma once

#include <chrono>

#include "answer_on_screen.h"

// Reads the facts from the console this process is attached to.
ConsoleFacts ReadConsoleFacts();

enum class KeyWait { kKeyPressed, kStopKeyPressed, kLimitReached, kNoConsoleInput };

// Drops the keys typed so far, then waits up to limit for a key to go down
// on standard input, which must be a console. A Ctrl-C or Ctrl-Break handed
// over by TakeStopKeyForKeyWait ends it as a key does (kStopKeyPressed).
KeyWait WaitForKeyOnConsole(std::chrono::milliseconds limit);

// For the stop handling's console handler, on a Ctrl-C or Ctrl-Break: while a
// key wait runs, ends it and returns true. The run the key would have stopped
// is over, and nothing is to be said under its answer. False otherwise.
bool TakeStopKeyForKeyWait();
