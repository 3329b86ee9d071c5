# The Windows builds' tests, included from tests/CMakeLists.txt. The check of
# the built exe runs on the build machine; when there is a cross-compiling
# emulator (the Wine loader of the build's bitness), the unit tests and the
# end-to-end scenarios run under it; a build on Windows runs the unit tests
# directly.
# Debian's own python3 has python3-pefile; a python3 earlier on PATH may not.
find_program(KORRIND_PYTHON3 python3 HINTS /usr/bin)

if(KORRIND_PYTHON3)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(exe_machine i386)
  else()
    set(exe_machine amd64)
  endif()
  add_test(NAME windows_exe_check
           COMMAND ${KORRIND_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_windows_exe.py
                   --machine ${exe_machine} $<TARGET_FILE:korrind_bootloader_update>)
endif()

if(NOT CMAKE_CROSSCOMPILING)
  # Built on Windows: the unit tests run there. The end-to-end scenarios below
  # need Wine.
  gtest_discover_tests(unit_tests DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES)
  return()
endif()
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  return()
endif()

# One Wine prefix for all tests, made once by the first test, and one Wine
# server for the run, stopped by the last; no display, no Mono or Gecko.
set(KORRIND_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(wine_environment WINEPREFIX=${KORRIND_WINEPREFIX} WINEDEBUG=-all "WINEDLLOVERRIDES=mscoree,mshtml=")
set(no_display DISPLAY=unset: WAYLAND_DISPLAY=unset:)
get_filename_component(wine_dir ${CMAKE_CROSSCOMPILING_EMULATOR} DIRECTORY)

add_test(NAME wine_prefix
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/init-wine-prefix
                 ${CMAKE_CROSSCOMPILING_EMULATOR} ${KORRIND_WINEPREFIX})
add_test(NAME wine_server_stop COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${KORRIND_WINEPREFIX}
                                       ${wine_dir}/wineserver -k)
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300
                     ENVIRONMENT "${wine_environment}" ENVIRONMENT_MODIFICATION "${no_display}")
set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine)

# The whole unit test program in one Wine start.
add_test(NAME unit_tests COMMAND unit_tests)
set_tests_properties(unit_tests PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 120
                     ENVIRONMENT "${wine_environment}" ENVIRONMENT_MODIFICATION "${no_display}")

# Stand-ins for setupapi.dll, hid.dll and the updater tool, and a program that
# holds a device open; all in their own folder, so that nothing else loads them.
set(standin_dir ${CMAKE_BINARY_DIR}/standin)
add_library(standin_setupapi SHARED windows/standin_setupapi.cpp windows/standin_setupapi.def)
add_library(standin_hid SHARED windows/standin_hid.cpp windows/standin_hid.def)
target_link_libraries(standin_hid PRIVATE ntdll)
set_target_properties(standin_setupapi PROPERTIES OUTPUT_NAME setupapi)
set_target_properties(standin_hid PROPERTIES OUTPUT_NAME hid)
add_executable(standin_updater windows/standin_updater.cpp)
set_target_properties(standin_updater PROPERTIES OUTPUT_NAME lighthouse_watchman_update)
add_executable(hold_device windows/hold_device.cpp)
set_target_properties(standin_setupapi standin_hid standin_updater hold_device PROPERTIES
                      PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${standin_dir}
                      ARCHIVE_OUTPUT_DIRECTORY ${standin_dir}/lib)
# A hid.dll and a setupapi.dll to plant beside the exe; each leaves a trace
# when loaded.
foreach(library hid setupapi)
  add_library(planted_${library} SHARED windows/planted_dll.cpp windows/planted_${library}.def)
  set_target_properties(planted_${library} PROPERTIES
                        OUTPUT_NAME ${library} PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${standin_dir}/planted
                        ARCHIVE_OUTPUT_DIRECTORY ${standin_dir}/planted/lib)
endforeach()
# And one that the stand-in hid.dll loads by its bare name, as system DLLs load
# others.
add_library(planted_loaded_in_turn SHARED windows/planted_dll.cpp windows/planted_loaded_in_turn.def)
set_target_properties(planted_loaded_in_turn PROPERTIES
                      OUTPUT_NAME loaded_in_turn PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${standin_dir}/planted
                      ARCHIVE_OUTPUT_DIRECTORY ${standin_dir}/planted/lib)

