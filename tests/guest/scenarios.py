#!/usr/bin/python3
"""The scenarios that run inside the QEMU guest, over real kernel HID devices.

The guest's kernel makes the devices (tests/guest/uhid_device.cpp over
/dev/uhid), udevd from the udev package runs with our rule installed, and the
built programs run over them: the Linux binary over hidraw, and the 32-bit
exe under 32-bit Wine through Wine's own setupapi.dll, hid.dll and HID bus
driver. Each scenario checks the exact bytes on standard output, the exit
status, the stand-in tool's calls and the least time the waits take; for the
Linux binary also how often it opened each hidraw node. Results go to
RESULTS/summary, one line per check, ending with a verdict line.

Usage: scenarios.py --results DIR --source DIR --program FILE --uhid-device FILE
                    [--exe FILE --standin-exe FILE --wineprefix DIR]
                    [--only NAME ...]
"""
import argparse
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

ONLY = b"Korrind (2018) only.\n"
BOOTLOADER_ONLY_NOTICE = (b"The device was found in bootloader mode only, and nothing was sent to "
                          b"it: another program may be updating it, or a run that was cut left it "
                          b"there. Let any program that may be updating it finish; otherwise unplug "
                          b"the device, plug it in again, and run this program again.\n")
UP_TO_DATE = b"All have been update to the latest verison."
CANNOT_CHANGE = b"Cannot change the mode.\n"
BANNER = b"Updater for the guest's device\r\n"
HARDWARE = b"Hardware revision:  84020006\r\n"
INFO_LATEST = BANNER + HARDWARE + b"Bootloader version: 1526361203\r\n"
INFO_OLDER = BANNER + HARDWARE + b"Bootloader version: 1400000000\r\n"
INFO_NEWER = BANNER + HARDWARE + b"Bootloader version: 1600000000\n"
INFO_OTHER_HARDWARE = BANNER + b"Hardware revision:  84020007\r\n" + b"Bootloader version: 1526361203\r\n"
# Progress with bare CRs, a CR LF pair and percent signs that are no format.
FLASH = b"Writing %s: 0%\r50%\r100%\r\nVerify %d%% OK\nDone."
QUERY_CALLS = ["-bw3", "-aw3", "-Rw3"]
FLASH_CALL = "--target=bootloader zandor_korrind_bootloader.fw"
SEAT_USER = 1000  # the user that the fake seat says is at the console

# name: device options, stand-in files, the expected stdout (as the Linux
# binary writes it), exit status, calls, least seconds, and the opens of each
# life of the device (controller, bootloader, controller again), as
# (least, most). A run as the seat's user needs the udev rule.
SCENARIOS = {
    "no_device": dict(
        start="none", files={}, stdout=ONLY, status=255, calls=[], seconds=4.5, opens=[]),
    # Left in bootloader mode by a cut run: one look after the first poll,
    # nothing sent, and the notice on standard error.
    "found_in_bootloader_mode": dict(
        start="2301", files={}, stdout=ONLY, status=255, calls=[], seconds=4.5, opens=[(1, 1)],
        stderr=BOOTLOADER_ONLY_NOTICE),
    "up_to_date": dict(
        files={"info": INFO_LATEST}, stdout=UP_TO_DATE, status=0, calls=QUERY_CALLS,
        opens=[(5, 5), (60, 60), (60, 60)]),
    "up_to_date_as_seat_user": dict(
        user=SEAT_USER, files={"info": INFO_LATEST}, stdout=UP_TO_DATE, status=0,
        calls=QUERY_CALLS, opens=[(5, 5), (60, 60), (60, 60)]),
    "older_version_flashed": dict(
        files={"info": INFO_OLDER, "flash": FLASH}, stdout=FLASH.replace(b"\r\n", b"\n") + b"\n",
        status=0, calls=QUERY_CALLS + [FLASH_CALL], opens=[(5, 5), (60, 60), (61, 61)]),
    "newer_version_flashed": dict(
        files={"info": INFO_NEWER, "flash": b""}, stdout=b"\n", status=0,
        calls=QUERY_CALLS + [FLASH_CALL], opens=[(5, 5), (60, 60), (61, 61)]),
    "other_hardware": dict(
        files={"info": INFO_OTHER_HARDWARE}, stdout=ONLY, status=255, calls=QUERY_CALLS,
        opens=[(5, 5), (60, 60), (60, 60)]),
    # The bootloader shows up 3 s after the tool asked: the poll misses and
    # pauses until then, and from there on finds it without pausing.
    "bootloader_appears_late": dict(
        delay_2301=3, files={"info": INFO_LATEST}, stdout=UP_TO_DATE, status=0,
        calls=QUERY_CALLS, seconds=3, opens=[(5, 5), (50, 59), (60, 60)]),
    # The device is back in controller mode for the whole poll, and gone when
    # the flashing step looks for it: it is destroyed at the poll's last open.
    "gone_at_flashing_step": dict(
        vanish_at_open=60, files={"info": INFO_OLDER, "flash": FLASH}, stdout=ONLY, status=255,
        calls=QUERY_CALLS, opens=[(5, 5), (60, 60), (60, 60)], vanished=True),
    # The mode change never happens: 60 misses, and the controller-mode node,
    # which is still there, is not opened by the bootloader poll.
    "mode_change_never_happens": dict(
        files={"boot_delay": b"never\n"}, stdout=CANNOT_CHANGE, status=255, calls=["-bw3"],
        seconds=59, opens=[(5, 5)]),
}
WINE_SCENARIOS = ["no_device", "up_to_date", "found_in_bootloader_mode", "older_version_flashed",
                  "newer_version_flashed", "other_hardware", "bootloader_appears_late", "mode_change_never_happens"]

# Under Wine 10 as well: its HID bus through a whole cycle, with a flash.
WINE10_SCENARIOS = ["up_to_date", "older_version_flashed"]

results = []  # (scenario passed, its lines)


