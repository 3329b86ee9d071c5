# Fails when a platform call appears outside the folder that owns it: HID and
# device-setup calls belong in device/, starting processes (and the jobs that
# hold them) in updater/, what guards a run from the world around it (signals,
# console events, the system bus, power requests, the library search, the
# standard descriptors' stand-in /dev/null, what each tool command must hold)
# in guard/, and in console/ how the console was made, the wait for a key, and
# what a person at a terminal or console is shown (is it one, the status's
# writes). A wall's owner may be several folders, joined by commas. Some calls
# belong nowhere: sigprocmask's effect is undefined once the flash's status
# thread may run, and every mask is set with pthread_sigmask, for the calling
# thread, by the status's writes and the command starter alone.
# Usage: cmake -DSOURCE_DIR=<project> -P check_walls.cmake
set(walls
    "device|SetupDi[A-Za-z]+|HidD_[A-Za-z]+|/sys/class/hidraw|/dev/hidraw|CreateFileW"
    "updater|[^A-Za-z_]_?popen[ (]|[^A-Za-z_]_?pclose[ (]|posix_spawn|[^A-Za-z_]fork[ (]|CreateProcess|JobObject"
    "guard|sigaction|SetConsoleCtrlHandler|sd_bus_|PowerCreateRequest|SetThreadExecutionState|SetDefaultDllDirectories|SetDllDirectory|/dev/null|HoldWithEachCommand"
    "console|GetConsoleProcessList|GetConsoleWindow|IsWindowVisible|ProcessIdToSessionId|ReadConsoleInput|FlushConsoleInputBuffer|isatty|GetConsoleMode"
    "console,updater|pthread_sigmask")
set(banned "sigprocmask")
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/app/*.cpp ${SOURCE_DIR}/app/*.h
     ${SOURCE_DIR}/console/*.cpp ${SOURCE_DIR}/console/*.h
     ${SOURCE_DIR}/device/*.cpp ${SOURCE_DIR}/device/*.h
     ${SOURCE_DIR}/guard/*.cpp ${SOURCE_DIR}/guard/*.h
     ${SOURCE_DIR}/updater/*.cpp ${SOURCE_DIR}/updater/*.h)
set(breaches "")
foreach(wall IN LISTS walls)
  string(REPLACE "|" ";" parts "${wall}")
  list(POP_FRONT parts owner)
  list(JOIN parts "|" pattern)
  string(REPLACE "," "|" owners "${owner}")
  foreach(source IN LISTS sources)
    if(source MATCHES "^(${owners})/")
      continue()
    endif()
    file(STRINGS ${SOURCE_DIR}/${source} hits REGEX "${pattern}")
    foreach(hit IN LISTS hits)
      string(APPEND breaches "  ${source}: ${hit} (belongs in ${owner}/)\n")
    endforeach()
  endforeach()
endforeach()
foreach(source IN LISTS sources)
  file(STRINGS ${SOURCE_DIR}/${source} hits REGEX "(^|[^A-Za-z_])(${banned})[ (]")
  foreach(hit IN LISTS hits)
    string(APPEND breaches "  ${source}: ${hit} (belongs nowhere)\n")
  endforeach()
endforeach()
if(breaches)
  message(FATAL_ERROR "Platform calls outside their folder:\n${breaches}")
endif()
list(LENGTH sources count)
message(STATUS "Platform calls stay in their folders: ${count} files read")