# The scenarios of a whole run. Those that wait out a 60-attempt poll take a
# minute each; they run beside the others.
set(e2e_scenarios up_to_date needs_flash unsupported_hardware no_device unusable_interfaces
                  enumeration_fails no_device_set cannot_change_mode cannot_resume
                  wine_dlls_no_device two_runs_together holder_terminated
                  planted_dlls_beside_exe other_maker_only up_to_date_behind_other_maker
                  stop_during_flash stop_during_info terminated_mid_flash killed_by_name_mid_flash
                  quit_signal_mid_flash
                  power_request
                  tool_leaves_a_child tool_has_its_own_console console_status
                  console_status_narrow console_stderr_redirected bootloader_mode_only
                  device_held_by_another_program device_access_denied other_devices_not_opened)
foreach(scenario IN LISTS e2e_scenarios)
  add_test(NAME wine_e2e_${scenario}
           COMMAND ${KORRIND_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/windows/e2e_windows.py
                   --wine ${CMAKE_CROSSCOMPILING_EMULATOR}
                   --exe $<TARGET_FILE:korrind_bootloader_update> --standins ${standin_dir}
                   --work ${CMAKE_CURRENT_BINARY_DIR}/e2e --machine ${exe_machine} ${scenario})
  set_tests_properties(wine_e2e_${scenario} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 180
                       ENVIRONMENT "${wine_environment}" ENVIRONMENT_MODIFICATION "${no_display}")
endforeach()
# Its flash holds the run lock, one per Wine server, for 14 s: a run started
# beside it on the shared server would wait, and say so on its screen or
# standard error. The narrow screen's own run, compared line by line, must
# not wait on another scenario's flash either (it did, under load, and its
# screen began with the wait notice).
set_tests_properties(wine_e2e_console_status wine_e2e_console_status_narrow
                     PROPERTIES RUN_SERIAL TRUE)
if(TEST wine_e2e_cannot_change_mode)
  set_tests_properties(wine_e2e_cannot_change_mode wine_e2e_cannot_resume PROPERTIES COST 100)
endif()

# The administrators' guide's rollout batch file, run by Wine's cmd over the real exe: done
# only when up to date, to be run again after a flash, failed on -1.
foreach(scenario IN ITEMS up_to_date needs_flash no_device)
  add_test(NAME wine_rollout_${scenario}
           COMMAND ${KORRIND_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/windows/e2e_windows.py
                   --wine ${CMAKE_CROSSCOMPILING_EMULATOR}
                   --exe $<TARGET_FILE:korrind_bootloader_update> --standins ${standin_dir}
                   --work ${CMAKE_CURRENT_BINARY_DIR}/rollout --machine ${exe_machine}
                   --rollout ${PROJECT_SOURCE_DIR}/doc/administration.md ${scenario})
  set_tests_properties(wine_rollout_${scenario} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 180
                       ENVIRONMENT "${wine_environment}" ENVIRONMENT_MODIFICATION "${no_display}")
endforeach()

# The console the program reads at its end: its facts, the key wait's calls
# and the exe's end, in tmux panes, where Wine gives a program a console; and
# on a virtual X display, where Wine gives a console a visible window: the
# exe started as Explorer starts it, and by cmd in cmd's own window.
find_program(TMUX tmux REQUIRED)
find_program(XVFB Xvfb REQUIRED)
find_program(XDOTOOL xdotool REQUIRED)
add_executable(console_probe windows/console_probe.cpp)
# The window's visibility, shown for what each start gives, needs user32.
target_link_libraries(console_probe PRIVATE console guard user32)
set(console_cases facts key_wait exe_ends double_click cmd_window)
foreach(case IN LISTS console_cases)
  add_test(NAME wine_console_${case}
           COMMAND ${KORRIND_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/windows/console_wine.py
                   --wine ${CMAKE_CROSSCOMPILING_EMULATOR} --probe $<TARGET_FILE:console_probe>
                   --exe $<TARGET_FILE:korrind_bootloader_update>
                   --work ${CMAKE_CURRENT_BINARY_DIR}/console ${case})
  set_tests_properties(wine_console_${case} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 300
                       ENVIRONMENT "${wine_environment}" ENVIRONMENT_MODIFICATION "${no_display}")
endforeach()
