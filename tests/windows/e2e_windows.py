#!/usr/bin/env python3
"""One end-to-end scenario of the Windows exe under Wine.

The real exe runs from a scenario folder with the stand-in updater tool, which
cmd.exe finds in the current folder. The exe loads setupapi.dll and hid.dll
from the system folder only, so the stand-ins for them are put in the Wine
prefix's system folder for the exe's machine (syswow64 for a 32-bit exe in a
64-bit prefix), and WINEDLLOVERRIDES makes Wine load them instead of its own.
They serve the HID interfaces of the testbed beside the exe (see
standin_testbed.h). The scenario checks the exact bytes on standard output
and standard error, the exit status as Wine's caller sees it (-1 is 255), the tool's command
lines, and from the stand-ins' log how the exe used SetupAPI and the HID
library. A run holds a lock that is one per Wine server: the scenarios that
hold it long, or start two runs, get a server of their own.

With --rollout GUIDE, the exe is run instead by the rollout batch file of the
administrators' guide under Wine's cmd, from the scenario folder in place of the share, and
the batch file's own verdict is checked too: 0 done, 1 failed, 2 flashed and
to be run again.

Usage: e2e_windows.py --wine WINE --exe EXE --standins DIR --work DIR
                      --machine i386|amd64 [--rollout GUIDE] SCENARIO
"""
import argparse
import os
import pty
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

SYSTEM_STANDINS = ["setupapi.dll", "hid.dll"]
TOOL = "lighthouse_watchman_update.exe"
HOLDER = "hold_device.exe"
PLANTED = "planted"  # the folder of the DLLs to plant beside the exe
# Planted beside the exe too: a DLL the stand-in hid.dll loads by bare name.
LOADED_IN_TURN = "loaded_in_turn.dll"

# The sizes SetupAPI expects in the cbSize fields of the interface data record
# and of the detail record's fixed part, by the exe's machine. Written out, not
# taken from a header, so that a wrong size in the exe cannot agree with them.
RECORD_SIZES = {"i386": (28, 6), "amd64": (32, 8)}
READ_WRITE_ACCESS = 0x12019F  # GENERIC_READ | GENERIC_WRITE, as a file grants them
PRESENT_INTERFACES = "0x12"   # DIGCF_PRESENT | DIGCF_DEVICEINTERFACE

OTHER_VENDOR = "046D C52B"
CONTROLLER = "28DE 2300"
BOOTLOADER = "28DE 2301"
OTHER_MAKER_CONTROLLER = "28DF 2300"
OTHER_MAKER_BOOTLOADER = "28DF 2301"

INFO_UP_TO_DATE = (b"Lighthouse Watchman Update Tool\r\n"
                   b"Hardware revision:  84020006\r\n"
                   b"Bootloader version: 1526361203\r\n")
INFO_OLD = (b"Lighthouse Watchman Update Tool\n"
            b"Hardware revision:  84020006\r\n"
            b"Bootloader version: 1480000000\n")
INFO_UNSUPPORTED = (b"Lighthouse Watchman Update Tool\r\n"
                    b"Hardware revision:  84020005\r\n"
                    b"Bootloader version: 1526361203\r\n")
# Progress with bare CRs, a CR LF pair and percent signs that are no format.
FLASH = b"Writing %s: 0%\r50%\r100%\r\nVerify %d%% OK\nDone."
FLASH_SHOWN = b"Writing %s: 0%\r50%\r100%\r\nVerify %d%% OK\r\nDone."

ONLY = b"Korrind (2018) only.\r\n"
UP_TO_DATE = b"All have been update to the latest verison."
CANNOT_CHANGE = b"Cannot change the mode.\r\n"
CANNOT_RESUME = b"Cannot resume the device. Please re-plug USB again.\r\n"

WHOLE_CYCLE = ["-bw3", "-aw3", "-Rw3"]
FLASH_CALL = "--target=bootloader zandor_korrind_bootloader.fw"
FLASH_ENDED = "flash ended"  # logged by the stand-in at the end of a timed flash

# What the exe says on standard error, written out here.
STOP_BEFORE_FLASH = (b"Stop requested: no flash will be started. The device is brought back to "
                     b"controller mode first; then the run ends.\r\n")
STOP_DURING_FLASH = (b"Stop requested: the flash under way is left to run to its end; then the "
                     b"run ends.\r\n")
BOOTLOADER_ONLY_NOTICE = (b"The device was found in bootloader mode only, and nothing was sent to "
                          b"it: another program may be updating it, or a run that was cut left it "
                          b"there. Let any program that may be updating it finish; otherwise unplug "
                          b"the device, plug it in again, and run this program again.\r\n")
DEVICE_NOT_OPENED_NOTICE = (b"The device is attached, but this run may not open it, or another "
                            b"program holds it: close any other program that may be using the "
                            b"device and run this program again, or run it as an "
                            b"administrator.\r\n")
WAIT_NOTICE = (b"Waiting for another run of this program, and the updater tool it started, to "
               b"end.\r\n")
# The exit code a program ended by taskkill /f has: Windows' taskkill gives 1,
# as Wine 10's does; Wine 8's gave 0. Stands in a scenario's results until the
# Wine is known.
FORCED_END = "taskkill /f"


def forced_end_status(wine):
    return 0 if wine_version(wine).startswith("wine-8.") else 1


# Wine's own note of each power request made: its PowerCreateRequest is a stub
# that says so on the fixme channel. Wine 10 notes the request's setting too,
# with its type: 1, the system kept awake. Wine 8 sets it without a note.
POWER_REQUEST_TRACE = re.compile(
    rb"^[0-9a-f]+:fixme:powermgnt:PowerCreateRequest \([0-9A-F]+\): stub\r?\n"
    rb"(?:[0-9a-f]+:fixme:powermgnt:PowerSetRequest \([0-9A-F]+, 1\): stub\r?\n)?", re.M)

# The status the exe shows a person at a console, written out here: the steps
# before the flash, then the warning, the flash's step and its first tick.
def wrapped(lines, columns):
    """The rows the lines fill on a screen columns wide."""
    return [line[i:i + columns] for line in lines for i in range(0, max(len(line), 1), columns)]