def record(name, problems, detail):
    lines = [f"{'PASS' if not problems else 'FAIL'} {name} ({detail})"]
    lines += [f"  problem: {problem}" for problem in problems]
    results.append((not problems, lines))
    print("\n".join(lines), flush=True)


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    print(f"gave up waiting for {what}", flush=True)
    return False


def read(path, default=b""):
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError:
        return default


def report_lines(path):
    """The device program's report: (product, node, opens, closes, vanished).
    The product is VVVV:PPPP for another maker's device."""
    lives = []
    for line in read(path).decode().splitlines():
        words = line.split()
        lives.append((words[0], words[1], int(words[2].split("=")[1]),
                      int(words[3].split("=")[1]), "vanished" in words[4:]))
    return lives


# Another maker's devices with the device's two product IDs: made once, before
# every scenario, so that they come first in node order, and there all the
# time, as on a user's machine. No search may open them.
OTHER_MAKER = ("28DF:2300", "28DF:2301")
# The same maker's device with another product, made with each scenario's.
OTHER_PRODUCT = "2302"
OTHER_DEVICES = OTHER_MAKER + (OTHER_PRODUCT,)


class OtherMakerDevices:
    """uhid_device --other-maker, for the whole boot."""

    def __init__(self, binary):
        folder = "/tmp/other-maker"
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        self.report = os.path.join(folder, "device-report")
        self.log = open(os.path.join(folder, "device-log"), "wb")
        self.process = subprocess.Popen(
            [binary, "--other-maker", "--request", os.path.join(folder, "request"),
             "--ack", os.path.join(folder, "ack"), "--report", self.report],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.ready = wait_for(lambda: {life[0] for life in self.lives() if life[1] != "-"}
                              >= set(OTHER_MAKER), 30, "another maker's devices")
        subprocess.run(["udevadm", "settle", "--timeout=30"], check=False)

    def lives(self):
        return report_lines(self.report)

    def stop(self):
        if self.process.returncode is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()

    def node(self, product):
        for life in self.lives():
            if life[0] == product and life[1] != "-":
                return "/dev/" + life[1]
        return None

    def check_untouched(self, before, problems):
        """No open of their nodes since the lives `before` were read."""
        # The last opens reach the report within the device program's 50 ms.
        time.sleep(0.2)
        if not self.ready:
            problems.append("another maker's devices did not show up")
        elif self.lives() != before:
            problems.append(f"another maker's device's node was opened: {before} became "
                            f"{self.lives()}")


other_maker = None  # the OtherMakerDevices of this boot


def all_watched(lives, wanted):
    """Whether the device with other IDs and the wanted one have nodes."""
    named = {life[0] for life in lives if life[1] != "-"}
    return named >= {OTHER_PRODUCT, wanted}


class Devices:
    """uhid_device for one scenario, its request, ack and report files."""

    def __init__(self, binary, folder, request, scenario):
        self.report = os.path.join(folder, "device-report")
        self.ack = os.path.join(folder, "ack")
        self.request = request
        command = [binary, "--request", request, "--ack", self.ack, "--report", self.report,
                   "--start", scenario.get("start", "2300"),
                   "--delay-2300", str(scenario.get("delay_2300", 0)),
                   "--delay-2301", str(scenario.get("delay_2301", 0))]
        if "vanish_at_open" in scenario:
            # On the program's CPU at a real-time priority, it runs as soon as
            # the open is seen, before the program's next step.
            command = ["chrt", "-f", "50", "taskset", "-c", "0"] + command + [
                "--vanish-at-open", str(scenario["vanish_at_open"])]
        self.log = open(os.path.join(folder, "device-log"), "wb")
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT)
        wanted = scenario.get("start", "2300")
        if wanted == "none":
            wanted = "2302"
        self.ready = wait_for(lambda: all_watched(report_lines(self.report), wanted), 30,
                              "the devices")
        subprocess.run(["udevadm", "settle", "--timeout=30"], check=False)

    def node(self, product):
        for life in report_lines(self.report):
            if life[0] == product and life[1] != "-":
                return "/dev/" + life[1]
        return None

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        return report_lines(self.report)

    def stop_one_by_one(self):
        """stop(), for Wine: the device goes first, alone, and the device with
        other IDs only once Wine's HID bus has let go of the device's nodes
        (see wait_until_released). Returns the lives and whether it had."""
        def nodes():
            return {"/dev/" + life[1] for life in report_lines(self.report)
                    if life[0] != OTHER_PRODUCT and life[1] != "-"}

        with open(self.request, "w") as file:
            file.write("none\n")
        wait_for(lambda: not any(os.path.exists(node) for node in nodes()), 30, "the device to go")
        released = wait_until_released(nodes())
        return self.stop(), released


def wait_until_released(nodes, seconds=60):
    """Waits until no process holds any of the hidraw nodes open (a removed
    node shows as "/dev/hidrawN (deleted)"). Wine 8's HID bus lets go of a
    node once it has dropped the device; two of its devices removed at once
    corrupt its device list: every later device is made but never reaches
    Wine's device list, until Wine's services start afresh. So its devices go
    one at a time."""
    def held():
        for folder in os.listdir("/proc"):
            if not folder.isdigit():
                continue
            try:
                fds = os.listdir(f"/proc/{folder}/fd")
            except OSError:
                continue
            for fd in fds:
                try:
                    target = os.readlink(f"/proc/{folder}/fd/{fd}")
                except OSError:
                    continue
                if target.removesuffix(" (deleted)") in nodes:
                    return True
        return False

    return wait_for(lambda: not held(), seconds, f"Wine to let go of {sorted(nodes)}")


def run_timed(command, cwd, env, user=None, in_wine=False):
    """The command's run and its length; with in_wine, inside the current
    Wine's root (if it has one)."""
    started = time.monotonic()
    completed = subprocess.run(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=400,
                               user=user, group=user, extra_groups=[] if user else None,
                               preexec_fn=in_wine_root if in_wine and wine["root"] else None)
    return completed, time.monotonic() - started


