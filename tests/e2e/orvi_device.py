"""The device side of the ORVI update protocol, for every stand-in device the tests use.

Two programs serve an ORVI device to the product over Qt Bluetooth and both import this module:
the fake BlueZ of the end-to-end tests (fake_bluez.py, a model of bluetoothd on a private bus) and
the peripheral of the real-stack lane (tests/realstack/orvi_peripheral.py, served by the real
bluetoothd on a virtual controller). What the device does with the bytes it receives, what it
answers, the faults it can be told to show and what it records live here, once; each program only
carries bytes between this model and its bus.

A program gives the model a Link with these operations:
    notify(payload) -> bool   send one notification on the reply characteristic now, if the client
                              enabled notifications on this link (False when it did not go out)
    drop()                    the device takes the link down at once
    vanish()                  the device takes the link down and disappears from BlueZ
    write_lost(reply, error)  the write in progress met a link the device drops: what the client
                              hears of it, through `reply()` or `error(exception)`
    gone()                    the device took a reboot request: it advertises no more
    back()                    the device has rebooted: it advertises again, with its firmware's
                              revision now (which may differ from before)
and calls the model's link_up(), link_down(), notifications_on(), notifications_off(), write() and
read_revision() as those happen on its side. Everything runs on one GLib main loop.

The device's firmware (Firmware) is what it reports through the standard Device Information Service
and what its reboot does. By default it has no such service and its reboot is not modelled: it stays
as it was, at once, as the tests written before the firmware check expect. A test that sets the
firmware (Firmware.set) also turns the reboot on: once the device has taken a reboot request it
advertises no more; once the link is down it comes back after a delay (or never), reporting the
revision after the update. Firmware.set_restart changes when it restarts: some time after taking the
request, staying up and reachable on its old firmware until then (and dropping its link then), or
never.
"""

import dbus
from gi.repository import GLib

# The standard Device Information Service and its Firmware Revision String (a UTF-8 string).
DEVICE_INFORMATION_UUID = "0000180a-0000-1000-8000-00805f9b34fb"
FIRMWARE_REVISION_UUID = "00002a26-0000-1000-8000-00805f9b34fb"

# The ORVI characteristics (docs/protocol.md); the service's UUID is any: the updater finds the
# service by its characteristics.
ORVI_SERVICE_UUID = "4051ed10-bf0a-4c74-8730-a48f4193fceb"
REQUESTS_UUID = "4051ed11-bf0a-4c74-8730-a48f4193fceb"  # written by the updater
REPLIES_UUID = "4051ed11-bf0a-4c74-8730-a48f4193fcea"  # notified by the device
REQUESTS_FLAGS = ["write", "notify"]
REPLIES_FLAGS = ["notify"]

# Where a fault strikes: Connect, StartNotify, StopNotify, the request of that kind, or a read of
# the firmware revision (error: the read fails; silence: it is never answered).
STEPS = ("connect", "notify", "notify_stop", "init", "start", "data", "reboot", "read")
FAULTS = ("error", "silence", "notice", "link_loss", "link_loss_after_write", "vanish", "write_error")
# How long after confirming the write a device that reboots at once is seen to drop the link.
REBOOT_DROP_DELAY_MS = 50
# The longest value one ATT write can carry (bluetoothd refuses longer ones with this error).
MAX_ATTRIBUTE_VALUE = 512


def crc8(data):
    """CRC-8, polynomial 0x07, MSB first, initial value 0xFF, no final XOR."""
    reg = 0xFF
    for byte in data:
        reg ^= byte
        for _ in range(8):
            reg = ((reg << 1) ^ 0x07) & 0xFF if reg & 0x80 else (reg << 1) & 0xFF
    return reg


assert crc8(b"123456789") == 0xFB


def reply_frame(cls, sub, status):
    return bytes([0x55, 0x01, 0x00, crc8(b"\x01\x00"), cls, sub, status, crc8(bytes([cls, sub, status]))])


CONNECTION_EVENT = reply_frame(0x06, 0x01, 0x00)
NOTICE = reply_frame(0x04, 0x05, 0x00)
SUB_NAMES = {0: "init", 1: "start", 2: "data", 3: "reboot"}


class InstantLink:
    """A link without latency (timing for DeviceModel)."""
    write_latency_ms = 0
    reply_latency_ms = 0


class DBusError(dbus.exceptions.DBusException):
    def __init__(self, message, name):
        super().__init__(message, name=name)