STATUS_BEFORE_FLASH = ["Waiting for bootloader mode", "Reading the versions",
                       "Waiting for controller mode"]
STATUS_FLASHING = ["Keep the device plugged in and the computer on until the run ends.",
                   "Flashing the bootloader", "Flashing the bootloader (10 s)"]
CONSOLE_FLASH = b"Writing 100%\r\nDone\r\n"

# The rollout batch file's verdict on each outcome: only the up-to-date message
# with exit status 0 is done; a flash is to be confirmed by another run.
ROLLOUT_VERDICTS = {"up_to_date": 0, "needs_flash": 2, "no_device": 1, "unsupported_hardware": 1}
ROLLOUT_SHARE = "\\\\fileserver\\korrind"

# devices: name -> text; holders: (device, shared); denied: devices whose open
# is refused with access denied; files: testbed file -> bytes;
# searches: how many device searches the run makes (a run that never finds
# the device in controller mode makes a last one for bootloader mode); seconds: the least time the
# run takes. No most: a loaded machine may stretch any run, and the searches
# are counted instead.
SCENARIOS = {
    "up_to_date": dict(
        # Another vendor's device, the same vendor with another product, the
        # device held open (shared) by another program, and a second match.
        devices={"hid0": OTHER_VENDOR, "hid1": "28DE 2302", "hid2": CONTROLLER,
                 "hid3": CONTROLLER},
        holders=[("hid2", True)],
        files={"info": INFO_UP_TO_DATE},
        stdout=UP_TO_DATE, status=0, calls=WHOLE_CYCLE, searches=125),
    "needs_flash": dict(
        devices={"hid0": CONTROLLER},
        files={"info": INFO_OLD, "flash": FLASH},
        stdout=FLASH_SHOWN + b"\r\n", status=0,
        calls=WHOLE_CYCLE + [FLASH_CALL], searches=126),
    "unsupported_hardware": dict(
        devices={"hid0": CONTROLLER},
        files={"info": INFO_UNSUPPORTED},
        stdout=ONLY, status=255, calls=WHOLE_CYCLE, searches=125),
    # Wine's own setupapi.dll and hid.dll, which know no HID device.
    "wine_dlls_no_device": dict(
        standins=False, devices={}, stdout=ONLY, status=255, calls=None, searches=None,
        seconds=4.5),
    # A hid.dll and a setupapi.dll beside the exe, with the override that
    # makes Wine load a native DLL wherever it finds one: the exe must still
    # take both from the system folder, and the run is as without them.
    "planted_dlls_beside_exe": dict(
        planted=True, devices={"hid0": CONTROLLER}, files={"info": INFO_UP_TO_DATE},
        stdout=UP_TO_DATE, status=0, calls=WHOLE_CYCLE, searches=125),
    "no_device": dict(
        devices={}, stdout=ONLY, status=255, calls=None, searches=6, seconds=4.5),
    "unusable_interfaces": dict(
        # Every interface that could be the device fails one step, and one is
        # the device in bootloader mode: no match, so a run without a device,
        # and the notice for a device found in bootloader mode only.
        devices={"hid0": CONTROLLER + " nosize", "hid1": CONTROLLER + " zerosize",
                 "hid2": CONTROLLER, "hid3": CONTROLLER + " faildetail",
                 "hid4": CONTROLLER + " failattributes", "hid5": BOOTLOADER,
                 "hid6": CONTROLLER + " tinysize"},
        holders=[("hid2", False)],
        stdout=ONLY, status=255, stderr=BOOTLOADER_ONLY_NOTICE, calls=None, searches=6,
        seconds=4.5),
    # Left in bootloader mode by a cut run, or in another program's hands:
    # searched for and nothing more, and the person is told what to do.
    "bootloader_mode_only": dict(
        devices={"hid0": OTHER_MAKER_BOOTLOADER, "hid1": BOOTLOADER},
        stdout=ONLY, status=255, stderr=BOOTLOADER_ONLY_NOTICE, calls=None, searches=6,
        seconds=4.5),
    # Interfaces whose paths name the device's IDs, as Windows names them,
    # that the run may not open: one held by another program without
    # sharing, one refused. The person is told, and nothing else changes.
    # Another maker's, or another product's, held or refused, is not the
    # device and is never the reason given.
    "device_held_by_another_program": dict(
        devices={"hid0#vid_28df&pid_2300#1": OTHER_MAKER_CONTROLLER,
                 "HID#VID_28DE&PID_2300&MI_00#1": CONTROLLER},
        holders=[("HID#VID_28DE&PID_2300&MI_00#1", False)],
        stdout=ONLY, status=255, stderr=DEVICE_NOT_OPENED_NOTICE, calls=None, searches=6,
        seconds=4.5),
    "device_access_denied": dict(
        devices={"hid0#vid_28df&pid_2301#1": OTHER_MAKER_BOOTLOADER,
                 "hid#vid_28de&pid_2300#1": CONTROLLER},
        denied=["hid#vid_28de&pid_2300#1"],
        stdout=ONLY, status=255, stderr=DEVICE_NOT_OPENED_NOTICE, calls=None, searches=6,
        seconds=4.5),
    "other_devices_not_opened": dict(
        devices={"hid0#vid_28df&pid_2300#1": OTHER_MAKER_CONTROLLER,
                 "hid1#vid_28de&pid_2302#1": "28DE 2302",
                 "hid2#vid_28df&pid_2301#1": OTHER_MAKER_BOOTLOADER},
        holders=[("hid0#vid_28df&pid_2300#1", False), ("hid1#vid_28de&pid_2302#1", False)],
        denied=["hid2#vid_28df&pid_2301#1"],
        stdout=ONLY, status=255, calls=None, searches=6, seconds=4.5),
    "enumeration_fails": dict(
        devices={"hid0": CONTROLLER}, files={"fail_enum": b""},
        stdout=ONLY, status=255, calls=None, searches=6, seconds=4.5),
    "no_device_set": dict(
        devices={"hid0": CONTROLLER}, files={"fail_classdevs": b""},
        stdout=ONLY, status=255, calls=None, searches=6, seconds=4.5),
    # A minute each: under a Wine server of their own, so that the run lock,
    # one per server, does not make the other scenarios wait for them.
    "cannot_change_mode": dict(
        own_server=True, devices={"hid0": CONTROLLER}, files={"boot_delay": b"never\n"},
        stdout=CANNOT_CHANGE, status=255, calls=["-bw3"], searches=65, seconds=59),
    # Another maker's devices with the device's two product IDs, listed first:
    # a search that ignores the vendor takes one of them.
    "other_maker_only": dict(
        devices={"hid0": OTHER_MAKER_CONTROLLER, "hid1": OTHER_MAKER_BOOTLOADER},
        stdout=ONLY, status=255, calls=None, searches=6, seconds=4.5),
    "up_to_date_behind_other_maker": dict(
        devices={"hid0": OTHER_MAKER_CONTROLLER, "hid1": OTHER_MAKER_BOOTLOADER,
                 "hid2": CONTROLLER},
        files={"info": INFO_UP_TO_DATE},
        stdout=UP_TO_DATE, status=0, calls=WHOLE_CYCLE, searches=125),
    "cannot_resume": dict(
        own_server=True,
        devices={"hid0": CONTROLLER}, files={"info": INFO_UP_TO_DATE, "resume_delay": b"never\n"},
        stdout=CANNOT_RESUME, status=255, calls=WHOLE_CYCLE, searches=125, seconds=59),
    # Two runs started 10 ms apart on one device; their outcomes, in either
    # order, in "results", and their standard errors in "errors". The info
    # query is slow, longer than a run's patience, so that they would overlap
    # and the second must say that it waits; the flash brings the bootloader
    # up to date for whichever run comes next.
    "two_runs_together": dict(
        own_server=True, runs=2, devices={"hid0": CONTROLLER},
        files={"info": INFO_OLD, "flash": FLASH, "info_after_flash": INFO_UP_TO_DATE,
               "aw3_delay": b"4000"},
        results=[(FLASH_SHOWN + b"\r\n", 0), (UP_TO_DATE, 0)], errors=[b"", WAIT_NOTICE],
        calls=WHOLE_CYCLE + ["--target=bootloader zandor_korrind_bootloader.fw"] + WHOLE_CYCLE),
    # The run that gets the device first is terminated during the info query,
    # with the device in bootloader mode: the other goes on and finds no
    # device in controller mode.
    "holder_terminated": dict(
        own_server=True, runs=2, devices={"hid0": CONTROLLER},
        files={"info": INFO_UP_TO_DATE, "kill_caller": b""},
        results=[(b"", 9), (ONLY, 255)], calls=["-bw3", "-aw3"]),
    # Ctrl-C, as a terminal delivers it to Wine (SIGINT to the exe's process
    # group), while the tool flashes: the flash runs to its end, the run too.
    "stop_during_flash": dict(
        interrupt=True, devices={"hid0": CONTROLLER},
        files={"info": INFO_OLD, "flash": FLASH, "stop_at": b"flash", "flash_ms": b"1500"},
        stdout=FLASH_SHOWN + b"\r\n", status=0, stderr=STOP_DURING_FLASH,
        calls=WHOLE_CYCLE + [FLASH_CALL, FLASH_ENDED], searches=126),
    # Ctrl-C during the info query: the device is brought back, nothing is
    # flashed though it needs it, and the run fails.
    "stop_during_info": dict(
        interrupt=True, devices={"hid0": CONTROLLER},
        files={"info": INFO_OLD, "flash": FLASH, "stop_at": b"aw3"},
        stdout=b"", status=255, stderr=STOP_BEFORE_FLASH, calls=WHOLE_CYCLE, searches=125),
    # The first run is terminated as its flash starts; the flash goes on for
    # seconds. The next run, started once the first has ended, must not touch
    # the device before the flash has ended, and says that it waits.
    "terminated_mid_flash": dict(
        own_server=True, runs="one_after_another", devices={"hid0": CONTROLLER},
        files={"info": INFO_OLD, "flash": FLASH, "info_after_flash": INFO_UP_TO_DATE,
               "kill_caller": b"flash", "flash_ms": b"5000"},
        results=[(b"", 9), (UP_TO_DATE, 0)], errors=[b"", WAIT_NOTICE],
        calls=WHOLE_CYCLE + [FLASH_CALL, FLASH_ENDED] + WHOLE_CYCLE),
    # The same, with the first run ended by its image name, as Task Manager's
    # End task or taskkill /f /im would: only the exe, not its interpreter,
    # which holds the run's handles on. taskkill /f sets the exit code (see
    # FORCED_END); the empty output shows that it ended before the flash's.
    "killed_by_name_mid_flash": dict(
        own_server=True, runs="one_after_another", devices={"hid0": CONTROLLER},
        files={"info": INFO_OLD, "flash": FLASH, "info_after_flash": INFO_UP_TO_DATE,
               "kill_caller": b"flash by name", "flash_ms": b"5000"},
        results=[(b"", FORCED_END), (UP_TO_DATE, 0)], errors=[b"", WAIT_NOTICE],
        calls=WHOLE_CYCLE + [FLASH_CALL, FLASH_ENDED] + WHOLE_CYCLE),
    # Ctrl-\ in the terminal as the flash starts: the SIGQUIT that a terminal
    # sends its foreground job. Wine ends a thread of each process it reaches
    # on the spot, with no handler called, so the first run ends at once with
    # exit code 0 and says nothing: Wine's doing, which no Windows program
    # can catch. The tool is in a session of its own, out of the terminal's
    # reach: the flash runs to its end, and the next run waits for it.
    "quit_signal_mid_flash": dict(
        own_server=True, runs="one_after_another", first_run_signal=signal.SIGQUIT,
        devices={"hid0": CONTROLLER},
        files={"info": INFO_OLD, "flash": FLASH, "info_after_flash": INFO_UP_TO_DATE,
               "stop_at": b"flash", "flash_ms": b"5000"},
        results=[(b"", 0), (UP_TO_DATE, 0)], errors=[b"", WAIT_NOTICE],
        calls=WHOLE_CYCLE + [FLASH_CALL, FLASH_ENDED] + WHOLE_CYCLE),
    # The tool leaves a child running on purpose, which holds none of its
    # standard handles: the run does not wait for it, nor does the next run,
    # started as soon as the first has ended.
    "tool_leaves_a_child": dict(
        own_server=True, runs="one_after_another", devices={"hid0": CONTROLLER},
        files={"info": INFO_UP_TO_DATE, "leave_child": b""},
        results=[(UP_TO_DATE, 0), (UP_TO_DATE, 0)], errors=[b"", b""],
        calls=WHOLE_CYCLE + WHOLE_CYCLE),
    # The exe on a console (a terminal, which Wine makes one of): each tool
    # command runs on a console of its own, which lists the interpreter and
    # the tool, never the program.
    "tool_has_its_own_console": dict(
        console=True, devices={"hid0": CONTROLLER},
        files={"info": INFO_OLD, "flash": FLASH, "record_console": b""},
        stdout=FLASH_SHOWN + b"\r\n", status=0, calls=WHOLE_CYCLE + [FLASH_CALL], searches=126,
        consoles=["cmd.exe lighthouse_watchman_update.exe"] * 4),
    # In a terminal, where Wine gives the exe a console (tmux, read with
    # capture-pane): the status during the flash and after it, and, with
    # standard error redirected to a file, no status at all.
    "console_status": dict(
        screen_run="whole", devices={"hid0": CONTROLLER},
        files={"info": INFO_OLD, "flash": CONSOLE_FLASH, "flash_ms": b"14000"},
        during=STATUS_BEFORE_FLASH + STATUS_FLASHING,
        screen=STATUS_BEFORE_FLASH + STATUS_FLASHING + ["Writing 100%", "Done"],
        status=0, calls=WHOLE_CYCLE + [FLASH_CALL, FLASH_ENDED]),
    # A console 30 columns wide: the line rewritten in place is cut to it,
    # and leaves no wrapped row; whole lines wrap as any text does.
    "console_status_narrow": dict(
        screen_run="whole", columns=30, devices={"hid0": CONTROLLER},
        files={"info": INFO_OLD, "flash": CONSOLE_FLASH, "flash_ms": b"1000"},
        screen=wrapped(STATUS_BEFORE_FLASH + STATUS_FLASHING[:-1] + ["Writing 100%", "Done"], 30),
        status=0, calls=WHOLE_CYCLE + [FLASH_CALL, FLASH_ENDED]),
    "console_stderr_redirected": dict(
        screen_run="stderr_to_file", devices={"hid0": CONTROLLER},
        files={"info": INFO_OLD, "flash": CONSOLE_FLASH, "flash_ms": b"1000"},
        screen=["Writing 100%", "Done"], stderr=b"",
        status=0, calls=WHOLE_CYCLE + [FLASH_CALL, FLASH_ENDED]),
    # Wine's trace of power requests on standard error: one for the run.
    "power_request": dict(
        winedebug="-all,fixme+powermgnt", devices={"hid0": CONTROLLER},
        files={"info": INFO_OLD, "flash": FLASH},
        stdout=FLASH_SHOWN + b"\r\n", status=0, stderr=POWER_REQUEST_TRACE,
        calls=WHOLE_CYCLE + [FLASH_CALL], searches=126),
}


