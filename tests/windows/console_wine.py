#!/usr/bin/env python3
"""The console calls at the program's end, under Wine in a real terminal.

Each run happens in a tmux pane of a tmux server of its own, so that Wine
gives the program a console over that terminal, as it does for a program
started from a Unix shell; the test reads the screen with capture-pane and
types with send-keys. Under Wine such a console has a window that is never
shown, so the program must never hold its answer there.

A visible console window is had from Wine on a virtual X display (Xvfb).
A double-click is Explorer starting the program with a console of its own:
the probe copied as explorer.exe does that, since Wine's explorer starts what
it is given without a console. Wine's explorer itself is the parent of a
program it starts on its desktop, which shows that the parent is told right.
`start /unix` gives a program a console window of its own from a parent that
is not Explorer, as a scheduled task has, and wineconsole gives cmd one. Those
runs get a Wine server and prefix of their own, which share the test prefix's
drive C; keys reach the window through xdotool, and the window's text is read
by the probe attached to the program's console.

Cases:
  facts      the facts read from the console, for starts that differ in one
             fact each: alone, from cmd, each standard handle redirected
  key_wait   the key wait's real calls: it ends at its limit, on a key typed
             during it, on a Ctrl-Break without a stop notice, and not on a
             key that was pending before it
  exe_ends   the release exe, with Wine's own DLLs and so no device, gives its
             answer and ends at once, saying nothing about a key
  double_click on the X display, the exe started as Explorer starts it:
             its answer stays on screen under the notice, a key typed during
             the run does not close it, a key typed then does; started with
             a console window of its own by another parent, it ends at once
  cmd_window on the X display, the exe run by cmd in cmd's own console
             window: it ends at once

Usage: console_wine.py --wine WINE --probe PROBE_EXE --exe EXE --work DIR CASE
"""
import argparse
import contextlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

from e2e_windows import start_own_server, stop_own_server, wine_version

# The program's notice before a key wait, written out here.
KEY_NOTICE = "Press any key to close this window."
NO_DEVICE = "Korrind (2018) only."
# Upper bounds against hangs only; a loaded machine may be slow.
PATIENCE = 90


class Pane:
    """A shell command in a tmux pane of a server of its own."""
    made = 0

    def __init__(self, command, environment, cwd):
        # A fresh server each time: one just told to end may still be going.
        Pane.made += 1
        self.socket = f"korrind-console-{os.getpid()}-{Pane.made}"
        self.environment = environment
        shell = f"cd {shlex.quote(cwd)} && {command}; echo \"[exit $?]\"; sleep 600"
        self.tmux("new-session", "-d", "-x", "160", "-y", "50", shell)

    def tmux(self, *arguments):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *arguments],
                              env=self.environment, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, check=True, text=True).stdout

    def screen(self):
        lines = self.tmux("capture-pane", "-p", "-J").splitlines()
        return "\n".join(line.rstrip() for line in lines).strip("\n")

    def wait_for(self, pattern, seconds=PATIENCE):
        """The first match of pattern on the screen, or None after seconds."""
        deadline = time.monotonic() + seconds
        while True:
            found = re.search(pattern, self.screen(), re.M)
            if found or time.monotonic() > deadline:
                return found
            time.sleep(0.2)

    def type(self, keys):
        self.tmux("send-keys", keys)

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], env=self.environment,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def wine_environment():
    environment = dict(os.environ)
    for variable in ("DISPLAY", "WAYLAND_DISPLAY", "TMUX"):
        environment.pop(variable, None)
    environment["SHELL"] = "/bin/sh"
    environment.setdefault("WINEDEBUG", "-all")
    return environment


def in_pane(command, expect, problems, then=None):
    """Runs command in a fresh pane until its exit line shows; returns the
    screen. then(pane), when given, acts on the pane once expect shows."""
    pane = Pane(command, wine_environment(), tempfile.gettempdir())
    try:
        if not pane.wait_for(expect):
            problems.append(f"{command}: no {expect!r} on the screen:\n{pane.screen()}")
            return pane.screen()
        if then:
            then(pane)
        if not pane.wait_for(r"^\[exit \d+\]$"):
            problems.append(f"{command}: did not end:\n{pane.screen()}")
        return pane.screen()
    finally:
        pane.close()


