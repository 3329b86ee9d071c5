#include "answer_on_screen.h"
#include "standard_descriptors.h"
#include "update_procedure.h"

// Arguments are ignored: the run is the same every time.
int main() {
  // Before anything is opened.
  OpenNullOnClosedStandardDescriptors();
  const int status = RunUpdateProcedure();
  // Once the run is over and the lock is free: a wait here holds up no one.
  KeepAnswerOnScreen();
  return status;
}