def windows_path(path):
    """The path as a Wine program names it, on the drive that maps /."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def system_folder(machine):
    """The prefix's system folder as an exe of machine sees it."""
    windows = os.path.join(os.environ["WINEPREFIX"], "drive_c", "windows")
    wow64 = os.path.join(windows, "syswow64")
    if machine == "i386" and os.path.isdir(wow64):
        return wow64
    return os.path.join(windows, "system32")


def install(source, folder):
    """Copies source into folder under its own name. Scenarios run side by
    side and Wine may have the file mapped: the copy is renamed into place."""
    target = os.path.join(folder, os.path.basename(source))
    with open(source, "rb") as file:
        data = file.read()
    if os.path.exists(target):
        with open(target, "rb") as file:
            if file.read() == data:
                return
    temporary = f"{target}.{os.getpid()}.tmp"
    with open(temporary, "wb") as file:
        file.write(data)
    os.replace(temporary, target)


def parse(line):
    """'verb key=value ... -> result' as (verb, {key: value}, result)."""
    head, _, result = line.partition(" -> ")
    words = head.split()
    fields = dict(word.split("=", 1) for word in words[1:])
    return words[0], fields, result


def check_log(lines, machine, problems):
    """The rules of the search, over the stand-ins' log of one run of an exe
    built for machine (a key of RECORD_SIZES). Returns
    the events as (verb, fields, result) and the number of searches."""
    events = [parse(line) for line in lines]
    searches = 0
    open_set = None      # the set of the search under way
    next_index = None    # the member index its next enumeration call must ask for
    ended = False        # its enumeration has ended: only the release may follow
    detail_need = None   # (index, size) the last size query reported
    opened = None        # device whose detail was fetched, not yet queried
    unknown_blocks = 0   # detail buffers not found on a process heap
    for number, (verb, fields, result) in enumerate(events, 1):
        where = f"log line {number}: {lines[number - 1]}"
        if verb == "leak":
            problems.append(f"a device handle was not closed before the search went on: {where}")
        elif verb == "unfreed":
            problems.append(f"a detail buffer was not freed before the search went on: {where}")
        elif verb == "classdevs":
            searches += 1
            if open_set is not None:
                problems.append(f"a new search began before set {open_set} was released: {where}")
            if (fields["guid"], fields["enumerator"], fields["parent"], fields["flags"]) != (
                    "hid", "null", "null", PRESENT_INTERFACES):
                problems.append(f"not the present HID interfaces: {where}")
            if result.startswith("set="):
                open_set = result.split()[0].split("=")[1]
                next_index, ended, detail_need, opened = 0, False, None, None
        elif verb == "enum":
            if fields["set"] != open_set or ended:
                problems.append(f"enumeration outside a live search: {where}")
            if int(fields["index"]) != next_index:
                problems.append(f"member index {fields['index']}, expected {next_index}: {where}")
            if (fields["info"], fields["guid"], fields.get("cbSize"), fields.get("rest")) != (
                    "null", "hid", str(RECORD_SIZES[machine][0]), "zero"):
                problems.append(f"interface record not cleared and sized, or wrong filter: {where}")
            if result == "bad":
                problems.append(f"the stand-in refused the call: {where}")
            next_index = (next_index or 0) + 1
            ended = not result.startswith("ok")
            detail_need, opened = None, None
        elif verb == "detail":
            if fields["set"] != open_set or ended or fields["info"] != "null":
                problems.append(f"detail query outside a live search or with an info record: {where}")
            index = int(fields.get("index", -1))
            if fields["buffer"] == "null":
                if fields["size"] != "0" or fields["required"] != "set":
                    problems.append(f"the size query must pass size 0 and ask for the size: {where}")
                detail_need = (index, int(result.split("=")[1])) if result.startswith("need=") else (
                    index, 0)
            else:
                if detail_need is None or detail_need[0] != index:
                    problems.append(f"detail fetched without asking its size first: {where}")
                elif detail_need[1] < 4:
                    problems.append(f"detail fetched though the size reported cannot hold the "
                                    f"record's size field: {where}")
                elif int(fields["size"]) != detail_need[1]:
                    problems.append(f"size {fields['size']} passed, {detail_need[1]} asked: {where}")
                if fields["block"] == "unknown":
                    unknown_blocks += 1
                elif detail_need is not None and int(fields["block"]) != detail_need[1]:
                    problems.append(f"buffer of {fields['block']} bytes allocated: {where}")
                if (fields["cbSize"], fields["rest"]) != (str(RECORD_SIZES[machine][1]), "zero"):
                    problems.append(f"detail record not zero-filled with the fixed size: {where}")
                if result in ("bad", "badsize", "short"):
                    problems.append(f"the stand-in refused the call: {where}")
                detail_need = None
                opened = fields["device"] if result == "ok" else None
        elif verb == "attributes":
            if opened is None or fields["device"] != opened:
                problems.append(f"attributes of a device whose path was not just fetched: {where}")
            if (fields["size"], fields["rest"]) != ("0", "zero"):
                problems.append(f"attribute record not zeroed: {where}")
            if int(fields["access"], 16) != READ_WRITE_ACCESS or fields["overlapped"] != "yes":
                problems.append(f"device not opened read/write and overlapped: {where}")
            opened = None
        elif verb == "destroy":
            if fields["set"] != open_set or result != "ok":
                problems.append(f"released a set that is not the live one: {where}")
            open_set = None
        elif verb == "exit":
            if fields["sets_open"] != "0":
                problems.append(f"sets left unreleased at exit: {where}")
    if open_set is not None:
        problems.append(f"set {open_set} never released")
    if unknown_blocks:
        problems.append(f"{unknown_blocks} detail buffers not from the heap: sizes unchecked")
    if not events or events[-1][0] != "exit":
        problems.append("the log does not end with the exe's exit")
    return events, searches


