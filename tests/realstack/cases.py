#!/usr/bin/python3
"""The real-stack lane's cases, run once each inside the guest (guest_init.sh) against hci0 (and hci3,
a station's second adapter), with the ORVI peripheral (orvi_peripheral.py): the lane's device on
hci1, and a second device on hci2 for the station's cases. The programs are the build's own: the command line
orvi-kaleo-update, and realstack_window for the window. A case passes only when every one of its
checks holds; it is never run again after a failure.

Prints "PLAN n", then per case "PASS name" or "FAIL name: why" (with the program's output after a
failure), or "XFAIL name: why" for a case that ends at a check marked with a known fault of the
product (expect_fault), and "FIGURE name value" for what is measured rather than checked; the same
lines go to OUT/results.txt.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time
import traceback

import dbus

import guest_bluetoothd
from guest_bluetoothd import Failed, wait_until
from orvi_peripheral import ADDED_SERVICE_UUID, REQUESTS_UUID  # the device's, as the peripheral serves it

BLUEZ = "org.bluez"
PROPERTIES = "org.freedesktop.DBus.Properties"
CENTRAL_ADAPTERS = ("hci0", "hci3")  # the programs' adapters: the default one first
# A station's run: every one of the programs' adapters.
STATION_ADAPTERS = [arg for name in CENTRAL_ADAPTERS for arg in ("--adapter", name)]

# Generous bounds: the guest runs under TCG on a machine shared with compilers. Reaching one is a hang.
RUN_BOUND_S = 240
WAIT_BOUND_S = 60

DEVICE_IMAGE_SIZE = 5000  # 3 device frames (2042 image bytes at most)
SENSOR_IMAGE_SIZE = 1500  # 3 sensor frames (506)
DEVICE_BLOCK, SENSOR_BLOCK = 2048, 512
INIT, START, DATA, REBOOT = 0, 1, 2, 3
RESULT_LINE = re.compile(r"^(\S+) (Done|Error) \d+\.\d s \d+\.\d KiB/s(?: - (.+))?$")
# The result of a verified update: the versions before and after, and the time to the return.
VERIFIED_LINE = re.compile(r"^(\S+) (Done|Error) \d+\.\d s \d+\.\d KiB/s, firmware (\S+) \u2192 (\S+), "
                           r"back after (\d+\.\d) s(?: - (.+))?$")
# What Qt Bluetooth prints when a notification setting fails on the D-Bus side; a normal update
# prints none.
QT_WRITE_WARNING = "Cannot initiate writing"


class KnownFault(Exception):
    pass


def check(condition, why):
    if not condition:
        raise Failed(why)


def expect_fault(fault, condition, why):
    """A check that fails while `fault` is in the product. Its failure ends the case as that known
    fault (XFAIL, not counted as failed); its success fails the case (XPASS), so that the mark and
    the checks it holds back are looked at again once the fault is fixed."""
    if condition:
        raise Failed("XPASS: %s holds, so the known fault is fixed: remove the mark (%s)" % (why, fault))
    raise KnownFault("%s fails: %s" % (why, fault))


class Peripheral:
    """The ORVI peripheral's control interface (org.orvi.Peripheral1)."""

    def __init__(self, bus):
        self.control = dbus.Interface(bus.get_object("org.orvi.Peripheral", "/org/orvi/peripheral"),
                                      "org.orvi.Peripheral1")
        self.addresses = [str(a) for a in self.control.Addresses()]
        self.address = self.addresses[0]  # the device of every case but the station's

    def reset(self):
        self.control.Reset()

    def add_fault(self, step, fault, frame=0, status=0, address=None):
        self.control.AddFault(address or self.address, step, fault, dbus.Int32(frame), dbus.Byte(status))

    def advertising(self):
        return bool(self.control.Advertising())

    def set_layout_change(self, address=None):
        self.control.SetLayoutChange(address or self.address)

    def set_firmware(self, revision, after_update, back_after_ms, address=None):
        self.control.SetFirmware(address or self.address, revision, after_update, dbus.Int32(back_after_ms))

    def record(self, address=None):
        r = self.control.Record(address or self.address)
        out = {k: (bool(v) if isinstance(v, dbus.Boolean) else int(v) if isinstance(v, dbus.Int32) else v)
               for k, v in r.items()}
        out["frames"] = [bytes.fromhex(str(f)) for f in r["frames"]]
        out["subs"] = [f[5] if len(f) > 5 else -1 for f in out["frames"]]
        out["image"] = bytes(r["image"])
        out["start_part"] = bytes(r["start_part"])
        out["write_types"] = [str(t) for t in r["write_types"]]
        out["link_log"] = [(float(t), str(e)) for t, e in r["link_log"]]
        return out


def update_subs(data):
    return [INIT, START] + [DATA] * data + [REBOOT]


def data_frames(size, block):
    return (size + block - 7) // (block - 6)


