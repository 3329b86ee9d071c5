#!/usr/bin/python3
"""The Linux guards on a real Debian machine, booted under QEMU.

The machine is a root from Debian's own packages (scripts/debian-image) with
systemd as PID 1, udevd, logind, polkitd, dbus and sshd, booted with Debian's
kernel. Nothing in it is a stand-in but the updater tool; the device is a
real kernel HID device made through /dev/uhid (tests/guest/uhid_device.cpp)
and, for one more run at the seat, a USB device on the kernel's software USB
controllers (tests/guest/usb_gadget.py).
In one boot this script:

- installs the release's .deb with apt;
- at the seat (getty's autologin on tty1, an active seat0 session), checks
  the user's ACL on the device's node in both modes, runs the program as that
  user through a flash, and during it reads logind's inhibitor list, asks
  logind whether a suspend and a power-off may go ahead, as that user, as
  another user over ssh and as root, and presses the machine's power button;
- runs the program over ssh, a remote session, through a flash, and as
  another user over ssh, who may not open the device's node;
- runs it from the systemd unit that the administrators' guide gives, and
  from one with systemd's default KillMode, and stops each during the flash;
- purges the package and checks that it is gone.

Each check prints PASS or FAIL; what logind answered is printed as MEASURED
lines, for the administrators' guide. Results go to RESULTS/summary, ending
with a verdict line.

Usage: machine.py --release NAME (--image FILE | --root DIR) --kernel FILE
                  --initrd FILE --share DIR --results DIR --source DIR
                  [--case NAME ...]
"""
import argparse
import importlib.util
import json
import os
import re
import shlex
import socket
import subprocess
import sys
import time

SEAT_USER = "alice"
OTHER_USER = "bob"
PROGRAM = "/usr/bin/korrind_bootloader_update"
RULE = "/usr/lib/udev/rules.d/70-korrind-bootloader.rules"
PACKAGE = "korrind-bootloader-update"
WHO = "korrind_bootloader_update"
BANNER = b"Updater for the guest's device\r\n"
INFO_OLDER = BANNER + b"Hardware revision:  84020006\r\nBootloader version: 1400000000\r\n"
FLASH = b"Writing %s: 0%\r50%\r100%\r\nVerify %d%% OK\nDone."
FLASHED_STDOUT = FLASH.replace(b"\r\n", b"\n") + b"\n"
CALLS = ["-bw3", "-aw3", "-Rw3", "--target=bootloader zandor_korrind_bootloader.fw",
         "flash ended"]
# How long a flash may wait for the test before it ends anyway: no run of the
# tier can hang on a test that went wrong.
FLASH_HOLD_SECONDS = 300
# apt under emulation: over 120 s when the machine's cores are shared.
APT_SECONDS = 600

results = []  # (passed, line)


def check(name, passed, detail=""):
    line = f"{'PASS' if passed else 'FAIL'} {name}" + (f": {detail}" if detail else "")
    results.append((passed, line))
    print(line, flush=True)
    return passed


def measured(name, value):
    line = f"MEASURED {name}: {value}"
    results.append((True, line))
    print(line, flush=True)


def timing(what, seconds):
    """A part's length, in the form the tiers' logs share ("timing: ... N s")."""
    line = f"timing: {what} {seconds:.0f} s"
    results.append((True, line))
    print(line, flush=True)


def timed(what, action, *parameters):
    began = time.monotonic()
    try:
        return action(*parameters)
    finally:
        timing(what, time.monotonic() - began)