def by_search(events):
    """The events of each search, from its classdevs call on."""
    searches = []
    for event in events:
        if event[0] == "classdevs":
            searches.append([])
        if searches:
            searches[-1].append(event)
    return searches


def check_scenario(name, events, problems):
    """What each scenario's interfaces must make the search do."""
    searches = by_search([event for event in events if event[0] not in ("hidguid", "exit")])
    if name == "up_to_date":
        for search in searches:
            asked = [e[1]["device"] for e in search if e[0] == "attributes"]
            if "hid3" in asked or any(e[0] == "enum" and e[1]["index"] == "4" for e in search):
                problems.append("the search went on past the first matching interface")
            if any(e[0] == "detail" and e[1]["buffer"] == "null" and e[1].get("device") == "hid3"
                   for e in search):
                problems.append("the second matching interface was looked at")
            if "hid2" not in asked:
                problems.append("the device held open shared by another program was not queried")
    if name == "up_to_date_behind_other_maker":
        # The device is the only one of its maker: every search, in either
        # mode, passes over the other maker's two and reaches it.
        for search in searches:
            asked = [e[1]["device"] for e in search if e[0] == "attributes"]
            if asked[:3] != ["hid0", "hid1", "hid2"]:
                problems.append(f"attributes asked of {asked}: the search stopped at another "
                                f"maker's device")
                break
    if name == "no_device":
        if any(e[0] in ("detail", "attributes") for e in events):
            problems.append("with no interface present, something was fetched or opened")
    if name == "unusable_interfaces":
        # The five for controller mode go through every interface; the last,
        # for bootloader mode, ends at the device in that mode.
        if len(searches) == 6 and [e[1]["index"] for e in searches[5] if e[0] == "enum"] != \
                [str(i) for i in range(6)]:
            problems.append("the search for bootloader mode did not end at the device in it")
        for search in searches[:5]:
            fetched = [e[1]["device"] for e in search if e[0] == "detail" and e[1]["buffer"] == "set"]
            asked = [e[1]["device"] for e in search if e[0] == "attributes"]
            if "hid0" in fetched or "hid1" in fetched or "hid6" in fetched:
                problems.append("a detail buffer was used though the size query reported none")
            if fetched != ["hid2", "hid3", "hid4", "hid5"]:
                problems.append(f"details fetched: {fetched}")
            if asked != ["hid4", "hid5"]:
                problems.append(f"attributes asked of {asked}: the held device must not open")
            if [e[1]["index"] for e in search if e[0] == "enum"] != [str(i) for i in range(8)]:
                problems.append("the search did not go through every interface once")
    if name == "enumeration_fails":
        for search in searches:
            if [e[0] for e in search] != ["classdevs", "enum", "destroy"]:
                problems.append(f"after the first enumeration call failed: {[e[0] for e in search]}")
                break
    if name == "no_device_set":
        if any(e[0] not in ("hidguid", "classdevs", "exit") for e in events):
            problems.append("the search went on after the set could not be made")


