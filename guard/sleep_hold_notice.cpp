// Which sleep notice a Linux run says, from what logind granted it.
#include "sleep_inhibitor.h"

const char* SleepHoldNotice(const SleepHold& hold) {
  // Said only for what is held: a run that claims a delay it lacks would let
  // the user walk away from a machine that may sleep under the flash.
  if (!hold.answered) return kSleepNotAnsweredNotice;
  if (hold.blocked) return nullptr;
  if (hold.sleep_delayed && hold.shutdown_delayed) return kSleepNotBlockedNotice;
  if (hold.sleep_delayed) return kSleepOnlyDelayedNotice;
  if (hold.shutdown_delayed) return kShutdownOnlyDelayedNotice;
  return kSleepNotHeldOffNotice;
}