def check_run(scenario, completed, seconds, calls, stdout, problems, stderr=None):
    if completed.stdout != stdout:
        problems.append(f"stdout {completed.stdout!r}, expected {stdout!r}")
    if completed.returncode != scenario["status"]:
        problems.append(f"exit status {completed.returncode}, expected {scenario['status']}")
    if calls != scenario["calls"]:
        problems.append(f"tool calls {calls}, expected {scenario['calls']}")
    if seconds < scenario.get("seconds", 0):
        problems.append(f"took {seconds:.1f} s, less than the {scenario['seconds']} s it must wait")
    if "stderr" in scenario and completed.stderr != stderr:
        problems.append(f"stderr {completed.stderr!r}, expected {stderr!r}")
    if b"stand-in:" in completed.stderr:
        problems.append(f"the stand-in complained: {completed.stderr!r}")


def check_opens(scenario, lives, problems):
    """Every node opened as often as the polls say, every open closed, and
    the node of the other device never opened."""
    other = [life for life in lives if life[0] == OTHER_PRODUCT]
    mine = [life for life in lives if life[0] != OTHER_PRODUCT]
    if len(other) != 1 or other[0][2] != 0:
        problems.append(f"the other device's node was opened: {other}")
    expected = scenario["opens"]
    if len(mine) != len(expected):
        problems.append(f"device lives {mine}, expected {len(expected)}")
    for life, (least, most) in zip(mine, expected):
        if not least <= life[2] <= most:
            problems.append(f"{life[0]} node {life[1]} opened {life[2]} times, expected "
                            f"{least}..{most}")
    for life in lives:
        if life[2] != life[3]:
            problems.append(f"{life[0]} node {life[1]}: {life[2]} opens, {life[3]} closes")
    if scenario.get("vanished") and not (mine and mine[-1][4]):
        problems.append("the device was not destroyed at the flashing step's open")


def wait_hook(product):
    """Stand-in code: move the device, then wait until its node is watched
    and open to the tool's user (udev's ACL comes a little later, and
    udevadm settle may return before udevd has heard of the node), as a real
    tool waits for the device."""
    return (f"set_product {product}\n"
            f"until grep -q '^{product} ' \"$dir/ack\" 2>/dev/null; do sleep 0.05; done\n"
            "node=/dev/$(cut -d' ' -f2 \"$dir/ack\")\n"
            "until [ -r \"$node\" ] && [ -w \"$node\" ]; do sleep 0.05; done\n").encode()


def let_others_reach(*paths):
    """The tree under test may sit in a folder only root can enter (a mktemp
    folder, say); the seat's user must reach the program and the stand-in.
    Only the guest's overlay changes: the host's folders stay as they are."""
    for path in paths:
        folder = os.path.dirname(os.path.abspath(path)) if os.path.isfile(path) else path
        while folder != "/":
            mode = os.stat(folder).st_mode
            if mode & 0o005 != 0o005:
                os.chmod(folder, mode | 0o005)
            folder = os.path.dirname(folder)