def check_facts(arguments, problems):
    wine, probe = shlex.quote(arguments.wine), shlex.quote(arguments.probe)
    # Each start and the facts it must give. None has Explorer for its parent:
    # that alone keeps a terminal's run from waiting under Wine.
    starts = [
        ("alone on the terminal's console", f"{wine} {probe} facts",
         "processes=1 explorer=0 window=1 visible=0 interactive=1 input=1 output=1 error=1"),
        ("standard input from /dev/null", f"{wine} {probe} facts </dev/null",
         "processes=1 explorer=0 window=1 visible=0 interactive=1 input=0 output=1 error=1"),
        ("standard output to a pipe", f"{wine} {probe} facts | cat",
         "processes=1 explorer=0 window=1 visible=0 interactive=1 input=1 output=0 error=1"),
        ("standard error to /dev/null", f"{wine} {probe} facts 2>/dev/null",
         "processes=1 explorer=0 window=1 visible=0 interactive=1 input=1 output=1 error=0"),
    ]
    for how, command, facts in starts:
        screen = in_pane(command, r"^\[exit \d+\]$", problems)
        expected = facts + " closes_with_program=0 hold_ms=0"
        if expected not in screen.splitlines():
            problems.append(f"{how}: expected {expected!r}, the screen shows:\n{screen}")
    # From cmd the console is shared: cmd is on it too, with Wine's conhost.
    screen = in_pane(f"{wine} cmd /c {probe} facts", r"^\[exit \d+\]$", problems)
    shared = re.search(r"^processes=(\d+) .* closes_with_program=0 hold_ms=0$", screen, re.M)
    if not shared or int(shared.group(1)) < 2:
        problems.append(f"started from cmd: expected 2 or more processes and no wait:\n{screen}")


def check_key_wait(arguments, problems):
    wine, probe = shlex.quote(arguments.wine), shlex.quote(arguments.probe)

    def waited(screen, outcome):
        found = re.search(rf"^{outcome} after (\d+) ms$", screen, re.M)
        return int(found.group(1)) if found else None

    # No key: the limit ends the wait, not before it is up.
    screen = in_pane(f"{wine} {probe} wait 2000", r"^\[exit \d+\]$", problems)
    ms = waited(screen, "limit")
    if ms is None or ms < 1900:
        problems.append(f"no key: expected the 2000 ms limit to end the wait:\n{screen}")

    # A key typed during the wait ends it long before its limit.
    screen = in_pane(f"{wine} {probe} wait 120000", r"^waiting$", problems,
                     then=lambda pane: (time.sleep(0.5), pane.type("x")))
    if waited(screen, "key") is None:
        problems.append(f"a key during the wait: expected the key to end it:\n{screen}")

    # Ctrl-Break, which stays a signal whatever the console's mode, ends the
    # wait as a key does, and the stop handling says nothing of it: the run
    # it would stop is over.
    screen = in_pane(f"{wine} {probe} wait 30000 break", r"^\[exit \d+\]$", problems)
    if waited(screen, "stop-key") is None or "Stop requested" in screen:
        problems.append(f"Ctrl-Break during the wait: expected it to end the wait, "
                        f"with no stop notice:\n{screen}")

    # A key press already in the console's input, as typed during the run,
    # is dropped: the wait still runs to its limit.
    screen = in_pane(f"{wine} {probe} wait 2000 pending", r"^\[exit \d+\]$", problems)
    ms = waited(screen, "limit")
    if "pending=" not in screen or ms is None or ms < 1900:
        problems.append(f"a key pending before the wait: expected the limit to end it:\n{screen}")


def check_exe_ends(arguments, problems):
    wine, exe = shlex.quote(arguments.wine), shlex.quote(arguments.exe)
    # Wine's own DLLs, even where the other tests put stand-ins in the prefix.
    command = f"WINEDLLOVERRIDES='setupapi,hid=b;mscoree,mshtml=' {wine} {exe}"
    started = time.monotonic()
    screen = in_pane(command, re.escape(NO_DEVICE), problems)
    took = time.monotonic() - started
    if not re.search(rf"^{re.escape(NO_DEVICE)}\n\[exit 255\]$", screen, re.M):
        problems.append(f"expected the answer, then exit status 255 at once:\n{screen}")
    if KEY_NOTICE in screen:
        problems.append(f"said {KEY_NOTICE!r} in a terminal:\n{screen}")
    print(f"the run took {took:.1f} s; the screen:\n{screen}")


