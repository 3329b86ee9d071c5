#!/usr/bin/python3
"""The Ansible rollout (deploy/ansible/rollout.yml) run by Debian's
ansible-playbook against a fleet of real hosts:

- local hosts: the local connection, each under umockdev-run with a testbed
  of its own (korrind_command_prefix) and the stand-in tool;
- "sshlocal": this machine again, but over real ssh to an sshd this test starts
  on 127.0.0.1 with a throwaway key, also under umockdev-run;
- "guest": a Debian 12 machine made from Debian's own packages
  (scripts/debian-image: systemd, logind, sshd, sudo), booted under QEMU and
  reached over ssh through a loopback port forward as the unprivileged user
  deploy, who becomes root through sudo; the device is made by its kernel
  through /dev/uhid, and the program installed there from the .deb by apt
  (into the machine's tmpfs overlay).

Each case checks the report, the tool's calls on every host, and Ansible's
recap. Prints "deploy: N passed, M failed" last; exits non-zero on a failure.
"""

import argparse
import csv
import io
import json
import os
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

UP_TO_DATE = "All have been update to the latest verison."
INFO = ("Emulated updater\r\nHardware revision:  84020006\r\n"
        "Bootloader version: {}\r\n")
OLD, LATEST = "1400000000", "1526361203"
FLASH_OUTPUT = "Writing zandor_korrind_bootloader.fw ... 100%\r\nBootloader written.\r\n"
# The calls of a run that finds the device up to date, and of one that flashes.
UP_TO_DATE_CALLS = ["-bw3", "-aw3", "-Rw3"]
FLASH_CALLS = UP_TO_DATE_CALLS + ["--target=bootloader zandor_korrind_bootloader.fw"]
# A flash that takes: the tool writes the new version where -aw3 reads it.
FLASH_TAKES = 'cp "$dir/info_after_flash" "$dir/info"; print_file flash\n'
# A flash that takes, after which the device restarts: gone from sysfs for
# 10 s, then back in controller mode.
FLASH_TAKES_THEN_RESTART = FLASH_TAKES + (
    'set_product none; (sleep 10; set_product 2300) > /dev/null 2>&1 < /dev/null &\n')