def rollout_script(readme, share):
    """The guide's rollout batch file, with share in place of the example's."""
    with open(readme, encoding="utf-8") as file:
        blocks = re.findall(r"^```[^\n]*\n(.*?)^```", file.read(), re.S | re.M)
    scripts = [block for block in blocks
               if block.startswith("@echo off") and "korrind_bootloader_update.exe" in block]
    if len(scripts) != 1 or ROLLOUT_SHARE not in scripts[0]:
        raise RuntimeError(f"{readme}: no one rollout batch file that uses {ROLLOUT_SHARE}")
    return scripts[0].replace(ROLLOUT_SHARE, share).replace("\n", "\r\n")


def run(arguments):
    scenario = SCENARIOS[arguments.scenario]
    folder = os.path.join(arguments.work, arguments.scenario)
    shutil.rmtree(folder, ignore_errors=True)
    testbed = os.path.join(folder, "testbed")
    os.makedirs(os.path.join(testbed, "devices"))
    exe = os.path.join(folder, os.path.basename(arguments.exe))
    shutil.copy2(arguments.exe, exe)
    standins = scenario.get("standins", True)
    shutil.copy2(os.path.join(arguments.standins, TOOL), folder)
    if standins:
        for name in SYSTEM_STANDINS:
            install(os.path.join(arguments.standins, name), system_folder(arguments.machine))
    planted = scenario.get("planted", False)
    if planted:
        for name in SYSTEM_STANDINS + [LOADED_IN_TURN]:
            shutil.copy2(os.path.join(arguments.standins, PLANTED, name), folder)
    for device, text in scenario["devices"].items():
        if device in scenario.get("denied", []):
            # A folder: its open for reading and writing is refused with
            # access denied, as Windows refuses it, whoever runs the exe.
            os.makedirs(os.path.join(testbed, "devices", device))
            continue
        with open(os.path.join(testbed, "devices", device), "w") as file:
            file.write(text + "\n")
    for name, data in scenario.get("files", {}).items():
        with open(os.path.join(testbed, name), "wb") as file:
            file.write(data)

    environment = dict(os.environ)
    for variable in ("DISPLAY", "WAYLAND_DISPLAY"):
        environment.pop(variable, None)
    environment["WINEDEBUG"] = scenario.get("winedebug", "-all")
    # "n,b": a native DLL wherever the exe looks, the stand-ins in the system
    # folder above all. "b": Wine's own, though the stand-ins that other
    # scenarios put there are native files Wine would otherwise prefer.
    environment["WINEDLLOVERRIDES"] = ("setupapi,hid=n,b;" if standins else "setupapi,hid=b;") + \
        "mscoree,mshtml="

    if scenario.get("own_server"):
        start_own_server(arguments.wine, folder, environment)
        try:
            return run_in(arguments, scenario, folder, exe, environment)
        finally:
            stop_own_server(arguments.wine, environment)
    return run_in(arguments, scenario, folder, exe, environment)