@contextlib.contextmanager
def x_display(arguments):
    """An environment for Wine on an X display of its own, with a Wine server
    and prefix of its own: the test server's desktop has no display."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=[write_end],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as announced:
        display = announced.readline().strip()
    environment = wine_environment()
    environment["DISPLAY"] = f":{display}"
    # Wine's own DLLs, even where the other tests put stand-ins in the prefix.
    environment["WINEDLLOVERRIDES"] = "setupapi,hid=b;mscoree,mshtml="
    folder = os.path.join(arguments.work, arguments.case)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    try:
        start_own_server(arguments.wine, folder, environment)
        yield environment, folder
    finally:
        stop_own_server(arguments.wine, environment)
        xvfb.terminate()
        xvfb.wait()


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def probe_facts(arguments, environment, folder, start):
    """The facts the probe reads when started by start (a list of Wine's
    arguments before the probe)."""
    path = os.path.join(folder, "facts.txt")
    with contextlib.suppress(FileNotFoundError):
        os.remove(path)
    subprocess.run([arguments.wine, *start, windows_path(arguments.probe), "facts",
                    windows_path(path)],
                   env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=PATIENCE)
    with contextlib.suppress(FileNotFoundError), open(path, encoding="ascii") as facts:
        return facts.read().strip()
    return None


def console_text(arguments, environment, folder):
    """The text on the exe's console, or None while it has none."""
    path = os.path.join(folder, "screen.txt")
    shown = subprocess.run([arguments.wine, arguments.probe, "screen",
                            os.path.basename(arguments.exe), windows_path(path)],
                           env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=PATIENCE)
    if shown.returncode != 0:
        return None
    with open(path, encoding="ascii") as text:
        return text.read().strip("\n")


def type_into(environment, window_name, key):
    """Types key, as a keyboard does, into the window named window_name."""
    def xdotool(*command):
        return subprocess.run(["xdotool", *command], env=environment, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, check=True, timeout=PATIENCE, text=True)
    window = xdotool("search", "--sync", "--limit", "1", "--name", window_name).stdout.split()[0]
    xdotool("windowfocus", "--sync", window)
    xdotool("key", key)