def linux_scenario(arguments, name):
    scenario = SCENARIOS[name]
    folder = os.path.join("/tmp/linux", name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    os.chmod(folder, 0o777)  # the seat's user runs the stand-in too
    files = dict(scenario["files"])
    if "delay_2301" not in scenario and "boot_delay" not in files:
        files["on_bw3"] = wait_hook("2301")
    files["on_rw3"] = wait_hook("2300")
    for file_name, data in files.items():
        with open(os.path.join(folder, file_name), "wb") as file:
            file.write(data)
    devices = Devices(arguments.uhid_device, folder, os.path.join(folder, "product"), scenario)
    env = {"PATH": os.path.join(arguments.source, "tests/standin") + ":/usr/sbin:/usr/bin:/sbin:/bin",
           "STANDIN_DIR": folder, "LANG": "C"}
    problems = [] if devices.ready else ["the device did not show up"]
    if "user" in scenario:
        let_others_reach(arguments.program, os.path.join(arguments.source, "tests/standin"))
    if "user" in scenario and not wait_for(lambda: acl_grants(devices.node("2300"), SEAT_USER),
                                           30, "the ACL"):
        problems.append("the seat's user got no ACL on the device's node")
    before = other_maker.lives()
    try:
        pinned = ["taskset", "-c", "0"] if "vanish_at_open" in scenario else []
        completed, seconds = run_timed(pinned + [arguments.program], folder, env,
                                       scenario.get("user"))
    finally:
        lives = devices.stop()
    other_maker.check_untouched(before, problems)
    calls = read(os.path.join(folder, "calls")).decode().splitlines()
    check_run(scenario, completed, seconds, calls, scenario["stdout"], problems,
              scenario.get("stderr"))
    check_opens(scenario, lives, problems)
    record(f"linux {name}", problems, f"{seconds:.1f} s, status {completed.returncode}, "
           f"nodes {[(life[0], life[1], life[2]) for life in lives]}")


def linux_two_runs_scenario(arguments):
    """Two runs of the Linux binary started 10 ms apart on one real device:
    whole runs one after the other, the tool's calls in two unbroken blocks,
    and the second run on the device as the first left it, flashed."""
    folder = "/tmp/linux/two_runs_together"
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    files = {"info": INFO_OLDER, "flash": FLASH, "info_after_flash": INFO_LATEST,
             "on_bw3": wait_hook("2301"), "on_rw3": wait_hook("2300"),
             # A slow info query, so that the runs would overlap.
             "on_aw3": b"sleep 1.5; cat \"$dir/info\"\n",
             "on_flash": b"print_file flash; cp \"$dir/info_after_flash\" \"$dir/info\"\n"}
    for file_name, data in files.items():
        with open(os.path.join(folder, file_name), "wb") as file:
            file.write(data)
    devices = Devices(arguments.uhid_device, folder, os.path.join(folder, "product"), {})
    env = {"PATH": os.path.join(arguments.source, "tests/standin") + ":/usr/sbin:/usr/bin:/sbin:/bin",
           "STANDIN_DIR": folder, "LANG": "C"}
    problems = [] if devices.ready else ["the device did not show up"]
    outcomes = []
    try:
        runs = []
        for _ in range(2):
            runs.append(subprocess.Popen([arguments.program], cwd=folder, env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE))
            time.sleep(0.01)
        for run in runs:
            stdout, stderr = run.communicate(timeout=400)
            outcomes.append((stdout, run.returncode))
            # The run that waits more than three seconds says so, once.
            if stderr and not WAIT_NOTICE.fullmatch(stderr):
                problems.append(f"standard error {stderr!r}")
    finally:
        lives = devices.stop()
    calls = read(os.path.join(folder, "calls")).decode().splitlines()
    expected = [(FLASH.replace(b"\r\n", b"\n") + b"\n", 0), (UP_TO_DATE, 0)]
    if sorted(outcomes) != sorted(expected):
        problems.append(f"outputs and statuses {outcomes}, expected {expected} in either order")
    if calls != QUERY_CALLS + [FLASH_CALL] + QUERY_CALLS:
        problems.append(f"tool calls {calls}, expected two whole runs one after the other")
    for life in lives:
        if life[2] != life[3]:
            problems.append(f"{life[0]} node {life[1]}: {life[2]} opens, {life[3]} closes")
        if life[0] == "2302" and life[2] != 0:
            problems.append(f"the other device's node was opened: {life}")
    record("linux two_runs_together", problems,
           f"statuses {[status for _, status in outcomes]}, calls {calls}")


# What a run held up by another says on standard error, with the holder.
WAIT_NOTICE = re.compile(rb"Waiting for another run of this program, and the updater tool it "
                         rb"started, to end \(process \d+, user [^)]+\)\.\n")


def open_as(user, path):
    """Whether the user can open the node for reading and writing."""
    probe = subprocess.run([sys.executable, "-c", f"import os; os.close(os.open({path!r}, os.O_RDWR))"],
                           user=user, group=user, extra_groups=[], capture_output=True)
    return probe.returncode == 0


def acl_grants(path, user):
    """Whether the node's access ACL has an entry giving the user rw."""
    try:
        acl = os.getxattr(path, "system.posix_acl_access")
    except OSError:
        return False
    entries = (acl[at:at + 8] for at in range(4, len(acl), 8))  # after the version
    return any(int.from_bytes(entry[0:2], "little") == 0x02  # a named user
               and int.from_bytes(entry[2:4], "little") & 0o6 == 0o6
               and int.from_bytes(entry[4:8], "little") == user for entry in entries)


def udev_rule_scenario(arguments):
    """What the rule does, seen on the nodes: the user at the seat may open the
    device's node in both modes, through an ACL (mode and owner stay udev's
    defaults); the other devices' nodes stay closed to that user."""
    folder = "/tmp/linux/udev_rule"
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    request = os.path.join(folder, "product")
    devices = Devices(arguments.uhid_device, folder, request, {})
    problems = [] if devices.ready else ["the device did not show up"]
    seen = []
    try:
        for product in ("2300", "2301"):
            if product == "2301":
                with open(request, "w") as file:
                    file.write("2301\n")
                if not wait_for(lambda: read(devices.ack).startswith(b"2301 "), 30,
                                "bootloader mode"):
                    # Else the controller-mode node would be checked again,
                    # under the bootloader's name.
                    problems.append("the device never came back in bootloader mode")
                    break
                subprocess.run(["udevadm", "settle", "--timeout=30"], check=False)
            # The other device came first: once this node has its ACL, the
            # other one would have had it too.
            wait_for(lambda: acl_grants("/dev/" + read(devices.ack).decode().split()[1],
                                        SEAT_USER), 30, "the ACL")
            for node_product in (product,) + OTHER_DEVICES:
                node = (other_maker.node(node_product) if node_product in OTHER_MAKER
                        else devices.node(node_product) if node_product == OTHER_PRODUCT
                        else "/dev/" + read(devices.ack).decode().split()[1])
                granted = acl_grants(node, SEAT_USER)
                status = os.stat(node)
                mode = stat.S_IMODE(status.st_mode)
                opens = open_as(SEAT_USER, node)
                seen.append(f"{node_product} {node}: acl={granted} mode={mode:o} user-opens={opens}")
                mine = node_product not in OTHER_DEVICES
                if granted != mine or opens != mine:
                    problems.append(f"{node_product} node {node}: ACL for the seat's user {granted}, "
                                    f"the user can open it: {opens}; expected {mine}")
                # An ACL shows its mask in the group bits; others get nothing.
                if mode & 0o007 or status.st_uid != 0 or status.st_gid != 0:
                    problems.append(f"{node}: mode {mode:o}, owner {status.st_uid}:{status.st_gid}")
    finally:
        devices.stop()
    record("udev rule", problems, "; ".join(seen))


# The Wine the Wine stacks run: this system's (Wine 8), or, for the wine10
# stack, Debian 13's Wine 10 from a root of its own, which the guest's /dev,
# /sys, /proc, /run (udev's database) and /tmp are bound into, so that its
# HID bus sees the same kernel devices through the same udevd.
wine = {"root": None, "prefix": None, "stack": "wine", "debug": None, "results": None}


def in_wine_root():
    """For subprocess's preexec_fn: the command runs inside the Wine's root,
    in the folder it was given."""
    folder = os.getcwd()
    os.chroot(wine["root"])
    os.chdir(folder)


def wine_command(command, **options):
    """subprocess.run of one of the Wine's commands (/usr/lib/wine/...)."""
    options.setdefault("env", wine_environment())
    return subprocess.run(command, check=False,
                          preexec_fn=in_wine_root if wine["root"] else None, **options)


def wine_environment():
    return {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C",
            "WINEPREFIX": wine["prefix"], "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml="}


def use_wine10(arguments):
    """Stops this system's Wine and readies Wine 10's root for the wine10 stack."""
    subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=wine_environment(), check=False)
    subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=wine_environment(), check=False,
                   timeout=120)
    root = arguments.wine10_root
    for place in ("/dev", "/sys", "/proc", "/run", "/tmp", arguments.source):
        os.makedirs(root + place, exist_ok=True)
        subprocess.run(["mount", "--rbind", place, root + place], check=True)
    wine.update(root=root, prefix=arguments.wine10_prefix, stack="wine10")