FLASH_DOES_NOT_TAKE = "print_file flash\n"
SSH_OPTIONS = ["-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
               "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.5)
    raise RuntimeError(f"{what} not ready after {seconds} s")


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as file:
        file.write(text)
    os.chmod(path, mode)


def read(path):
    try:
        with open(path, encoding="utf-8", newline="") as file:
            return file.read()
    except FileNotFoundError:
        return None


class Standin:
    """The stand-in tool's folder of one host: what it prints, its calls."""

    def __init__(self, folder, version, flash_hook=FLASH_TAKES):
        self.folder = folder
        shutil.rmtree(folder, ignore_errors=True)
        write(os.path.join(folder, "info"), INFO.format(version))
        write(os.path.join(folder, "info_after_flash"), INFO.format(LATEST))
        write(os.path.join(folder, "flash"), FLASH_OUTPUT)
        write(os.path.join(folder, "on_flash"), flash_hook)

    def calls(self):
        text = read(os.path.join(self.folder, "calls"))
        return None if text is None else text.splitlines()


class LocalHost:
    """A host on this machine: the local connection, or ssh to the test's sshd."""

    def __init__(self, work, name, version, device=True, flash_hook=FLASH_TAKES, ssh_port=None,
                 extra=None, own_lock=False):
        """device: True, False (none), or "bootloader" (found in that mode only).
        own_lock: the program's run lock is not shared with the other local
        hosts (it is an abstract socket, of which each network namespace has
        its own), so that its runs never wait for theirs, as on a machine of
        its own."""
        self.name = name
        self.folder = os.path.join(work, "hosts", name)
        self.standin = Standin(os.path.join(self.folder, "standin"), version, flash_hook)
        self.run_dir = os.path.join(self.folder, "run")
        testbed = os.path.join(self.folder, "testbed.umockdev")
        source = read(os.path.join(SOURCE, "tests/standin/emulated-device.umockdev"))
        if not device:
            source = without_device(source)
        elif device == "bootloader":
            source = source.replace("HID_ID=0003:000028DE:00002300", "HID_ID=0003:000028DE:00002301")
        write(testbed, source)
        self.vars = {
            "korrind_run_dir": self.run_dir,
            "korrind_program": PROGRAM,
            "korrind_command_prefix": ("unshare --net " if own_lock else "") +
                f"env STANDIN_DIR={self.standin.folder} umockdev-run -d {testbed} --",
        }
        if ssh_port is None:
            self.vars["ansible_connection"] = "local"
        else:
            self.vars.update({"ansible_connection": "ssh", "ansible_host": "127.0.0.1",
                              "ansible_port": ssh_port, "ansible_user": "root"})
        self.vars.update(extra or {})

    def calls(self):
        return self.standin.calls()

    def run_dir_modes(self):
        """(path, uid, mode) of the run folder and each file in it."""
        if not os.path.isdir(self.run_dir):
            return None
        entries = [self.run_dir] + [os.path.join(self.run_dir, name)
                                    for name in sorted(os.listdir(self.run_dir))]
        return [(path, os.stat(path).st_uid, stat.S_IMODE(os.stat(path).st_mode))
                for path in entries]


def without_device(testbed):
    """Only the keyboard and the other maker's devices stay."""
    return "\n\n".join(block for block in testbed.split("\n\n") if "28DE" not in block) + "\n"


def run_alone(host, time_limit=None):
    """The program run by hand as the role runs it, on a local host of its
    own: what it says is what the report must carry."""
    os.makedirs(host.run_dir, exist_ok=True)
    shutil.copy(TOOL, os.path.join(host.run_dir, "lighthouse_watchman_update.exe"))
    shutil.copy(FIRMWARE, os.path.join(host.run_dir, "zandor_korrind_bootloader.fw"))
    command = (shlex.split(host.vars["korrind_command_prefix"]) +
               (["/usr/bin/timeout", str(time_limit)] if time_limit else []) +
               ["/usr/bin/env", f"PATH={host.run_dir}:{os.environ['PATH']}", PROGRAM])
    return subprocess.run(command, cwd=host.run_dir, capture_output=True, text=True, timeout=300,
                          check=False)


def said(ran):
    """A run's lines as a failed host's report gives them: standard output,
    then standard error, each line kept, joined with " / "."""
    lines = (ran.stdout + "\n" + ran.stderr).splitlines()
    return " / ".join(line.strip() for line in lines if line.strip())


class MovingHost(LocalHost):
    """A local host whose device leaves just after the role's first look that
    finds it in controller mode after its flash, and comes back as a new HID
    device, with new numbers: `back` s after the first run that starts while
    it is away, which so finds no device however slow the machine, or 30 s
    after it left if no run starts. With back None it never comes back, with
    leave False it never leaves. Each look and each run is counted."""

    def __init__(self, work, name, back=None, leave=True, extra=None):
        super().__init__(work, name, OLD, flash_hook=FLASH_TAKES + ': > "$dir/flashed"\n',
                         extra=extra, own_lock=True)
        folder = self.folder
        testbed = read(os.path.join(folder, "testbed.umockdev"))
        write(os.path.join(folder, "testbed-gone.umockdev"), without_device(testbed))
        write(os.path.join(folder, "testbed-new.umockdev"),
              testbed.replace("2300.0004", "2300.0005").replace("hidraw3", "hidraw4"))
        inner = self.vars["korrind_command_prefix"]
        script = f"""#!/bin/sh
folder={folder}
if [ "$1" != /bin/sh ]; then
  echo run >> "$folder/runs"
  if [ -e "$folder/back_at" ] && [ ! -e "$folder/back" ] && [ ! -e "$folder/run_while_away" ]; then
    : > "$folder/run_while_away"
    echo $(( $(date +%s) + {back or 0} )) > "$folder/back_at.new"
    mv "$folder/back_at.new" "$folder/back_at"
  fi
  exec {inner} "$@"
fi
echo look >> "$folder/looks"
mode=$({inner} "$@")
status=$?
echo "$mode"
if [ "$mode" = controller ] && [ -e "$folder/standin/flashed" ] && [ ! -e "$folder/left" ] \
   && {"true" if leave else "false"}; then
  : > "$folder/left"
  cp "$folder/testbed-gone.umockdev" "$folder/testbed.umockdev"
  if [ -n "{back or ''}" ]; then
    echo $(( $(date +%s) + 30 )) > "$folder/back_at"
    (while [ "$(date +%s)" -lt "$(cat "$folder/back_at")" ]; do sleep 1; done
     cp "$folder/testbed-new.umockdev" "$folder/testbed.umockdev"; : > "$folder/back") \
      > /dev/null 2>&1 < /dev/null &
  fi
fi
exit $status
"""
        write(os.path.join(folder, "prefix"), script, 0o755)
        self.vars["korrind_command_prefix"] = os.path.join(folder, "prefix")

    def count(self, what):
        return len((read(os.path.join(self.folder, what)) or "").splitlines())


class GuestHost:
    """The Debian machine, over ssh through a port forward; its stand-in
    folder is on the share, so its calls are read here."""

    def __init__(self, share, port, version, key):
        self.name = "guest"
        self.share = share
        self.port = port
        self.key = key
        self.standin = Standin(os.path.join(share, "standin"), version, FLASH_TAKES_THEN_RESTART)
        self.run_dir = "/var/lib/korrind-bootloader-update"  # the role's default
        self.vars = {
            "ansible_connection": "ssh", "ansible_host": "127.0.0.1", "ansible_port": port,
            # An administrator's own account, root through sudo, as fleets
            # are reached.
            "ansible_user": "deploy", "ansible_become_method": "sudo",
            "korrind_deb_src": DEB,
            "korrind_command_prefix": f"env STANDIN_DIR={Guest.SHARE}/standin",
        }

    def reset(self, version):
        # Its device restarts after a flash, as a real one may: the confirming
        # run must wait for it.
        self.standin = Standin(self.standin.folder, version, FLASH_TAKES_THEN_RESTART)
        write(os.path.join(self.standin.folder, "product"), "2300\n")

    def calls(self):
        return self.standin.calls()

    def ssh(self, command):
        """The test's own look at the machine, as root."""
        return subprocess.run(["ssh", "-i", self.key, "-p", str(self.port)] + SSH_OPTIONS +
                              ["root@127.0.0.1", command], capture_output=True, text=True,
                              timeout=120, check=False)

    def run_dir_modes(self):
        listing = self.ssh(f"test -d {self.run_dir} || exit 0; "
                           f"stat -c '%n %u %a' {self.run_dir} {self.run_dir}/*")
        if listing.returncode != 0:
            raise RuntimeError(f"stat over ssh failed: {listing.stderr}")
        if not listing.stdout.strip():
            return None
        return [(path, int(uid), int(mode, 8)) for path, uid, mode in
                (line.rsplit(" ", 2) for line in listing.stdout.splitlines())]


class Sshd:
    """sshd on 127.0.0.1 with a throwaway host key, for the client key only."""

    def __init__(self, work, client_public_key):
        self.folder = os.path.join(work, "sshd")
        os.makedirs(self.folder, exist_ok=True)
        self.port = free_port()
        host_key = os.path.join(self.folder, "host_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key],
                       check=True)
        write(os.path.join(self.folder, "authorized_keys"), client_public_key, 0o600)
        config = os.path.join(self.folder, "sshd_config")
        write(config, sshd_config(self.port, "127.0.0.1", host_key,
                                  os.path.join(self.folder, "authorized_keys"),
                                  os.path.join(self.folder, "sshd.pid")))
        self.pid_file = os.path.join(self.folder, "sshd.pid")
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                                        stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(self.folder, "log"), "wb"))

    def end_sessions(self):
        """Ends every session of this sshd, as a network that goes away does:
        the sshd processes under the listener go (each session has two, which
        share its socket), the listener and the commands the sessions ran
        stay."""
        parents, names = {}, {}
        for entry in os.listdir("/proc"):
            stat_text = read(f"/proc/{entry}/stat") if entry.isdigit() else None
            if stat_text is None:
                continue
            names[int(entry)] = stat_text[stat_text.index("(") + 1:stat_text.rindex(")")]
            parents[int(entry)] = int(stat_text.rsplit(")", 1)[1].split()[1])
        sessions, frontier = [], [self.process.pid]
        while frontier:
            children = [pid for pid, parent in parents.items()
                        if parent in frontier and names[pid] == "sshd"]
            sessions += children
            frontier = children
        if not sessions:
            raise RuntimeError("no sshd session to end")
        for pid in sessions:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def stop(self):
        stop_process(self.process, self.pid_file)


def stop_process(process, pid_file):
    """Ends a process this test started, then drops its pid file, so that the
    script's trap never signals a number that another process has taken."""
    process.terminate()
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    if os.path.exists(pid_file):
        os.unlink(pid_file)


