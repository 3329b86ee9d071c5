#!/usr/bin/python3
"""The device as a real USB device for the guest tests: a configfs HID gadget
on dummy_hcd, enumerated by the guest's own USB stack (root hub, usbhid,
hid-generic, hidraw), with one or more HID interfaces. A mode change is what
the device does when it restarts: it leaves the bus and enumerates afresh
with the other product ID, so every mode gets new hidraw nodes. It counts the
opens and closes of every node it makes, with inotify.

Usage: usb_gadget.py --request FILE --ack FILE --report FILE [options]
  --request FILE   written by the stand-in tool: "2300", "2301" or "none"; a
                   change of its contents makes the device leave the bus
  --start 2300|none  the device at the start (default 2300)
  --delay-2300 S, --delay-2301 S  seconds between leaving the bus and
                   enumerating in that mode (enumeration itself takes more)
  --interfaces N   HID interfaces of the device (default 1)
  --ack FILE       "<product> <node> ..." once all nodes of a new enumeration
                   are watched, the nodes in node order; "none" once the
                   device left the bus: a stand-in may wait for it
  --report FILE    one line per node made, rewritten after every change:
                   "<product> <node> opens=N closes=N life=L interface=I"
It runs until SIGTERM, then unbinds the gadget, removes it, and writes the
report a last time.
"""
import argparse
import ctypes
import os
import re
import select
import signal
import struct
import sys
import time

CONFIGFS = "/sys/kernel/config"
GADGET = os.path.join(CONFIGFS, "usb_gadget", "korrind")
UDC = "dummy_udc.0"
VENDOR = 0x28DE
# Vendor-defined page, 64-byte input and output reports.
REPORT_DESCRIPTOR = bytes([
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
    0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02, 0xC0])

IN_OPEN = 0x20
IN_CLOSE = 0x08 | 0x10
IN_IGNORED = 0x8000
EVENT = struct.Struct("iIII")

libc = ctypes.CDLL(None, use_errno=True)
stopping = False
started = time.monotonic()


def log(line):
    print(f"{time.monotonic() - started:8.3f} {line}", flush=True)


def write(path, text):
    with open(path, "w") as file:
        file.write(text)


def write_atomically(path, text):
    """Readers never see half a file."""
    write(path + ".new", text)
    os.rename(path + ".new", path)


def read(path):
    try:
        with open(path) as file:
            return file.read()
    except OSError:
        return ""


class Node:
    def __init__(self, product, name, hid_name, life, interface, watch):
        self.product, self.name, self.hid_name = product, name, hid_name
        self.life, self.interface, self.watch = life, interface, watch
        self.opens = self.closes = 0