# A real device takes a moment to come back in its other mode. Wine's HID bus
# needs it: its driver opens the new hidraw node, but a device added right
# after another was removed never reaches Wine's device list.
WINE_REENUMERATION_SECONDS = 1.5


# How long Wine gets to put a new device in its own device list, from its HID
# bus opening the node (the list is asked for again and again until then).
WINE_LISTING_LIMIT = 90


# How often a scenario whose device Wine never listed is made in all.
WINE_RUNS = 3


def wine_folder(arguments, root, name, scenario):
    """Gives the scenario's device the time a real one takes to come back,
    and lays out its folder under root: the exe, the stand-in tool and its
    files. Returns the folder, its testbed and the exe."""
    for key in ("delay_2300", "delay_2301"):
        scenario[key] = scenario.get(key, 0) + WINE_REENUMERATION_SECONDS
    folder = os.path.join(root, name)
    testbed = os.path.join(folder, "testbed")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(testbed)
    exe = os.path.join(folder, os.path.basename(arguments.exe))
    shutil.copy2(arguments.exe, exe)
    shutil.copy2(arguments.standin_exe, os.path.join(folder, "lighthouse_watchman_update.exe"))
    for file_name, data in scenario["files"].items():
        with open(os.path.join(testbed, file_name), "wb") as file:
            file.write(data)
    return folder, testbed, exe


def wine_scenario(arguments, name, run=1):
    scenario = dict(SCENARIOS[name])
    stack = wine["stack"]
    folder, testbed, exe = wine_folder(arguments, f"/tmp/{stack}", name, scenario)
    devices = Devices(arguments.uhid_device, testbed, os.path.join(testbed, "product"), scenario)
    problems = [] if devices.ready else ["the device did not show up"]
    start = scenario.get("start", "2300")
    if start != "none":
        # Wine's HID bus opens each hidraw node when udev announces it; the
        # device reaches Wine's device list some seconds later, or never.
        opened = wait_for(lambda: any(life[0] == start and life[2] > 0
                                      for life in report_lines(devices.report)), 60, "Wine")
        if not opened:
            problems.append("Wine's HID bus never opened the device")
    # With no device, the device with other IDs shows that Wine is listing.
    listing = wine_listing(OTHER_PRODUCT if start == "none" else start)
    if not listing["listed"] and run < WINE_RUNS:
        devices.stop_one_by_one()
        time.sleep(WINE_REENUMERATION_SECONDS)
        wine_missed(f"{stack} {name}", listing)
        return wine_scenario(arguments, name, run + 1)
    if not listing["listed"]:
        problems.append(f"Wine never listed the device: {listing['detail']}")
    exe_started = time.monotonic() - devices.started
    try:
        completed, seconds = run_timed(["/usr/lib/wine/wine", exe], folder, wine_environment(),
                                       in_wine=True)
    finally:
        lives, released = devices.stop_one_by_one()
        # Wine loses a device that comes right after another went (see
        # above): the next scenario's devices wait until this one's are gone.
        time.sleep(WINE_REENUMERATION_SECONDS)
    if not released:
        problems.append("Wine's HID bus still held the device's node a minute after it went")
    calls = read(os.path.join(testbed, "calls")).decode().splitlines()
    # Wine had the device in its own list before the run started, so a run
    # that misses it fails here, and is never made again.
    check_run(scenario, completed, seconds, calls, scenario["stdout"].replace(b"\n", b"\r\n"),
              problems, scenario.get("stderr", b"").replace(b"\n", b"\r\n"))
    record(f"{stack} {name}", problems, f"{f'run {run}, ' if run > 1 else ''}{seconds:.1f} s from "
           f"{exe_started:.1f} s of the device log, {listing['detail']}, status "
           f"{completed.returncode}, node opens {[(life[0], life[2]) for life in lives]}")


# The device as a real USB device (tests/guest/usb_gadget.py): it leaves the
# bus and enumerates afresh at each mode change, and may have more than one HID
# interface, all with the device's IDs. name: the uhid scenario it repeats,
# and what differs.
GADGET_SCENARIOS = {
    "no_device": dict(base="no_device"),
    "up_to_date": dict(base="up_to_date"),
    "older_version_flashed": dict(base="older_version_flashed"),
    # How many bootloader-mode attempts miss depends on how long the
    # enumeration takes besides the 3 s; what counts is that some missed
    # and the poll went on to find the device.
    "bootloader_appears_late": dict(base="bootloader_appears_late",
                                    opens=[(5, 5), (1, 59), (60, 60)]),
    "mode_change_never_happens": dict(base="mode_change_never_happens"),
    # Only the first matching node in node order is ever opened.
    "two_interfaces_up_to_date": dict(base="up_to_date", interfaces=2),
    "two_interfaces_older_version_flashed": dict(base="older_version_flashed", interfaces=2),
}
GADGET_WINE_SCENARIOS = ["up_to_date", "older_version_flashed"]


def gadget_scenario(name):
    scenario = dict(SCENARIOS[GADGET_SCENARIOS[name]["base"]])
    scenario.update(GADGET_SCENARIOS[name])
    return scenario


def gadget_report(path):
    """usb_gadget.py's report: one dict per node, in the order made."""
    nodes = []
    for line in read(path).decode().splitlines():
        words = line.split()
        fields = dict(word.split("=", 1) for word in words[2:])
        nodes.append(dict(product=words[0], node=words[1], opens=int(fields["opens"]),
                          closes=int(fields["closes"]), life=int(fields["life"]),
                          interface=int(fields["interface"])))
    return nodes


def node_number(node):
    return int(node["node"][len("hidraw"):])


