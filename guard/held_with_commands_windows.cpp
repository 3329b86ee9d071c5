/*
 * Keeps registered handles in one process-wide list, in registration order, for the command
 * starter to copy into each interpreter.
 */
#include <vector>

#include "held_with_commands.h"

namespace {
// Built on first call, so a handle can be registered whatever order other statics are initialized
// in.
std::vector<void*>& Held() {
  static std::vector<void*> handles;
  return handles;
}
}  // namespace

void HoldWithEachCommand(void* handle) { Held().push_back(handle); }

const std::vector<void*>& HandlesHeldWithEachCommand() { return Held(); }
