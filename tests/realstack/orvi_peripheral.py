#!/usr/bin/python3
"""ORVI devices served by the real bluetoothd, for the real-stack lane (runs in the QEMU guest).

It serves one ORVI device on each virtual controller it is given (ORVI-REAL-1, -2, …): it registers
the ORVI update service (GattManager1) and an advertisement with the device's name
(LEAdvertisingManager1), and plays the device's side of the update protocol with the model the fake
BlueZ uses (tests/e2e/orvi_device.py): the same replies, greeting, faults, record and firmware. With
a firmware revision set it also serves the standard Device Information Service, as a GATT
application of its own registered after the ORVI one (bluetoothd gives it the handles after those of
the ORVI service, which keeps its handles whatever comes and goes), and its reboot after an update
is modelled: it unregisters its advertisement as it takes the reboot request, and registers it again
once back (or never). bluetoothd carries the bytes: the central's writes come in as WriteValue, the
device's notifications go out as changes of the reply characteristic's Value, and the client's
configuration descriptor arrives as StartNotify/StopNotify.

The device drops a link (the faults link_loss, link_loss_after_write, vanish) with the controller's
Disconnect command (`hcitool ledc`), which takes it down at once, as a device that reboots or loses
power does. Device1.Disconnect would keep it up some 2 s more; `btmgmt disconnect` drops it at once
too, but bluetoothd 5.66 then logs "No matching connection for device" and crashed at a later
connection in 2 of 6 runs.

A case drives it through org.orvi.Peripheral1 at /org/orvi/peripheral on the bus name
org.orvi.Peripheral: Reset (every device), AddFault and SetFirmware (as the fake's), Record (as the
fake's, plus "link_log": the link's and the reboot's events with their CLOCK_MONOTONIC times, one
clock for every device), Address (the first device's), Addresses (every device's, in order),
Advertising (whether every device advertises), SetLayoutChange (the next return from a reboot comes
with another GATT layout).

When bluetoothd stops, the devices lose their links and registrations with it; when it is back,
each takes its adapter again and registers its applications and advertisement anew.

    /usr/bin/python3 orvi_peripheral.py hci1 hci2
It prints READY once every device advertises.
"""

import os
import re
import subprocess
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from orvi_device import (DEVICE_INFORMATION_UUID, FIRMWARE_REVISION_UUID, ORVI_SERVICE_UUID,  # noqa: E402
                         REPLIES_FLAGS, REPLIES_UUID, REQUESTS_FLAGS, REQUESTS_UUID, DBusError, DeviceModel,
                         Faults, Firmware, InstantLink, Record)

BLUEZ = "org.bluez"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
ADVERTISEMENT = "org.bluez.LEAdvertisement1"
# The service that new firmware adds, before the ORVI service (its GATT layout changes with it).
ADDED_SERVICE_UUID = "4051ed20-bf0a-4c74-8730-a48f4193fceb"
CONTROL_NAME = "org.orvi.Peripheral"
CONTROL_PATH = "/org/orvi/peripheral"
CONTROL = "org.orvi.Peripheral1"

# btvirt's controllers send an advertising report only at the moment advertising or scanning is
# switched on, and a report that comes before the central's kernel has begun its discovery is lost.
# While nobody is connected, the peripheral changes its advertisement's data this often (a counter in
# its manufacturer data, company 0xFFFF, the one kept for tests): bluetoothd passes the new data to
# the kernel, which switches advertising off and on again for it. That stands in for a radio's
# periodic advertising events: a central's kernel that looks for the device to connect to by a
# passive scan of its own (not shown on D-Bus), possibly already switched on, hears it only then.
# (Registering the advertisement again instead made bluetoothd 5.66 crash when a connection came in
# while the registration was under way.)
READVERTISE_MS = 1000


def log(*parts):
    print("[peripheral %.3f]" % time.monotonic(), *parts, file=sys.stderr, flush=True)