class Record:
    """What one device saw, across connections, until the next reset."""

    def __init__(self):
        self.frames = []  # every valid request frame, whole, in order
        self.rejected = 0  # frames with a wrong start byte, CRC, class or sub-command
        self.image = bytearray()  # image bytes taken since the last start request
        self.start_port = -1
        self.start_part = b""
        self.write_types = []  # the "type" option of every WriteValue on the request characteristic
        self.max_write = 0
        self.writes = 0
        self.connects = 0
        self.disconnects = 0  # asked for by the client
        self.link_losses = 0  # dropped by the device (a fault)
        self.notify_starts = 0
        self.notify_stops = 0
        self.removals = 0  # times BlueZ dropped the device from its list

    def as_dbus(self, connected, notifying, present, away=False):
        return dbus.Dictionary({
            "frames": dbus.Array([f.hex() for f in self.frames], signature="s"),
            "rejected": dbus.Int32(self.rejected),
            "image": dbus.ByteArray(bytes(self.image)),
            "start_port": dbus.Int32(self.start_port),
            "start_part": dbus.ByteArray(bytes(self.start_part)),
            "write_types": dbus.Array(self.write_types, signature="s"),
            "max_write": dbus.Int32(self.max_write),
            "writes": dbus.Int32(self.writes),
            "connects": dbus.Int32(self.connects),
            "disconnects": dbus.Int32(self.disconnects),
            "link_losses": dbus.Int32(self.link_losses),
            "notify_starts": dbus.Int32(self.notify_starts),
            "notify_stops": dbus.Int32(self.notify_stops),
            "removals": dbus.Int32(self.removals),
            "connected": dbus.Boolean(connected),
            "notifying": dbus.Boolean(notifying),
            "present": dbus.Boolean(present),
            "away": dbus.Boolean(away),
        }, signature="sv")


class Faults:
    """Faults set by a test, per device address; each strikes once."""

    def __init__(self):
        self._by_address = {}

    def add(self, address, step, fault, frame, status):
        if step not in STEPS or fault not in FAULTS:
            raise DBusError("Unknown step or fault: %s %s" % (step, fault), "org.freedesktop.DBus.Error.InvalidArgs")
        self._by_address.setdefault(address.upper(), []).append(
            {"step": step, "fault": fault, "frame": int(frame), "status": int(status)})

    def take(self, address, step, frame=0):
        faults = self._by_address.get(address.upper(), [])
        for fault in faults:
            if fault["step"] == step and (step != "data" or fault["frame"] == frame):
                faults.remove(fault)
                return fault
        return None

    def clear(self):
        self._by_address.clear()


RESTARTS_NEVER = "never"


class Firmware:
    """What a device reports as its firmware revision, and what its reboot after an update does."""

    def __init__(self):
        self.revision = None  # None: no Device Information Service
        self.after_update = None  # reported once back from the reboot; None: unchanged
        self.back_after_ms = None  # from the link's end to its return; None: never
        self.reboots = False  # whether the reboot is modelled at all (see the top of this module)
        # When it restarts after taking a reboot request: None, at once (it advertises no more, and
        # its time away counts from the link's end); RESTARTS_NEVER; or that many milliseconds later.
        self.restart_after_ms = None

    def set(self, revision, after_update, back_after_ms):
        """Empty texts and a negative delay stand for none and never, as a D-Bus call gives them."""
        self.revision = str(revision) or None
        self.after_update = str(after_update) or None
        self.back_after_ms = int(back_after_ms) if int(back_after_ms) >= 0 else None
        self.reboots = True

    def set_restart(self, restart_after_ms):
        """A negative delay stands for never, as a D-Bus call gives it."""
        self.restart_after_ms = int(restart_after_ms) if int(restart_after_ms) >= 0 else RESTARTS_NEVER

    def rebooted(self):
        if self.after_update is not None:
            self.revision = self.after_update