def run_in(arguments, scenario, folder, exe, environment):
    """The scenario's run or runs, with the folder made and Wine set up."""
    if scenario.get("runs", 1) == 2:
        return run_two(arguments, scenario, folder, exe, environment)
    if scenario.get("runs", 1) == "one_after_another":
        return run_after_terminated(arguments, scenario, folder, exe, environment)
    if scenario.get("screen_run"):
        return run_in_console(arguments, scenario, folder, exe, environment)
    testbed = os.path.join(folder, "testbed")
    standins = scenario.get("standins", True)
    planted = scenario.get("planted", False)
    holders = []
    problems = []
    try:
        for device, shared in scenario.get("holders", []):
            holder = subprocess.Popen(
                [arguments.wine, os.path.join(arguments.standins, HOLDER),
                 windows_path(os.path.join(testbed, "devices", device)), "300"]
                + (["shared"] if shared else []),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=environment)
            holders.append(holder)
            if holder.stdout.readline().strip() != b"held":
                raise RuntimeError(f"hold_device could not hold {device}")
        started = time.monotonic()
        if arguments.rollout:
            # Run from elsewhere: the batch file must move to the share itself.
            script = os.path.join(arguments.work, arguments.scenario + "-rollout.bat")
            with open(script, "w", newline="") as file:
                file.write(rollout_script(arguments.rollout, windows_path(folder)))
            # Wine takes TEMP from its prefix, not from this environment; each
            # scenario keeps the batch file's log in its own testbed. The
            # wrapper hands over to the batch file rather than calling it, so
            # that its exit code is the run's (Wine's call loses it).
            wrapper = os.path.join(arguments.work, arguments.scenario + "-wrapper.bat")
            with open(wrapper, "w", newline="") as file:
                file.write(f"@set TEMP={windows_path(testbed)}\r\n@{windows_path(script)}\r\n")
            rollout = subprocess.run([arguments.wine, "cmd", "/c", windows_path(wrapper)],
                                     cwd=arguments.work, env=environment,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=170)
            completed = rollout
            log = os.path.join(testbed, "korrind_bootloader_update.log")
            completed.stdout = open(log, "rb").read() if os.path.exists(log) else None
        else:
            completed = run_exe(arguments.wine, exe, folder, environment,
                                scenario.get("interrupt", False), scenario.get("console", False))
        seconds = time.monotonic() - started
    finally:
        for holder in holders:
            holder.kill()
            holder.wait()

    expected_stdout = scenario["stdout"]
    if arguments.rollout and ROLLOUT_VERDICTS[arguments.scenario] != 1:
        # The batch file ends the log's last line before it reads the log.
        expected_stdout += b"\r\n"
    if completed.stdout != expected_stdout:
        problems.append(f"stdout {completed.stdout!r}, expected {expected_stdout!r}")
    if arguments.rollout:
        verdict = ROLLOUT_VERDICTS[arguments.scenario]
        if completed.returncode != verdict:
            problems.append(f"the rollout batch file exited with {completed.returncode}, "
                            f"expected {verdict}")
    elif completed.returncode != scenario["status"]:
        problems.append(f"exit status {completed.returncode}, expected {scenario['status']}")
    if not arguments.rollout:
        stderr = completed.stderr
        if not scenario.get("own_server") and stderr.startswith(WAIT_NOTICE):
            # The lock is one per Wine server: a run may have waited for another
            # scenario's run beside it.
            stderr = stderr[len(WAIT_NOTICE):]
        check_stderr(stderr, scenario.get("stderr", b""), problems)
    least = scenario.get("seconds", 0)
    if seconds < least:
        problems.append(f"took {seconds:.1f} s, expected at least {least} s")

    calls_path = os.path.join(testbed, "calls")
    calls = open(calls_path).read().splitlines() if os.path.exists(calls_path) else None
    if calls != scenario["calls"]:
        problems.append(f"tool calls {calls}, expected {scenario['calls']}")
    if "consoles" in scenario:
        consoles_path = os.path.join(testbed, "consoles")
        consoles = (open(consoles_path).read().splitlines() if os.path.exists(consoles_path)
                    else None)
        if consoles != scenario["consoles"]:
            problems.append(f"the tool's consoles held {consoles}, expected {scenario['consoles']}")

    log_path = os.path.join(testbed, "log")
    if not standins:
        lines = []
        if os.path.exists(log_path):
            problems.append("a stand-in DLL was loaded")
        events, searches = [], None
    elif not os.path.exists(log_path):
        problems.append("no stand-in log: Wine did not load the stand-in DLLs")
        lines = []
    else:
        lines = open(log_path).read().splitlines()
    if standins:
        events, searches = check_log(lines, arguments.machine, problems)
    if searches != scenario["searches"]:
        problems.append(f"{searches} searches, expected {scenario['searches']}")
    check_scenario(arguments.scenario, events, problems)
    if planted:
        traces = sorted(name for name in os.listdir(folder) if name.endswith(".loaded"))
        if traces:
            problems.append(f"a DLL beside the exe was loaded: {', '.join(traces)}")

    print(f"{arguments.scenario}: status {completed.returncode}, {seconds:.1f} s, "
          f"{searches} searches, {len(lines)} stand-in calls, stdout {completed.stdout!r}")
    for problem in problems[:40]:
        print(f"FAIL: {problem}")
    return 1 if problems else 0