def sshd_config(port, address, host_key, authorized_keys, pid_file):
    return (f"Port {port}\nListenAddress {address}\nHostKey {host_key}\n"
            f"PidFile {pid_file}\nAuthorizedKeysFile {authorized_keys}\n"
            "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
            "Subsystem sftp internal-sftp\n")


class Guest:
    """A Debian 12 machine (scripts/debian-image) booted under QEMU with
    systemd as PID 1; its sshd is forwarded to a loopback port here, and the
    share (the test's key, the device maker, the stand-in's folder) is
    mounted at SHARE."""

    SHARE = "/korrind-share"

    def __init__(self, work, client_public_key, kernel, initrd, image, uhid_device):
        self.share = os.path.join(work, "guest")
        shutil.rmtree(self.share, ignore_errors=True)
        os.makedirs(os.path.join(self.share, "standin"))
        write(os.path.join(self.share, "id.pub"), client_public_key)
        shutil.copy(uhid_device, os.path.join(self.share, "uhid_device"))
        write(os.path.join(self.share, "standin", "product"), "2300\n")
        self.port = free_port()
        self.console = os.path.join(self.share, "console.log")
        self.pid_file = os.path.join(work, "qemu.pid")
        self.process = subprocess.Popen([
            # qemu64: under software emulation -cpu max makes the guest's
            # libraries pick vector code that QEMU emulates slowly. One vCPU:
            # beside other machines and builds (scripts/test), two vCPUs on
            # this machine's two cores spend their time waiting on each other.
            "qemu-system-x86_64", "-accel", "tcg,thread=multi", "-cpu", "qemu64",
            "-smp", "1", "-m", "2G", "-nodefaults", "-no-user-config", "-display", "none",
            "-no-reboot", "-serial", f"file:{self.console}",
            "-pidfile", self.pid_file,
            "-kernel", kernel, "-initrd", initrd,
            "-append", "console=ttyS0 panic=-1 loglevel=4",
            "-netdev", f"user,id=net0,hostfwd=tcp:127.0.0.1:{self.port}-:22",
            "-device", "virtio-net-pci,netdev=net0",
            # The root's disk image, read-only: the machine writes into a
            # tmpfs overlay, so each boot starts clean.
            "-drive", f"file={image},format=raw,if=virtio,readonly=on",
            "-virtfs", f"local,path={self.share},mount_tag=korrindshare,security_model=none"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def root(self, key, command, timeout=60):
        return subprocess.run(["ssh", "-i", key, "-p", str(self.port)] + SSH_OPTIONS +
                              ["-o", "ConnectTimeout=20", "root@127.0.0.1", command],
                              capture_output=True, text=True, timeout=timeout, check=False)

    def wait_ready(self, key):
        def booted():
            if self.process.poll() is not None:
                raise RuntimeError("QEMU ended:\n" + (read(self.console) or "")[-3000:])
            try:
                state = self.root(key, "systemctl is-system-running --wait", 300).stdout
            except subprocess.TimeoutExpired:
                return False
            return state.strip() in ("running", "degraded")
        wait_for(booted, 600, "the Debian machine's boot")
        # The device, through /dev/uhid, moved by the stand-in's product file.
        share = self.SHARE
        started = self.root(key, f"modprobe uhid && systemd-run --quiet --unit=korrind-device "
                                 f"{share}/uhid_device --request {share}/standin/product "
                                 f"--ack {share}/device-ack --report {share}/device-report")
        if started.returncode != 0:
            raise RuntimeError(f"the device could not be made: {started.stderr}")
        wait_for(lambda: "2300 hidraw" in (read(os.path.join(self.share, "device-report")) or ""),
                 60, "the guest's device")

    def stop(self):
        stop_process(self.process, self.pid_file)


def inventory_yaml(hosts, common):
    """The inventory as YAML (JSON is YAML), hosts in the order given."""
    return json.dumps({"korrind_fleet": {
        "hosts": {host.name: host.vars for host in hosts}, "vars": common}}, indent=1)


class Rollout:
    """One ansible-playbook run and what it left. A play that does not end
    within PLAY_LIMIT seconds, or ends without its recap, is a problem of the
    case: its whole process group is ended, so that nothing it started runs
    on, and its status (the kill's) never stands for a failure the case
    expected."""

    def __init__(self, checks, work, case, hosts, key, extra_vars=None, check=False, during=None,
                 script=None):
        """script: shell code run in the case's folder instead of
        ansible-playbook, which it calls (the guide's recipe)."""
        folder = os.path.join(work, "cases", case)
        os.makedirs(folder, exist_ok=True)
        # ansible-playbook runs in the case's folder, where the report must
        # land by default, and the tool and the firmware are given relative to
        # it, under versioned names: the hosts must still get the names the
        # program calls. PWD is left as it is, as a caller that changes folder
        # without a shell leaves it.
        reports_before = set(reports_in(folder))
        common = {
            "ansible_python_interpreter": "/usr/bin/python3",
            # root already; su to root asks for no password, so become is
            # exercised as the playbook asks for it.
            "ansible_become_method": "su",
            "ansible_ssh_private_key_file": key,
            "ansible_ssh_common_args": " ".join(SSH_OPTIONS),
            "korrind_tool_src": os.path.relpath(TOOL, folder),
            "korrind_firmware_src": os.path.relpath(FIRMWARE, folder),
        }
        inventory = os.path.join(folder, "inventory.yml")
        write(inventory, inventory_yaml(hosts, common))
        command = ["ansible-playbook", "-i", inventory, os.path.join(SOURCE, "deploy/ansible/rollout.yml")]
        if script:
            command = ["/bin/sh", "-c", script]
        if extra_vars:
            command += ["-e", json.dumps(extra_vars)]
        if check:
            command.append("--check")
        started = time.monotonic()
        # A session of its own: at the limit the whole group goes, the
        # workers and what they started with it.
        with subprocess.Popen(command, env=ansible_environment(work), cwd=folder,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              start_new_session=True) as process:
            # during(), if given, acts on the hosts while the play runs.
            errors = []
            helper = None
            if during:
                def act():
                    try:
                        during()
                    except Exception as error:  # reported once the play has ended
                        errors.append(error)
                helper = threading.Thread(target=act, daemon=True)
                helper.start()
            self.timed_out = False
            try:
                output, _ = process.communicate(timeout=PLAY_LIMIT)
            except subprocess.TimeoutExpired:
                self.timed_out = True
                end_group(process)
                output, _ = process.communicate()
            if helper:
                helper.join(timeout=60)
        self.seconds = time.monotonic() - started
        self.status = process.returncode
        self.output = output
        self.log_path = os.path.join(folder, "ansible.log")
        write(self.log_path, self.output)
        new_reports = sorted(set(reports_in(folder)) - reports_before)
        self.report_path = new_reports[-1] if new_reports else os.path.join(folder, "(no report)")
        if self.timed_out:
            checks.problems.append(f"ansible-playbook still running after {PLAY_LIMIT} s: "
                                   f"its process group was ended (log: {self.log_path})")
        elif self.status < 0:
            checks.problems.append(f"ansible-playbook ended by signal {-self.status}")
        elif "PLAY RECAP" not in self.output:
            checks.problems.append(f"ansible-playbook ended without its recap (log: {self.log_path})")
        checks.expect(len(new_reports) <= 1, f"more than one report written: {new_reports}")
        if errors:
            raise errors[0]

    def report(self):
        text = read(self.report_path)
        if text is None:
            return None
        return {row["host"]: row for row in csv.DictReader(io.StringIO(text, newline=""))}

    def report_text(self):
        return f"--- {self.report_path}\n{read(self.report_path) or '(none)'}"

    def recap(self):
        """host -> {"ok": n, "changed": n, ...} from PLAY RECAP."""
        recap = {}
        if "PLAY RECAP" not in self.output:
            return recap
        for line in self.output.split("PLAY RECAP")[-1].splitlines():
            match = re.match(r"^(\S+)\s+:\s+(.*)$", line)
            if match:
                recap[match.group(1)] = {key: int(value) for key, value in
                                         re.findall(r"(\w+)=(\d+)", match.group(2))}
        return recap


def reports_in(folder):
    return [os.path.join(folder, name) for name in os.listdir(folder)
            if name.startswith("korrind-rollout") and name.endswith(".csv")]


def ansible_environment(work):
    return dict(os.environ, ANSIBLE_HOME=os.path.join(work, "ansible-home"),
                ANSIBLE_RETRY_FILES_ENABLED="0", ANSIBLE_NOCOLOR="1",
                ANSIBLE_HOST_KEY_CHECKING="False", ANSIBLE_FORCE_COLOR="0",
                ANSIBLE_SSH_CONTROL_PATH_DIR=os.path.join(work, "cp"))


def end_group(process):
    """Ends the process group a process leads: asked first, then killed, so
    that no member left holding the output keeps the case waiting."""
    for signal_number in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, signal_number)
        except ProcessLookupError:
            return
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass


class Checks:
    def __init__(self, name):
        self.name = name
        self.problems = []

    def expect(self, condition, what):
        if not condition:
            self.problems.append(what)

    def equal(self, actual, expected, what):
        if actual != expected:
            self.problems.append(f"{what}: {actual!r}, expected {expected!r}")


def check_report(checks, rollout, expected):
    """expected: host -> (outcome, exit_status or None for any, message test)."""
    report = rollout.report()
    if report is None:
        checks.problems.append("no report written")
        return
    with open(rollout.report_path, encoding="utf-8") as file:
        checks.equal(file.readline().strip(), "host,outcome,exit_status,message", "report header")
    checks.equal(sorted(report), sorted(expected), "report rows")
    checks.equal(len(read(rollout.report_path).splitlines()), len(report) + 1,
                 "report lines (one per host)")
    for host, (outcome, status, message) in expected.items():
        row = report.get(host)
        if row is None:
            continue
        checks.equal(row["outcome"], outcome, f"{host} outcome")
        if status is not None:
            checks.equal(row["exit_status"], status, f"{host} exit status")
        if message is not None:
            checks.expect(message(row["message"]), f"{host} message {row['message']!r}")


def check_run_dir(checks, host):
    """The run folder and its files are root's and no one else may write them."""
    modes = host.run_dir_modes()
    if modes is None:
        checks.problems.append(f"{host.name}: no run folder")
        return
    names = {os.path.basename(path) for path, _, _ in modes[1:]}
    checks.expect({"lighthouse_watchman_update.exe", "zandor_korrind_bootloader.fw"} <= names,
                  f"{host.name}: run folder holds {sorted(names)}")
    for path, uid, mode in modes:
        checks.expect(uid == 0 and mode & 0o022 == 0,
                      f"{host.name}: {path} owner {uid} mode {oct(mode)}: others may write it")


def check_mode_said(checks, rollout, name, mode):
    checks.expect(re.search(rf'ok: \[{name}\] => {{\s*"msg": "{mode}"', rollout.output),
                  f"{name}: --check does not say {mode}")


def check_recap(checks, rollout, hosts, changed=None, failed=None, unreachable=None, absent=()):
    """hosts: each in the recap, with the counts given; absent: hosts that
    must not be there, as a wave that never started leaves them."""
    recap = rollout.recap()
    for host in absent:
        checks.expect(host not in recap, f"{host} in the recap: its wave ran")
    for host in hosts:
        if host not in recap:
            checks.problems.append(f"{host} missing from the recap")
            continue
        for key, wanted in (("changed", changed), ("failed", failed),
                            ("unreachable", unreachable)):
            if wanted is not None and host in wanted:
                checks.equal(recap[host][key], wanted[host], f"{host} recap {key}")


def run_case(name, body, results):
    checks = Checks(name)
    started = time.monotonic()
    try:
        body(checks)
    except Exception as error:  # a case that cannot run is a failed case
        checks.problems.append(f"{type(error).__name__}: {error}")
    seconds = time.monotonic() - started
    results.append(checks)
    verdict = "PASS" if not checks.problems else "FAIL"
    print(f"{verdict} {name} ({seconds:.0f} s)", flush=True)
    for problem in checks.problems:
        print(f"    {problem}", flush=True)


def main():
    global SOURCE, PROGRAM, DEB, FIRMWARE, TOOL, PLAY_LIMIT
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--deb", required=True)
    parser.add_argument("--uhid-device", required=True)
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--initrd", required=True)
    parser.add_argument("--image", required=True, help="the Debian 12 root's disk image")
    parser.add_argument("--only", nargs="*", default=[])
    # Seconds a play may take before its case fails as hung.
    parser.add_argument("--play-limit", type=int, default=1200)
    arguments = parser.parse_args()
    SOURCE, PROGRAM, DEB = arguments.source, arguments.program, arguments.deb
    PLAY_LIMIT = arguments.play_limit
    work = arguments.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    FIRMWARE = os.path.join(work, "files", "zandor_korrind_bootloader-1526361203.fw")
    write(FIRMWARE, "emulated firmware\n")
    TOOL = os.path.join(work, "files", "lighthouse_watchman_update-2.1.exe")
    shutil.copy(os.path.join(SOURCE, "tests/standin/lighthouse_watchman_update.exe"), TOOL)

    key = os.path.join(work, "client_key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    public_key = read(key + ".pub")

    started = []

    def stop_all(*_):
        for process in reversed(started):
            process.stop()
        started.clear()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    results = []
    try:
        sshd = Sshd(work, public_key)
        started.append(sshd)
        guest = None
        # Only the fleet of check, done, again and sudo holds the guest.
        if not arguments.only or {"check", "done", "again", "sudo"} & set(arguments.only):
            guest = Guest(work, public_key, arguments.kernel, arguments.initrd, arguments.image,
                          arguments.uhid_device)
            started.append(guest)
            booting = time.monotonic()
            guest.wait_ready(key)
            print(f"timing: boot rollout guest {time.monotonic() - booting:.0f} s", flush=True)
        run_cases(work, key, sshd, guest, results, arguments.only)
    finally:
        stop_all()
    passed = sum(1 for checks in results if not checks.problems)
    print(f"deploy: {passed} passed, {len(results) - passed} failed", flush=True)
    return 0 if results and passed == len(results) else 1


def run_cases(work, key, sshd, guest_vm, results, only):
    def wanted(name):
        return not only or name in only

    def fleet():
        guest = GuestHost(guest_vm.share, guest_vm.port, OLD, key)
        guest.reset(OLD)
        return [LocalHost(work, "uptodate", LATEST),
                LocalHost(work, "flash", OLD),
                LocalHost(work, "nodevice", OLD, device=False),
                LocalHost(work, "sshlocal", OLD, ssh_port=sshd.port),
                guest]

    hosts = fleet() if guest_vm else []
    names = [host.name for host in hosts]

    def flashed_message(message):  # the confirming run's
        return message == UP_TO_DATE

    def check_mode(checks):
        rollout = Rollout(checks, work, "check", hosts, key, check=True)
        checks.equal(rollout.status, 0, "ansible-playbook status")
        for host in hosts:
            checks.equal(host.calls(), None, f"{host.name}: tool calls in --check")
            checks.equal(host.run_dir_modes(), None, f"{host.name}: run folder made in --check")
        check_recap(checks, rollout, names, changed={name: 0 for name in names},
                    failed={name: 0 for name in names})
        for name in names:
            check_mode_said(checks, rollout, name, "absent" if name == "nodevice" else "controller")
        checks.equal(rollout.report(), None, "a report written in --check")
        checks.expect(guest.ssh("test -e /usr/bin/korrind_bootloader_update").returncode == 1,
                      "guest: the package installed in --check")

    guest = hosts[-1] if hosts else None

    def done_fleet(checks):
        rollout = Rollout(checks, work, "done", hosts, key)
        checks.equal(rollout.status, 0, "ansible-playbook status")
        check_report(checks, rollout, {
            "uptodate": ("up_to_date", "0", lambda message: message == UP_TO_DATE),
            "flash": ("flashed", "0", flashed_message),
            "nodevice": ("no_device", "", lambda message: message == ""),
            "sshlocal": ("flashed", "0", flashed_message),
            "guest": ("flashed", "0", flashed_message),
        })
        checks.equal(hosts[0].calls(), UP_TO_DATE_CALLS, "uptodate: tool calls")
        for host in (hosts[1], hosts[3], guest):
            checks.equal(host.calls(), FLASH_CALLS + UP_TO_DATE_CALLS, f"{host.name}: tool calls")
        checks.equal(hosts[2].calls(), None, "nodevice: tool calls")
        checks.equal(hosts[2].run_dir_modes(), None, "nodevice: run folder made")
        for host in (hosts[0], hosts[1], hosts[3], guest):
            check_run_dir(checks, host)
        installed = guest.ssh("dpkg-query -W -f '${Status}' korrind-bootloader-update")
        checks.equal(installed.stdout, "install ok installed", "guest: the package")
        check_recap(checks, rollout, names, failed={name: 0 for name in names},
                    changed={"nodevice": 0})
        for name in ("flash", "sshlocal", "guest"):
            checks.expect(rollout.recap().get(name, {}).get("changed", 0) > 0,
                          f"{name}: flashed, but not changed")
        print(rollout.report_text(), end="", flush=True)

    def second_rollout(checks):
        rollout = Rollout(checks, work, "again", hosts, key)
        checks.equal(rollout.status, 0, "ansible-playbook status")
        check_report(checks, rollout, {
            name: ("no_device", "", None) if name == "nodevice" else
                  ("up_to_date", "0", lambda message: message == UP_TO_DATE)
            for name in names})
        check_recap(checks, rollout, names, changed={name: 0 for name in names},
                    failed={name: 0 for name in names})
        for host in (hosts[1], hosts[3], guest):
            checks.equal(host.calls(), FLASH_CALLS + UP_TO_DATE_CALLS * 2,
                         f"{host.name}: tool calls")

    def sudo_password(checks):
        # The guest as a remote user whose sudo asks a password, without the
        # password (-K): the host fails at its first step, with Ansible's
        # words, and nothing runs on it.
        calls_before = guest.calls()
        sudo_host = GuestHost.__new__(GuestHost)
        sudo_host.name = "sudo"
        sudo_host.vars = dict(guest.vars, ansible_user="korrind-admin",
                              ansible_become_method="sudo")
        rollout = Rollout(checks, work, "sudo", [sudo_host], key)
        checks.expect(rollout.status != 0, "ansible-playbook succeeded without the password")
        check_report(checks, rollout, {"sudo": ("failed", None, lambda message: message.startswith(
            "Reach the host: ") and "Missing sudo password" in message)})
        checks.equal(guest.calls(), calls_before, "guest: tool calls")
        check_recap(checks, rollout, ["sudo"], failed={"sudo": 1})

    if wanted("check"):
        run_case("check: --check says where the device is and changes nothing", check_mode,
                 results)
    if wanted("done"):
        run_case("done: up to date, flashed and confirmed, no device, over local, ssh and "
                 "the guest", done_fleet, results)
    if wanted("again"):
        run_case("again: a second rollout finds every device up to date and changes nothing",
                 second_rollout, results)
    if wanted("sudo"):
        run_case("sudo: a sudo that asks a password, without -K, fails the host at its first "
                 "step", sudo_password, results)

    def canary_fails(checks):
        fleet_hosts = [LocalHost(work, "canary", OLD, flash_hook=FLASH_DOES_NOT_TAKE)] + [
            LocalHost(work, f"later{index}", OLD) for index in range(1, 5)]
        rollout = Rollout(checks, work, "canary", fleet_hosts, key)
        checks.expect(rollout.status != 0, "ansible-playbook succeeded after a failed canary")
        expected = {"canary": ("failed", "0", lambda message: message.count(
            "Bootloader written.") == 2 and "first run:" in message and "confirming run:" in message)}
        for host in fleet_hosts[1:]:
            expected[host.name] = ("not_run", "", lambda message: message == "")
            checks.equal(host.calls(), None, f"{host.name}: tool calls after the canary failed")
        check_report(checks, rollout, expected)
        checks.equal(fleet_hosts[0].calls(), FLASH_CALLS * 2, "canary: tool calls")
        check_recap(checks, rollout, ["canary"], failed={"canary": 1},
                    absent=[host.name for host in fleet_hosts[1:]])
        print(rollout.report_text(), end="", flush=True)

    def unreachable(checks):
        # The second wave holds the unreachable host and one that is fine: that
        # one still ends its run, and the failure stops the third wave, which
        # the play would run on if only a wave that failed whole stopped it.
        fleet_hosts = [LocalHost(work, "first", LATEST),
                       LocalHost(work, "gone", LATEST, ssh_port=free_port()),
                       LocalHost(work, "beside", OLD),
                       LocalHost(work, "fourth", LATEST), LocalHost(work, "fifth", LATEST)]
        rollout = Rollout(checks, work, "unreachable", fleet_hosts, key,
                          extra_vars={"korrind_waves": [1, 2, "100%"]})
        checks.expect(rollout.status != 0, "ansible-playbook succeeded with a host unreachable")
        check_report(checks, rollout, {
            "first": ("up_to_date", "0", None),
            "gone": ("unreachable", "", lambda message: "ssh" in message.lower() or
                     "connect" in message.lower()),
            "beside": ("flashed", "0", None),
            "fourth": ("not_run", "", None), "fifth": ("not_run", "", None)})
        checks.equal(fleet_hosts[2].calls(), FLASH_CALLS + UP_TO_DATE_CALLS, "beside: tool calls")
        for host in (fleet_hosts[1], fleet_hosts[3], fleet_hosts[4]):
            checks.equal(host.calls(), None, f"{host.name}: tool calls")
        check_recap(checks, rollout, ["first", "gone", "beside"],
                    failed={"first": 0, "gone": 1, "beside": 0}, absent=["fourth", "fifth"])
        print(rollout.report_text(), end="", flush=True)

    def time_limit(checks):
        # The limit falls in the middle of a flash: the program, asked to stop,
        # lets the flash end and then ends, and what it said, the stop notice
        # too, is in the report.
        slow_flash = ('sleep 8; cp "$dir/info_after_flash" "$dir/info"; print_file flash; '
                      'echo "flash ended" >> "$dir/calls"\n')
        host = LocalHost(work, "slow", OLD, flash_hook=slow_flash,
                         extra={"korrind_time_limit": 3}, own_lock=True)
        # Beside it, a device left in bootloader mode by its flash (the host's
        # testbed, which each step's umockdev-run starts from, says so from
        # then on): the wait for it ends at its bound, and the program is not
        # run again.
        stays = ('sed -i "s/HID_ID=0003:000028DE:00002300/HID_ID=0003:000028DE:00002301/" '
                 '"$dir/../testbed.umockdev"; ' + FLASH_TAKES)
        stuck = LocalHost(work, "stuck", OLD, flash_hook=stays, extra={"korrind_restart_wait": 4},
                          own_lock=True)
        # And a device that restarts after its flash: gone for 20 s, longer
        # than the program looks for a device, then back in controller mode.
        testbed = '"$dir/../testbed.umockdev"'
        restarts = (f'sed -i "s/000028DE:00002300/000028DE:0000DEAD/" {testbed}; '
                    f'(sleep 20; sed -i "s/000028DE:0000DEAD/000028DE:00002300/" {testbed}) '
                    '> /dev/null 2>&1 < /dev/null & ' + FLASH_TAKES)
        restart = LocalHost(work, "restart", OLD, flash_hook=restarts, own_lock=True)
        # The same stopped run by hand, while the play runs: its words are
        # what the report must give.
        alone = LocalHost(work, "slow-alone", OLD, flash_hook=slow_flash, own_lock=True)
        by_hand = []
        rollout = Rollout(checks, work, "time-limit", [host, stuck, restart], key,
                          extra_vars={"korrind_waves": ["100%"]},
                          during=lambda: by_hand.append(run_alone(alone, time_limit=3)))
        if not by_hand:
            checks.problems.append("the run by hand did not end")
            return
        checks.equal(by_hand[0].returncode, 124, "the run by hand's status")
        checks.expect(by_hand[0].stderr.strip() != "", "the run by hand said nothing on "
                      "standard error when stopped")
        check_report(checks, rollout, {
            "slow": ("failed", "124", lambda message: message ==
                     "stopped at the time limit of 3 s: " + said(by_hand[0])),
            "stuck": ("failed", "0", lambda message: message.startswith(
                "Writing zandor_korrind_bootloader.fw") and message.endswith(
                "the device was not back in controller mode 4 s after the flash (found: "
                "bootloader), so it was not run again")),
            "restart": ("flashed", "0", flashed_message)})
        checks.equal(host.calls(), FLASH_CALLS + ["flash ended"], "slow: tool calls")
        checks.equal(stuck.calls(), FLASH_CALLS, "stuck: tool calls")
        checks.equal(restart.calls(), FLASH_CALLS + UP_TO_DATE_CALLS, "restart: tool calls")
        check_recap(checks, rollout, ["slow", "stuck", "restart"],
                    failed={"slow": 1, "stuck": 1, "restart": 0})
        print(rollout.report_text(), end="", flush=True)

    def late(checks):
        # A device that restarts a moment after the tool returns: it is still
        # there at the look after the flash, and gone when the confirming run
        # searches; back 8 s later as a new HID device. Beside it one that
        # leaves the same way and never comes back, one that never restarts
        # (with a wait it must not be held for), and one found in bootloader
        # mode only, whose run is failed with the program's notice.
        late_host = MovingHost(work, "late", back=8)
        gone = MovingHost(work, "gone", extra={"korrind_restart_wait": 6})
        steady = MovingHost(work, "steady", leave=False, extra={"korrind_restart_wait": 600})
        bootloader = LocalHost(work, "bootloader", OLD, device="bootloader", own_lock=True)
        fleet_hosts = [late_host, gone, steady, bootloader]
        looked = Rollout(checks, work, "late-check", fleet_hosts, key, check=True)
        for name, mode in (("late", "controller"), ("steady", "controller"),
                           ("bootloader", "bootloader")):
            check_mode_said(checks, looked, name, mode)
        for host in (late_host, gone, steady):
            os.unlink(os.path.join(host.folder, "looks"))
        by_hand = run_alone(LocalHost(work, "bootloader-alone", OLD, device="bootloader",
                                      own_lock=True))
        checks.expect(by_hand.stderr.strip() != "",
                      "the run by hand said nothing on standard error in bootloader mode")
        rollout = Rollout(checks, work, "late", fleet_hosts, key,
                          extra_vars={"korrind_waves": ["100%"]})
        check_report(checks, rollout, {
            "late": ("flashed", "0", flashed_message),
            "gone": ("failed", "255", lambda message: message.startswith(
                "first run: Writing zandor_korrind_bootloader.fw") and message.endswith(
                "the device was not back in controller mode 6 s after the confirming run "
                "found none (found: absent), so it was not run again")),
            "steady": ("flashed", "0", flashed_message),
            "bootloader": ("failed", "255", lambda message: message == said(by_hand))})
        checks.equal(late_host.calls(), FLASH_CALLS + UP_TO_DATE_CALLS, "late: tool calls")
        # The confirming run that found no device, then the one that confirmed.
        checks.equal(late_host.count("runs"), 3, "late: runs")
        checks.equal(gone.calls(), FLASH_CALLS, "gone: tool calls")
        checks.equal(gone.count("runs"), 2, "gone: runs")
        checks.equal(steady.calls(), FLASH_CALLS + UP_TO_DATE_CALLS, "steady: tool calls")
        # One look before the run, one after the flash: not held.
        checks.equal(steady.count("looks"), 2, "steady: looks at the device")
        checks.equal(bootloader.calls(), None, "bootloader: tool calls")
        check_recap(checks, rollout, [host.name for host in fleet_hosts],
                    failed={"late": 0, "gone": 1, "steady": 0, "bootloader": 1})
        print(rollout.report_text(), end="", flush=True)

    def lost(checks):
        # The connection of "lost" goes while its program runs: every session
        # of the test's sshd ends (the listener stays, so a later step could
        # reconnect). Its wave-mate ends its run; the third host never runs.
        slow_flash = 'echo > "$dir/flashing"; sleep 4; ' + FLASH_TAKES
        fleet_hosts = [LocalHost(work, "lost", OLD, flash_hook=slow_flash, ssh_port=sshd.port),
                       LocalHost(work, "beside", OLD), LocalHost(work, "after", LATEST)]
        flashing = os.path.join(fleet_hosts[0].standin.folder, "flashing")

        def drop_connection():
            wait_for(lambda: os.path.exists(flashing), 120, "the flash on lost")
            sshd.end_sessions()

        rollout = Rollout(checks, work, "lost", fleet_hosts, key, during=drop_connection,
                          extra_vars={"korrind_waves": [2, "100%"]})
        checks.expect(rollout.status != 0, "ansible-playbook succeeded with a host lost")
        check_report(checks, rollout, {
            "lost": ("unreachable", "", lambda message: message.startswith("Run the program: ")),
            "beside": ("flashed", "0", flashed_message),
            "after": ("not_run", "", None)})
        checks.equal(fleet_hosts[0].calls(), FLASH_CALLS, "lost: tool calls (no confirming run)")
        checks.equal(fleet_hosts[2].calls(), None, "after: tool calls")
        check_recap(checks, rollout, ["lost", "beside"], failed={"lost": 1, "beside": 0},
                    absent=["after"])
        print(rollout.report_text(), end="", flush=True)

    def first_step(checks):
        # The canary fails at its very first step: the report is still
        # written, and the later wave never runs.
        fleet_hosts = [LocalHost(work, "nopython", OLD,
                                 extra={"ansible_python_interpreter": "/nonexistent/python3"}),
                       LocalHost(work, "later", OLD)]
        rollout = Rollout(checks, work, "first-step", fleet_hosts, key)
        checks.expect(rollout.status != 0, "ansible-playbook succeeded after a failed canary")
        check_report(checks, rollout, {
            "nopython": ("failed", None, lambda message: message.startswith("Reach the host: ")
                         and "/nonexistent/python3" in message),
            "later": ("not_run", "", None)})
        for host in fleet_hosts:
            checks.equal(host.calls(), None, f"{host.name}: tool calls")
        check_recap(checks, rollout, ["nopython"], failed={"nopython": 1}, absent=["later"])

    def before(checks):
        # One wave of hosts that each fail before their update starts, beside
        # one that is fine: each is failed with Ansible's words and the step,
        # and the loop's item where a loop failed.
        missing = os.path.join(work, "files", "missing.fw")
        fleet_hosts = [
            LocalHost(work, "fine", LATEST),
            LocalHost(work, "badmethod", OLD, extra={"ansible_become_method": "korrind-no-such-method"}),
            LocalHost(work, "baduser", OLD, extra={"ansible_become_user": "korrind-no-such-user"}),
            LocalHost(work, "nofirmware", OLD, extra={"korrind_firmware_src": missing}),
        ]
        rollout = Rollout(checks, work, "before", fleet_hosts, key, extra_vars={"korrind_waves": ["100%"]})
        checks.expect(rollout.status != 0, "ansible-playbook succeeded with failed hosts")
        check_report(checks, rollout, {
            "fine": ("up_to_date", "0", lambda message: message == UP_TO_DATE),
            "badmethod": ("failed", None, lambda message: message.startswith("Reach the host: ")
                          and "korrind-no-such-method" in message),
            "baduser": ("failed", None, lambda message: message.startswith("Reach the host: ")
                        and len(message) > len("Reach the host: ")),
            "nofirmware": ("failed", None, lambda message: message.startswith(
                "Copy the updater tool and the firmware file into it: "
                "zandor_korrind_bootloader.fw: ") and missing in message
                and "One or more items failed" not in message),
        })
        for host in fleet_hosts[1:]:
            checks.equal(host.calls(), None, f"{host.name}: tool calls")
        check_recap(checks, rollout, [host.name for host in fleet_hosts],
                    failed={"fine": 0, "badmethod": 1, "baduser": 1, "nofirmware": 1})
        print(rollout.report_text(), end="", flush=True)

    def resume_recipe():
        guide = read(os.path.join(SOURCE, "doc/administration.md"))
        recipe = re.search(r"To resume after a stop.*?```sh\n(.*?)```", guide, re.S)
        return recipe.group(1) if recipe else None

    def resume(checks):
        # The guide's recipe, run as written in a folder with reports (or
        # none), against an ansible-playbook that only records its arguments:
        # it must pass the machines left in the newest report, and never an
        # empty --limit, which Ansible takes as every machine.
        recipe = resume_recipe()
        if not recipe:
            checks.problems.append("no resume recipe in the guide")
            return
        header = "host,outcome,exit_status,message\n"
        first, later = "korrind-rollout-20261201T090000.csv", "korrind-rollout-20261201T101500.csv"
        left = header + 'a,flashed,0,""\nb,failed,1,"x, y"\nc,unreachable,,""\n' \
            'd,not_run,,""\ne,no_device,,""\nf,up_to_date,0,""\n'
        for name, reports, limit in [
                ("left", {first: left}, "b,c,d"),
                ("left after a resume", {first: left, later: header + 'b,flashed,0,""\n'
                                         'c,failed,255,""\nd,up_to_date,0,""\n'}, "c"),
                ("none left", {first: header + 'a,flashed,0,""\nb,no_device,,""\n'}, None),
                ("none left after a resume", {first: left, later: header + 'b,flashed,0,""\n'
                                              'c,up_to_date,0,""\nd,flashed,0,""\n'}, None),
                ("only the header", {first: header}, None),
                ("no report", {}, None)]:
            folder = os.path.join(work, "cases", "resume", name.replace(" ", "-"))
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(os.path.join(folder, "bin"))
            calls = os.path.join(folder, "calls")
            write(os.path.join(folder, "bin", "ansible-playbook"),
                  f'#!/bin/sh\nprintf "%s\\n" "$@" >> {calls}\n', 0o755)
            for report_name, report in reports.items():
                write(os.path.join(folder, report_name), report)
            ran = subprocess.run(["/bin/sh", "-c", recipe], cwd=folder,
                                 env=dict(os.environ, PATH=f"{folder}/bin:{os.environ['PATH']}"),
                                 capture_output=True, text=True, timeout=30, check=False)
            recorded = read(calls)
            arguments = None if recorded is None else recorded.splitlines()
            if limit is None:
                checks.equal(arguments, None, f"{name}: ansible-playbook called")
                checks.expect(ran.stderr.strip() != "", f"{name}: no message")
            else:
                checks.expect(arguments is not None and "--limit" in arguments and
                              arguments[arguments.index("--limit") + 1] == limit,
                              f"{name}: arguments {arguments}, expected --limit {limit}")

    def resume_twice(checks):
        # A rollout with a host that fails at once, then the guide's recipe
        # twice, as written, with the real ansible-playbook: each writes a
        # report of its own, none overwrites another, and the second resume
        # is made from the first resume's report. Then a report asked for by
        # a name that is taken ends the play before any host is touched.
        recipe = resume_recipe()
        if not recipe:
            checks.problems.append("no resume recipe in the guide")
            return
        fleet_hosts = [LocalHost(work, "done", LATEST),
                       LocalHost(work, "broken", OLD,
                                 extra={"ansible_python_interpreter": "/nonexistent/python3"})]
        folder = os.path.join(work, "cases", "resume-twice")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.join(folder, "deploy"))
        os.symlink(os.path.join(SOURCE, "deploy/ansible"), os.path.join(folder, "deploy/ansible"))
        rollouts = [Rollout(checks, work, "resume-twice", fleet_hosts, key,
                            extra_vars={"korrind_waves": ["100%"]})]
        texts = [read(rollouts[0].report_path)]
        for _ in range(2):
            time.sleep(1)  # the names hold the time to the second
            rollouts.append(Rollout(checks, work, "resume-twice", fleet_hosts, key, script=recipe))
            texts.append(read(rollouts[-1].report_path))
        paths = [rollout.report_path for rollout in rollouts]
        checks.equal(len(set(paths)), 3, f"reports of the rollout and its two resumes {paths}")
        for rollout, text in zip(rollouts, texts):
            checks.equal(read(rollout.report_path), text, f"{rollout.report_path} after the resumes")
        check_report(checks, rollouts[0], {"done": ("up_to_date", "0", None),
                                           "broken": ("failed", None, None)})
        for rollout in rollouts[1:]:
            check_report(checks, rollout, {"broken": ("failed", None, None)})
            check_recap(checks, rollout, ["broken"], failed={"broken": 1}, absent=["done"])
        checks.equal(fleet_hosts[0].calls(), UP_TO_DATE_CALLS, "done: tool calls")
        # A name that is taken, given again: refused unless asked.
        taken = Rollout(checks, work, "resume-twice", fleet_hosts, key,
                        extra_vars={"korrind_report": os.path.basename(paths[0])})
        checks.expect(taken.status != 0, "ansible-playbook succeeded with its report's name taken")
        checks.expect("is there already" in taken.output, "no word of the report there already")
        checks.equal(read(paths[0]), texts[0], "the first report after its name was given again")
        checks.equal(fleet_hosts[0].calls(), UP_TO_DATE_CALLS, "done: tool calls")
        check_recap(checks, taken, ["done"], failed={"done": 1})

    if wanted("resume"):
        run_case("resume: the guide's recipe resumes on the machines left and never on all",
                 resume, results)
    if wanted("resume-twice"):
        run_case("resume-twice: a rollout and two resumes leave three reports, each resume made "
                 "from the one before; a taken name is refused", resume_twice, results)
    if wanted("canary"):
        run_case("canary: a flash that does not take fails the canary; later waves never run",
                 canary_fails, results)
    if wanted("lost"):
        run_case("lost: a connection lost while the program runs is unreachable and stops the "
                 "later waves", lost, results)
    if wanted("first-step"):
        run_case("first-step: a canary without python3 fails at its first step; the report is "
                 "written", first_step, results)
    if wanted("before"):
        run_case("before: become and a missing file fail a host before its update, with the "
                 "step and the item", before, results)
    if wanted("unreachable"):
        run_case("unreachable: an unreachable host beside a good one stops the later waves", unreachable, results)
    if wanted("late"):
        run_case("late: a device that restarts late is confirmed once back; one that never "
                 "comes back fails; bootloader mode is named", late, results)
    if wanted("time-limit"):
        run_case("time-limit: the limit asks the run to stop and never kills it; the "
                 "confirming run waits for a restart, within its bound", time_limit, results)

if __name__ == "__main__":
    sys.exit(main())
