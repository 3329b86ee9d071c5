#!/usr/bin/env python3
"""Fails when a user document disagrees with the program about its messages,
their exit statuses or its waits, or leaves out a notice it says on standard
error about a stop, a wait or a device it may not open, or the warning its
status gives before a flash.

The README's table (the README read with the administrators' guide it links
to), the manual page's DIAGNOSTICS and the ZIP's README.txt
must each list every message the program can print, byte for byte as its
constants hold it, and no other; each with its exit status; and every "about
N s" wait they give must be an attempt count times the pause. The two that
speak of Windows must quote the notice of the double-clicked run's key wait
and give its limit ("at most N minutes").

Usage: check_user_documents.py SOURCE_DIR
"""
import ast
import os
import re
import sys

HEADERS = ["app/update_procedure.h", "device/device_presence.h", "updater/command_runner.h",
           "guard/stop_requests.h", "guard/run_lock.h", "guard/sleep_inhibitor.h",
           "console/answer_on_screen.h", "console/run_status.h"]
MESSAGE_CONSTANTS = ["kOnlySupportedDeviceMessage", "kCannotChangeModeMessage",
                     "kCannotResumeMessage", "kUpToDateMessage", "kRunCommandFailure"]
# Said on standard error; each document quotes them, byte for byte but for
# line breaks and a final full stop or newline.
NOTICE_CONSTANTS = ["kStopBeforeSwitchNotice", "kStopBeforeFlashNotice", "kStopDuringFlashNotice",
                    "kRunLockWaitNotice", "kConsoleClosingNotice", "kShutdownNotice",
                    "kFoundInBootloaderModeNotice"]
# Said on Linux only: quoted by the documents a Linux user reads, the
# Debian package's README too, and not by the Windows ZIP's.
LINUX_NOTICE_CONSTANTS = ["kSleepNotBlockedNotice", "kSleepOnlyDelayedNotice",
                          "kShutdownOnlyDelayedNotice", "kSleepNotHeldOffNotice",
                          "kSleepNotAnsweredNotice", "kNodeNotOpenedNoticeFormat"]
# A notice that names a node quotes it as the documents name any node.
NODE_PLACEHOLDER = ("%s", "/dev/hidrawN")
# Said on Windows only, on a console or not: quoted by the documents that
# speak of Windows.
WINDOWS_ONLY_NOTICE_CONSTANTS = ["kDeviceNotOpenedNotice"]
LINUX_ONLY_DOCUMENTS = ["debian/README.Debian"]
# Shown to a person at a terminal or console on both systems: quoted by every
# document, the Debian package's README too.
STATUS_CONSTANTS = ["kKeepPluggedInWarning"]
# Said on a console window of the program's own, which only Windows gives.
WINDOWS_NOTICE_CONSTANTS = ["kKeyClosesWindowNotice"]
KEY_WAIT_LIMIT = re.compile(r"std::chrono::minutes\s+kKeyWaitLimit\{(\d+)\}")
KEY_WAIT_HEADER = "console/answer_on_screen.h"
# Only the up-to-date message comes with success; the tool's own output after a
# flash does too, and every other message is a failure.
SUCCESS_CONSTANT = "kUpToDateMessage"
# Read as one with the README: notices and waits may stand in either.
ADMINISTRATION_GUIDE = "doc/administration.md"

# The value runs to the first semicolon outside a string literal.
CONSTANT = re.compile(
    r'inline\s+constexpr\s+[\w:]+\s+(k\w+)(?:\[\])?\s*=\s*((?:"(?:[^"\\]|\\.)*"|[^;"])*);', re.S)
WAIT = re.compile(r"\babout (\d+) s(?:econds?)?\b")
ATTEMPTS = re.compile(r"\b(\d+) attempts\b")


def read_constants(source_dir):
    constants = {}
    for header in HEADERS:
        with open(os.path.join(source_dir, header), encoding="utf-8") as file:
            for name, value in CONSTANT.findall(file.read()):
                pieces = re.findall(r'"(?:[^"\\]|\\.)*"', value)
                if pieces:
                    constants[name] = "".join(ast.literal_eval(piece) for piece in pieces)
                elif re.fullmatch(r"\s*(0x[0-9A-Fa-f]+|\d+)\s*", value):
                    constants[name] = int(value.strip(), 0)
    return constants