class Gadget:
    def __init__(self, arguments):
        self.arguments = arguments
        self.nodes = []
        self.life = 0            # enumerations so far
        self.bound = False
        self.acked = True        # the nodes of the present life are in the ack
        self.pending = None      # (product, when) of the next enumeration
        self.last_request = read(arguments.request).strip()
        self.inotify = libc.inotify_init1(os.O_CLOEXEC)
        if self.inotify < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")

    def make(self, product):
        if not os.path.ismount(CONFIGFS):
            os.system(f"mount -t configfs none {CONFIGFS}")
        os.makedirs(GADGET)
        write(f"{GADGET}/idVendor", f"0x{VENDOR:04x}")
        write(f"{GADGET}/idProduct", f"0x{product:04x}")
        write(f"{GADGET}/bcdDevice", "0x0100")
        write(f"{GADGET}/bcdUSB", "0x0200")
        os.makedirs(f"{GADGET}/strings/0x409")
        write(f"{GADGET}/strings/0x409/manufacturer", "Guest test maker")
        write(f"{GADGET}/strings/0x409/product", "Guest test USB device")
        # Unique across runs: Wine takes a device that comes back under a
        # serial it has seen before for the one it knew.
        write(f"{GADGET}/strings/0x409/serialnumber", f"korrind{os.getpid()}")
        os.makedirs(f"{GADGET}/configs/c.1/strings/0x409")
        write(f"{GADGET}/configs/c.1/strings/0x409/configuration", "HID")
        write(f"{GADGET}/configs/c.1/MaxPower", "100")
        for interface in range(self.arguments.interfaces):
            function = f"{GADGET}/functions/hid.usb{interface}"
            os.makedirs(function)
            write(f"{function}/protocol", "0")
            write(f"{function}/subclass", "0")
            write(f"{function}/report_length", "64")
            with open(f"{function}/report_desc", "wb") as file:
                file.write(REPORT_DESCRIPTOR)
            os.symlink(function, f"{GADGET}/configs/c.1/hid.usb{interface}")

    def remove(self):
        if not os.path.isdir(GADGET):
            return
        for interface in range(self.arguments.interfaces):
            for path in (f"{GADGET}/configs/c.1/hid.usb{interface}",):
                if os.path.islink(path):
                    os.unlink(path)
        for folder in ([f"{GADGET}/configs/c.1/strings/0x409", f"{GADGET}/configs/c.1"]
                       + [f"{GADGET}/functions/hid.usb{i}" for i in range(self.arguments.interfaces)]
                       + [f"{GADGET}/strings/0x409", GADGET]):
            if os.path.isdir(folder):
                os.rmdir(folder)

    def bind(self, product):
        write(f"{GADGET}/idProduct", f"0x{product:04x}")
        write(f"{GADGET}/UDC", UDC)
        self.bound, self.acked = True, False
        self.life += 1
        self.product = product
        log(f"bound with product {product:04X}, life {self.life}")

    def unbind(self):
        if not self.bound:
            return
        # The write returns before the old nodes are gone.
        write(f"{GADGET}/UDC", "\n")
        self.bound = False
        log("unbound")
        write_atomically(self.arguments.ack, "none\n")
        self.write_report()

    def find_nodes(self):
        """Watches the nodes of the present life that have shown up; acks
        once there is one per interface."""
        if not self.bound or self.acked:
            return True
        known = {node.hid_name for node in self.nodes}
        for name in os.listdir("/sys/class/hidraw"):
            device = os.path.realpath(f"/sys/class/hidraw/{name}/device")
            hid_name = os.path.basename(device)
            wanted = f"0003:{VENDOR:04X}:{self.product:04X}."
            if "/dummy_hcd." not in device or not hid_name.startswith(wanted) or hid_name in known:
                continue
            number = read(os.path.join(os.path.dirname(device), "bInterfaceNumber")).strip()
            interface = int(number, 16) if number else -1
            watch = libc.inotify_add_watch(self.inotify, f"/dev/{name}".encode(),
                                           IN_OPEN | IN_CLOSE)
            if watch < 0:
                continue  # not in /dev yet
            self.nodes.append(Node(self.product, name, hid_name, self.life, interface, watch))
            log(f"watching /dev/{name} of {hid_name}, interface {interface}")
        mine = sorted((node for node in self.nodes if node.life == self.life),
                      key=lambda node: int(node.name[len("hidraw"):]))
        self.write_report()
        if len(mine) < self.arguments.interfaces:
            return False
        self.acked = True
        write_atomically(self.arguments.ack, f"{self.product:04X} "
                         + " ".join(node.name for node in mine) + "\n")
        return True

    def read_inotify(self):
        data = os.read(self.inotify, 65536)
        at = 0
        while at < len(data):
            watch, mask, _, length = EVENT.unpack_from(data, at)
            for node in self.nodes:
                if node.watch != watch:
                    continue
                if mask & IN_OPEN:
                    node.opens += 1
                if mask & IN_CLOSE:
                    node.closes += 1
                # A removed node's watch ends; a new node may get its number.
                if mask & IN_IGNORED:
                    node.watch = -2
            at += EVENT.size + length
        self.write_report()

    def follow_request(self):
        request = read(self.arguments.request).strip()
        if not request or request == self.last_request:
            return
        self.last_request = request
        log(f"request {request}")
        self.unbind()
        delays = {"2300": self.arguments.delay_2300, "2301": self.arguments.delay_2301}
        if request in delays:
            self.pending = (int(request, 16), time.monotonic() + delays[request])
        else:
            self.pending = None
            if request != "none":
                print(f"usb_gadget: request {request} ignored", file=sys.stderr)

    def write_report(self):
        write_atomically(self.arguments.report, "".join(
            f"{node.product:04X} {node.name} opens={node.opens} closes={node.closes} "
            f"life={node.life} interface={node.interface}\n" for node in self.nodes))

    def run(self):
        self.make(0x2300)
        self.write_report()
        if self.arguments.start == "2300":
            self.bind(0x2300)
        while not stopping:
            watched = self.find_nodes()
            if self.pending and time.monotonic() >= self.pending[1]:
                self.bind(self.pending[0])
                self.pending = None
                continue
            self.follow_request()
            # Short waits while nodes are still to come; the request file is
            # looked at every 50 ms.
            try:
                ready, _, _ = select.select([self.inotify], [], [], 0.05 if watched else 0.005)
            except InterruptedError:
                continue
            if ready:
                self.read_inotify()
        self.unbind()
        # The last closes reach the queue before the report is final.
        deadline = time.monotonic() + 10
        while (time.monotonic() < deadline
               and any(re.search(r"/dummy_hcd\.", os.path.realpath(f"/sys/class/hidraw/{n}/device"))
                       for n in os.listdir("/sys/class/hidraw"))):
            time.sleep(0.05)
        while select.select([self.inotify], [], [], 0.1)[0]:
            self.read_inotify()
        self.remove()
        self.write_report()


def on_signal(number, frame):
    global stopping
    stopping = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--request", required=True)
    parser.add_argument("--ack", required=True)
    parser.add_argument("--report", required=True)
    parser.add_argument("--start", default="2300", choices=["2300", "none"])
    parser.add_argument("--delay-2300", type=float, default=0)
    parser.add_argument("--delay-2301", type=float, default=0)
    parser.add_argument("--interfaces", type=int, default=1)
    arguments = parser.parse_args()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    gadget = Gadget(arguments)
    try:
        gadget.run()
    except BaseException:
        gadget.unbind()
        gadget.remove()
        raise
    return 0


if __name__ == "__main__":
    sys.exit(main())