def check_double_click(arguments, problems):
    with x_display(arguments) as (environment, folder):
        # Wine's explorer is told apart as the parent. Wine 10's starts a
        # console program as Windows' Explorer does, in a console window of
        # its own, so the answer is held; Wine 8's starts it without a
        # console, so nothing waits.
        expected = ("processes=1 explorer=1 window=1 visible=1 interactive=1 input=1 output=1 "
                    "error=1 closes_with_program=1 hold_ms=600000")
        facts = probe_facts(arguments, environment, folder,
                            ["explorer", "/desktop=korrind,800x600"])
        wine = wine_version(arguments.wine)
        if wine.startswith("wine-8."):
            if not facts or not re.match(
                    r"processes=0 explorer=1 .* closes_with_program=0 hold_ms=0$", facts):
                problems.append(f"started by Wine 8's explorer: facts {facts!r}, expected its "
                                "parent told as Explorer, and no console")
        elif facts != expected:
            problems.append(f"started by Wine's explorer: facts {facts!r}, expected {expected!r}")
        explorer = os.path.join(folder, "explorer.exe")
        shutil.copy(arguments.probe, explorer)
        explorer_start = [explorer, "start"]
        facts = probe_facts(arguments, environment, folder, explorer_start)
        if facts != expected:
            problems.append(f"started as by Explorer: facts {facts!r}, expected {expected!r}")
        run = subprocess.Popen([arguments.wine, *explorer_start, windows_path(arguments.exe)],
                               cwd=folder,
                               env=environment, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # A key typed while the run searches (about 5 s) must not close
            # the window once the answer is there.
            window = re.escape(os.path.basename(arguments.exe)) + "$"
            type_into(environment, window, "a")
            deadline = time.monotonic() + PATIENCE
            text = None
            while time.monotonic() < deadline and (text is None or KEY_NOTICE not in text):
                if run.poll() is not None:
                    break
                text = console_text(arguments, environment, folder)
                time.sleep(0.5)
            if text != f"{NO_DEVICE}\n\n{KEY_NOTICE}":
                problems.append(f"expected the answer, then the notice; the window shows "
                                f"{text!r}, the run {'ended' if run.poll() is not None else 'goes on'}")
            time.sleep(2)
            if run.poll() is not None:
                problems.append("the window closed without a key after the notice")
            else:
                type_into(environment, window, "x")
                try:
                    status = run.wait(timeout=PATIENCE)
                    if status != 255:
                        problems.append(f"exit status {status} after the key, expected 255")
                except subprocess.TimeoutExpired:
                    problems.append("a key did not close the window")
            print(f"the window showed:\n{text}")
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        check_own_window_not_from_explorer(arguments, environment, folder, problems)


def check_own_window_not_from_explorer(arguments, environment, folder, problems):
    """A console window of its own, shown, from a parent that is not Explorer
    (start.exe here, the Task Scheduler for a task run while a user is logged
    on): every fact of a double-click but the parent, and no wait."""
    own_window = ["start", "/wait", "/unix"]
    facts = probe_facts(arguments, environment, folder, own_window)
    expected = ("processes=1 explorer=0 window=1 visible=1 interactive=1 input=1 output=1 "
                "error=1 closes_with_program=0 hold_ms=0")
    if facts != expected:
        problems.append(f"a window of its own, not from Explorer: facts {facts!r}, "
                        f"expected {expected!r}")
    started = time.monotonic()
    try:
        status = subprocess.run([arguments.wine, *own_window, arguments.exe], cwd=folder,
                                env=environment, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                timeout=PATIENCE).returncode
        print(f"a window of its own, not from Explorer: ended after "
              f"{time.monotonic() - started:.1f} s, status {status}")
        # With no device the answer is -1: any other status is a run that
        # did not get to its answer (a crash ends at once, and did not wait
        # either).
        if status != 255:
            problems.append(f"a window of its own, not from Explorer: exit status {status}, "
                            "expected 255")
    except subprocess.TimeoutExpired:
        problems.append("a window of its own, not from Explorer: still going after the answer; "
                        f"the window shows {console_text(arguments, environment, folder)!r}")


def check_cmd_window(arguments, problems):
    # wineconsole gives cmd a console window of its own, as opening cmd does.
    cmd_window = ["wineconsole", "cmd", "/c"]
    with x_display(arguments) as (environment, folder):
        facts = probe_facts(arguments, environment, folder, cmd_window)
        if not facts or not re.fullmatch(r"processes=[2-9] explorer=0 window=1 visible=1 "
                                         r"interactive=1 input=1 output=1 error=1 "
                                         r"closes_with_program=0 hold_ms=0", facts):
            problems.append(f"run by cmd in its window: facts {facts!r}, expected the console "
                            "shared with cmd, shown, and no wait")
        started = time.monotonic()
        try:
            status = subprocess.run([arguments.wine, *cmd_window, arguments.exe], cwd=folder,
                                    env=environment, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    timeout=PATIENCE).returncode
            print(f"cmd's window closed after {time.monotonic() - started:.1f} s, status {status}")
            if status != 255:
                problems.append(f"run by cmd in its window: exit status {status}, expected 255 "
                                "(the exe's, passed on by cmd /c)")
        except subprocess.TimeoutExpired:
            problems.append("run by cmd in its window: still going after the answer; "
                            f"the window shows {console_text(arguments, environment, folder)!r}")


CASES = {"facts": check_facts, "key_wait": check_key_wait, "exe_ends": check_exe_ends,
         "double_click": check_double_click, "cmd_window": check_cmd_window}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--work", default=tempfile.gettempdir())
    parser.add_argument("case", choices=sorted(CASES))
    arguments = parser.parse_args()
    problems = []
    CASES[arguments.case](arguments, problems)
    for problem in problems:
        print(problem, file=sys.stderr)
    # The suite runs these under more than one Wine.
    print(f"{arguments.case}: FAILED under {wine_version(arguments.wine)}" if problems
          else f"{arguments.case}: passed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