def run_exe(wine, exe, folder, environment, interrupt, console=False):
    """One run of the exe from folder. With interrupt, Ctrl-C reaches it as a
    terminal sends it under Wine, SIGINT to the foreground process group, when
    the stand-in tool says it is at the chosen command (stop_at). With
    console, its standard input is a terminal, for which Wine gives it a
    console; its outputs stay pipes."""
    if console:
        controller, terminal = pty.openpty()
        try:
            return subprocess.run([wine, exe], cwd=folder, env=environment, stdin=terminal,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=170)
        finally:
            os.close(terminal)
            os.close(controller)
    if not interrupt:
        return subprocess.run([wine, exe], cwd=folder, env=environment, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=170)
    marker = os.path.join(folder, "testbed", "stop_now")
    # A group of its own, as a terminal's foreground job: the signal is for it alone.
    run = subprocess.Popen([wine, exe], cwd=folder, env=environment, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(marker) and run.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        if run.poll() is None and os.path.exists(marker):
            os.killpg(run.pid, signal.SIGINT)
            # Time for the exe to take the stop before the tool goes on.
            time.sleep(0.5)
            os.remove(marker)
        stdout, stderr = run.communicate(timeout=170)
    finally:
        if run.poll() is None:
            run.kill()
    return subprocess.CompletedProcess(run.args, run.returncode, stdout, stderr)


def screen_lines(text):
    """A pane's lines as read, without the empty ones below the last, and
    without the wait notice that a run beside this one may cause (the lock
    is one per Wine server)."""
    lines = text.decode(errors="replace").splitlines()
    wait = WAIT_NOTICE.decode().rstrip()
    lines = [line for line in lines if line != wait]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def run_in_console(arguments, scenario, folder, exe, environment):
    """The exe in a tmux pane of its own: Wine gives it a console there. The
    screen is read during the flash, once it shows the flash's first tick,
    and after the run."""
    socket = os.path.join(folder, "tmux.socket")
    status_file = os.path.join(folder, "exit_status")
    redirect = " 2> stderr" if scenario["screen_run"] == "stderr_to_file" else ""
    exports = " ".join(f"{name}={shlex.quote(environment[name])}"
                       for name in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES"))
    pane = (f"export {exports}; unset DISPLAY WAYLAND_DISPLAY; cd {shlex.quote(folder)}; "
            f"{shlex.quote(arguments.wine)} {shlex.quote(exe)}{redirect}; "
            f"echo $? > exit_status.part; mv exit_status.part exit_status; exec sleep 600")
    tmux = ["tmux", "-S", socket]
    problems = []
    columns = str(scenario.get("columns", 150))
    subprocess.run(tmux + ["-f", "/dev/null", "new-session", "-d", "-x", columns, "-y", "40", pane],
                   check=True)
    try:
        def capture():
            return screen_lines(subprocess.run(tmux + ["capture-pane", "-p"],
                                               stdout=subprocess.PIPE, check=True).stdout)
        during = None
        deadline = time.monotonic() + 150
        while not os.path.exists(status_file) and time.monotonic() < deadline:
            screen = capture()
            if during is None and STATUS_FLASHING[-1] in screen:
                during = screen
            time.sleep(0.1)
        screen = capture()
    finally:
        subprocess.run(tmux + ["kill-server"], stderr=subprocess.DEVNULL)
    status = open(status_file).read().strip() if os.path.exists(status_file) else "none"
    if status != str(scenario["status"]):
        problems.append(f"exit status {status}, expected {scenario['status']}")
    if "during" in scenario and during != scenario["during"]:
        problems.append(f"screen during the flash {during}, expected {scenario['during']}")
    if screen != scenario["screen"]:
        problems.append(f"screen after the run {screen}, expected {scenario['screen']}")
    if "stderr" in scenario:
        stderr = open(os.path.join(folder, "stderr"), "rb").read()
        if stderr.startswith(WAIT_NOTICE):
            stderr = stderr[len(WAIT_NOTICE):]
        check_stderr(stderr, scenario["stderr"], problems)
    calls_path = os.path.join(folder, "testbed", "calls")
    calls = open(calls_path).read().splitlines() if os.path.exists(calls_path) else None
    if calls != scenario["calls"]:
        problems.append(f"tool calls {calls}, expected {scenario['calls']}")
    print(f"{arguments.scenario}: status {status}")
    print("screen during the flash:\n  " + "\n  ".join(during or []))
    print("screen after the run:\n  " + "\n  ".join(screen))
    for problem in problems:
        print(f"FAIL: {problem}")
    return 1 if problems else 0


def check_stderr(stderr, expected, problems):
    """Standard error exactly as expected, or matching it when it is a pattern."""
    if isinstance(expected, bytes):
        if stderr != expected:
            problems.append(f"stderr {stderr!r}, expected {expected!r}")
    elif not expected.fullmatch(stderr):
        problems.append(f"stderr {stderr!r}, expected to match {expected.pattern!r}")


def start_own_server(wine, folder, environment):
    """Points environment at a prefix of the scenario's own, which shares the
    test prefix's drive C but not its server, and starts that server and
    Wine's background processes away from the scenario's output."""
    shared = environment["WINEPREFIX"]
    prefix = os.path.join(folder, "wineprefix")
    os.makedirs(os.path.join(prefix, "dosdevices"))
    os.symlink(os.path.join(shared, "drive_c"), os.path.join(prefix, "drive_c"))
    os.symlink("../drive_c", os.path.join(prefix, "dosdevices", "c:"))
    os.symlink("/", os.path.join(prefix, "dosdevices", "z:"))
    for name in ("system.reg", "user.reg", "userdef.reg", ".update-timestamp"):
        shutil.copy2(os.path.join(shared, name), prefix)
    environment["WINEPREFIX"] = prefix
    # Wine's services start with Wine's own SetupAPI and HID library, as a
    # system's services have theirs: the stand-ins are for the exe. (Wine 10's
    # wineboot calls into SetupAPI as the server's session begins, and with
    # the stand-in there it crashed and the start never ended.)
    own_dlls = dict(environment, WINEDLLOVERRIDES="setupapi,hid=b;mscoree,mshtml=")
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                 env=own_dlls)
    subprocess.run([os.path.join(os.path.dirname(wine), "wineserver"), "-p"], **quiet)
    subprocess.run([wine, "cmd", "/c", "exit", "0"], **quiet)


def stop_own_server(wine, environment):
    subprocess.run([os.path.join(os.path.dirname(wine), "wineserver"), "-k"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=environment)


def run_two(arguments, scenario, folder, exe, environment):
    """Two runs of the exe started 10 ms apart in one folder, on one device.
    The stand-ins' log mixes both runs, so only its presence is checked."""
    problems = []
    runs = []
    for _ in range(2):
        runs.append(subprocess.Popen([arguments.wine, exe], cwd=folder, env=environment,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE))
        time.sleep(0.01)
    results = []
    errors = []
    for each in runs:
        stdout, stderr = each.communicate(timeout=170)
        results.append((stdout, each.returncode))
        errors.append(stderr)

    if sorted(results) != sorted(scenario["results"]):
        problems.append(f"outputs and statuses {results}, expected {scenario['results']} "
                        f"in either order")
    if "errors" in scenario and sorted(errors) != sorted(scenario["errors"]):
        problems.append(f"standard errors {errors}, expected {scenario['errors']} "
                        f"in either order")
    return report_runs(arguments, scenario, folder, results, problems)


def signal_at_stop_point(run, folder, number, problems):
    """Sends the signal to the run's group once the stand-in tool is at its
    stop point (stop_at), then lets the tool go on."""
    marker = os.path.join(folder, "testbed", "stop_now")
    deadline = time.monotonic() + 60
    while not os.path.exists(marker) and run.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    if run.poll() is not None or not os.path.exists(marker):
        problems.append("the tool never reached its stop point while the run lasted")
        return
    os.killpg(run.pid, number)
    time.sleep(0.5)
    os.remove(marker)


def run_after_terminated(arguments, scenario, folder, exe, environment):
    """Two runs, the second started as soon as the first has ended (which the
    stand-in may terminate). Their output goes to files: the tool the first
    started keeps its standard error open, and reading to the end would wait
    for the tool."""
    problems = []
    results = []
    errors = []
    runs = []
    for number in range(2):
        stdout = open(os.path.join(folder, f"run{number}.stdout"), "w+b")
        stderr = open(os.path.join(folder, f"run{number}.stderr"), "w+b")
        # A group of its own, as a terminal's foreground job, for a signal
        # sent to it alone.
        run = subprocess.Popen([arguments.wine, exe], cwd=folder, env=environment,
                               stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                               start_new_session=True)
        if number == 0 and "first_run_signal" in scenario:
            signal_at_stop_point(run, folder, scenario["first_run_signal"], problems)
        run.wait(timeout=170)
        runs.append((run, stdout, stderr))
    for run, stdout, stderr in runs:
        # The first run's tool may still write to the shared standard error.
        stdout.seek(0)
        stderr.seek(0)
        results.append((stdout.read(), run.returncode))
        errors.append(stderr.read())
        stdout.close()
        stderr.close()
    expected = [(output, forced_end_status(arguments.wine) if status == FORCED_END else status)
                for output, status in scenario["results"]]
    if results != expected:
        problems.append(f"outputs and statuses {results}, expected {expected}")
    if errors != scenario["errors"]:
        problems.append(f"standard errors {errors}, expected {scenario['errors']}")
    return report_runs(arguments, scenario, folder, results, problems)


def report_runs(arguments, scenario, folder, results, problems):
    """The checks and report common to the scenarios of two runs."""
    calls_path = os.path.join(folder, "testbed", "calls")
    calls = open(calls_path).read().splitlines() if os.path.exists(calls_path) else None
    if calls != scenario["calls"]:
        problems.append(f"tool calls {calls}, expected {scenario['calls']}")
    if not os.path.exists(os.path.join(folder, "testbed", "log")):
        problems.append("no stand-in log: Wine did not load the stand-in DLLs")

    print(f"{arguments.scenario}: {results}, calls {calls}")
    for problem in problems:
        print(f"FAIL: {problem}")
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--standins", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--machine", required=True, choices=sorted(RECORD_SIZES))
    parser.add_argument("--rollout", metavar="README")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    arguments = parser.parse_args()
    status = run(arguments)
    if status:
        # The suite runs these under more than one Wine.
        print(f"{arguments.scenario}: FAILED under {wine_version(arguments.wine)}")
    return status


def wine_version(wine):
    """What the Wine loader says it is, as "wine-10.0 (Debian 10.0~repack-6)"."""
    try:
        return subprocess.run([wine, "--version"], capture_output=True, text=True,
                              timeout=30).stdout.strip() or f"{wine} (no version given)"
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"{wine} ({error})"


if __name__ == "__main__":
    sys.exit(main())
