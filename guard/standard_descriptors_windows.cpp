// Nothing to do: a handle the program opens never takes a standard stream's
// place, as a descriptor number does on Linux.
#include "standard_descriptors.h"

void OpenNullOnClosedStandardDescriptors() {}