class DeviceModel:
    """One ORVI device's side of the protocol: reassembles requests, checks both CRCs, answers with
    status replies, greets a subscriber with the connection event, and shows the faults set for it.

    `link` carries its notifications and link drops (see the top of this module), `faults` holds
    the faults set for it, `timing` (write_latency_ms, reply_latency_ms: 0 for an instant link)
    slows it down for benchmarks, `log` takes its messages. The record outlives links; a link's
    state (the request buffer, the data frames counted, whether notifications are on) does not.
    `firmware` is its Firmware; `away` is true from a reboot request it took until it is back.
    """

    def __init__(self, address, link, faults, timing, log):
        self.address = address
        self.link = link
        self.faults = faults
        self.timing = timing
        self.log = log
        self.record = Record()
        self.link_count = 0  # a reply meant for an earlier link is dropped
        self.up = False
        self.cccd_on = False  # the client enabled notifications on this link
        self.buffer = bytearray()
        self.data_frames = 0  # data frames received on this link
        self.firmware = Firmware()
        self.away = False
        self._return_timer = None
        self._restart_timer = None

    def close(self):
        """The model is done with (a reset): a return still to come is called off."""
        if self._return_timer is not None:
            GLib.source_remove(self._return_timer)
            self._return_timer = None
        if self._restart_timer is not None:
            GLib.source_remove(self._restart_timer)
            self._restart_timer = None

    # -- what the transport reports --------------------------------------------------------------

    def link_up(self):
        self.link_count += 1
        self.up = True
        self.record.connects += 1
        self.buffer = bytearray()
        self.data_frames = 0
        self.cccd_on = False

    def link_down(self):
        self.up = False
        self.cccd_on = False
        self.buffer = bytearray()
        self._return_later()

    def _return_later(self):
        """Away, with no link up: it is back after its delay (or never)."""
        if self.away and self._return_timer is None and self.firmware.back_after_ms is not None:
            self.log(self.address, "rebooting, back in", self.firmware.back_after_ms, "ms")
            self._return_timer = GLib.timeout_add(self.firmware.back_after_ms, self._come_back)

    def revision(self):
        """The firmware revision as the Device Information Service holds it, or None without one."""
        revision = self.firmware.revision
        return None if revision is None else revision.encode("utf-8")

    def read_revision(self, reply, error):
        """A read of the firmware revision, answered through `reply(bytes)` or `error(exception)`,
        or never (a "read" fault of silence)."""
        fault = self.faults.take(self.address, "read")
        if fault is not None:
            self.log(self.address, "fault", fault["fault"], "at read")
            if fault["fault"] == "error":
                error(DBusError("Operation failed with ATT error: 0x0e", "org.bluez.Error.Failed"))
            return  # any other fault: no answer
        value = self.revision()
        if value is None:
            error(DBusError("Read not permitted", "org.bluez.Error.NotPermitted"))
            return
        reply(value)

    def _reboot_taken(self):
        """The device took a reboot request: it restarts (at once, later or never), and advertises no
        more until it is back."""
        if not self.firmware.reboots or self.away or self._restart_timer is not None:
            return
        restart = self.firmware.restart_after_ms
        if restart == RESTARTS_NEVER:
            self.log(self.address, "took the reboot request, and stays up")
            return
        if restart is not None:
            self.log(self.address, "took the reboot request, restarting in", restart, "ms")
            self._restart_timer = GLib.timeout_add(restart, self._restart_now)
            return
        self.away = True
        self.log(self.address, "took the reboot request")
        self.link.gone()

    def _restart_now(self):
        """The restart of a device that stayed up after the reboot request: its link goes with it."""
        self._restart_timer = None
        self.away = True
        self.log(self.address, "restarting")
        self.link.gone()
        if self.up:
            self.record.link_losses += 1
            self.link.drop()  # link_down() then counts the time away
        else:
            self._return_later()
        return False

    def _come_back(self):
        self._return_timer = None
        self.away = False
        self.firmware.rebooted()
        self.log(self.address, "back, firmware", self.firmware.revision)
        self.link.back()
        return False

    def take_connect_fault(self):
        return self.faults.take(self.address, "connect")

    def notifications_on(self, renewed=False):
        """The client enabled notifications on this link (the configuration descriptor is written):
        the device greets it with the connection event, unless a "notify" fault is set. `renewed`
        is BlueZ renewing a session on its own at a reconnection, where no fault strikes. Returns
        the fault, for the caller to apply (apply_fault(fault, None)) once its side shows
        notifications as on."""
        self.record.notify_starts += 1
        fault = None if renewed else self.faults.take(self.address, "notify")
        if not self.cccd_on:
            self.cccd_on = True
            if fault is None:
                self.link.notify(CONNECTION_EVENT)
        return fault

    def take_notify_stop_fault(self):
        """Applies a fault set for the client's disable of notifications, if any (the link may drop
        while BlueZ takes the call)."""
        fault = self.faults.take(self.address, "notify_stop")
        if fault is not None:
            self.apply_fault(fault, None)

    def notifications_off(self, still_on=False):
        """The client disabled notifications; `still_on` when another client still has them on."""
        self.record.notify_stops += 1
        self.cccd_on = still_on

    def write(self, value, write_type, reply, error):
        """A write to the request characteristic, answered through `reply()` or `error(exception)`."""
        if not self.up:
            error(DBusError("Not connected", "org.bluez.Error.Failed"))
            return
        record = self.record
        record.writes += 1
        record.write_types.append(write_type)
        record.max_write = max(record.max_write, len(value))
        if write_type == "command":
            # BlueZ sends a write command whatever the properties and returns at once; the device
            # drops it, as its characteristic does not take writes without response.
            self.log(self.address, "dropped a write without response of", len(value), "bytes")
            reply()
            return
        if len(value) > MAX_ATTRIBUTE_VALUE:
            error(DBusError("Invalid Length", "org.bluez.Error.InvalidValueLength"))
            return
        self.buffer += value
        frames = self._take_frames()
        # The write is confirmed first; the device answers a request after it has read it.
        actions = [self._handle(frame) for frame in frames]
        link_lost = any(a == "link_loss" for a in actions)
        write_ms, reply_ms = self.timing.write_latency_ms, self.timing.reply_latency_ms

        def confirm():
            if "write_error" in actions:
                error(DBusError("Operation failed with ATT error: 0x0e", "org.bluez.Error.Failed"))
            elif link_lost:
                self.link.write_lost(reply, error)
            else:
                reply()
            for action in actions:
                if callable(action):
                    if reply_ms > 0:
                        GLib.timeout_add(reply_ms, lambda a=action: a() and False)
                    else:
                        GLib.idle_add(lambda a=action: a() and False)
            return False

        if write_ms > 0:
            GLib.timeout_add(write_ms, confirm)  # the link's time for one write with response
        else:
            confirm()

    # -- the protocol ------------------------------------------------------------------------------

    def notify(self, link_count, payload):
        """Sends one notification on the reply characteristic, if the link is still `link_count` and
        the client enabled notifications on it."""
        if link_count != self.link_count or not self.up or not self.cccd_on:
            return False
        return self.link.notify(payload)

    def _take_frames(self):
        """Whole, checked frames out of the buffer; a bad frame is counted and the buffer dropped."""
        frames = []
        buf = self.buffer
        while buf:
            if buf[0] != 0xAA:
                self._reject("start byte %02X" % buf[0])
                return frames
            if len(buf) < 4:
                break
            if crc8(buf[1:3]) != buf[3]:
                self._reject("header CRC")
                return frames
            length = buf[1] | (buf[2] << 8)
            total = 7 + length
            if len(buf) < total:
                break
            frame = bytes(buf[:total])
            del buf[:total]
            if crc8(frame[4:6 + length]) != frame[6 + length]:
                self._reject("body CRC")
                return frames
            if frame[4] != 0x8A or frame[5] not in SUB_NAMES:
                self._reject("class %02X sub-command %02X" % (frame[4], frame[5]))
                return frames
            frames.append(frame)
        return frames

    def _reject(self, why):
        self.log(self.address, "rejected a frame:", why)
        self.record.rejected += 1
        self.buffer = bytearray()

    def _handle(self, frame):
        """Takes one request; returns what to do after the write is confirmed (a callable), or a link fault."""
        record = self.record
        record.frames.append(frame)
        sub = frame[5]
        params = frame[6:-1]
        step = SUB_NAMES[sub]
        status = 0
        if sub == 1:
            record.start_port = params[0] if len(params) == 6 else -1
            record.start_part = bytes(params[1:6]) if len(params) == 6 else b""
            record.image = bytearray()
            if len(params) != 6:
                status = 11
        elif sub == 2:
            count = int.from_bytes(params[0:4], "little") if len(params) >= 4 else -1
            if count != len(params) - 4:
                status = 35
        fault = self.faults.take(self.address, step, self.data_frames if sub == 2 else 0)
        if sub == 2:
            self.data_frames += 1
        if fault is not None and fault["fault"] in ("link_loss", "vanish", "write_error"):
            if fault["fault"] == "write_error":
                return "write_error"
            self.apply_fault(fault, None)
            return "link_loss"
        if sub == 2 and status == 0 and fault is None:
            record.image += params[4:]
        if sub == 3 and status == 0 and fault is None:
            self._reboot_taken()
        link_count = self.link_count
        if fault is not None:
            return lambda: link_count == self.link_count and self.apply_fault(fault, (0x8A, sub))
        return lambda: self.notify(link_count, reply_frame(0x8A, sub, status))

    def apply_fault(self, fault, answering):
        kind = fault["fault"]
        self.log(self.address, "fault", kind, "at", fault["step"], "frame", fault["frame"])
        if kind == "error" and answering is not None:
            self.notify(self.link_count, reply_frame(answering[0], answering[1], fault["status"]))
        elif kind == "notice":
            self.notify(self.link_count, NOTICE)
        elif kind == "link_loss":
            self.record.link_losses += 1
            self.link.drop()
        elif kind == "link_loss_after_write":
            # The device took the request (the write is confirmed), answers with `status` unless it
            # is 0, and closes the link: a device that reboots at once.
            # The host learns of the loss a little after the last response has crossed the link
            # (the device's terminate, or the supervision timeout), never before it.
            if fault["status"] and answering is not None:
                self.notify(self.link_count, reply_frame(answering[0], answering[1], fault["status"]))
            elif answering == (0x8A, 3):
                self._reboot_taken()
            link_count = self.link_count

            def drop():
                if link_count == self.link_count and self.up:
                    self.record.link_losses += 1
                    self.link.drop()
                return False

            GLib.timeout_add(REBOOT_DROP_DELAY_MS, drop)
        elif kind == "vanish":
            self.record.link_losses += 1
            self.link.vanish()
        # "silence": nothing comes back
        return False
