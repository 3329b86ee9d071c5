// Nothing to do: the dynamic loader never looks in the program's own folder.
#include "library_search.h"

void RestrictLibrarySearchToTheSystem() {}