class GadgetDevices:
    """The device with other IDs from uhid_device, and the device as a USB
    gadget, with its request, ack and report files."""

    def __init__(self, arguments, folder, request, scenario):
        others = os.path.join(folder, "others")
        os.makedirs(others, exist_ok=True)
        self.others = Devices(arguments.uhid_device, others, os.path.join(others, "request"),
                              {"start": "none"})
        self.report = os.path.join(folder, "device-report")
        self.ack = os.path.join(folder, "ack")
        start = scenario.get("start", "2300")
        command = [sys.executable, os.path.join(arguments.source, "tests/guest/usb_gadget.py"),
                   "--request", request, "--ack", self.ack, "--report", self.report,
                   "--start", start, "--interfaces", str(scenario.get("interfaces", 1)),
                   "--delay-2300", str(scenario.get("delay_2300", 0)),
                   "--delay-2301", str(scenario.get("delay_2301", 0))]
        self.log = open(os.path.join(folder, "device-log"), "wb")
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT)
        if start == "2300":
            gadget_ready = wait_for(lambda: read(self.ack).startswith(b"2300 "), 60,
                                    "the USB device")
        else:
            gadget_ready = wait_for(lambda: os.path.exists(self.report), 30, "the USB gadget")
        self.ready = self.others.ready and gadget_ready
        subprocess.run(["udevadm", "settle", "--timeout=30"], check=False)

    def node(self, product):
        if product == OTHER_PRODUCT:
            return self.others.node(product)
        words = read(self.ack).decode().split()
        return "/dev/" + words[1] if len(words) > 1 and words[0] == product else None

    def stop(self):
        """The lives of the devices with other IDs, and the gadget's nodes.
        The devices with other IDs go only once no process holds the gadget's
        nodes (see wait_until_released); whether that came in time is the
        third value."""
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        nodes = gadget_report(self.report)
        released = wait_until_released({"/dev/" + node["node"] for node in nodes})
        return self.others.stop(), nodes, released


def check_gadget_opens(scenario, others, nodes, problems):
    """In each enumeration the device's first node in node order is opened
    as often as the polls say and its other nodes never; every open closed;
    the other device's node never opened."""
    if len(others) != 1 or any(life[2] != 0 or life[3] != 0 for life in others):
        problems.append(f"the other device's node was opened: {others}")
    expected = scenario["opens"]
    lives = sorted({node["life"] for node in nodes})
    if len(lives) != len(expected):
        problems.append(f"{len(lives)} enumerations of the device, expected {len(expected)}")
    interfaces = scenario.get("interfaces", 1)
    for life, (least, most) in zip(lives, expected):
        mine = sorted((node for node in nodes if node["life"] == life), key=node_number)
        if len(mine) != interfaces:
            problems.append(f"enumeration {life}: nodes {mine}, expected {interfaces}")
            continue
        first, rest = mine[0], mine[1:]
        if not least <= first["opens"] <= most:
            problems.append(f"enumeration {life}: first node {first['node']} opened "
                            f"{first['opens']} times, expected {least}..{most}")
        for node in rest:
            if node["opens"]:
                problems.append(f"enumeration {life}: node {node['node']} (interface "
                                f"{node['interface']}) opened {node['opens']} times: only the "
                                f"first matching node may be")
    for node in nodes:
        if node["opens"] != node["closes"]:
            problems.append(f"{node['node']}: {node['opens']} opens, {node['closes']} closes")