def wait_for(predicate, seconds, interval=0.5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def free_port():
    """A free high port on loopback, for the guest's sshd."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def program_constants(source):
    """The program's notices, as the document check reads them."""
    spec = importlib.util.spec_from_file_location(
        "check_user_documents", os.path.join(source, "tests/check_user_documents.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.read_constants(source)


class MachineGone(Exception):
    """QEMU has ended: the machine powered off, or crashed."""


def root_device(arguments):
    """QEMU's options for the Debian root: its disk image, read-only (the
    machine writes into a tmpfs overlay, so each boot starts clean), or its
    folder over 9p."""
    if arguments.image:
        return ["-drive", f"file={arguments.image},format=raw,if=virtio,readonly=on"]
    return ["-virtfs", f"local,path={arguments.root},mount_tag=debianroot,security_model=none,"
                       "readonly=on,multidevs=remap"]


class Machine:
    """QEMU with the Debian root, its sshd on a loopback port and its QMP."""

    def __init__(self, arguments):
        self.arguments = arguments
        self.key = os.path.join(arguments.share, "id")
        self.port = free_port()
        self.qmp_path = os.path.join(arguments.results, "qmp.sock")
        console = os.path.join(arguments.results, "console.log")
        command = [
            # qemu64: under software emulation -cpu max makes the guest's
            # libraries pick vector code that QEMU emulates slowly. One vCPU:
            # beside other machines and builds (scripts/test), two vCPUs on
            # this machine's two cores spend their time waiting on each other.
            "qemu-system-x86_64", "-accel", "tcg,thread=multi", "-cpu", "qemu64",
            "-smp", "1", "-m", "2G", "-nodefaults", "-no-user-config", "-display", "none",
            # A VGA device gives the machine its virtual terminals, and so
            # getty its tty1 and logind its seat.
            "-vga", "std",
            "-serial", f"file:{console}",
            "-kernel", arguments.kernel, "-initrd", arguments.initrd,
            "-append", "console=ttyS0 panic=-1 loglevel=4",
            *root_device(arguments),
            "-virtfs", f"local,path={arguments.share},mount_tag=korrindshare,security_model=none",
            "-netdev", f"user,id=net0,hostfwd=tcp:127.0.0.1:{self.port}-:22",
            "-device", "virtio-net-pci,netdev=net0",
            "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
        ]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL)

    def ssh_command(self, user, command):
        # One connection per user, kept open: a key exchange under emulation
        # takes seconds.
        control = os.path.join(self.arguments.results, f"ssh-{user}")
        return ["ssh", "-i", self.key, "-p", str(self.port), "-o", "BatchMode=yes",
                "-o", "ControlMaster=no", "-o", f"ControlPath={control}",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "ConnectTimeout=20", "-o", "LogLevel=ERROR", f"{user}@127.0.0.1", command]

    def keep_connections(self):
        """Opens the connection that each user's commands then share; its
        process keeps no descriptor of ours."""
        for user in ("root", SEAT_USER, OTHER_USER):
            command = self.ssh_command(user, "")[:-1]
            command[command.index("ControlMaster=no")] = "ControlMaster=yes"
            subprocess.run(command[:-1] + ["-o", "ControlPersist=900", "-N", "-f", command[-1]],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300, check=False)

    def run(self, user, command, timeout=120):
        """Runs command over ssh as user: (exit status, stdout, stderr)."""
        if not self.running():
            raise MachineGone()
        try:
            completed = subprocess.run(self.ssh_command(user, command), capture_output=True,
                                       timeout=timeout, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            return -1, b"", b"timed out"
        return completed.returncode, completed.stdout, completed.stderr

    def root(self, command, timeout=120):
        status, out, err = self.run("root", command, timeout)
        if status != 0:
            print(f"  (root: {command!r} exited {status}: {err.decode(errors='replace')[-400:]})",
                  flush=True)
        return out.decode(errors="replace")

    def start(self, user, command):
        """Starts command over ssh as user, without waiting for it."""
        return subprocess.Popen(self.ssh_command(user, command), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)

    def qmp(self, execute):
        with socket.socket(socket.AF_UNIX) as qmp:
            qmp.settimeout(10)
            qmp.connect(self.qmp_path)
            stream = qmp.makefile("rwb")
            stream.readline()  # the greeting
            for message in ({"execute": "qmp_capabilities"}, {"execute": execute}):
                stream.write(json.dumps(message).encode() + b"\n")
                stream.flush()
                # Events (a POWERDOWN, say) may come before the answer.
                reply = {}
                while "return" not in reply and "error" not in reply:
                    reply = json.loads(stream.readline() or b'{"error": "closed"}')
            return reply

    def running(self):
        return self.process.poll() is None

    def quit(self):
        for user in ("root", SEAT_USER, OTHER_USER):
            subprocess.run(self.ssh_command(user, "")[:-2] + ["-O", "exit", "x"],
                           capture_output=True, timeout=30, check=False)
        if self.running():
            try:
                self.qmp("quit")
            except OSError:
                pass
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def seat_run(machine, name, command, timeout=30):
    """Leaves command for the seat's shell; returns a function that reads its
    (status or None, stdout, stderr)."""
    machine.root(f"cat > /tmp/seat/{name}.tmp <<'EOF'\n{command}\nEOF\n"
                 f"mv /tmp/seat/{name}.tmp /tmp/seat/{name}.cmd")

    def read_file(suffix):
        status, out, _ = machine.run("root", f"cat /tmp/seat/{name}.{suffix} 2>/dev/null")
        return out.decode(errors="replace") if status == 0 else None

    def result():
        # The output is read only once the status is there, each file as it
        # is, its last newline too.
        status = (read_file("status") or "").strip()
        if not status.lstrip("-").isdigit():
            return None, "", ""
        return int(status), read_file("out") or "", read_file("err") or ""
    return result


def seat_answer(machine, name, command, timeout=60):
    read = seat_run(machine, name, command)
    wait_for(lambda: read()[0] is not None, timeout)
    return read()


def hook(product, record_acl):
    """Stand-in code run as the tool: moves the device, waits until its new
    node is watched and open to the tool's user (udev's ACL comes a little
    later), as a real tool waits for the device, and keeps the node's ACL."""
    return (f"set_product {product}\n"
            "n=0\n"
            f"until grep -q '^{product} ' \"$dir/ack\" 2>/dev/null || [ $n -ge 600 ]; do "
            "sleep 0.1; n=$((n+1)); done\n"
            "node=/dev/$(cut -d' ' -f2 \"$dir/ack\")\n"
            "n=0\n"
            "until { [ -r \"$node\" ] && [ -w \"$node\" ]; } || [ $n -ge 300 ]; do "
            "sleep 0.1; n=$((n+1)); done\n"
            + (f"getfacl -cp \"$node\" > \"$dir/acl-{product}\" 2>&1\n" if record_acl else ""))


# The flash tells the test it has begun and waits for its word: the checks
# run while it is under way. It ends on its own after FLASH_HOLD_SECONDS.
FLASH_HOOK = ("touch \"$dir/flashing\"\n"
              "n=0\n"
              f"until [ -e \"$dir/release\" ] || [ $n -ge {FLASH_HOLD_SECONDS * 10} ]; do "
              "sleep 0.1; n=$((n+1)); done\n"
              "cat \"$dir/flash\"\n"
              "echo 'flash ended' >> \"$dir/calls\"\n")


# The device's makers, each in a transient unit: a kernel HID device through
# /dev/uhid, or a USB device that the machine's own USB stack enumerates (a
# configfs HID gadget on dummy_hcd, its software host and device sides).
UHID_DEVICE = "/korrind-share/uhid_device"
USB_DEVICE = "/usr/bin/python3 /korrind-share/usb_gadget.py"


def prepare_run(machine, name, record_acl=False, maker=UHID_DEVICE):
    """A stand-in folder /tmp/run-NAME and the device, made by maker in a
    transient unit; returns the folder once the device's node is there."""
    folder = f"/tmp/run-{name}"
    files = {"info": INFO_OLDER, "flash": FLASH,
             "on_bw3": hook("2301", record_acl).encode(),
             "on_rw3": hook("2300", record_acl).encode(), "on_flash": FLASH_HOOK.encode()}
    script = [f"rm -rf {folder} && mkdir -p {folder} && chmod 777 {folder}"]
    for file_name, data in files.items():
        script.append(f"printf '%s' {shlex.quote(data.decode('latin-1'))} > {folder}/{file_name}")
    script.append(f"systemd-run --quiet --collect --unit=korrind-device-{name} "
                  f"{maker} "
                  f"--request {folder}/product --ack {folder}/ack --report {folder}/device-report "
                  "--start 2300")
    machine.root("\n".join(script))
    wait_for(lambda: machine.root(f"grep -c '^2300 ' {folder}/ack 2>/dev/null; true").strip() == "1"
             and machine.root(f"udevadm settle --timeout=30; echo ok").strip() == "ok", 60)
    return folder


def device_node(machine, folder, product="2300"):
    line = machine.root(f"grep '^{product} ' {folder}/ack | tail -n 1").split()
    return "/dev/" + line[1] if len(line) == 2 else None


def stop_device(machine, name):
    machine.root(f"systemctl stop korrind-device-{name} 2>/dev/null; true")


def program_command(folder):
    return (f"cd {folder} && env STANDIN_DIR={folder} "
            "PATH=/korrind-share/standin:/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "
            f"{PROGRAM}")


def inhibitors(machine):
    """logind's inhibitor list: (what, who, why, mode, uid, pid) each, or None
    when it could not be read: a failed query is no answer, never an empty
    list."""
    status, out, err = machine.run(
        "root", "busctl --json=short call org.freedesktop.login1 /org/freedesktop/login1 "
                "org.freedesktop.login1.Manager ListInhibitors")
    try:
        if status != 0:
            raise ValueError(f"busctl exited {status}")
        return [tuple(each) for each in json.loads(out)["data"][0]]
    except (ValueError, KeyError, IndexError, TypeError) as error:
        print(f"  (logind's inhibitor list unread: {error}; {err.decode(errors='replace')[-300:]})",
              flush=True)
        return None


def the_runs_locks(machine):
    """The run's (what, mode) locks in logind's list, or None when the list
    could not be read."""
    listed = inhibitors(machine)
    return None if listed is None else [(each[0], each[3]) for each in listed if each[1] == WHO]


def kinds(locks, mode):
    return {kind for what, each_mode in locks or [] if each_mode == mode
            for kind in what.split(":")}


def ask_logind(machine, method, as_seat_user=False, user="root"):
    command = ("busctl call org.freedesktop.login1 /org/freedesktop/login1 "
               f"org.freedesktop.login1.Manager {method}")
    if as_seat_user:
        status, out, err = seat_answer(machine, f"ask-{method}", command)
    else:
        status, out, err = machine.run(user, command)
        out = out.decode(errors="replace")
    match = re.search(r'"(\w+)"', out)
    return match.group(1) if match else f"(no answer: {status} {err!r})"


def flash_begun(machine, folder):
    return machine.root(f"test -e {folder}/flashing && echo y; true").strip() == "y"


def finish_flash(machine, folder):
    machine.root(f"touch {folder}/release")


def check_calls(machine, name, folder):
    calls = machine.root(f"cat {folder}/calls").splitlines()
    return check(f"{name}: the tool's calls, the flash to its end", calls == CALLS, str(calls))


def at_the_seat(machine, release):
    session = machine.root(f"loginctl show-user {SEAT_USER} -p Display --value").strip()
    state = machine.root(f"loginctl show-session {session} -p Seat -p TTY -p Remote -p Active "
                         "-p State -p Class").split()
    check("getty's autologin gives the seat's user an active seat0 session on tty1",
          {"Seat=seat0", "TTY=tty1", "Remote=no", "Active=yes", "Class=user"} <= set(state),
          " ".join(state))
    wait_for(lambda: machine.root("test -e /tmp/seat/ready && echo ok; true").strip() == "ok", 60)

    folder = prepare_run(machine, "seat", record_acl=True)
    node = device_node(machine, folder)
    wait_for(lambda: f"user:{SEAT_USER}:rw-" in machine.root(f"getfacl -cp {node}"), 30)
    acl = machine.root(f"getfacl -cp {node}") if node else ""
    check("the controller-mode node is the seat user's by logind's ACL",
          f"user:{SEAT_USER}:rw-" in acl, f"{node}: {acl.split()}")

    read = seat_run(machine, "seat-run", program_command(folder))
    # Until the flash begins, or the run has ended without one.
    flashing = wait_for(lambda: flash_begun(machine, folder) or read()[0] is not None, 240) \
        and flash_begun(machine, folder)
    if not check("the seat user's run, without root, reaches the flash", flashing,
                 str(read())):
        finish_flash(machine, folder)
        stop_device(machine, "seat")
        return
    locks = the_runs_locks(machine)
    measured(f"{release} seat run's locks", locks)
    check("during the seat user's flash, logind lists the run's block on sleep, shutdown and idle",
          {"sleep", "shutdown", "idle"} <= kinds(locks, "block"), str(locks))
    for method in ("CanSuspend", "CanPowerOff"):
        measured(f"{release} {method} during the seat user's flash, the same user at the seat",
                 ask_logind(machine, method, as_seat_user=True))
        measured(f"{release} {method} during the seat user's flash, another user over ssh",
                 ask_logind(machine, method, user=OTHER_USER))
        measured(f"{release} {method} during the seat user's flash, root",
                 ask_logind(machine, method))
    # The power button: logind reacts at once, or not at all.
    since = machine.root("date +%s").strip()
    reply = machine.qmp("system_powerdown")
    time.sleep(8)
    journal = machine.root(f"journalctl -b -o cat -u systemd-logind --since=@{since}")
    measured(f"{release} logind after the power button during the flash",
             " | ".join(journal.splitlines()[-4:]))
    state = machine.root("systemctl is-system-running")
    check("the power button during the flash leaves the machine on",
          "return" in reply and "Power key" in journal and state.strip() in ("running", "degraded"),
          f"{reply} {state.strip()}")
    finish_flash(machine, folder)
    ended = wait_for(lambda: read()[0] is not None, 120)
    status, stdout, stderr = read()
    check("the seat user's run ends its flash with status 0 and the tool's output, no notice",
          ended and status == 0 and stdout.encode() == FLASHED_STDOUT and stderr == "",
          f"status {status}, stdout {stdout!r}, stderr {stderr!r}")
    check_calls(machine, "seat run", folder)
    for product in ("2301", "2300"):
        acl = machine.root(f"cat {folder}/acl-{product}")
        check(f"after the switch to {product}, the new node is the seat user's by its ACL",
              f"user:{SEAT_USER}:rw-" in acl, str(acl.split()))
    check("once the run has ended, logind lists no lock of it",
          wait_for(lambda: the_runs_locks(machine) == [], 30), str(the_runs_locks(machine)))
    stop_device(machine, "seat")


def at_the_seat_over_usb(machine):
    """The seat user's run with the device on the machine's USB stack, where
    udev sees a USB device above the HID one, as with a device plugged in."""
    loaded = machine.root("modprobe -a dummy_hcd libcomposite usb_f_hid && echo loaded").strip()
    if not check("the kernel's software USB controllers and HID gadget load", loaded == "loaded",
                 loaded):
        return
    folder = prepare_run(machine, "seat-usb", record_acl=True, maker=USB_DEVICE)
    node = device_node(machine, folder)
    # This run's flash ends at once: the seat run above has held one.
    finish_flash(machine, folder)
    path = machine.root(f"readlink -f /sys/class/hidraw/{os.path.basename(node)}/device"
                        if node else "true").strip()
    wait_for(lambda: f"user:{SEAT_USER}:rw-" in machine.root(f"getfacl -cp {node}"), 30)
    acl = machine.root(f"getfacl -cp {node}") if node else ""
    check("over USB, the controller-mode node is a USB device's and the seat user's by "
          "logind's ACL", "/dummy_hcd." in path and "/usb" in path
          and f"user:{SEAT_USER}:rw-" in acl, f"{node} at {path}: {acl.split()}")
    status, stdout, stderr = seat_answer(machine, "seat-usb-run", program_command(folder), 300)
    check("over USB, the seat user's run, without root, ends its flash with status 0 and the "
          "tool's output, no notice",
          status == 0 and stdout.encode() == FLASHED_STDOUT and stderr == "",
          f"status {status}, stdout {stdout!r}, stderr {stderr!r}")
    check_calls(machine, "seat run over USB", folder)
    for product in ("2301", "2300"):
        acl = machine.root(f"cat {folder}/acl-{product}")
        check(f"over USB, after the switch to {product}, the new node is the seat user's by its "
              "ACL", f"user:{SEAT_USER}:rw-" in acl, str(acl.split()))
    stop_device(machine, "seat-usb")


def ssh_run_through_flash(machine, folder):
    """The seat user's run over ssh: whether it reached its flash, the locks
    logind listed for it then, and, once the flash was let end, the run and
    its output."""
    run = machine.start(SEAT_USER, program_command(folder))
    flashing = wait_for(lambda: flash_begun(machine, folder) or run.poll() is not None, 240) \
        and flash_begun(machine, folder)
    locks = the_runs_locks(machine) if flashing else []
    finish_flash(machine, folder)
    try:
        stdout, stderr = run.communicate(timeout=180)
    except subprocess.TimeoutExpired:
        run.kill()
        stdout, stderr = run.communicate()
    return flashing, locks, run, stdout, stderr


def over_ssh(machine, release, constants):
    # What logind grants a remote session, asked by systemd's own tool.
    for what in ("sleep:shutdown", "sleep", "shutdown"):
        status, _, _ = machine.run(SEAT_USER, f"systemd-inhibit --what={what} --mode=delay true")
        measured(f"{release} systemd-inhibit --what={what} --mode=delay over ssh",
                 "granted" if status == 0 else f"refused ({status})")
    folder = prepare_run(machine, "ssh")
    flashing, locks, run, stdout, stderr = ssh_run_through_flash(machine, folder)
    measured(f"{release} ssh run's locks", locks)
    check("over ssh, the run holds idle blocked and sleep and shutdown delayed",
          flashing and "idle" in kinds(locks, "block")
          and {"sleep", "shutdown"} <= kinds(locks, "delay") | kinds(locks, "block"), str(locks))
    check("over ssh, the run ends its flash with status 0 and says the delay notice once",
          run.returncode == 0 and stdout == FLASHED_STDOUT
          and stderr.decode() == constants["kSleepNotBlockedNotice"],
          f"status {run.returncode}, stdout {stdout!r}, stderr {stderr!r}")
    check_calls(machine, "ssh run", folder)
    stop_device(machine, "ssh")
    refused_every_delay(machine, release, constants)


# A site's polkit rule that lets no one delay sleep or shutdown: logind then
# grants an ssh run only its block on idle.
NO_DELAY_RULE = """polkit.addRule(function(action, subject) {
    if (action.id == "org.freedesktop.login1.inhibit-delay-sleep" ||
        action.id == "org.freedesktop.login1.inhibit-delay-shutdown") {
        return polkit.Result.NO;
    }
});"""


def refused_every_delay(machine, release, constants):
    rule = "/etc/polkit-1/rules.d/10-korrind-no-delay.rules"
    machine.root(f"cat > {rule} <<'EOF'\n{NO_DELAY_RULE}\nEOF\nsystemctl restart polkit")
    folder = prepare_run(machine, "ssh-no-delay")
    flashing, locks, run, stdout, stderr = ssh_run_through_flash(machine, folder)
    measured(f"{release} ssh run's locks, no delay allowed by polkit", locks)
    check("over ssh, with every delay refused by polkit, the run holds only idle blocked, ends "
          "its flash and says that it neither blocks nor delays sleep and shutdown",
          flashing and locks == [("idle", "block")] and run.returncode == 0
          and stdout == FLASHED_STDOUT and stderr.decode() == constants["kSleepNotHeldOffNotice"],
          f"locks {locks}, status {run.returncode}, stdout {stdout!r}, stderr {stderr!r}")
    machine.root(f"rm -f {rule}; systemctl restart polkit")
    stop_device(machine, "ssh-no-delay")


def not_this_users_node(machine, constants):
    """Another user over ssh, to whom logind's ACL gives nothing: the run
    finds the device's node but may not open it, and says which and what to
    do, with the answer and status of a run without a device."""
    folder = prepare_run(machine, "no-acl")
    node = device_node(machine, folder)
    acl = machine.root(f"getfacl -cp {node} 2>&1") if node else ""
    status, stdout, stderr = machine.run(OTHER_USER, program_command(folder))
    expected = constants["kNodeNotOpenedNoticeFormat"].replace("%s", node or "?")
    check(f"over ssh, {OTHER_USER}, who has no ACL on the node, is told its path and what to do, "
          "with the usual answer and status 255",
          node is not None and f"user:{OTHER_USER}:" not in acl and status == 255
          and stdout == b"Korrind (2018) only.\n" and stderr.decode() == expected,
          f"node {node}, status {status}, stdout {stdout!r}, stderr {stderr!r}")
    calls = machine.root(f"cat {folder}/calls 2>/dev/null; true")
    check(f"{OTHER_USER}'s run sends the tool nothing", calls == "", repr(calls))
    stop_device(machine, "no-acl")


def guide_unit(source):
    """The unit the administrators' guide gives for running the program."""
    with open(os.path.join(source, "doc/administration.md"), encoding="utf-8") as guide:
        blocks = re.findall(r"```ini\n(.*?)```", guide.read(), re.S)
    return next((block for block in blocks if f"ExecStart={PROGRAM}" in block), None)


# How long systemctl stop may take: the flash it waits for is let end 5 s
# after the stop began.
STOP_SECONDS = 180


def stop_ended(machine, stop, name, states=("inactive",)):
    """Whether the started `systemctl stop` returned with status 0 within
    STOP_SECONDS and left the unit in one of states; and what was seen. A
    stop that hangs is killed and fails, whatever the flash did meanwhile."""
    try:
        stop.communicate(timeout=STOP_SECONDS)
    except subprocess.TimeoutExpired:
        stop.kill()
        stop.communicate()
        state = machine.root(f"systemctl is-active {name}.service; true").strip()
        return False, f"systemctl stop had not returned after {STOP_SECONDS} s (unit {state})"
    state = machine.root(f"systemctl is-active {name}.service; true").strip()
    how = f"systemctl stop exited {stop.returncode}, unit {state}"
    return stop.returncode == 0 and state in states, how


def as_a_service(machine, constants, source):
    unit = guide_unit(source)
    if not check("the administrators' guide gives a unit that runs the program", unit is not None):
        return
    default_unit = "\n".join(line for line in unit.splitlines()
                             if not line.startswith(("KillMode=", "TimeoutStopSec=")))
    for name, text, flash_survives in (("korrind-update", unit, True),
                                       ("korrind-update-default", default_unit, False)):
        folder = prepare_run(machine, name)
        # The stand-in tool and its folder, for this test only.
        machine.root(f"cat > /run/systemd/system/{name}.service <<'EOF'\n{text}\nEOF\n"
                     f"mkdir -p /run/systemd/system/{name}.service.d\n"
                     f"cat > /run/systemd/system/{name}.service.d/standin.conf <<'EOF'\n"
                     f"[Service]\nWorkingDirectory={folder}\nEnvironment=STANDIN_DIR={folder}\n"
                     "Environment=PATH=/korrind-share/standin:/usr/sbin:/usr/bin:/sbin:/bin\n"
                     "EOF\nsystemctl daemon-reload\n"
                     f"systemctl start --no-block {name}.service")
        flashing = wait_for(
            lambda: flash_begun(machine, folder), 240)
        if not check(f"{name}: the unit's run reaches the flash", flashing):
            finish_flash(machine, folder)
            stop_device(machine, name)
            continue
        stop = machine.start("root", f"systemctl stop {name}.service")
        time.sleep(5)
        finish_flash(machine, folder)
        # A run whose tool was killed fails, and so does its unit.
        stopped, how = stop_ended(machine, stop, name,
                                  ("inactive",) if flash_survives else ("inactive", "failed"))
        calls = machine.root(f"cat {folder}/calls").splitlines()
        journal = machine.root(f"journalctl -b -o cat -u {name}.service")
        if flash_survives:
            check(f"{name} (the guide's unit): systemctl stop during the flash returns once the "
                  "flash has run to its end, and the stop notice is in the journal",
                  stopped and calls == CALLS and
                  constants["kStopDuringFlashNotice"].rstrip("\n") in journal,
                  f"{how}; calls {calls}; journal: {journal[-600:]!r}")
        else:
            # What the guide warns about: the stop kills the tool mid-flash.
            check(f"{name} (systemd's default KillMode): systemctl stop during the flash returns "
                  "and has killed the tool before its flash ended",
                  stopped and calls == CALLS[:-1], f"{how}; calls {calls}")
        stop_device(machine, name)


CASES = ("at_the_seat", "at_the_seat_over_usb", "over_ssh", "not_this_users_node",
         "as_a_service")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--release", "--kernel", "--initrd", "--share", "--results", "--source"):
        parser.add_argument(option, required=True)
    root = parser.add_mutually_exclusive_group(required=True)
    root.add_argument("--image", help="the root as a disk image")
    root.add_argument("--root", help="the root as a folder, shared over 9p")
    parser.add_argument("--case", action="append", choices=CASES,
                        help="only this case (again for more); the install and the purge "
                             "always run")
    arguments = parser.parse_args()
    constants = program_constants(arguments.source)
    started = time.monotonic()
    machine = Machine(arguments)
    try:
        booted = wait_for(lambda: not machine.running() or
                          machine.run("root", "systemctl is-system-running --wait",
                                      timeout=300)[1].strip() in (b"running", b"degraded"),
                          600, interval=3)
        if booted and machine.running():
            timing(f"boot {arguments.release}", time.monotonic() - started)
        if check(f"{arguments.release} boots with systemd, and root logs in over ssh",
                 booted and machine.running(), f"{time.monotonic() - started:.0f} s"):
            machine.keep_connections()
            versions = machine.root("systemctl --version | head -n 1; "
                                    "dpkg-query -W -f='${Package} ${Version}\\n' polkitd udev")
            measured(f"{arguments.release} versions", " | ".join(versions.splitlines()))
            failed = machine.root("systemctl --failed --no-legend --plain")
            if failed.strip():
                print(f"  (failed units: {failed.strip()})", flush=True)
            began = time.monotonic()
            install = machine.root(
                f"apt-get install -y -q /korrind-share/{PACKAGE}.deb > /tmp/apt.log 2>&1 && "
                f"echo installed; test -x {PROGRAM} && test -f {RULE} && echo present",
                timeout=APT_SECONDS)
            if check("apt installs the release's .deb: the program and its udev rule",
                     install.split() == ["installed", "present"], install):
                timing(f"case {arguments.release} install", time.monotonic() - began)
                release = arguments.release
                cases = {
                    "at_the_seat": lambda: at_the_seat(machine, release),
                    "at_the_seat_over_usb": lambda: at_the_seat_over_usb(machine),
                    "over_ssh": lambda: over_ssh(machine, release, constants),
                    "not_this_users_node": lambda: not_this_users_node(machine, constants),
                    "as_a_service": lambda: as_a_service(machine, constants, arguments.source),
                }
                try:
                    machine.root("modprobe uhid")
                    for name, case in cases.items():
                        if not arguments.case or name in arguments.case:
                            timed(f"case {release} {name}", case)
                    began = time.monotonic()
                    gone = machine.root(
                        f"apt-get purge -y -q {PACKAGE} > /tmp/apt-purge.log 2>&1 && echo purged; "
                        f"dpkg-query -W -f='${{Status}}' {PACKAGE} 2>/dev/null; echo; "
                        f"ls {PROGRAM} {RULE} 2>/dev/null; true", timeout=APT_SECONDS)
                    check("apt purges the package: the program and its rule are gone",
                          gone.split() == ["purged"], repr(gone))
                    timing(f"case {release} purge", time.monotonic() - began)
                except MachineGone:
                    # A machine that went down (a power button that was not
                    # held off, say) ends the pass: the rest cannot run.
                    check("the machine stays up through every check", False,
                          "QEMU ended; its console has the last words")
    finally:
        machine.quit()
    seconds = time.monotonic() - started
    timing(f"machine {arguments.release}", seconds)
    passed = all(ok for ok, _ in results) and bool(results)
    with open(os.path.join(arguments.results, "summary"), "w", encoding="utf-8") as summary:
        for _, line in results:
            summary.write(line + "\n")
        verdict = "ALL PASSED" if passed else "FAILED"
        summary.write(f"{verdict}: {arguments.release} in {seconds:.0f} s\n")
    print(f"{'ALL PASSED' if passed else 'FAILED'}: {arguments.release} in {seconds:.0f} s")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