class Program:
    """One run of a program, its output in files (no pipe to fill up)."""

    def __init__(self, lane, name, argv, env=None):
        self.name = name
        self.out_path = os.path.join(lane.scratch, name + ".out")
        self.err_path = os.path.join(lane.scratch, name + ".err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(argv, stdout=out, stderr=err, env=env or lane.env)
        self.started = time.monotonic()
        self.ended = None

    def wait(self, bound_s=RUN_BOUND_S):
        try:
            status = self.process.wait(timeout=bound_s)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failed("%s still running after %d s" % (self.name, bound_s))
        self.ended = time.monotonic()
        return status

    def stdout(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def transcript(self):
        return "--- stdout\n%s--- stderr\n%s" % (self.stdout(), self.stderr())


class Lane:
    def __init__(self, build, out):
        self.build = build
        self.out = out
        self.cli = os.path.join(build, "src/main/orvi-kaleo-update")
        self.window = os.path.join(build, "tests/realstack/realstack_window")
        self.scratch = os.path.join(out, "cases")  # each program's output and log, kept with the run
        os.makedirs(self.scratch, exist_ok=True)
        self.env = dict(os.environ)
        self.env.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        self.bus = dbus.SystemBus()
        self.peripheral = Peripheral(self.bus)
        self.address = self.peripheral.address
        self.addresses = self.peripheral.addresses
        self.adapter_addresses = {name: self._adapter_address(name) for name in CENTRAL_ADAPTERS}
        self.device_image = self._image("device.bin", DEVICE_IMAGE_SIZE, 31)
        self.sensor_image = self._image("sensor.bin", SENSOR_IMAGE_SIZE, 57)
        self.results = open(os.path.join(out, "results.txt"), "w")
        self.current = None  # the program of the running case, for its output after a failure
        self.figures = {}  # every figure so far, by name

    def stop_bluetoothd(self, how=signal.SIGTERM):
        """Stops bluetoothd (SIGTERM: in good order, as a service manager does; SIGKILL: at once) and
        waits until it has left the bus."""
        guest_bluetoothd.stop(self.bus, how)

    def start_bluetoothd(self, conf="bluetoothd.conf", preload=None):
        """Starts bluetoothd as the guest did (with the settings file `conf` of this folder, and the
        library `preload` loaded into it), and waits until it lists every controller again, powered,
        and the peripheral's devices advertise again. Its output is kept with the cases' own."""
        guest_bluetoothd.start(self.bus, os.path.join(self.scratch, "bluetoothd-again.log"), conf, preload)

    def remove_hci4(self):
        """Ends the process that carries hci4's controller, as when a USB adapter is pulled out; waits
        until the kernel has removed the device."""
        with open("/tmp/relay.pid") as f:
            os.kill(int(f.read()), signal.SIGTERM)
        wait_until(lambda: not os.path.exists("/sys/class/bluetooth/hci4"), WAIT_BOUND_S, "the kernel to remove hci4")

    def _adapter_address(self, name):
        props = dbus.Interface(self.bus.get_object(BLUEZ, "/org/bluez/" + name), PROPERTIES)
        return str(props.Get("org.bluez.Adapter1", "Address"))

    def _image(self, name, size, step):
        data = bytes((i * step + 7) & 0xFF for i in range(size))
        path = os.path.join(self.scratch, name)
        with open(path, "wb") as f:
            f.write(data)
        return path, data

    def emit(self, line):
        print(line, flush=True)
        self.results.write(line + "\n")
        self.results.flush()

    def figure(self, name, value):
        self.figures[name] = value
        self.emit("FIGURE %s %s" % (name, value))

    def run_cli(self, name, args):
        self.current = Program(self, name, [self.cli] + args + ["--log-file", os.path.join(self.scratch, name + ".log")])
        return self.current

    def update_args(self, image, *extra):
        return ["update", self.address, "--image", image] + list(extra)

    def central_gatt(self, adapter="hci0"):
        """The device's GATT objects as bluetoothd on the programs' side holds them: UUID -> object
        paths (which carry the handles)."""
        manager = dbus.Interface(self.bus.get_object(BLUEZ, "/"), "org.freedesktop.DBus.ObjectManager")
        prefix = "/org/bluez/%s/dev_%s/" % (adapter, self.address.replace(":", "_"))
        found = {}
        for path, interfaces in manager.GetManagedObjects().items():
            for interface in ("org.bluez.GattService1", "org.bluez.GattCharacteristic1"):
                if str(path).startswith(prefix) and interface in interfaces:
                    found.setdefault(str(interfaces[interface]["UUID"]), []).append(str(path))
        return found

    def central_connected(self):
        """Whether bluetoothd on the programs' side holds a link to any of the devices now, on any of
        the programs' adapters."""
        for adapter in CENTRAL_ADAPTERS:
            for address in self.addresses:
                path = "/org/bluez/%s/dev_%s" % (adapter, address.replace(":", "_"))
                try:
                    props = dbus.Interface(self.bus.get_object(BLUEZ, path), PROPERTIES)
                    if bool(props.Get("org.bluez.Device1", "Connected")):
                        return True
                except dbus.DBusException:
                    pass  # no such device object: not connected
        return False

    def peripheral_link_down(self, address=None):
        wait_until(lambda: not self.peripheral.record(address)["connected"], WAIT_BOUND_S,
                   "the device to see its link go")

    def result_line(self, program):
        lines = program.stdout().splitlines()
        check(len(lines) == 2, "expected a result line and the summary, got %r" % lines)
        match = RESULT_LINE.match(lines[0])
        check(match is not None and match.group(1) == self.address, "not a result line for the device: %r" % lines[0])
        return match, lines[1]

    def no_qt_warning(self, program):
        # Standard error for the command line; a Qt Test program reports warnings on standard output.
        output = program.stderr() + program.stdout()
        warnings = [line for line in output.splitlines() if QT_WRITE_WARNING in line]
        check(not warnings, "Qt warned: %s" % "; ".join(warnings))


CASES = []


def case(function):
    CASES.append(function)
    return function


# ---- the command line ------------------------------------------------------------------------------

def scan_lists_each_device_once(lane, name, extra):
    """Runs `scan` and checks that each device is listed once, by its name and address; btvirt
    reports no signal strength, so the line has none. Returns the program."""
    program = lane.run_cli(name, ["scan", "--time", "4"] + extra)
    status = program.wait()
    check(status == 0, "status %d" % status)
    lines = program.stdout().splitlines()
    for n, address in enumerate(lane.addresses):
        mine = [line for line in lines if "[%s]" % address in line]
        check(mine == ["ORVI-REAL-%d [%s] " % (n + 1, address)], "the device's lines: %r (all: %r)" % (mine, lines))
    return program


@case
def cli_scan(lane):
    """`scan` lists the ORVI devices that bluetoothd sees on the other controllers."""
    program = scan_lists_each_device_once(lane, "scan", [])
    check(re.search(r"Scan found \d+ device\(s\)", program.stderr()), "no scan summary in the log")


def byte_exact_update(lane, name, image, sensor_args, block, start_port, start_part):
    path, data = image
    program = lane.run_cli(name, lane.update_args(path, *sensor_args))
    status = program.wait()
    check(status == 0, "status %d" % status)
    match, summary = lane.result_line(program)
    check(match.group(2) == "Done", "not done: %r" % match.group(0))
    check(summary == "Summary: 1 done, 0 failed", summary)
    check(not lane.central_connected(), "the link was still up when the program had ended")
    lane.no_qt_warning(program)
    lane.peripheral_link_down()
    r = lane.peripheral.record()
    check(r["image"] == data, "image differs: %d bytes received, %d sent" % (len(r["image"]), len(data)))
    check(r["subs"] == update_subs(data_frames(len(data), block)), "requests %r" % r["subs"])
    check(r["start_port"] == start_port and r["start_part"] == start_part,
          "start request for port %d part %s" % (r["start_port"], r["start_part"].hex()))
    for frame in r["frames"]:
        if frame[5] == DATA:
            count = int.from_bytes(frame[6:10], "little")
            check(count <= block - 6 and count == len(frame) - 11, "data frame of %d bytes says %d" % (len(frame), count))
    check(r["rejected"] == 0, "%d frames rejected" % r["rejected"])
    check(r["max_write"] == 240, "largest write %d bytes" % r["max_write"])
    check((r["connects"], r["disconnects"], r["link_losses"]) == (1, 1, 0),
          "connects %d, disconnects %d, link losses %d" % (r["connects"], r["disconnects"], r["link_losses"]))
    check((r["notify_starts"], r["notify_stops"]) == (1, 1),
          "notifications enabled %d, disabled %d times" % (r["notify_starts"], r["notify_stops"]))
    lane.figure(name + "_seconds", "%.1f" % (program.ended - program.started))


@case
def cli_device_update(lane):
    byte_exact_update(lane, "cli_device_update", lane.device_image, [], DEVICE_BLOCK, 0, bytes(5))


@case
def cli_sensor_update(lane):
    byte_exact_update(lane, "cli_sensor_update", lane.sensor_image, ["--sensor", "--port", "2", "--part", "1F0A33B702"],
                      SENSOR_BLOCK, 2, bytes.fromhex("1F0A33B702"))


HCI_TRACE = "/tmp/hci.btsnoop"  # what btmon records for the whole boot (guest_init.sh)


def hci_packets(index):
    """The HCI commands and events of controller hci<index> in the trace so far, in order, as
    (kind, bytes): "command" (opcode first) or "event" (event code first). Read from btmon's
    btsnoop file directly (its monitor format): btmon 5.66 itself crashes decoding this trace."""
    with open(HCI_TRACE, "rb") as f:
        data = f.read()
    check(data[:8] == b"btsnoop\0" and int.from_bytes(data[12:16], "big") == 2001, "not a btmon trace")
    at, packets = 16, []
    while at + 24 <= len(data):
        included = int.from_bytes(data[at + 4:at + 8], "big")
        flags = int.from_bytes(data[at + 8:at + 12], "big")
        body = data[at + 24:at + 24 + included]
        at += 24 + included
        if len(body) < included or flags >> 16 != index:
            continue
        kind = {2: "command", 3: "event"}.get(flags & 0xFFFF)
        if kind:
            packets.append((kind, body))
    return packets


def last_connection(lane, index=0):
    """From the HCI trace so far: the intervals (min, max, in ms) of the last LE connection the
    kernel asked for on hci<index> (its LE Create Connection or LE Extended Create Connection), the
    interval the controller chose for it (its LE (Enhanced) Connection Complete), and the interval
    it ended at (after any LE Connection Update Complete, the device's asking included)."""
    asked, chosen, final = None, None, None
    ms = lambda value: value * 1.25  # noqa: E731
    for kind, body in hci_packets(index):
        if kind == "command" and len(body) >= 3:
            opcode, params = int.from_bytes(body[0:2], "little"), body[3:]
            if opcode == 0x2043 and len(params) >= 16:  # LE Extended Create Connection, first PHY
                asked = [ms(int.from_bytes(params[14:16], "little")), ms(int.from_bytes(params[16:18], "little"))]
                chosen = final = None
            elif opcode == 0x200D and len(params) >= 17:  # LE Create Connection
                asked = [ms(int.from_bytes(params[13:15], "little")), ms(int.from_bytes(params[15:17], "little"))]
                chosen = final = None
        elif kind == "event" and len(body) >= 3 and body[0] == 0x3E and asked:
            sub, params = body[2], body[3:]
            if sub == 0x01 and len(params) >= 13 and params[0] == 0:  # LE Connection Complete
                chosen = final = ms(int.from_bytes(params[11:13], "little"))
            elif sub == 0x0A and len(params) >= 25 and params[0] == 0:  # LE Enhanced Connection Complete
                chosen = final = ms(int.from_bytes(params[23:25], "little"))
            elif sub == 0x03 and len(params) >= 5 and params[0] == 0 and chosen is not None:  # LE Connection Update Complete
                final = ms(int.from_bytes(params[3:5], "little"))
    return asked, chosen, final


@case
def cli_fast_link(lane):
    """The fast link: as root the helper orvi-link-params (beside the programs in the build tree)
    loads 7.5-15 ms for the device before the update's connection, and the kernel's LE Create
    Connection asks for that (read from the HCI trace); after the link the defaults are back, so a
    program without the helper (the command line copied where no helper is beside it) is created at
    the kernel's 30-50 ms, says so in its log, and its update is still Done. Figures: the interval
    the controller chose each time, the one the link ended at (the device may ask for its own), and
    each update's time."""
    for name, program_path in (("cli_fast_link", lane.cli), ("cli_fast_link_no_helper", None)):
        if program_path is None:
            alone = os.path.join(lane.scratch, "alone", "bin")
            os.makedirs(alone, exist_ok=True)
            program_path = os.path.join(alone, "orvi-kaleo-update")
            subprocess.run(["cp", lane.cli, program_path], check=True)
        log_path = os.path.join(lane.scratch, name + ".log")
        lane.current = Program(lane, name, [program_path] + lane.update_args(lane.device_image[0]) + ["--log-file", log_path])
        status = lane.current.wait()
        check(status == 0, "status %d" % status)
        match, summary = lane.result_line(lane.current)
        check(match.group(2) == "Done", "not done: %r" % match.group(0))
        lane.peripheral_link_down()
        log = lane.current.stderr()
        asked, chosen, final = last_connection(lane)
        check(asked is not None, "no LE Create Connection on hci0 in the HCI trace")
        if name == "cli_fast_link":
            check("Fast link: asked for a connection interval of 7.5-15 ms" in log, "no fast link in the log")
            check(asked == [7.5, 15.0], "the connection was asked for at %r ms" % asked)
            # The kernel's defaults for the device again, a moment after the link (the restore runs on its own).
            time.sleep(1)
        else:
            check("The link runs at the system's default connection interval (orvi-link-params is not installed)" in log,
                  "no line about the default interval in the log")
            check(asked == [30.0, 50.0], "the connection was asked for at %r ms" % asked)
        check(lane.peripheral.record()["image"] == lane.device_image[1], "image differs")
        lane.figure(name + "_interval_ms", chosen)
        lane.figure(name + "_interval_after_updates_ms", final)
        lane.figure(name + "_seconds", "%.1f" % (lane.current.ended - lane.current.started))


@case
def cli_start_error(lane):
    """The device refuses the start request (status 32 on a device: no SD card): Error with the
    device's reason, nothing of the image sent, the link closed."""
    lane.peripheral.add_fault("start", "error", status=32)
    program = lane.run_cli("cli_start_error", lane.update_args(lane.device_image[0]))
    status = program.wait()
    check(status == 1, "status %d" % status)
    match, summary = lane.result_line(program)
    check(match.group(2) == "Error" and "SD Card not available" in (match.group(3) or ""), match.group(0))
    check(summary == "Summary: 0 done, 1 failed", summary)
    check(not lane.central_connected(), "the link was still up when the program had ended")
    lane.no_qt_warning(program)
    lane.peripheral_link_down()
    r = lane.peripheral.record()
    check(r["subs"] == [INIT, START], "requests %r" % r["subs"])


@case
def cli_link_dropped_mid_transfer(lane):
    """The device drops the link as the second data frame arrives: the run ends at once with the
    lost link as its reason, no reboot request."""
    lane.peripheral.add_fault("data", "link_loss", frame=1)
    program = lane.run_cli("cli_link_dropped", lane.update_args(lane.device_image[0]))
    status = program.wait()
    check(status == 1, "status %d" % status)
    match, _ = lane.result_line(program)
    check(match.group(2) == "Error" and "disconnected" in (match.group(3) or "").lower(), match.group(0))
    check("Update failed: Device disconnected" in program.stderr(), "the log does not name the lost link")
    r = lane.peripheral.record()
    check(REBOOT not in r["subs"], "a reboot request went out: %r" % r["subs"])
    check(r["link_losses"] == 1 and r["connects"] == 1, "link losses %d, connects %d" % (r["link_losses"], r["connects"]))


@case
def cli_device_closes_link_after_reboot(lane):
    """The device takes the reboot request and closes the link at once, as it reboots: Done."""
    lane.peripheral.add_fault("reboot", "link_loss_after_write")
    program = lane.run_cli("cli_reboot_drop", lane.update_args(lane.device_image[0]))
    status = program.wait()
    check(status == 0, "status %d" % status)
    match, summary = lane.result_line(program)
    check(match.group(2) == "Done", match.group(0))
    lane.no_qt_warning(program)
    lane.peripheral_link_down()
    r = lane.peripheral.record()
    check(r["image"] == lane.device_image[1], "image differs")
    check(r["subs"][-1] == REBOOT, "requests %r" % r["subs"])
    check(r["link_losses"] == 1 and r["disconnects"] == 0,
          "link losses %d, disconnects %d" % (r["link_losses"], r["disconnects"]))


@case
def cli_reboot_verified(lane):
    """The device reports firmware 1.4.2, takes the reboot request, stops advertising, and comes
    back 1 s after the update's link has gone, reporting 1.5.0: with --verify --expect-version the
    program waits for it, connects again, reads the new revision and says Done. The check writes
    nothing; its connection comes after the device is back. Figures: the return as the program
    measured it, and the time from the device's advertising again to the check's link."""
    lane.peripheral.set_firmware("1.4.2", "1.5.0", 1000)
    program = lane.run_cli("cli_reboot_verified", lane.update_args(lane.device_image[0], "--verify",
                                                                   "--expect-version", "1.5.0"))
    status = program.wait()
    lines = program.stdout().splitlines()
    check(len(lines) == 2, "expected a result line and the summary, got %r" % lines)
    back_after = re.search(r", back after (\d+\.\d) s", lines[0])
    check(lines[0].startswith(lane.address + " ") and back_after, "no return in the result: %r" % lines[0])
    log = program.stderr()
    for text in ("Waiting for the device to come back\u2026", "The device is back after "):
        check(text in log, "no %r in the log" % text)
    check(not lane.central_connected(), "the link was still up when the program had ended")
    lane.no_qt_warning(program)
    lane.peripheral_link_down()
    r = lane.peripheral.record()
    check(r["image"] == lane.device_image[1], "image differs")
    check(r["subs"] == update_subs(data_frames(DEVICE_IMAGE_SIZE, DEVICE_BLOCK)), "requests %r" % r["subs"])
    check((r["connects"], r["disconnects"], r["link_losses"]) == (2, 2, 0),
          "connects %d, disconnects %d, link losses %d" % (r["connects"], r["disconnects"], r["link_losses"]))
    events = ["link up" if e.startswith("link up") else e for _, e in r["link_log"]]
    check("gone" in events and "link down" in events and events.index("gone") < events.index("link down"),
          "the device did not stop advertising before the update's link went: %r" % events)
    check(events[-3:] == ["back", "link up", "link down"],
          "the check's link did not come after the return: %r" % events)
    lane.figure("reboot_back_after_seconds", back_after.group(1))
    lane.figure("reboot_advertising_to_link_seconds", "%.2f" % (r["link_log"][-2][0] - r["link_log"][-3][0]))

    check("Device firmware: 1.4.2" in log, "no firmware line before the update")
    check(status == 0, "status %d" % status)
    match = VERIFIED_LINE.match(lines[0])
    check(match is not None and match.group(2) == "Done", "not a verified Done: %r" % lines[0])
    check((match.group(3), match.group(4)) == ("1.4.2", "1.5.0"),
          "firmware %s -> %s" % (match.group(3), match.group(4)))
    check(lines[1] == "Summary: 1 done, 0 failed", lines[1])
    check("(firmware 1.5.0)" in log, "no return with firmware 1.5.0 in the log")




@case
def cli_gatt_layout_changes(lane):
    """The new firmware's GATT layout differs: the device (1.4.2, back 1 s after its update as 1.5.0)
    comes back with one more service, before the ORVI service, whose handles move, while bluetoothd
    on the programs' side still holds the old layout. `--verify --expect-version 1.5.0` reads the
    new version (nothing stale), and a second update right after is Done, byte for byte."""
    lane.peripheral.set_firmware("1.4.2", "1.5.0", 1000)
    lane.peripheral.set_layout_change()
    before = lane.central_gatt().get(REQUESTS_UUID)
    program = lane.run_cli("cli_gatt_layout_verified", lane.update_args(lane.device_image[0], "--verify",
                                                                        "--expect-version", "1.5.0"))
    status = program.wait()
    lines = program.stdout().splitlines()
    check(status == 0 and len(lines) == 2, "status %d, output %r" % (status, lines))
    match = VERIFIED_LINE.match(lines[0])
    check(match is not None and match.group(2) == "Done" and (match.group(3), match.group(4)) == ("1.4.2", "1.5.0"),
          "not a verified Done from 1.4.2 to 1.5.0: %r" % lines[0])
    lane.peripheral_link_down()
    events = [e for _, e in lane.peripheral.record()["link_log"]]
    check("new layout" in events, "the device did not change its layout: %r" % events)
    after = lane.central_gatt()
    check(ADDED_SERVICE_UUID in after, "bluetoothd on the programs' side never saw the added service: %r" % after)
    check(before is None or after.get(REQUESTS_UUID) != before,
          "the request characteristic's handle did not move: %r" % after.get(REQUESTS_UUID))

    again = lane.run_cli("cli_gatt_layout_again", lane.update_args(lane.device_image[0]))
    status = again.wait()
    check(status == 0, "the second update: status %d\n%s" % (status, again.transcript()))
    lane.no_qt_warning(again)
    lane.peripheral_link_down()
    r = lane.peripheral.record()
    check(r["image"] == lane.device_image[1], "the second update's image differs")


@case
def cli_ctrl_c_mid_transfer(lane):
    """SIGINT while the run waits for the device's reply to a data frame: status 130, the link
    closed before the program ends, no reboot request. The time from the signal to the end is a
    figure: bluetoothd holds a disconnect request some 2 s before it acts."""
    lane.peripheral.add_fault("data", "silence", frame=1)
    program = lane.run_cli("cli_ctrl_c", lane.update_args(lane.device_image[0]))
    wait_until(lambda: lane.peripheral.record()["subs"].count(DATA) == 2, RUN_BOUND_S, "the second data frame")
    signalled = time.monotonic()
    program.process.send_signal(signal.SIGINT)
    status = program.wait()
    check(status == 130, "status %d" % status)
    check(not lane.central_connected(), "the link was still up when the program had ended")
    lines = program.stdout().splitlines()
    check(len(lines) == 2 and RESULT_LINE.match(lines[0]) and RESULT_LINE.match(lines[0]).group(3) == "Interrupted",
          "result %r" % lines)
    check(lines[1] == "Summary: 0 done, 1 failed", lines[1])
    lane.peripheral_link_down()
    r = lane.peripheral.record()
    check(REBOOT not in r["subs"], "a reboot request went out: %r" % r["subs"])
    check(r["disconnects"] == 1, "the link was not closed by the program")
    lane.no_qt_warning(program)
    downs = [t for t, e in r["link_log"] if e == "link down"]
    lane.figure("ctrl_c_signal_to_exit_seconds", "%.2f" % (program.ended - signalled))
    if downs:
        lane.figure("ctrl_c_signal_to_link_down_seconds", "%.2f" % (downs[-1] - signalled))


# ---- a station: several devices at once, over two adapters ----------------------------------------

def station_update(lane, name, extra, links=1):
    """Updates both devices in one run; checks that it ended with status 0, that no link is left, and
    that each device received the whole image once, over `links` links that the program closed (the
    update's, and the check's after the return with --verify). Returns the program and each
    device's record."""
    path, data = lane.device_image
    program = lane.run_cli(name, ["update"] + lane.addresses + ["--image", path] + extra)
    status = program.wait()
    check(status == 0, "status %d" % status)
    check(not lane.central_connected(), "a link was still up when the program had ended")
    lane.no_qt_warning(program)
    records = {}
    for address in lane.addresses:
        lane.peripheral_link_down(address)
        r = lane.peripheral.record(address)
        check(r["image"] == data, "%s: image differs: %d bytes received, %d sent" % (address, len(r["image"]), len(data)))
        check(r["subs"] == update_subs(data_frames(len(data), DEVICE_BLOCK)), "%s: requests %r" % (address, r["subs"]))
        check((r["connects"], r["disconnects"], r["link_losses"]) == (links, links, 0),
              "%s: connects %d, disconnects %d, link losses %d" % (address, r["connects"], r["disconnects"],
                                                                  r["link_losses"]))
        records[address] = r
    lane.figure(name + "_seconds", "%.1f" % (program.ended - program.started))
    return program, records


def link_span(record):
    """When the device's (only) link came up and went."""
    ups = [t for t, e in record["link_log"] if e.startswith("link up")]
    downs = [t for t, e in record["link_log"] if e == "link down"]
    return ups[0], downs[-1]


def link_peers(record):
    """The addresses of the controllers the device's links came from, in order."""
    return [e.rsplit("/dev_", 1)[1].replace("_", ":") for _, e in record["link_log"] if e.startswith("link up")]


def station_results(lane, program, records, links=1):
    """Checks the run's JSON objects (one Done per device, a summary of two done, one device on each
    adapter) and the devices' records against them: every link of a device came from the adapter its
    object names. Checks the log too: each run's lines begin with its address. Returns the objects
    by address."""
    objects = [json.loads(line) for line in program.stdout().splitlines()]
    check(len(objects) == 3 and objects[2] == {"summary": {"ok": 2, "failed": 0, "not_tried": 0, "skipped": 0}}, "output %r" % objects)
    by_address = {o["address"]: o for o in objects[:2] if o.get("ok") is True}
    used = {o["adapter"] for o in by_address.values()}
    check(set(by_address) == set(lane.addresses) and used == set(CENTRAL_ADAPTERS), "results %r" % objects[:2])
    log = program.stderr()
    for address, result in by_address.items():
        adapter = result["adapter"]
        peers = link_peers(records[address])
        check(peers == [lane.adapter_addresses[adapter]] * links, "%s: links from %s, not from %s (%s)" %
              (address, peers, adapter, lane.adapter_addresses[adapter]))
        check(re.search(r"%s: Connected$" % re.escape(address), log, re.M), "no %s: Connected line in the log" % address)
    return by_address


@case
def cli_station_two_adapters(lane):
    """A station with two adapters (--adapter hci0 --adapter hci3, --json): each device goes to the
    adapter with the fewest updates running, so one runs on each, both at once. Each object names
    its adapter, and the device's link came from that adapter (bluetoothd on hci3 first had to find
    the typed address); each run's log lines begin with its address, and the runs overlap (each
    device's link comes up before the other's goes).

    One adapter with two links at once (--parallel 2) is not shown here: btvirt 5.66 gives the
    peripheral's side of a controller's second link the central's connection handle in its
    Connection Complete event, not the one it routes that side's data by, so that link carries
    nothing. The end-to-end tests cover it on the fake BlueZ."""
    program, records = station_update(lane, "cli_station_two_adapters", STATION_ADAPTERS + ["--json"])
    station_results(lane, program, records)
    (first_up, first_down), (second_up, second_down) = (link_span(records[a]) for a in lane.addresses)
    check(first_up < second_down and second_up < first_down,
          "one after the other, not at once: links %.2f-%.2f and %.2f-%.2f" % (first_up, first_down, second_up,
                                                                              second_down))


@case
def cli_station_verified(lane):
    """The station's run as a production line gives it: two adapters, --verify --expect-version.
    Each device reports 1.4.2, takes the reboot request, and is back 1 s after its update's link
    went, reporting 1.5.0. Each check connects again through the device's own adapter, and both
    results are Done with both versions and the return."""
    for address in lane.addresses:
        lane.peripheral.set_firmware("1.4.2", "1.5.0", 1000, address)
    program, records = station_update(lane, "cli_station_verified",
                                      STATION_ADAPTERS + ["--verify", "--expect-version", "1.5.0", "--json"], links=2)
    for address, result in station_results(lane, program, records, links=2).items():
        check((result["firmware_before"], result["firmware_after"]) == ("1.4.2", "1.5.0") and result["back_after"],
              "%s: not a verified update: %r" % (address, result))
    log = program.stderr()
    for address in lane.addresses:
        check("%s: The device is back after " % address in log, "no return of %s in the log" % address)


@case
def cli_scan_two_adapters(lane):
    """`scan` on both adapters at once (both hear both devices) lists each device once."""
    scan_lists_each_device_once(lane, "scan_two_adapters", STATION_ADAPTERS)


# ---- the computer's side fails ---------------------------------------------------------------------

def power(index, on):
    """Switches controller hci<index> on or off through the kernel's management interface, as
    unplugging or a laptop's radio switch does; bluetoothd hears of it from the kernel."""
    subprocess.run(["btmgmt", "--index", str(index), "power", "on" if on else "off"], capture_output=True,
                   timeout=WAIT_BOUND_S, check=True)


def adapter_lost_mid_batch(lane, name, stuck, lose, restore, extra):
    """Runs the update of both devices with `extra`; `stuck` waits for a reply that never comes
    (its second data frame) when `lose` takes its adapter away; `restore` brings it back afterwards.
    Returns the program, its status and its JSON objects by address, and the summary."""
    lane.peripheral.add_fault("data", "silence", frame=1, address=stuck)
    program = lane.run_cli(name, ["update"] + lane.addresses + ["--image", lane.device_image[0], "--json"] + extra)
    try:
        wait_until(lambda: lane.peripheral.record(stuck)["subs"].count(DATA) == 2, RUN_BOUND_S, "the second data frame")
        switched = time.monotonic()
        lose()
        status = program.wait()
    finally:
        restore()
    lane.figure(name + "_switch_to_exit_seconds", "%.1f" % (program.ended - switched))
    check(not lane.central_connected(), "a link was still up when the program had ended")
    lane.no_qt_warning(program)
    objects = [json.loads(line) for line in program.stdout().splitlines()]
    check(len(objects) == 3, "output %r" % objects)
    return program, status, {o["address"]: o for o in objects[:2]}, objects[2]["summary"]


@case
def cli_adapter_switched_off_mid_batch(lane):
    """A station's two adapters; the device on hci3 waits for a reply when hci3 is switched off: it
    fails with a reason that names the adapter, the other device is Done, the status is 1. (That
    the devices still waiting go to the adapters left is shown on the fake BlueZ: the lane has two
    devices, one per adapter.)"""
    stuck, other = lane.addresses[1], lane.addresses[0]  # the second device starts on the second adapter
    program, status, results, summary = adapter_lost_mid_batch(lane, "cli_adapter_off", stuck, lambda: power(3, False),
                                                               lambda: power(3, True), STATION_ADAPTERS)
    check(results[stuck].get("error") == "The Bluetooth adapter hci3 was switched off" and results[stuck].get("adapter") == "hci3",
          "the stuck device: %r" % results[stuck])
    check(results[other].get("ok") is True and results[other].get("adapter") == "hci0", "the other: %r" % results[other])
    check(summary == {"ok": 1, "failed": 1, "not_tried": 0, "skipped": 0}, "summary %r" % summary)
    check(status == 1, "status %d" % status)
    check(lane.peripheral.record(other)["image"] == lane.device_image[1], "the other device's image differs")


@case
def cli_adapter_removed_mid_batch(lane):
    """As cli_adapter_switched_off_mid_batch, over hci0 and hci4, but hci4 goes away entirely: the
    process that carries its controller ends, and the kernel removes the hci device, as when a USB
    adapter is pulled out. hci4 is a controller of btvirt's server socket, an older kind that finds
    the device to connect to by a passive scan, which hears the peripheral's renewed advertisement.
    hci4 is not put back."""
    stuck, other = lane.addresses[1], lane.addresses[0]
    program, status, results, summary = adapter_lost_mid_batch(
        lane, "cli_adapter_removed", stuck, lane.remove_hci4, lambda: None, ["--adapter", "hci0", "--adapter", "hci4"])
    check(results[stuck].get("error") == "The Bluetooth adapter hci4 went away" and results[stuck].get("adapter") == "hci4",
          "the stuck device: %r" % results[stuck])
    check(results[other].get("ok") is True and results[other].get("adapter") == "hci0", "the other: %r" % results[other])
    check(summary == {"ok": 1, "failed": 1, "not_tried": 0, "skipped": 0}, "summary %r" % summary)
    check(status == 1, "status %d" % status)


@case
def cli_only_adapter_switched_off(lane):
    """Both devices through the one adapter, one after the other; hci0 is switched off during the
    first: it fails naming the adapter, the second is not tried, and the status is 3."""
    first, second = lane.addresses
    program, status, results, summary = adapter_lost_mid_batch(lane, "cli_only_adapter_off", first, lambda: power(0, False),
                                                               lambda: power(0, True), [])
    check(results[first].get("error") == "The Bluetooth adapter hci0 was switched off", "the first: %r" % results[first])
    check(results[second].get("error") == "Not tried: the Bluetooth adapter could not be used", "the second: %r" % results[second])
    check(summary == {"ok": 0, "failed": 1, "not_tried": 1, "skipped": 0}, "summary %r" % summary)
    check(status == 3, "status %d" % status)
    check(lane.peripheral.record(second)["connects"] == 0, "the second device was connected to")


def request_characteristic(lane):
    """The object path of the device's request characteristic under bluetoothd on hci0 (its link up)."""
    paths = lane.central_gatt().get(REQUESTS_UUID, [])
    return paths[0] if paths else None


def connect_directly(lane, device, bound_s=20, attempts=3):
    """Connects bluetoothd on hci0 to the device, no program between; returns the attempts it took.
    An attempt not made within `bound_s` is ended (Disconnect) and made again: btvirt reports a
    device to a scan only as the scan or the device's advertising is switched on, and the kernel's
    passive scan for one attempt once heard nothing for more than a minute (the peripheral renewing
    its advertisement all the while). The programs bound their attempts and end them likewise."""
    for attempt in range(1, attempts + 1):
        try:
            device.Connect(timeout=bound_s)
            return attempt
        except dbus.DBusException as error:
            device.Disconnect(timeout=WAIT_BOUND_S)
            if attempt == attempts:
                raise Failed("bluetoothd did not connect to the device in %d attempts of %d s: %s"
                             % (attempts, bound_s, error.get_dbus_message()))


def timed_writes(lane, piece, total=2040):
    """Connects bluetoothd on hci0 to the device (no program between), writes `total` bytes to the
    request characteristic in pieces of `piece` bytes, each with a response, and disconnects.
    Returns the writes' time in seconds and the link's ATT MTU as bluetoothd reports it. The device
    takes the bytes as frames it cannot read (they are counted as rejected, nothing else)."""
    device = dbus.Interface(lane.bus.get_object(BLUEZ, "/org/bluez/hci0/dev_" + lane.address.replace(":", "_")),
                            "org.bluez.Device1")
    attempts = connect_directly(lane, device)
    if attempts > 1:
        lane.figure("direct_connect_attempts", attempts)
    try:
        props = dbus.Interface(device, PROPERTIES)
        wait_until(lambda: bool(props.Get("org.bluez.Device1", "ServicesResolved")), WAIT_BOUND_S, "the services")
        path = request_characteristic(lane)
        check(path is not None, "no request characteristic")
        characteristic = dbus.Interface(lane.bus.get_object(BLUEZ, path), "org.bluez.GattCharacteristic1")
        mtu = int(dbus.Interface(characteristic, PROPERTIES).Get("org.bluez.GattCharacteristic1", "MTU"))
        data = bytes(range(256)) * (total // 256 + 1)
        started = time.monotonic()
        for at in range(0, total, piece):
            characteristic.WriteValue(dbus.Array(data[at:at + piece], signature="y"), {"type": "request"},
                                      timeout=WAIT_BOUND_S)
        return time.monotonic() - started, mtu
    finally:
        device.Disconnect(timeout=WAIT_BOUND_S)
        lane.peripheral_link_down()


@case
def cli_small_mtu(lane):
    """A device that allows no ATT MTU above 23: bluetoothd (which serves the device and the programs
    alike) restarted with [GATT] ExchangeMTU = 23, l2cap_min_mtu.so preloaded for its BR/EDR listener.
    The device and sensor updates arrive byte for byte (pieces of 240 bytes go as long writes, and
    the device gets each whole). Figures: the updates' times against the usual MTU's, and 2040 bytes
    written in pieces of 240 bytes at MTU 23 (which also reads the link's MTU). Pieces of MTU - 3 =
    20 bytes were measured slower (docs/performance.md): LANE_WRITE_PROBES=1 measures them again,
    with the same writes at the usual MTU."""
    probes = os.environ.get("LANE_WRITE_PROBES") == "1"
    if probes:
        usual_240, usual_mtu = timed_writes(lane, 240)
    lane.stop_bluetoothd()
    try:
        lane.start_bluetoothd("bluetoothd-mtu23.conf", os.path.join(lane.build, "tests/realstack/libl2cap_min_mtu.so"))
        lane.peripheral.reset()  # each update's record on its own
        byte_exact_update(lane, "cli_device_update_mtu23", lane.device_image, [], DEVICE_BLOCK, 0, bytes(5))
        lane.peripheral.reset()
        byte_exact_update(lane, "cli_sensor_update_mtu23", lane.sensor_image,
                          ["--sensor", "--port", "2", "--part", "1F0A33B702"], SENSOR_BLOCK, 2, bytes.fromhex("1F0A33B702"))
        long_writes, mtu = timed_writes(lane, 240)
        if probes:
            small_writes, _ = timed_writes(lane, mtu - 3)
    finally:
        lane.stop_bluetoothd()
        lane.start_bluetoothd()
    check(mtu == 23, "the link's MTU was %d" % mtu)
    for kind in ("device", "sensor"):
        usual = lane.figures.get("cli_%s_update_seconds" % kind)
        small = lane.figures.get("cli_%s_update_mtu23_seconds" % kind)
        if usual and small:
            lane.figure("%s_update_mtu23_vs_usual" % kind, "%.2f" % (float(small) / float(usual)))
    lane.figure("writes_2040_bytes_mtu23_pieces_240_seconds", "%.2f" % long_writes)
    if probes:
        lane.figure("writes_2040_bytes_mtu%d_pieces_240_seconds" % usual_mtu, "%.2f" % usual_240)
        lane.figure("writes_2040_bytes_mtu23_pieces_20_seconds", "%.2f" % small_writes)


@case
def cli_bluetoothd_restarted(lane):
    """bluetoothd is restarted mid-transfer as a package upgrade does it (SIGTERM, which switches the
    adapters off before it leaves the bus; started again 2 s later). The run of `update --retry 1`
    ends at once, saying that the service stopped; the next attempt waits for the service's return
    and is Done, byte-exact."""
    lane.peripheral.add_fault("data", "silence", frame=1)
    program = lane.run_cli("cli_bluetoothd_restarted", lane.update_args(lane.device_image[0], "--retry", "1"))
    wait_until(lambda: lane.peripheral.record()["subs"].count(DATA) == 2, RUN_BOUND_S, "the second data frame")
    stopped = time.monotonic()
    lane.stop_bluetoothd()
    wait_until(lambda: "Update failed: " in program.stderr(), 10, "the run to end within 10 s")
    lane.figure("bluetoothd_stop_to_run_end_seconds", "%.1f" % (time.monotonic() - stopped))
    time.sleep(2)
    lane.start_bluetoothd()
    status = program.wait()
    log = program.stderr()
    check("Update failed: The Bluetooth service stopped" in log, "the run's end does not say the service stopped")
    check("Attempt 2 of 2" in log, "no second attempt")
    check(status == 0, "status %d" % status)
    lines = program.stdout().splitlines()
    check(len(lines) == 2 and lines[0].startswith(lane.address + " Done ") and lines[0].endswith(", 2 attempts")
          and lines[1] == "Summary: 1 done, 0 failed", "output %r" % lines)
    check(not lane.central_connected(), "the link was still up when the program had ended")
    lane.peripheral_link_down()
    r = lane.peripheral.record()
    check(r["image"] == lane.device_image[1], "image differs")
    lane.figure("bluetoothd_restart_update_seconds", "%.1f" % (program.ended - program.started))


@case
def cli_bluetoothd_not_running(lane):
    """No bluetoothd: `update` ends within 5 s with status 3 and a line that says so."""
    lane.stop_bluetoothd(signal.SIGKILL)
    try:
        program = lane.run_cli("cli_bluetoothd_not_running", lane.update_args(lane.device_image[0]))
        status = program.wait(30)
    finally:
        lane.start_bluetoothd()
    lane.figure("no_bluetoothd_exit_seconds", "%.1f" % (program.ended - program.started))
    check(status == 3, "status %d" % status)
    check("The Bluetooth service (bluetoothd) is not running." in program.stderr(), "no line saying so")
    check(program.ended - program.started < 5, "it took %.1f s" % (program.ended - program.started))


# ---- the window --------------------------------------------------------------------------------------

def run_window(lane, name, arguments, bound_s):
    """Runs realstack_window offscreen with `arguments` and checks that its tests passed, that Qt
    warned of nothing they watch, and that nothing was printed outside them, at exit included.
    Returns the program."""
    # QTest reports the warnings of its test functions on standard output; one printed on standard
    # error came before or after them (at exit: an object torn down on the wrong thread), and says
    # where it came from.
    env = dict(lane.env, QT_QPA_PLATFORM="offscreen", LANE_CLI=lane.cli, LANE_CLI_ADAPTERS=" ".join(CENTRAL_ADAPTERS),
               LANE_LOGS=lane.scratch,
               QT_MESSAGE_PATTERN="%{type}: %{message}\n%{backtrace depth=12 separator=\"\n  \"}")
    lane.current = Program(lane, name, [lane.window] + arguments + ["-maxwarnings", "0"], env=env)
    status = lane.current.wait(bound_s)
    check(status == 0, "realstack_window failed (status %d)" % status)
    check(re.search(r"Totals: \d+ passed, 0 failed", lane.current.stdout()), "no QTest totals")
    lane.no_qt_warning(lane.current)
    stray = [line for line in lane.current.stderr().splitlines() if line.strip()]
    check(not stray, "Qt printed outside the tests:\n%s" % "\n".join(stray))
    return lane.current


@case
def window_updates(lane):
    """The window over Qt Bluetooth, offscreen: a device update picked from the scan list, an update
    again after the device dropped the link, an update whose connection timed out as the device went
    silent after the scan, then one once it is heard again, bluetoothd restarted mid-update (the Error box, then a
    Scan that finds the device again), and a Scan without bluetoothd (realstack_window checks each,
    with the device's record). Nothing may be printed outside the tests, at exit included."""
    run_window(lane, "window", [], 2 * RUN_BOUND_S)


@case
def long_day(lane):
    """A day at a bench through one bluetoothd: one window process updates the device ten times, each
    followed by the command line updating both devices, 30 updates, each byte-exact
    (realstack_window --long-day checks them). The window's and bluetoothd's resident memory and
    open files, before the first round, after it and after the last, are figures; the window bounds
    their growth over the last nine rounds."""
    program = run_window(lane, "long_day", ["--long-day"], 4 * RUN_BOUND_S)
    for name, value in re.findall(r"FIGURE (\S+) (\S+)", program.stdout()):
        lane.figure(name, value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--only", default="", help="names of the cases to run, separated by spaces")
    args = parser.parse_args()
    lane = Lane(args.build, args.out)
    chosen = [c for c in CASES if not args.only or c.__name__ in args.only.split()]
    lane.emit("PLAN %d" % len(chosen))
    failed = 0
    for function in chosen:
        lane.current = None
        lane.peripheral.reset()
        started = time.monotonic()
        try:
            wait_until(lambda: not lane.central_connected(), WAIT_BOUND_S, "the last case's link to go")
            function(lane)
            lane.emit("PASS %s (%.1f s)" % (function.__name__, time.monotonic() - started))
        except KnownFault as fault:
            lane.emit("XFAIL %s (%.1f s): %s" % (function.__name__, time.monotonic() - started, fault))
        except Exception as error:  # a case that breaks is a failed case, never a stopped lane
            failed += 1
            why = str(error) if isinstance(error, Failed) else traceback.format_exc()
            lane.emit("FAIL %s: %s" % (function.__name__, why))
            if lane.current is not None:
                if lane.current.process.poll() is None:
                    lane.current.process.kill()
                    lane.current.process.wait()
                transcript = lane.current.transcript()
                print(transcript, flush=True)
                # Kept apart too, for the host to print: a CI log holds no guest console.
                os.makedirs(os.path.join(lane.out, "failed"), exist_ok=True)
                with open(os.path.join(lane.out, "failed", function.__name__ + ".txt"), "w", encoding="utf-8") as f:
                    f.write(transcript)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