def gadget_linux_scenario(arguments, name):
    scenario = gadget_scenario(name)
    folder = os.path.join("/tmp/linux-usb", name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    files = dict(scenario["files"])
    if "delay_2301" not in scenario and "boot_delay" not in files:
        files["on_bw3"] = wait_hook("2301")
    files["on_rw3"] = wait_hook("2300")
    for file_name, data in files.items():
        with open(os.path.join(folder, file_name), "wb") as file:
            file.write(data)
    devices = GadgetDevices(arguments, folder, os.path.join(folder, "product"), scenario)
    env = {"PATH": os.path.join(arguments.source, "tests/standin") + ":/usr/sbin:/usr/bin:/sbin:/bin",
           "STANDIN_DIR": folder, "LANG": "C"}
    problems = [] if devices.ready else ["the devices did not show up"]
    before = other_maker.lives()
    try:
        completed, seconds = run_timed([arguments.program], folder, env)
    finally:
        others, nodes, _ = devices.stop()
    other_maker.check_untouched(before, problems)
    calls = read(os.path.join(folder, "calls")).decode().splitlines()
    check_run(scenario, completed, seconds, calls, scenario["stdout"], problems)
    check_gadget_opens(scenario, others, nodes, problems)
    record(f"linux-usb {name}", problems, f"{seconds:.1f} s, status {completed.returncode}, "
           f"nodes {[(n['product'], n['node'], n['interface'], n['opens']) for n in nodes]}")


def gadget_udev_rule_scenario(arguments):
    """The rule on a real USB device: the seat's user gets an ACL on the
    device's node in both modes, and none on the other devices' nodes."""
    folder = "/tmp/linux-usb/udev_rule"
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    request = os.path.join(folder, "product")
    devices = GadgetDevices(arguments, folder, request, {})
    problems = [] if devices.ready else ["the devices did not show up"]
    seen = []
    try:
        for product in ("2300", "2301"):
            if product == "2301":
                with open(request, "w") as file:
                    file.write("2301\n")
                wait_for(lambda: read(devices.ack).startswith(b"2301 "), 60, "bootloader mode")
                subprocess.run(["udevadm", "settle", "--timeout=30"], check=False)
            # The other devices came first: once this node has its ACL, they
            # would have had theirs too.
            wait_for(lambda: acl_grants(devices.node(product) or "/nonexistent", SEAT_USER), 30,
                     "the ACL")
            for node_product in (product,) + OTHER_DEVICES:
                node = (other_maker.node(node_product) if node_product in OTHER_MAKER
                        else devices.node(node_product))
                if node is None:
                    problems.append(f"no node for {node_product}")
                    continue
                granted = acl_grants(node, SEAT_USER)
                opens = open_as(SEAT_USER, node)
                seen.append(f"{node_product} {node}: acl={granted} user-opens={opens}")
                mine = node_product not in OTHER_DEVICES
                if granted != mine or opens != mine:
                    problems.append(f"{node_product} node {node}: ACL for the seat's user {granted}, "
                                    f"the user can open it: {opens}; expected {mine}")
    finally:
        devices.stop()
    record("linux-usb udev rule", problems, "; ".join(seen))


def wine_hid_interfaces():
    """Wine's own list of HID interfaces in this boot, from its registry:
    {interface path: whether Wine has it as present}, and the query's time."""
    key = ("HKLM\\System\\CurrentControlSet\\Control\\DeviceClasses\\"
           "{4d1e55b2-f16f-11cf-88cb-001111000030}")
    started = time.monotonic()
    listing = wine_command(["/usr/lib/wine/wine", "reg", "query", key, "/s"],
                           stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120).stdout.decode(errors="replace")
    if wine["debug"]:
        with open(os.path.join(wine["results"], "wine-hid-listings.log"), "a") as file:
            file.write(f"=== {time.monotonic():.1f}\n{listing}")
    interfaces, current = {}, None
    for line in listing.splitlines():
        if line.startswith("HKEY_") and key[-38:] in line.lower():
            part = line[line.lower().index(key[-38:]) + 38:].split("\\")
            current = part[1] if len(part) > 1 and part[1] else None
            if current:
                interfaces.setdefault(current, False)
        elif current and line.split()[:3] == ["Linked", "REG_DWORD", "0x1"]:
            interfaces[current] = True
    return interfaces, time.monotonic() - started


def wine_listing(product):
    """Asks Wine's own device list, until it has the device 28DE:product as
    present or WINE_LISTING_LIMIT s have passed: whether it was "listed", its
    interface "paths", and a "detail" with the wait and how many HID
    interfaces Wine has registered in this boot (each device life adds its
    own)."""
    started = time.monotonic()
    while True:
        interfaces, _ = wine_hid_interfaces()
        paths = [path for path, linked in interfaces.items()
                 if linked and f"vid_28de&pid_{product}" in path.lower()]
        waited = time.monotonic() - started
        if paths or waited >= WINE_LISTING_LIMIT:
            return dict(listed=bool(paths), paths=paths,
                        detail=f"{'listed' if paths else 'not listed'} by Wine after {waited:.1f} s "
                               f"({len(interfaces)} HID interfaces registered, "
                               f"{sum(interfaces.values())} present)")
        time.sleep(1)


def wine_missed(label, listing):
    """Wine's services afresh after Wine left the device out of its own list:
    once it has missed one, that boot's later devices stayed unlisted too."""
    print(f"{label}: Wine missed the device ({listing['detail']}); its services afresh, "
          f"and once more", flush=True)
    restart_wine()


def gadget_wine_scenario(arguments, name, run=1):
    scenario = gadget_scenario(name)
    stack = wine["stack"] + "-usb"
    folder, testbed, exe = wine_folder(arguments, f"/tmp/{stack}", name, scenario)
    devices = GadgetDevices(arguments, testbed, os.path.join(testbed, "product"), scenario)
    problems = [] if devices.ready else ["the devices did not show up"]
    # Wine's HID bus opens each hidraw node when udev announces it; the
    # device reaches Wine's device list some seconds later.
    if not wait_for(lambda: any(node["opens"] > 0 for node in gadget_report(devices.report)),
                    60, "Wine"):
        problems.append("Wine's HID bus never opened the device")
    listing = wine_listing("2300")
    if not listing["listed"] and run < WINE_RUNS:
        devices.stop()
        time.sleep(WINE_REENUMERATION_SECONDS)
        wine_missed(f"{stack} {name}", listing)
        return gadget_wine_scenario(arguments, name, run + 1)
    if not listing["listed"]:
        problems.append(f"Wine never listed the device: {listing['detail']}")
    try:
        completed, seconds = run_timed(["/usr/lib/wine/wine", exe], folder, wine_environment(),
                                       in_wine=True)
    finally:
        others, nodes, released = devices.stop()
        time.sleep(WINE_REENUMERATION_SECONDS)
    if not released:
        problems.append("Wine's HID bus still held the device's nodes a minute after they went")
    calls = read(os.path.join(testbed, "calls")).decode().splitlines()
    check_run(scenario, completed, seconds, calls, scenario["stdout"].replace(b"\n", b"\r\n"),
              problems, scenario.get("stderr", b"").replace(b"\n", b"\r\n"))
    # This device life's own path, as Wine listed it before the run.
    if listing["listed"] and not all("&mi_00" in path.lower() for path in listing["paths"]):
        problems.append(f"a SetupAPI path of the device lacks &mi_00: {listing['paths']}")
    record(f"{stack} {name}", problems, f"{f'run {run}, ' if run > 1 else ''}{seconds:.1f} s, "
           f"{listing['detail']}, status {completed.returncode}, paths {listing['paths']}, "
           f"node opens {[(n['product'], n['opens']) for n in nodes]}")


def timing(what, seconds):
    """A part's length, in the form the tiers' logs share ("timing: ... N s")."""
    print(f"timing: {what} {seconds:.0f} s", flush=True)


def guarded(label, scenario, *parameters):
    """A scenario that breaks down (a run that never ends, say) fails alone.
    Its whole length, devices and any run made again included, is logged."""
    started = time.monotonic()
    try:
        scenario(*parameters)
    except Exception as error:  # noqa: BLE001 - any breakdown is a failure
        record(label, [f"broke down: {error!r}"], "no result")
    finally:
        timing(f"scenario {label}", time.monotonic() - started)


def start_udevd(arguments):
    os.makedirs("/etc/udev/rules.d", exist_ok=True)
    shutil.copy2(os.path.join(arguments.source, "udev/70-korrind-bootloader.rules"),
                 "/etc/udev/rules.d/")
    # What logind would write for a user logged in at the seat: udev's
    # uaccess rule gives that user an ACL on every node tagged for it.
    os.makedirs("/run/systemd/seats", exist_ok=True)
    with open("/run/systemd/seats/seat0", "w") as file:
        file.write(f"ACTIVE=c1\nACTIVE_UID={SEAT_USER}\n")
    subprocess.run(["/lib/systemd/systemd-udevd", "--daemon", "--resolve-names=never"], check=True)
    subprocess.run(["udevadm", "trigger", "--action=add"], check=False)
    subprocess.run(["udevadm", "settle", "--timeout=60"], check=False)


def start_wine():
    # One server and one set of Wine's own services (with the HID bus) for all
    # runs, started here, away from the timed runs.
    # With --wine-debug, the services (and so the HID bus) write Wine's debug
    # channels to RESULTS/wine-services.log.
    services = dict(env=dict(wine_environment(), WINEDEBUG=wine["debug"] or "-all"))
    log = open(os.path.join(wine["results"], "wine-services.log"), "ab") if wine["debug"] else None
    if log:
        services["stderr"] = log
    wine_command(["/usr/lib/wine/wineserver", "-p"], **services)
    started = time.monotonic()
    wine_command(["/usr/lib/wine/wine", "cmd", "/c", "exit", "0"], stdin=subprocess.DEVNULL,
                 stdout=subprocess.DEVNULL, timeout=300, **services)
    if log:
        log.close()
    version = wine_command(["/usr/lib/wine/wine", "--version"], capture_output=True, text=True,
                           timeout=60).stdout.strip()
    timing(f"{wine['stack']} start", time.monotonic() - started)
    print(f"{version} started", flush=True)


def restart_wine():
    wine_command(["/usr/lib/wine/wineserver", "-k"])
    wine_command(["/usr/lib/wine/wineserver", "-w"], timeout=120)
    start_wine()


def run_wine_stack(arguments, names, gadget_names):
    """The current Wine's server and services started, then its scenarios
    over uhid devices and over the USB device."""
    time.sleep(WINE_REENUMERATION_SECONDS)
    start_wine()
    for name in names:
        guarded(f"{wine['stack']} {name}", wine_scenario, arguments, name)
    for name in gadget_names:
        guarded(f"{wine['stack']}-usb {name}", gadget_wine_scenario, arguments, name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--uhid-device", required=True)
    parser.add_argument("--exe")
    parser.add_argument("--standin-exe")
    parser.add_argument("--wineprefix")
    parser.add_argument("--wine10-root", help="a root with Wine 10, for the wine10 stack")
    parser.add_argument("--wine10-prefix")
    parser.add_argument("--wine-debug", help="WINEDEBUG for Wine's services (+hid, say)")
    parser.add_argument("--only", nargs="*",
                        help="linux, wine, udev, linux-usb, wine-usb, udev-usb, wine10, "
                             "wine10-usb, or STACK:NAME for one scenario")
    arguments = parser.parse_args()
    wanted = set(arguments.only or [])
    wine.update(prefix=arguments.wineprefix, debug=arguments.wine_debug, results=arguments.results)

    def chosen(stack, name=None):
        return not wanted or stack in wanted or f"{stack}:{name}" in wanted

    # The host times the boot by this file's arrival (scripts/test-guest);
    # the kernel's own count leaves out the firmware and the kernel's load.
    with open(os.path.join(arguments.results, "booted"), "w") as file:
        file.write("booted\n")
    with open("/proc/uptime") as uptime:
        timing("kernel to the first scenario", float(uptime.read().split()[0]))
    started = time.monotonic()
    start_udevd(arguments)
    global other_maker
    other_maker = OtherMakerDevices(arguments.uhid_device)
    for name in SCENARIOS:
        if chosen("linux", name):
            guarded(f"linux {name}", linux_scenario, arguments, name)
    if chosen("linux", "two_runs_together"):
        guarded("linux two_runs_together", linux_two_runs_scenario, arguments)
    if chosen("udev"):
        guarded("udev rule", udev_rule_scenario, arguments)
    for name in GADGET_SCENARIOS:
        if chosen("linux-usb", name):
            guarded(f"linux-usb {name}", gadget_linux_scenario, arguments, name)
    if chosen("udev-usb"):
        guarded("linux-usb udev rule", gadget_udev_rule_scenario, arguments)
    wine_names = [name for name in WINE_SCENARIOS if chosen("wine", name)]
    gadget_wine_names = [name for name in GADGET_WINE_SCENARIOS if chosen("wine-usb", name)]
    if arguments.exe and (wine_names or gadget_wine_names):
        # With another maker's devices present, Wine 8.0 in the guest stopped
        # listing the device from the second scenario on: the exe runs
        # without them here (the stand-in tier has them).
        other_maker.stop()
        run_wine_stack(arguments, wine_names, gadget_wine_names)
    wine10_names = [name for name in WINE10_SCENARIOS if chosen("wine10", name)]
    # The USB device's scenarios under Wine 10 only when asked for by name: a
    # device with two HID interfaces is lost across a mode change there as
    # under Wine 8 (wine10-usb:two_interfaces_up_to_date measures it again).
    gadget_wine10_names = [name for name in GADGET_SCENARIOS
                           if "wine10-usb" in wanted or f"wine10-usb:{name}" in wanted]
    if arguments.exe and arguments.wine10_root and (wine10_names or gadget_wine10_names):
        other_maker.stop()
        use_wine10(arguments)
        run_wine_stack(arguments, wine10_names, gadget_wine10_names)
    # Each scenario's folder, for a look at what went wrong.
    for stack in ("linux", "wine", "linux-usb", "wine-usb", "wine10", "wine10-usb"):
        if os.path.isdir(f"/tmp/{stack}"):
            shutil.copytree(f"/tmp/{stack}", os.path.join(arguments.results, stack),
                            ignore=shutil.ignore_patterns("*.exe"), dirs_exist_ok=True)

    failed = [lines for passed, lines in results if not passed]
    verdict = (f"{len(results)} scenarios, {len(failed)} failed, "
               f"{time.monotonic() - started:.0f} s in the guest")
    with open(os.path.join(arguments.results, "summary"), "w") as file:
        for _, lines in results:
            file.write("\n".join(lines) + "\n")
        file.write(("ALL PASSED: " if results and not failed else "FAILED: ") + verdict + "\n")
    print(verdict, flush=True)
    return 1 if failed or not results else 0


if __name__ == "__main__":
    sys.exit(main())