def section(lines, is_heading, title):
    """The lines after the heading `title` up to the next heading."""
    start = None
    for index, line in enumerate(lines):
        if is_heading(lines, index):
            if start is not None:
                return lines[start:index]
            if title in line:
                start = index + 1
    return lines[start:] if start is not None else []


def readme_entries(text):
    """(message or None, status text, row) for each row of the Markdown table."""
    lines = section(text.splitlines(), lambda lines, i: lines[i].startswith("## "),
                    "Messages and exit statuses")
    rows = [line for line in lines if line.startswith("|")][2:]  # past header and rule
    entries = []
    for row in rows:
        cells = [cell.strip() for cell in row.strip("|").split("|")]
        if len(cells) != 3:
            entries.append((None, "", row))
            continue
        code = re.match(r"`([^`]*)`", cells[1])
        entries.append((code.group(1) if code else None, cells[2], row))
    return entries


def roff_text(line):
    line = re.sub(r"^\.(?:B|I|BR|RB|IR|RI)\s+", "", line)
    line = line.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")
    return line


def manual_entries(text):
    """(message or None, body, tag) for each .TP entry of DIAGNOSTICS."""
    lines = section(text.splitlines(), lambda lines, i: lines[i].startswith(".SH"),
                    ".SH DIAGNOSTICS")
    entries = []
    index = 0
    while index < len(lines):
        if lines[index].strip() != ".TP" or index + 1 >= len(lines):
            index += 1
            continue
        tag = lines[index + 1]
        body = []
        index += 2
        while index < len(lines) and not re.match(r"\.(TP|PP|SH)\b", lines[index]):
            body.append(roff_text(lines[index]))
            index += 1
        message = None
        if tag.startswith(".B "):
            message = roff_text(tag)
            if message.startswith('"') and message.endswith('"'):
                message = message[1:-1]
        entries.append((message, " ".join(body), tag))
    return entries


def text_file_entries(text):
    """(message or None, body, first line) for each indented entry."""
    lines = section(text.splitlines(),
                    lambda lines, i: i + 1 < len(lines) and re.fullmatch(r"-{3,}", lines[i + 1])
                    is not None, "Messages and exit codes")
    entries = []
    for line in lines:
        if re.match(r"    \S", line):
            message = line.strip()
            entries.append([None if message.startswith("(") else message, "", line])
        elif re.match(r"        \S", line) and entries:
            entries[-1][1] += " " + line.strip()
    return [tuple(entry) for entry in entries]


def status_of(text, pattern):
    found = re.search(pattern, text.replace("\u2212", "-"))
    return int(found.group(1)) if found else None


def check_entries(name, entries, status_pattern, failure, messages, success_message):
    problems = []
    if not entries:
        return [f"{name}: no table of messages found"]
    listed = set()
    tool_output_rows = 0
    for message, body, where in entries:
        status = status_of(body, status_pattern)
        if message is None:
            tool_output_rows += 1
            expected = 0
        elif message not in messages:
            problems.append(f"{name}: {message!r} is no message the program prints ({where.strip()})")
            continue
        else:
            listed.add(message)
            expected = 0 if message == success_message else failure
        if status != expected:
            problems.append(f"{name}: exit status {status} where {expected} is due ({where.strip()})")
    for message in messages:
        if message not in listed:
            problems.append(f"{name}: the message {message!r} is missing")
    if tool_output_rows != 1:
        problems.append(f"{name}: {tool_output_rows} entries for the tool's own output, not 1")
    return problems


def check_notices(name, text, constants, notice_constants):
    flat = re.sub(r"\s+", " ", text)
    problems = []
    for constant in notice_constants:
        notice = constants[constant].replace(*NODE_PLACEHOLDER).rstrip("\n").rstrip(".")
        if notice not in flat:
            problems.append(f"{name}: the notice {notice!r} ({constant}) is not quoted")
    return problems


