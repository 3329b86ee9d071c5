// The system's own DLLs load others by bare name at run time; the default
// search would look in the exe's folder first, where anyone who can write
// there could plant one.
#include "library_search.h"

#include <windows.h>

namespace {
using SetDefaultDirectories = BOOL(WINAPI*)(DWORD);
}  // namespace

void RestrictLibrarySearchToTheSystem() {
  // Windows 8, and Windows 7 and Vista with their 2011 loader update.
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto restrict_to = kernel == nullptr
                               ? nullptr
                               : reinterpret_cast<SetDefaultDirectories>(reinterpret_cast<void*>(
                                     GetProcAddress(kernel, "SetDefaultDllDirectories")));
  if (restrict_to != nullptr && restrict_to(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE) return;
  // Older systems: at least the current folder is left out.
  SetDllDirectoryW(L"");
}
