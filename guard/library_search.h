// Where the program's later library loads may look.
#pragma once

// Windows: libraries the system's own DLLs load in turn are looked for in the
// system folder, never in the exe's folder or the current one, where a
// planted DLL would run with the user's rights. Elsewhere it does nothing.
// Call it first, before any library is loaded.
void RestrictLibrarySearchToTheSystem();
