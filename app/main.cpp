#include "standard_descriptors.h"
#include "update_procedure.h"

// Arguments are ignored: the run is the same every time.
int main() {
  // Before anything is opened.
  OpenNullOnClosedStandardDescriptors();
  return RunUpdateProcedure();
}