def check_key_wait(name, text, constants, limit_minutes):
    flat = re.sub(r"\s+", " ", text)
    problems = check_notices(name, text, constants, WINDOWS_NOTICE_CONSTANTS)
    given = {int(n) for n in re.findall(r"\bat most (\d+) minutes\b", flat)}
    if given != {limit_minutes}:
        problems.append(f"{name}: the key wait's limit given as {sorted(given)} minutes, "
                        f"where the program waits at most {limit_minutes}")
    return problems


def check_numbers(name, text, constants):
    problems = []
    text = re.sub(r"\s+", " ", text)
    counts = {constants["kFirstPresenceAttempts"], constants["kModeChangeAttempts"]}
    waits = {count * constants["kPollIntervalMs"] // 1000 for count in counts}
    found = {int(n) for n in WAIT.findall(text)}
    for wait in sorted(found - waits):
        problems.append(f"{name}: a wait of about {wait} s, where the program waits {sorted(waits)}")
    for wait in sorted(waits - found):
        problems.append(f"{name}: the wait of about {wait} s is not given")
    for count in sorted({int(n) for n in ATTEMPTS.findall(text)} - counts):
        problems.append(f"{name}: {count} attempts, where the program makes {sorted(counts)}")
    return problems


def main():
    source_dir = sys.argv[1]
    constants = read_constants(source_dir)
    missing = [name for name in MESSAGE_CONSTANTS + NOTICE_CONSTANTS + LINUX_NOTICE_CONSTANTS
               + WINDOWS_NOTICE_CONSTANTS + WINDOWS_ONLY_NOTICE_CONSTANTS + STATUS_CONSTANTS
               if name not in constants]
    if missing:
        sys.exit(f"constants not found in {HEADERS}: {missing}")
    with open(os.path.join(source_dir, KEY_WAIT_HEADER), encoding="utf-8") as file:
        limit = KEY_WAIT_LIMIT.search(file.read())
    if not limit:
        sys.exit(f"the key wait's limit in minutes not found in {KEY_WAIT_HEADER}")
    # The documents show each message without the line end the program adds.
    messages = [constants[name].rstrip("\n") for name in MESSAGE_CONSTANTS]
    success = constants[SUCCESS_CONSTANT].rstrip("\n")

    # The last field: whether the document speaks of Windows.
    documents = [
        ("README.md", readme_entries, r"^\s*(-?\d+)", -1, True),
        ("doc/korrind_bootloader_update.1", manual_entries, r"Exit status (-?\d+)", 255, False),
        ("packaging/windows/README.txt", text_file_entries, r"Exit code (-?\d+)", -1, True),
    ]
    problems = []
    for name, parse, status_pattern, failure, windows in documents:
        with open(os.path.join(source_dir, name), encoding="utf-8") as file:
            text = file.read()
        problems += check_entries(name, parse(text), status_pattern, failure, messages, success)
        if name == "README.md":
            # Its last section is for the people who work on the program; the
            # administrators' guide it sends readers to carries the detail.
            text = text.split("\n## Working on it")[0]
            with open(os.path.join(source_dir, ADMINISTRATION_GUIDE), encoding="utf-8") as file:
                text += "\n" + file.read()
        if name.endswith(".1"):
            text = "\n".join(roff_text(line) for line in text.splitlines())
        problems += check_numbers(name, text, constants)
        notices = NOTICE_CONSTANTS + STATUS_CONSTANTS
        if "windows" not in name:
            notices = notices + LINUX_NOTICE_CONSTANTS
        problems += check_notices(name, text, constants, notices)
        if windows:
            problems += check_notices(name, text, constants, WINDOWS_ONLY_NOTICE_CONSTANTS)
            problems += check_key_wait(name, text, constants, int(limit.group(1)))
    for name in LINUX_ONLY_DOCUMENTS:
        with open(os.path.join(source_dir, name), encoding="utf-8") as file:
            problems += check_notices(name, file.read(), constants,
                                      LINUX_NOTICE_CONSTANTS + STATUS_CONSTANTS)
    if problems:
        print("The user documents disagree with the program:")
        print("\n".join("  " + problem for problem in problems))
        return 1
    print(f"{len(documents)} documents agree with the program's {len(messages)} messages")
    return 0


if __name__ == "__main__":
    sys.exit(main())