class Application(dbus.service.Object):
    def __init__(self, bus, path, objects):
        self.path = path
        self.objects = objects
        super().__init__(bus, path)

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {dbus.ObjectPath(o.path): o.properties() for o in self.objects}


class Service(dbus.service.Object):
    def __init__(self, bus, path, uuid=ORVI_SERVICE_UUID):
        self.path = path
        self.uuid = uuid
        self.characteristics = []
        super().__init__(bus, path)

    def properties(self):
        return {SERVICE: {"UUID": self.uuid, "Primary": dbus.Boolean(True),
                          "Characteristics": dbus.Array([dbus.ObjectPath(c.path) for c in self.characteristics],
                                                        signature="o")}}

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()[SERVICE]


class Characteristic(dbus.service.Object):
    """One characteristic of the ORVI service; the device behind it decides what a write and a
    notification setting do."""

    def __init__(self, bus, path, service, uuid, flags, device):
        self.path = path
        self.service = service
        self.uuid = uuid
        self.flags = flags
        self.device = device
        self.notifying = False
        self.value = dbus.Array([], signature="y")
        super().__init__(bus, path)

    def properties(self):
        return {CHARACTERISTIC: {"Service": dbus.ObjectPath(self.service.path), "UUID": self.uuid,
                                 "Flags": dbus.Array(self.flags, signature="s"), "Value": self.value,
                                 "Notifying": dbus.Boolean(self.notifying)}}

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()[CHARACTERISTIC]

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def set_notifying(self, on):
        self.notifying = on
        self.PropertiesChanged(CHARACTERISTIC, {"Notifying": dbus.Boolean(on)}, [])

    def send(self, payload):
        self.value = dbus.Array(payload, signature="y")
        self.PropertiesChanged(CHARACTERISTIC, {"Value": self.value}, [])

    @dbus.service.method(CHARACTERISTIC, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        raise DBusError("Read not permitted", "org.bluez.Error.NotPermitted")

    @dbus.service.method(CHARACTERISTIC, in_signature="aya{sv}", async_callbacks=("reply", "error"))
    def WriteValue(self, value, options, reply, error):
        self.device.write(self, bytes(value), options, reply, error)

    @dbus.service.method(CHARACTERISTIC)
    def StartNotify(self):
        self.device.start_notify(self)

    @dbus.service.method(CHARACTERISTIC)
    def StopNotify(self):
        self.device.stop_notify(self)


class RevisionCharacteristic(dbus.service.Object):
    """The Firmware Revision String of the Device Information Service: read from the device's model."""

    def __init__(self, bus, path, service, model):
        self.path = path
        self.service = service
        self.model = model
        super().__init__(bus, path)

    def properties(self):
        return {CHARACTERISTIC: {"Service": dbus.ObjectPath(self.service.path), "UUID": FIRMWARE_REVISION_UUID,
                                 "Flags": dbus.Array(["read"], signature="s")}}

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()[CHARACTERISTIC]

    @dbus.service.method(CHARACTERISTIC, in_signature="a{sv}", out_signature="ay", async_callbacks=("reply", "error"))
    def ReadValue(self, options, reply, error):
        self.model.read_revision(lambda value: reply(dbus.ByteArray(value)), error)


class Advertisement(dbus.service.Object):
    def __init__(self, bus, path, name):
        self.path = path
        self.name = name
        self.counter = 0
        super().__init__(bus, self.path)

    def manufacturer_data(self):
        return dbus.Dictionary({dbus.UInt16(0xFFFF): dbus.Array([dbus.Byte(self.counter)], signature="y")},
                               signature="qv")

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Type": "peripheral", "LocalName": self.name, "Discoverable": dbus.Boolean(True),
                "ServiceUUIDs": dbus.Array([ORVI_SERVICE_UUID], signature="s"),
                "ManufacturerData": self.manufacturer_data()}

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def renew(self):
        self.counter = (self.counter + 1) & 0xFF
        self.PropertiesChanged(ADVERTISEMENT, {"ManufacturerData": self.manufacturer_data()}, [])

    @dbus.service.method(ADVERTISEMENT)
    def Release(self):
        log("advertisement released")


class Peripheral:
    """The ORVI device on one adapter: its GATT objects, its advertisement, its link to the central,
    and its model."""

    def __init__(self, bus, adapter, name):
        self.bus = bus
        self.adapter = adapter
        self.adapter_path = "/org/bluez/" + adapter
        self.name = name
        self.faults = Faults()
        self.address = self._take_adapter()
        self.model = DeviceModel(self.address, self, self.faults, InstantLink, log)
        self.central = None  # the Device1 path of the central while connected
        self.dropping = False  # the device is taking the link down itself
        self.hidden = False  # vanished: no advertising until the next reset
        self.advertised = False  # the advertisement is registered
        self.information = False  # the Device Information Service is registered
        self.link_log = []  # (CLOCK_MONOTONIC seconds, event)
        self.readvertising = False  # the timer that renews the advertisement runs

        # Each device's objects live under a path of its own adapter's.
        base = "/org/orvi/" + adapter
        self.app_path = base + "/app"
        self.information_app_path = base + "/information"
        service = Service(bus, self.app_path + "/service0")
        self.requests = Characteristic(bus, service.path + "/char0", service, REQUESTS_UUID, REQUESTS_FLAGS, self)
        self.replies = Characteristic(bus, service.path + "/char1", service, REPLIES_UUID, REPLIES_FLAGS, self)
        service.characteristics = [self.requests, self.replies]
        self.app = Application(bus, self.app_path, [service, self.requests, self.replies])
        information = Service(bus, self.information_app_path + "/service0", DEVICE_INFORMATION_UUID)
        revision = RevisionCharacteristic(bus, information.path + "/char0", information, self.model)
        information.characteristics = [revision]
        self.information_app = Application(bus, self.information_app_path, [information, revision])
        self.advertisement = Advertisement(bus, base + "/advertisement", name)
        self.added_app_path = base + "/added"
        self.added_app = Application(bus, self.added_app_path, [Service(bus, self.added_app_path + "/service0",
                                                                        ADDED_SERVICE_UUID)])
        self.new_layout = False  # the next return from a reboot comes with the added service
        self.added = False  # the added service is registered
        self._bind_managers()
        bus.add_signal_receiver(self._properties_changed, signal_name="PropertiesChanged",
                                dbus_interface=PROPERTIES, bus_name=BLUEZ, path_keyword="path")
        bus.add_signal_receiver(self._interfaces_added, signal_name="InterfacesAdded",
                                dbus_interface=OBJECT_MANAGER, bus_name=BLUEZ)

    def _take_adapter(self):
        """Powers the adapter and names it after the device; returns its address."""
        adapter_props = dbus.Interface(self.bus.get_object(BLUEZ, self.adapter_path), PROPERTIES)
        adapter_props.Set(ADAPTER, "Powered", dbus.Boolean(True))
        adapter_props.Set(ADAPTER, "Alias", dbus.String(self.name))
        return str(adapter_props.Get(ADAPTER, "Address"))

    def _bind_managers(self):
        # A proxy is bound to the bluetoothd it was made with: a new one after a restart.
        self.gatt_manager = dbus.Interface(self.bus.get_object(BLUEZ, self.adapter_path), "org.bluez.GattManager1")
        self.adv_manager = dbus.Interface(self.bus.get_object(BLUEZ, self.adapter_path),
                                          "org.bluez.LEAdvertisingManager1")

    def service_gone(self):
        """bluetoothd stopped: the link, the registrations and the advertisement went with it."""
        if self.central is not None:
            self._connected(self.central, False)
        self.advertised = False
        self.information = False
        self.added = False

    def service_back(self, ready):
        """bluetoothd is back: once it lists the adapter again, the device takes it and registers
        its applications and its advertisement again."""
        def again():
            try:
                self._take_adapter()
            except dbus.DBusException:
                return True  # not listed yet: look again
            self._bind_managers()
            information = self.model.firmware.revision is not None
            self.start(lambda: self._set_information(information, ready, lambda e: log("information:", e)))
            return False

        GLib.timeout_add(200, again)

    def start(self, ready):
        def advertised():
            log("advertising as", self.name, "on", self.adapter, self.address)
            if not self.readvertising:
                self.readvertising = True
                GLib.timeout_add(READVERTISE_MS, self._readvertise)
            ready()

        def failed(e):
            log("registration failed:", e)
            sys.exit(1)

        def registered():
            log("GATT application registered")
            self._advertise(True, advertised, failed)

        self.gatt_manager.RegisterApplication(self.app_path, {}, reply_handler=registered, error_handler=failed)

    def _set_information(self, on, done, failed):
        """Registers or unregisters the Device Information Service (nobody is connected then: a case
        sets the firmware before the program starts)."""
        if on == self.information:
            done()
            return

        def replied():
            self.information = on
            log("Device Information Service", "registered" if on else "unregistered")
            done()

        if on:
            self.gatt_manager.RegisterApplication(self.information_app_path, {}, reply_handler=replied,
                                                  error_handler=failed)
        else:
            self.gatt_manager.UnregisterApplication(self.information_app_path, reply_handler=replied,
                                                    error_handler=failed)

    def _advertise(self, on, done=None, failed=None):
        def replied():
            if done is not None:
                done()

        def refused(e):
            log("advertisement", "registration" if on else "removal", "failed:", e)
            if failed is not None:
                failed(e)

        if on == self.advertised:
            replied()
            return
        self.advertised = on
        if on:
            self.adv_manager.RegisterAdvertisement(self.advertisement.path, {}, reply_handler=replied,
                                                   error_handler=refused)
        else:
            self.adv_manager.UnregisterAdvertisement(self.advertisement.path, reply_handler=replied,
                                                     error_handler=refused)

    def _readvertise(self):
        if self.central is None and self.advertised and not self.hidden:
            self.advertisement.renew()
        return True

    def _event(self, what):
        self.link_log.append((time.monotonic(), what))
        log(self.adapter, what)

    # -- the link, as bluetoothd reports it -------------------------------------------------------

    def _is_peer(self, path):
        return path.startswith(self.adapter_path + "/dev_") and path.count("/") == 4

    def _interfaces_added(self, path, interfaces):
        if self._is_peer(str(path)) and DEVICE in interfaces and interfaces[DEVICE].get("Connected"):
            self._connected(str(path), True)

    def _properties_changed(self, interface, changed, invalidated, path=None):
        if interface == DEVICE and path and self._is_peer(path) and "Connected" in changed:
            self._connected(path, bool(changed["Connected"]))

    def _connected(self, path, up):
        if up and self.central is None:
            self.central = path
            self.model.link_up()
            self._event("link up " + path)
        elif not up and self.central == path:
            self.central = None
            if self.dropping:
                self.dropping = False
            else:
                self.model.record.disconnects += 1
            self.model.link_down()
            if self.replies.notifying:
                self.replies.set_notifying(False)
            self._event("link down")

    # -- what the model does to the link (orvi_device.Link) -----------------------------------------

    def notify(self, payload):
        if not self.replies.notifying:
            return False
        self.replies.send(payload)
        return True

    def drop(self):
        if self.central is None:
            return
        address = str(dbus.Interface(self.bus.get_object(BLUEZ, self.central), PROPERTIES).Get(DEVICE, "Address"))
        # The controller's own Disconnect command (HCI, through hcitool): the link goes at once and
        # bluetoothd learns of it as of any link the other side ended.
        listing = subprocess.run(["hcitool", "-i", self.adapter, "con"], capture_output=True, text=True).stdout
        handle = re.search(r"LE %s handle (\d+)" % re.escape(address), listing)
        if handle is None:
            log("no connection handle for", address, "in", listing)
            return
        self.dropping = True
        self._event("dropping the link")
        subprocess.Popen(["hcitool", "-i", self.adapter, "ledc", handle.group(1)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def write_lost(self, reply, error):
        """The write is confirmed just before the link goes (the drop is under way): a write that
        bluetoothd 5.66 still holds for an application when the link drops makes it crash a few
        seconds later (its attribute write times out into the freed server), whether the
        application answers after the drop or never."""
        reply()

    def vanish(self):
        self.hidden = True  # no more advertising events (the registered advertisement stays)
        self.drop()

    def silence(self, ms):
        """The device goes silent for `ms` (it is out of range, say): no advertising events, so that a
        central's kernel that looks for it to connect hears nothing; then it is heard again. Its
        advertisement goes meanwhile: btvirt reports a registered one to every scan switched on."""
        self._event("silent")
        self._advertise(False)

        def heard_again():
            self._event("heard again")
            self._advertise(True)
            return False

        GLib.timeout_add(ms, heard_again)

    def gone(self):
        """The device took the reboot request: no advertising until it is back. The advertisement
        goes while the link is still up, so that the central cannot reach the device between the
        link's end and the reboot."""
        self._event("gone")
        self._advertise(False)

    def back(self):
        if self.new_layout:
            self.new_layout = False
            self._change_layout(lambda: self.back())
            return
        self._event("back")
        self._advertise(True)

    def _change_layout(self, done):
        """The new firmware's GATT layout: the added service first, then the ORVI service and the
        Device Information Service again, each under new handles (bluetoothd hands out handles after
        the last it gave). Nobody is connected: the device is rebooting."""
        def failed(e):
            log("layout change failed:", e)

        information = self.information

        def register_orvi():
            self.gatt_manager.RegisterApplication(
                self.app_path, {}, error_handler=failed,
                reply_handler=lambda: self._set_information(information, lambda: (self._event("new layout"), done()),
                                                            failed))

        def register_added():
            self.gatt_manager.RegisterApplication(self.added_app_path, {}, error_handler=failed,
                                                  reply_handler=lambda: (setattr(self, "added", True), register_orvi()))

        def unregister_orvi():
            self.gatt_manager.UnregisterApplication(self.app_path, reply_handler=register_added, error_handler=failed)

        self._set_information(False, unregister_orvi, failed)

    def set_layout_change(self):
        self.new_layout = True

    # -- GATT calls from bluetoothd -----------------------------------------------------------------

    def start_notify(self, characteristic):
        if characteristic is not self.replies:
            return  # the request characteristic notifies nothing
        if characteristic.notifying:
            return
        self._event("notifications on")
        characteristic.set_notifying(True)
        fault = self.model.notifications_on()
        if fault is not None:
            self.model.apply_fault(fault, None)

    def stop_notify(self, characteristic):
        if characteristic is not self.replies:
            return
        self._event("notifications off")
        self.model.take_notify_stop_fault()
        self.model.notifications_off()
        characteristic.set_notifying(False)

    def write(self, characteristic, value, options, reply, error):
        if characteristic is not self.requests:
            error(DBusError("Write not permitted", "org.bluez.Error.NotPermitted"))
            return
        # bluetoothd 5.66 passes no "type" to an application: the record says so.
        write_type = str(options.get("type", "unknown"))
        if self.model.record.writes == 0:
            log("first write: %d bytes, options %s" % (len(value), {str(k): str(v) for k, v in options.items()}))
        self.model.write(value, write_type, reply, error)

    def reset(self, done, failed):
        """Back to the device of every case: no fault, an empty record, no Device Information
        Service, no modelled reboot, advertising."""
        self.faults.clear()
        self.model.record = Record()
        self.model.close()
        self.model.firmware = Firmware()
        self.model.away = False
        self.link_log = []
        self.hidden = False
        self.new_layout = False

        def without_added():
            if not self.added:
                self._advertise(True, done, failed)
                return
            self.added = False
            self.gatt_manager.UnregisterApplication(self.added_app_path, error_handler=failed,
                                                    reply_handler=lambda: self._advertise(True, done, failed))

        self._set_information(False, without_added, failed)

    def set_firmware(self, revision, after_update, back_after_ms, done, failed):
        self.model.firmware.set(revision, after_update, back_after_ms)
        self._set_information(self.model.firmware.revision is not None, done, failed)


class Control(dbus.service.Object):
    def __init__(self, bus, peripherals):
        self.peripherals = peripherals
        super().__init__(bus, CONTROL_PATH)

    def _device(self, address):
        for p in self.peripherals:
            if address.upper() == p.address.upper():
                return p
        raise DBusError("No such device: " + address, "org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(CONTROL, async_callbacks=("reply", "error"))
    def Reset(self, reply, error):
        """Forgets every device's record, faults and firmware set, and advertises again (the links
        are left as they are)."""
        pending = list(self.peripherals)

        def next_one():
            if pending:
                pending.pop(0).reset(next_one, error)
            else:
                reply()

        next_one()

    @dbus.service.method(CONTROL, in_signature="sssi", async_callbacks=("reply", "error"))
    def SetFirmware(self, address, revision, after_update, back_after_ms, reply, error):
        """The device's firmware revision ("": no Device Information Service), the one it reports
        after an update ("": unchanged) and how long after the update's link it is back (negative:
        never); its reboot is modelled from now on (see orvi_device.py)."""
        self._device(address).set_firmware(revision, after_update, back_after_ms, reply, error)

    @dbus.service.method(CONTROL, in_signature="s")
    def SetLayoutChange(self, address):
        """The device's next return from a reboot comes with new firmware's GATT layout: one more
        service (ADDED_SERVICE_UUID) before the ORVI service, whose handles move. Reset undoes it."""
        self._device(address).set_layout_change()

    @dbus.service.method(CONTROL, in_signature="si")
    def Silence(self, address, ms):
        """The device is not heard for `ms` from now (no advertising events), as a device out of range."""
        self._device(address).silence(ms)

    @dbus.service.method(CONTROL, out_signature="b")
    def Advertising(self):
        """Whether every device advertises (after bluetoothd came back, once it registered again)."""
        return all(p.advertised and not p.hidden for p in self.peripherals)

    @dbus.service.method(CONTROL, out_signature="s")
    def Address(self):
        return self.peripherals[0].address

    @dbus.service.method(CONTROL, out_signature="as")
    def Addresses(self):
        return dbus.Array([p.address for p in self.peripherals], signature="s")

    @dbus.service.method(CONTROL, in_signature="sssiy")
    def AddFault(self, address, step, fault, frame, status):
        self._device(address).faults.add(address, step, fault, frame, status)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="a{sv}")
    def Record(self, address):
        p = self._device(address)
        out = p.model.record.as_dbus(connected=p.central is not None, notifying=p.replies.notifying, present=True,
                                     away=p.model.away)
        out["link_log"] = dbus.Array([dbus.Struct((dbus.Double(t), dbus.String(e))) for t, e in p.link_log],
                                     signature="(ds)")
        return out


def main():
    adapters = sys.argv[1:] or ["hci1"]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    loop = GLib.MainLoop()
    peripherals = [Peripheral(bus, adapter, "ORVI-REAL-%d" % (n + 1)) for n, adapter in enumerate(adapters)]
    Control(bus, peripherals)
    bus.request_name(CONTROL_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    waiting = list(peripherals)

    def started(peripheral):
        waiting.remove(peripheral)
        if not waiting:
            print("READY", flush=True)

    for p in peripherals:
        p.start(lambda p=p: started(p))

    # bluetoothd restarted (a case does it): every device registers again once it is back.
    def owner_changed(name, old_owner, new_owner):
        if old_owner:
            log("bluetoothd left the bus")
            for p in peripherals:
                p.service_gone()
        if new_owner:
            log("bluetoothd is back")
            for p in peripherals:
                p.service_back(lambda p=p: log(p.name, "registered again"))

    bus.add_signal_receiver(owner_changed, signal_name="NameOwnerChanged", dbus_interface="org.freedesktop.DBus",
                            path="/org/freedesktop/DBus", arg0=BLUEZ)
    loop.run()


if __name__ == "__main__":
    main()
