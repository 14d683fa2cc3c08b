#!/usr/bin/python3
"""A stand-in for BlueZ's bluetoothd on a private D-Bus bus, for end-to-end tests without a radio.

It owns org.bluez and serves what Qt Bluetooth's BlueZ D-Bus backend uses: the object manager at /,
an adapter at /org/bluez/hci0, devices that appear while discovery runs, and, once a device is
connected, a GATT service with the ORVI request and reply characteristics (and, for a device given a
firmware revision, the standard Device Information Service). Its ORVI devices speak the device side
of the update protocol: they reassemble requests, check both CRCs, answer with status replies as
notifications, and greet a subscriber with the connection event. Faults (an error status, silence,
a notice, a lost link, a vanished device, a failed read) can be set per device and step, and the
adapter can be switched off or taken away. A device given a firmware can reboot after an update:
it stops advertising, and comes back after a while with its new revision. The devices' side of the
protocol and their firmware are the model in orvi_device.py, which the real-stack lane's peripheral
(tests/realstack) shares.

A test drives and reads it through the control interface org.orvi.FakeBluez1 at /org/orvi/fake,
under a name of its own (org.orvi.FakeBluez), so that it stays reachable while org.bluez is away:
Reset, AddFault, SetFirmware, SetRestart, SetGattCache, SetAdapter, SetAdapterState (either adapter), SetLayoutChange (new firmware's GATT layout),
AddAdapter (a second adapter, hci1), AddDevices (more ORVI devices, for benchmarks), Forget (BlueZ
dropping a device it no longer sees), StopService and StartService (bluetoothd leaving the bus and
coming back), Record (every frame a device received, the image, counters), Calls (the BlueZ methods
called), Quit.

Run it with Debian's interpreter (python3-dbus, python3-gi):
    /usr/bin/python3 fake_bluez.py --bus unix:path=/tmp/bus
It prints READY on stdout once it owns org.bluez, and exits when the bus goes away or on SIGTERM.
"""

import argparse
import os
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from orvi_device import (DEVICE_INFORMATION_UUID, FIRMWARE_REVISION_UUID, ORVI_SERVICE_UUID,  # noqa: E402
                         REPLIES_FLAGS, REPLIES_UUID, REQUESTS_FLAGS, REQUESTS_UUID, DeviceModel, Faults)

BLUEZ = "org.bluez"
ADAPTER_PATH = "/org/bluez/hci0"
ADAPTER_ADDRESS = "00:1A:7D:DA:71:13"
# A second adapter, there only once a test adds it (AddAdapter).
SECOND_ADAPTER_PATH = "/org/bluez/hci1"
SECOND_ADAPTER_ADDRESS = "00:1A:7D:DA:71:14"
CONTROL_PATH = "/org/orvi/fake"
CONTROL_NAME = "org.orvi.FakeBluez"

OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
PROPERTIES = "org.freedesktop.DBus.Properties"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
DESCRIPTOR = "org.bluez.GattDescriptor1"
CONTROL = "org.orvi.FakeBluez1"

CCCD_UUID = "00002902-0000-1000-8000-00805f9b34fb"
GENERIC_ACCESS_UUID = "00001800-0000-1000-8000-00805f9b34fb"

# Devices around: (name or None, address, RSSI or None, speaks the ORVI protocol). A controller that
# measures no strength reports 127 ("not available"), which bluetoothd publishes as it is; a device
# bluetoothd knows but has not heard in this discovery has no RSSI at all.
RSSI_NOT_AVAILABLE = 127
DEVICES = [
    ("ORVI-E2E-1", "AA:BB:CC:00:00:01", -55, True),
    ("ORVI-E2E-2", "AA:BB:CC:00:00:02", RSSI_NOT_AVAILABLE, True),
    ("orvi-lower", "AA:BB:CC:00:00:03", -70, True),
    ("Other-Thing", "AA:BB:CC:00:00:04", -60, False),
    (None, "AA:BB:CC:00:00:05", None, False),
]

# More ORVI devices, there only once a benchmark or a station's test adds them (AddDevices):
# ORVI-BENCH-n at AA:BB:CC:00:01:nn, heard at BENCH_RSSI.
BENCH_NAME = "ORVI-BENCH-%d"
BENCH_ADDRESS = "AA:BB:CC:00:01:%02X"
BENCH_RSSI = -58
MAX_BENCH_DEVICES = 32  # a tray for two adapters, each running as many as --parallel allows

DISCOVERY_INTERVAL_MS = 20  # between two devices showing up during discovery
CONNECT_DELAY_MS = 20  # from Connect to the link being up
# bluetoothd holds a Disconnect some 2 s (its DISCONNECT_TIMER) before it takes the link down; the
# fake holds it for a tenth of that, as its other delays are shortened too. The real-stack lane
# measures the real one.
DISCONNECT_HOLD_MS = 200
# A Connect to a device that does not advertise (a rebooting one) is held by the kernel, which scans
# for the device and connects as soon as it is heard, for 20 s (HCI_LE_CONN_TIMEOUT), after which
# bluetoothd fails it. bluetoothd removes a device that is neither paired nor connected once it has
# not heard it for TemporaryTimeout (30 s), counted from its last link too. The fake takes a tenth
# of each.
LE_CONNECT_TIMEOUT_MS = 2000
TEMPORARY_TIMEOUT_MS = 3000
GENERIC_ATTRIBUTE_UUID = "00001801-0000-1000-8000-00805f9b34fb"
# The Generic Attribute service as bluetoothd exports a peer's (it keeps Generic Access for itself,
# though the device's UUIDs name it):
# (path suffix, UUID, flags, with a configuration descriptor at this suffix or None).
GENERIC_ATTRIBUTE_CHARACTERISTICS = [
    ("char0009", "00002a05-0000-1000-8000-00805f9b34fb", ["indicate"], "desc000b"),  # Service Changed
    ("char000c", "00002b29-0000-1000-8000-00805f9b34fb", ["read", "write"], None),  # Client Supported Features
    ("char000e", "00002b2a-0000-1000-8000-00805f9b34fb", ["read"], None),  # Database Hash
    ("char0010", "00002b3a-0000-1000-8000-00805f9b34fb", ["read"], None),  # Server Supported Features
]
# Where bluetoothd puts a device's Device Information Service, after the ORVI service's handles.
INFORMATION_SERVICE_PATH = "service0019"
REVISION_PATH = "char001a"
# The service new firmware adds (SetLayoutChange), before the ORVI service, whose handles (and so the
# paths bluetoothd gives them) move up by one.
ADDED_SERVICE_UUID = "4051ed20-bf0a-4c74-8730-a48f4193fceb"

ADAPTER_STATES = ("on", "off", "absent")


def log(*parts):
    print("fake_bluez:", *parts, file=sys.stderr, flush=True)


# ---- D-Bus objects with properties ---------------------------------------------------------------

class PropertyObject(dbus.service.Object):
    """An object whose interfaces carry properties, served through org.freedesktop.DBus.Properties."""

    def __init__(self, fake, path, interfaces):
        self.fake = fake
        self.path = path
        self.props = interfaces  # {interface: {name: value}}
        super().__init__(fake.bus, path)

    def set_props(self, interface, changes):
        changed = {}
        for name, value in changes.items():
            if self.props[interface].get(name) != value or name == "Value":
                self.props[interface][name] = value
                changed[name] = value
        if changed:
            self.PropertiesChanged(interface, dbus.Dictionary(changed, signature="sv"), dbus.Array([], signature="s"))

    def drop_props(self, interface, names):
        gone = [n for n in names if n in self.props[interface]]
        for name in gone:
            del self.props[interface][name]
        if gone:
            self.PropertiesChanged(interface, dbus.Dictionary({}, signature="sv"), dbus.Array(gone, signature="s"))

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        try:
            return self.props[interface][name]
        except KeyError:
            raise dbus.exceptions.DBusException("No such property " + name,
                                                name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.props.get(interface, {}), signature="sv")

    @dbus.service.method(PROPERTIES, in_signature="ssv")
    def Set(self, interface, name, value):
        if interface not in self.props or name not in self.props[interface]:
            raise dbus.exceptions.DBusException("No such property " + name,
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        self.on_set(interface, name, value)

    def on_set(self, interface, name, value):
        raise dbus.exceptions.DBusException("Read-only property " + name,
                                            name="org.freedesktop.DBus.Error.PropertyReadOnly")

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def managed(self):
        return dbus.Dictionary({i: dbus.Dictionary(p, signature="sv") for i, p in self.props.items()},
                               signature="sa{sv}")

    def remove(self):
        self.remove_from_connection()


class Root(dbus.service.Object):
    """The object manager at /."""

    def __init__(self, fake):
        self.fake = fake
        super().__init__(fake.bus, "/")

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return dbus.Dictionary({path: obj.managed() for path, obj in self.fake.objects.items()},
                               signature="oa{sa{sv}}")

    @dbus.service.signal(OBJECT_MANAGER, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OBJECT_MANAGER, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class BluezRoot(PropertyObject):
    """/org/bluez: the agent and profile managers (Qt's classic paths register here; LE needs none)."""

    def __init__(self, fake):
        super().__init__(fake, "/org/bluez", {"org.bluez.AgentManager1": {}, "org.bluez.ProfileManager1": {}})

    @dbus.service.method("org.bluez.AgentManager1", in_signature="os")
    def RegisterAgent(self, agent, capability):
        self.fake.calls.append("RegisterAgent")

    @dbus.service.method("org.bluez.AgentManager1", in_signature="o")
    def UnregisterAgent(self, agent):
        self.fake.calls.append("UnregisterAgent")

    @dbus.service.method("org.bluez.AgentManager1", in_signature="o")
    def RequestDefaultAgent(self, agent):
        self.fake.calls.append("RequestDefaultAgent")

    @dbus.service.method("org.bluez.ProfileManager1", in_signature="osa{sv}")
    def RegisterProfile(self, profile, uuid, options):
        self.fake.calls.append("RegisterProfile")

    @dbus.service.method("org.bluez.ProfileManager1", in_signature="o")
    def UnregisterProfile(self, profile):
        self.fake.calls.append("UnregisterProfile")


class Adapter(PropertyObject):
    """One local adapter with the devices it knows (bluetoothd keeps a device object per adapter that
    heard it). `rssi` gives a device's strength as this adapter hears it, where it differs from
    DEVICES (or the benchmark's devices); `unheard` the devices it does not hear at all."""

    def __init__(self, fake, path=ADAPTER_PATH, address=ADAPTER_ADDRESS, rssi=None, unheard=()):
        self.devices = {}  # address -> Device
        self.rssi = {a.upper(): int(v) for a, v in (rssi or {}).items()}
        self.unheard = {a.upper() for a in unheard}
        name = "fake-" + path.rsplit("/", 1)[-1]
        super().__init__(fake, path, {
            ADAPTER: {
                "Address": dbus.String(address),
                "AddressType": dbus.String("public"),
                "Name": dbus.String(name),
                "Alias": dbus.String(name),
                "Class": dbus.UInt32(0x7C010C),
                "Powered": dbus.Boolean(True),
                "Discoverable": dbus.Boolean(False),
                "DiscoverableTimeout": dbus.UInt32(180),
                "Pairable": dbus.Boolean(True),
                "PairableTimeout": dbus.UInt32(0),
                "Discovering": dbus.Boolean(False),
                "UUIDs": dbus.Array([GENERIC_ACCESS_UUID], signature="s"),
                "Modalias": dbus.String("usb:v1D6Bp0246d0542"),
                "Roles": dbus.Array(["central", "peripheral"], signature="s"),
            },
            "org.bluez.GattManager1": {},
            "org.bluez.LEAdvertisingManager1": {
                "ActiveInstances": dbus.Byte(0),
                "SupportedInstances": dbus.Byte(5),
                "SupportedIncludes": dbus.Array(["tx-power", "appearance", "local-name"], signature="s"),
            },
        })
        self.discovery_timer = None
        self.filter = {}

    def on_set(self, interface, name, value):
        if interface == ADAPTER and name in ("Powered", "Discoverable", "Pairable", "Alias",
                                             "DiscoverableTimeout", "PairableTimeout"):
            self.set_props(ADAPTER, {name: value})
            return
        super().on_set(interface, name, value)

    @dbus.service.method(ADAPTER)
    def StartDiscovery(self):
        self.fake.calls.append("StartDiscovery")
        if not self.props[ADAPTER]["Powered"]:
            raise dbus.exceptions.DBusException("Resource Not Ready", name="org.bluez.Error.NotReady")
        if self.props[ADAPTER]["Discovering"]:
            return
        self.set_props(ADAPTER, {"Discovering": dbus.Boolean(True)})
        pending = [d for d in self.fake.devices_around() if d[1] not in self.devices and d[1] not in self.unheard]

        # Devices show up one by one, as advertisements come in; those known already stay. A device
        # away (rebooting) is not heard: it shows up when it is back, if discovery still runs.
        def next_device():
            if not self.props[ADAPTER]["Discovering"] or not pending:
                self.discovery_timer = None
                return False
            name, address, rssi, orvi = pending.pop(0)
            if address not in self.devices and not self.fake.model(address).away:
                self.add_device(name, address, rssi, orvi)
            return True

        self.discovery_timer = GLib.timeout_add(DISCOVERY_INTERVAL_MS, next_device)

    @dbus.service.method(ADAPTER)
    def StopDiscovery(self):
        self.fake.calls.append("StopDiscovery")
        if not self.props[ADAPTER]["Discovering"]:
            raise dbus.exceptions.DBusException("No discovery started", name="org.bluez.Error.Failed")
        self.stop_discovery()

    def stop_discovery(self):
        if self.discovery_timer is not None:
            GLib.source_remove(self.discovery_timer)
            self.discovery_timer = None
        self.set_props(ADAPTER, {"Discovering": dbus.Boolean(False)})

    @dbus.service.method(ADAPTER, in_signature="a{sv}")
    def SetDiscoveryFilter(self, properties):
        self.fake.calls.append("SetDiscoveryFilter")
        self.filter = dict(properties)

    @dbus.service.method(ADAPTER, out_signature="as")
    def GetDiscoveryFilters(self):
        return dbus.Array(["UUIDs", "RSSI", "Pathloss", "Transport", "DuplicateData", "Discoverable", "Pattern"],
                          signature="s")

    @dbus.service.method(ADAPTER, in_signature="o")
    def RemoveDevice(self, path):
        self.fake.calls.append("RemoveDevice")
        for address, device in list(self.devices.items()):
            if device.path == path:
                self.remove_device(address)
                return
        raise dbus.exceptions.DBusException("No such device", name="org.bluez.Error.DoesNotExist")

    def add_device(self, name, address, rssi, orvi):
        device = Device(self.fake, self, name, address, self.rssi.get(address, rssi), orvi)
        self.devices[address] = device
        self.fake.add_object(device)

    def add_known_device(self, address):
        """A device around (DEVICES, or the benchmark's) heard (again) during discovery."""
        for name, known, rssi, orvi in self.fake.devices_around():
            if known == address and address not in self.devices and address not in self.unheard:
                self.add_device(name, address, rssi, orvi)

    def remove_device(self, address):
        device = self.devices.pop(address, None)
        if device is None:
            return
        device.link_down()
        device.removed()
        device.remove_gatt()
        self.fake.record(address).removals += 1
        self.fake.remove_object(device)

    @dbus.service.method("org.bluez.LEAdvertisingManager1", in_signature="oa{sv}")
    def RegisterAdvertisement(self, advertisement, options):
        raise dbus.exceptions.DBusException("Not supported by the fake", name="org.bluez.Error.NotSupported")

    @dbus.service.method("org.bluez.LEAdvertisingManager1", in_signature="o")
    def UnregisterAdvertisement(self, advertisement):
        raise dbus.exceptions.DBusException("Not supported by the fake", name="org.bluez.Error.DoesNotExist")

    @dbus.service.method("org.bluez.GattManager1", in_signature="oa{sv}")
    def RegisterApplication(self, application, options):
        raise dbus.exceptions.DBusException("Not supported by the fake", name="org.bluez.Error.NotSupported")

    @dbus.service.method("org.bluez.GattManager1", in_signature="o")
    def UnregisterApplication(self, application):
        raise dbus.exceptions.DBusException("Not supported by the fake", name="org.bluez.Error.DoesNotExist")


class Descriptor(PropertyObject):
    def __init__(self, fake, path, characteristic):
        self.characteristic = characteristic
        super().__init__(fake, path, {DESCRIPTOR: {
            "UUID": dbus.String(CCCD_UUID),
            "Characteristic": dbus.ObjectPath(characteristic.path),
            "Value": dbus.Array([], signature="y"),
            "Flags": dbus.Array(["read", "write"], signature="s"),
        }})

    @dbus.service.method(DESCRIPTOR, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        value = b"\x01\x00" if self.characteristic.props[CHARACTERISTIC]["Notifying"] else b"\x00\x00"
        return dbus.ByteArray(value)

    @dbus.service.method(DESCRIPTOR, in_signature="aya{sv}")
    def WriteValue(self, value, options):
        # BlueZ refuses writes to the configuration descriptor: StartNotify/StopNotify instead.
        raise dbus.exceptions.DBusException("Not permitted", name="org.bluez.Error.NotPermitted")


class Characteristic(PropertyObject):
    def __init__(self, fake, path, service, uuid, flags, device):
        self.device = device
        self.sessions = {}  # D-Bus sender -> whether its notifications are registered on the current link
        props = {
            "UUID": dbus.String(uuid),
            "Service": dbus.ObjectPath(service.path),
            "Value": dbus.Array([], signature="y"),
            "Flags": dbus.Array(flags, signature="s"),
            "MTU": dbus.UInt16(517),  # the ATT MTU bluetoothd and the kernel agree on with an LE link's peer
        }
        if "notify" in flags or "indicate" in flags:  # bluetoothd has Notifying only for these
            props["Notifying"] = dbus.Boolean(False)
        super().__init__(fake, path, {CHARACTERISTIC: props})

    @property
    def uuid(self):
        return str(self.props[CHARACTERISTIC]["UUID"])

    def value_changed(self, payload):
        """A notification as BlueZ passes it on: a change of Value (sent even when the value is the same)."""
        self.set_props(CHARACTERISTIC, {"Value": dbus.Array(payload, signature="y")})

    def update_notifying(self):
        self.set_props(CHARACTERISTIC, {"Notifying": dbus.Boolean(bool(self.sessions))})

    @dbus.service.method(CHARACTERISTIC, in_signature="a{sv}", out_signature="ay", async_callbacks=("reply", "error"))
    def ReadValue(self, options, reply, error):
        self.device.read(self, reply, error)

    @dbus.service.method(CHARACTERISTIC, in_signature="aya{sv}", async_callbacks=("reply", "error"))
    def WriteValue(self, value, options, reply, error):
        self.device.write(self, bytes(value), str(options.get("type", "request")), reply, error)

    @dbus.service.method(CHARACTERISTIC, sender_keyword="sender")
    def StartNotify(self, sender):
        self.device.start_notify(self, sender)

    @dbus.service.method(CHARACTERISTIC, sender_keyword="sender")
    def StopNotify(self, sender):
        self.device.stop_notify(self, sender)


class Service(PropertyObject):
    def __init__(self, fake, path, device, uuid=ORVI_SERVICE_UUID):
        super().__init__(fake, path, {SERVICE: {
            "UUID": dbus.String(uuid),
            "Device": dbus.ObjectPath(device.path),
            "Primary": dbus.Boolean(True),
            "Includes": dbus.Array([], signature="o"),
        }})


class Device(PropertyObject):
    """One remote device; an ORVI device's side of the update protocol is its model (orvi_device.py),
    kept by the fake per address, so that it outlives the device's object.

    Its GATT objects appear at the first connection. As bluetoothd does with its default Cache=always,
    they stay after a disconnection, and so do the clients' notification sessions, which BlueZ
    registers again (writing the configuration descriptor) as soon as the link is back, before the
    services are resolved. With the cache off (SetGattCache(false)), they go with the link.

    While the device is away (rebooting: its model's `away`), it stays listed, as bluetoothd keeps a
    device it heard recently; a Connect is held until the device advertises again (the kernel scans
    for it), for LE_CONNECT_TIMEOUT_MS at most, and a Disconnect cancels it. A device away for
    TEMPORARY_TIMEOUT_MS after its link went is removed from the list; a discovery finds it again
    once it is back. A device gone silent since the scan (a "connect" fault of silence) has its
    Connect held with no bound but the caller's, as the kernel keeps looking for it; a Disconnect
    cancels it, and any other Connect meanwhile is refused as in progress.
    """

    def __init__(self, fake, adapter, name, address, rssi, orvi):
        self.address = address
        self.adapter = adapter
        self.orvi = orvi
        self.model = fake.model(address)
        self.disconnects = []  # the replies of Disconnect calls BlueZ holds
        self.held_connect = None  # (reply, error, timer) of a Connect waiting for the device to advertise
        self.temporary_timer = None  # removes a device away too long
        self.starting_notify = False  # within StartNotify
        self.gatt = []  # service, characteristics, descriptor, once known
        self.gatt_layout = False  # the GATT objects are new firmware's layout (SetLayoutChange)
        self.requests = None
        self.replies = None
        self.information = []  # the Device Information Service and its Firmware Revision String, once known
        props = {
            "Address": dbus.String(address),
            "AddressType": dbus.String("public"),
            "Alias": dbus.String(name if name else address.replace(":", "-")),
            "Paired": dbus.Boolean(False),
            "Bonded": dbus.Boolean(False),
            "Trusted": dbus.Boolean(False),
            "Blocked": dbus.Boolean(False),
            "LegacyPairing": dbus.Boolean(False),
            "Connected": dbus.Boolean(False),
            "ServicesResolved": dbus.Boolean(False),
            "UUIDs": dbus.Array([ORVI_SERVICE_UUID] if orvi else [], signature="s"),
            "Adapter": dbus.ObjectPath(adapter.path),
            "ManufacturerData": dbus.Dictionary({}, signature="qv"),
            "ServiceData": dbus.Dictionary({}, signature="sv"),
        }
        if name:
            props["Name"] = dbus.String(name)
        if rssi is not None:
            props["RSSI"] = dbus.Int16(rssi)
        super().__init__(fake, adapter.path + "/dev_" + address.replace(":", "_"), {DEVICE: props})

    @property
    def connected(self):
        return bool(self.props[DEVICE]["Connected"])

    @property
    def notifying(self):
        return self.replies is not None and bool(self.replies.props[CHARACTERISTIC]["Notifying"])

    @property
    def record(self):
        return self.model.record

    # -- link ---------------------------------------------------------------------------------------

    @dbus.service.method(DEVICE, async_callbacks=("reply", "error"))
    def Connect(self, reply, error):
        self.fake.calls.append("Connect")
        if self.connected:
            reply()
            return
        if not self.adapter.props[ADAPTER]["Powered"]:
            error(dbus.exceptions.DBusException("Resource Not Ready", name="org.bluez.Error.NotReady"))
            return
        if self.held_connect is not None:
            error(dbus.exceptions.DBusException("In Progress", name="org.bluez.Error.InProgress"))
            return
        if self.model.away:
            def timed_out():
                self.held_connect = None
                error(dbus.exceptions.DBusException("le-connection-abort-by-local", name="org.bluez.Error.Failed"))
                return False

            self.held_connect = (reply, error, GLib.timeout_add(LE_CONNECT_TIMEOUT_MS, timed_out))
            return
        self.connect_now(reply, error)

    def connect_now(self, reply, error):
        fault = self.model.take_connect_fault()
        if fault and fault["fault"] in ("silence",):
            # The device went silent since the scan: bluetoothd holds the attempt (the kernel waits
            # to hear the device) until a Disconnect cancels it, and refuses any other meanwhile.
            self.held_connect = (reply, error, None)
            return
        if fault or not self.orvi:
            GLib.timeout_add(CONNECT_DELAY_MS, lambda: error(dbus.exceptions.DBusException(
                "Software caused connection abort", name="org.bluez.Error.Failed")) and False)
            return

        def up():
            if self.adapter.devices.get(self.address) is not self:
                error(dbus.exceptions.DBusException("Device gone", name="org.bluez.Error.DoesNotExist"))
                return False
            self.link_up()
            reply()  # as bluetoothd: once connected, before the services are resolved
            link = self.model.link_count
            GLib.idle_add(lambda: self.resolve(link) and False)
            return False

        GLib.timeout_add(CONNECT_DELAY_MS, up)

    @dbus.service.method(DEVICE, async_callbacks=("reply", "error"))
    def Disconnect(self, reply, error):
        self.fake.calls.append("Disconnect")
        held = self.release_held_connect()
        if held is not None:
            _, connect_error = held
            connect_error(dbus.exceptions.DBusException("br-connection-canceled", name="org.bluez.Error.Failed"))
        if not self.connected:
            reply()
            return
        self.disconnects.append(reply)
        if len(self.disconnects) > 1:
            return  # one hold for every request that comes during it
        self.record.disconnects += 1
        link = self.model.link_count

        def down():
            if self.connected and link == self.model.link_count:
                self.link_down()
            return False

        GLib.timeout_add(DISCONNECT_HOLD_MS, down)

    @dbus.service.method(DEVICE)
    def Pair(self):
        raise dbus.exceptions.DBusException("Pairing not supported by the fake", name="org.bluez.Error.Failed")

    @dbus.service.method(DEVICE)
    def CancelPairing(self):
        raise dbus.exceptions.DBusException("No pairing", name="org.bluez.Error.DoesNotExist")

    @dbus.service.method(DEVICE, in_signature="s")
    def ConnectProfile(self, uuid):
        raise dbus.exceptions.DBusException("Not supported", name="org.bluez.Error.NotSupported")

    @dbus.service.method(DEVICE, in_signature="s")
    def DisconnectProfile(self, uuid):
        raise dbus.exceptions.DBusException("Not supported", name="org.bluez.Error.NotSupported")

    def link_up(self):
        """The link comes up: connected (Connect returns then), and resolve() follows."""
        self.model.link_up()
        self.set_props(DEVICE, {"Connected": dbus.Boolean(True)})

    def resolve(self, link):
        """The services of link `link` become known, as BlueZ reports them: found now or cached (with
        cached notification sessions registered again), then resolved, together with the UUIDs of
        the services found."""
        if not self.connected or link != self.model.link_count:
            return
        # New firmware with another layout: bluetoothd sees the database changed (its hash), drops
        # what it cached, sessions included, and discovers it again.
        if self.gatt and self.gatt_layout != (self.address in self.fake.new_layout):
            self.remove_gatt()
        if not self.gatt:
            self.add_gatt()
        elif self.replies.sessions:
            for sender in self.replies.sessions:
                self.replies.sessions[sender] = True
            self.model.notifications_on(renewed=True)  # BlueZ writes the configuration descriptor itself
        # A device rebooted into firmware that adds or drops the Device Information Service: bluetoothd
        # sees the database changed (its hash) and discovers it again.
        if bool(self.information) != (self.model.revision() is not None):
            self.remove_information()
            self.add_information()
        uuids = [GENERIC_ACCESS_UUID, GENERIC_ATTRIBUTE_UUID] + \
            ([DEVICE_INFORMATION_UUID] if self.information else []) + \
            ([ADDED_SERVICE_UUID] if self.gatt_layout else []) + [ORVI_SERVICE_UUID]
        self.set_props(DEVICE, {"UUIDs": dbus.Array(uuids, signature="s"), "ServicesResolved": dbus.Boolean(True)})

    def add_gatt(self):
        # The paths and handles bluetoothd gives a peer's services in the real-stack lane.
        attribute = Service(self.fake, self.path + "/service0008", self, GENERIC_ATTRIBUTE_UUID)
        self.gatt = [attribute]
        for suffix, uuid, flags, cccd in GENERIC_ATTRIBUTE_CHARACTERISTICS:
            characteristic = Characteristic(self.fake, attribute.path + "/" + suffix, attribute, uuid, flags, self)
            self.gatt.append(characteristic)
            if cccd:
                self.gatt.append(Descriptor(self.fake, characteristic.path + "/" + cccd, characteristic))
        self.gatt_layout = self.address in self.fake.new_layout
        shift = 1 if self.gatt_layout else 0
        if self.gatt_layout:
            self.gatt.append(Service(self.fake, self.path + "/service0012", self, ADDED_SERVICE_UUID))
        base = self.path + "/service%04x" % (0x12 + shift)
        service = Service(self.fake, base, self)
        requests, replies = base + "/char%04x" % (0x13 + shift), base + "/char%04x" % (0x16 + shift)
        self.requests = Characteristic(self.fake, requests, service, REQUESTS_UUID, REQUESTS_FLAGS, self)
        self.replies = Characteristic(self.fake, replies, service, REPLIES_UUID, REPLIES_FLAGS, self)
        self.gatt += [service, self.requests, Descriptor(self.fake, requests + "/desc%04x" % (0x15 + shift), self.requests),
                      self.replies, Descriptor(self.fake, replies + "/desc%04x" % (0x18 + shift), self.replies)]
        for obj in self.gatt:
            self.fake.add_object(obj)
        self.add_information()

    def add_information(self):
        """The Device Information Service with its Firmware Revision String, if the device has one."""
        if self.model.revision() is None:
            return
        if self.gatt_layout:
            path = self.path + "/service001a"
            revision_path = path + "/char001b"
        else:
            path = self.path + "/" + INFORMATION_SERVICE_PATH
            revision_path = path + "/" + REVISION_PATH
        information = Service(self.fake, path, self, DEVICE_INFORMATION_UUID)
        revision = Characteristic(self.fake, revision_path, information, FIRMWARE_REVISION_UUID,
                                  ["read"], self)
        self.information = [information, revision]
        for obj in self.information:
            self.gatt.append(obj)
            self.fake.add_object(obj)

    def remove_information(self):
        for obj in reversed(self.information):
            self.gatt.remove(obj)
            self.fake.remove_object(obj)
        self.information = []

    def remove_gatt(self):
        for obj in reversed(self.gatt):
            self.fake.remove_object(obj)
        self.gatt = []
        self.requests = None
        self.replies = None
        self.information = []

    def link_down(self):
        """The link goes as BlueZ reports it: services unresolved, pending Disconnects answered, then
        disconnected. The GATT objects stay when BlueZ caches them."""
        if self.connected:
            self.set_props(DEVICE, {"ServicesResolved": dbus.Boolean(False)})
            self.model.link_down()
            if self.replies is not None:
                for sender in self.replies.sessions:
                    self.replies.sessions[sender] = False
            if not self.fake.gatt_cache:
                self.remove_gatt()
        for reply in self.disconnects:
            reply()
        self.disconnects = []
        if self.connected:
            self.set_props(DEVICE, {"Connected": dbus.Boolean(False)})
            if self.model.away and self.temporary_timer is None:
                self.temporary_timer = GLib.timeout_add(TEMPORARY_TIMEOUT_MS, self._not_heard)

    def _not_heard(self):
        self.temporary_timer = None
        if self.model.away and not self.connected and self.adapter.devices.get(self.address) is self:
            self.adapter.remove_device(self.address)
        return False

    def back(self):
        """The device advertises again: a held Connect goes ahead, as the kernel hears it."""
        if self.temporary_timer is not None:
            GLib.source_remove(self.temporary_timer)
            self.temporary_timer = None
        held = self.release_held_connect()
        if held is not None:
            self.connect_now(*held)

    def removed(self):
        """The device leaves the list: its timers end. A held Connect is never answered, as bluetoothd
        drops it with the device (Qt ends its controller when the device's object goes)."""
        if self.temporary_timer is not None:
            GLib.source_remove(self.temporary_timer)
        self.temporary_timer = None
        self.release_held_connect()

    def release_held_connect(self):
        """Ends the hold of a held Connect (its bound, if it has one); returns its (reply, error),
        for the caller to answer, or None when none is held."""
        if self.held_connect is None:
            return None
        reply, error, timer = self.held_connect
        self.held_connect = None
        if timer is not None:
            GLib.source_remove(timer)
        return reply, error

    # -- GATT ---------------------------------------------------------------------------------------

    def send_notification(self, payload):
        """The model's notification: a change of the reply characteristic's Value. One sent as
        notifications are enabled comes after StartNotify's reply, as bluetoothd passes it on."""
        if self.replies is None:
            return False
        if self.starting_notify:
            replies = self.replies
            GLib.idle_add(lambda: replies.value_changed(payload) and False)
        else:
            self.replies.value_changed(payload)
        return True

    def start_notify(self, characteristic, sender):
        if characteristic is not self.replies:
            raise dbus.exceptions.DBusException("Operation is not supported", name="org.bluez.Error.NotSupported")
        if sender in characteristic.sessions:
            # One session per client: BlueZ confirms a registered one at once, without a descriptor write.
            if characteristic.sessions[sender]:
                return
            raise dbus.exceptions.DBusException("In Progress", name="org.bluez.Error.InProgress")
        characteristic.sessions[sender] = self.connected
        if not self.connected:
            characteristic.update_notifying()
            return  # registered once the link is back
        # Notifying turns true, StartNotify returns, then the greeting comes.
        self.starting_notify = True
        try:
            fault = self.model.notifications_on()
        finally:
            self.starting_notify = False
        characteristic.update_notifying()
        if fault is not None:
            self.model.apply_fault(fault, None)

    def stop_notify(self, characteristic, sender):
        if characteristic is not self.replies:
            raise dbus.exceptions.DBusException("Operation is not supported", name="org.bluez.Error.NotSupported")
        # The link may drop while BlueZ takes the call, which it then answers as it would have.
        self.model.take_notify_stop_fault()
        if sender not in characteristic.sessions:
            self.fake.calls.append("StopNotify without a session")
            raise dbus.exceptions.DBusException("No notify session started", name="org.bluez.Error.Failed")
        del characteristic.sessions[sender]
        self.model.notifications_off(still_on=bool(characteristic.sessions))
        characteristic.update_notifying()

    def drop_sessions(self, sender):
        """A client left the bus: its notification sessions end, as BlueZ's watch on it does."""
        if self.replies is not None and sender in self.replies.sessions:
            self.stop_notify(self.replies, sender)

    def write(self, characteristic, value, write_type, reply, error):
        if characteristic is not self.requests:
            error(dbus.exceptions.DBusException("Write not permitted", name="org.bluez.Error.NotPermitted"))
            return
        self.model.write(value, write_type, reply, error)

    def read(self, characteristic, reply, error):
        """A read: the firmware revision, which bluetoothd also keeps as the characteristic's Value
        before it answers; nothing else is readable here."""
        self.fake.calls.append("ReadValue")
        if not self.information or characteristic is not self.information[1]:
            error(dbus.exceptions.DBusException("Read not permitted", name="org.bluez.Error.NotPermitted"))
            return
        if not self.connected:
            error(dbus.exceptions.DBusException("Not connected", name="org.bluez.Error.Failed"))
            return

        def value(data):
            characteristic.value_changed(data)
            reply(dbus.ByteArray(data))

        self.model.read_revision(value, error)


class FakeLink:
    """What a device's model does to the link, done by whichever object stands for the device now."""

    def __init__(self, fake, address):
        self.fake = fake
        self.address = address

    def notify(self, payload):
        device = self.fake.linked(self.address)
        return device is not None and device.send_notification(payload)

    def drop(self):
        for device in self.fake.device_objects(self.address):
            device.link_down()

    def vanish(self):
        self.drop()
        self.fake.remove_device(self.address)

    def write_lost(self, reply, error):
        # The link is down already (drop() is immediate here): BlueZ fails the pending write.
        error(dbus.exceptions.DBusException("Not connected", name="org.bluez.Error.Failed"))

    def gone(self):
        pass  # the model is away: the device object reads that, and discovery passes it over

    def back(self):
        """The device advertises again: listed or not, bluetoothd hears it only while it scans, or while
        the kernel connects to it."""
        if self.address in self.fake.layout_changes:
            self.fake.layout_changes.discard(self.address)
            self.fake.new_layout.add(self.address)
        for adapter in self.fake.adapters:
            device = adapter.devices.get(self.address)
            if device is not None:
                device.back()
            elif adapter.props[ADAPTER]["Discovering"]:
                adapter.add_known_device(self.address)


# ---- the service and its control interface --------------------------------------------------------

class Control(dbus.service.Object):
    def __init__(self, fake):
        self.fake = fake
        super().__init__(fake.bus, CONTROL_PATH)

    @dbus.service.method(CONTROL)
    def Reset(self):
        """Forgets every device, record and fault, and stops discovery: the next test starts afresh."""
        self.fake.reset()

    @dbus.service.method(CONTROL, in_signature="sssiy")
    def AddFault(self, address, step, fault, frame, status):
        """One fault, striking once, at `step` (data: at data frame `frame`, 0-based, of a connection)."""
        self.fake.faults.add(address, step, fault, frame, status)

    @dbus.service.method(CONTROL, in_signature="sssi")
    def SetFirmware(self, address, revision, after_update, back_after_ms):
        """The device's firmware: its revision ("": no Device Information Service), the revision it
        reports after an update ("": unchanged), and how long after the update's link it is back
        (negative: never). From now on its reboot is modelled (see orvi_device.py); Reset ends that,
        and the device has no such service again."""
        self.fake.model(address).firmware.set(revision, after_update, back_after_ms)

    @dbus.service.method(CONTROL, in_signature="si")
    def SetRestart(self, address, restart_after_ms):
        """When the device, its firmware set, restarts after taking a reboot request: that many
        milliseconds later, up and reachable on its old firmware until then (negative: never)."""
        self.fake.model(address).firmware.set_restart(restart_after_ms)

    @dbus.service.method(CONTROL, in_signature="b")
    def SetGattCache(self, cache):
        """Whether services and notification sessions outlive a link (bluetoothd's Cache=always, its
        default) or go with it (Cache=no). Reset restores the command line's choice."""
        self.fake.gatt_cache = bool(cache)

    @dbus.service.method(CONTROL, in_signature="uu")
    def SetLatency(self, write_ms, reply_ms):
        """A slower link, for benchmarks: each write with response is confirmed `write_ms` after it
        arrives, and a request is answered `reply_ms` after its last piece is confirmed. Reset
        makes the link instant again."""
        self.fake.write_latency_ms = int(write_ms)
        self.fake.reply_latency_ms = int(reply_ms)

    @dbus.service.method(CONTROL, in_signature="s")
    def SetAdapter(self, state):
        """The adapter hci0: "on", "off" (Bluetooth switched off: Powered false) or "absent" (no
        adapter; the devices go with it). Its links drop first, as the kernel takes them down before
        it reports the adapter's new state. Reset switches it back on."""
        self.SetAdapterState("hci0", state)

    @dbus.service.method(CONTROL, in_signature="ss")
    def SetAdapterState(self, name, state):
        """SetAdapter for either adapter, by name (hci0, or hci1 once added)."""
        if state not in ADAPTER_STATES:
            raise dbus.exceptions.DBusException("Unknown adapter state: %s" % state,
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        adapters = [a for a in self.fake.adapters if a.path.rsplit("/", 1)[-1] == name]
        if not adapters:
            raise dbus.exceptions.DBusException("No adapter %s" % name, name="org.freedesktop.DBus.Error.InvalidArgs")
        self.fake.set_adapter(state, adapters[0])

    @dbus.service.method(CONTROL)
    def StopService(self):
        """bluetoothd stops: every link drops, it forgets the devices, and org.bluez leaves the bus
        (an operation waiting on a link hears nothing more). StartService or Reset bring it back."""
        self.fake.stop_service()

    @dbus.service.method(CONTROL)
    def StartService(self):
        """bluetoothd is back on the bus, with its adapters and no devices."""
        self.fake.start_service()

    @dbus.service.method(CONTROL, in_signature="a{sv}as")
    def AddAdapter(self, rssi, unheard):
        """A second adapter, hci1 (the fake has two at most; Reset takes it away again): `rssi` gives
        the strength it hears a device with, by address, where it differs from hci0's; it does not
        hear the devices of `unheard`. Each adapter has its own device objects, as bluetoothd's."""
        self.fake.add_adapter(dict(rssi), list(unheard))

    @dbus.service.method(CONTROL, in_signature="u", out_signature="as")
    def AddDevices(self, count):
        """`count` more ORVI devices around, for benchmarks and a station's tray: ORVI-BENCH-n at
        AA:BB:CC:00:01:nn (n from 1, MAX_BENCH_DEVICES in all), heard by every adapter from the next
        discovery on, after the usual devices. Returns their addresses. Reset takes them away again."""
        return dbus.Array(self.fake.add_bench_devices(int(count)), signature="s")

    @dbus.service.method(CONTROL, in_signature="s")
    def SetLayoutChange(self, address):
        """The device's next return from a reboot comes with new firmware's GATT layout: one more
        service (ADDED_SERVICE_UUID) before the ORVI service, whose paths move. Reset undoes it."""
        self.fake.layout_changes.add(address.upper())

    @dbus.service.method(CONTROL, in_signature="s")
    def Forget(self, address):
        """Removes a device from the object tree, as BlueZ does with a device it has not seen for a while
        (TemporaryTimeout, 30 s by default, for a device neither paired nor connected)."""
        self.fake.remove_device(address.upper())

    @dbus.service.method(CONTROL, in_signature="s", out_signature="a{sv}")
    def Record(self, address):
        address = address.upper()
        device = self.fake.linked(address)
        return self.fake.record(address).as_dbus(connected=device is not None and device.connected,
                                                 notifying=device is not None and device.notifying,
                                                 present=device is not None, away=self.fake.model(address).away)

    @dbus.service.method(CONTROL, out_signature="as")
    def Calls(self):
        """The BlueZ methods called so far, in order (adapter, device, managers), and each StopNotify
        refused for want of a session ("StopNotify without a session")."""
        return dbus.Array(self.fake.calls, signature="s")

    @dbus.service.method(CONTROL)
    def Quit(self):
        GLib.idle_add(self.fake.loop.quit)


class FakeBluez:
    def __init__(self, bus, loop, gatt_cache):
        self.bus = bus
        self.loop = loop
        self.default_gatt_cache = gatt_cache
        self.write_latency_ms = 0
        self.reply_latency_ms = 0
        self.gatt_cache = gatt_cache
        self.objects = {}  # path -> PropertyObject, as the object manager lists them
        self.models = {}  # address -> DeviceModel: what a device does and has seen, until reset
        self.faults = Faults()
        self.calls = []
        self.bench_devices = []  # entries like DEVICES', added by AddDevices
        self.layout_changes = set()  # addresses whose next return brings the new GATT layout
        self.new_layout = set()  # addresses that have it
        self.root = Root(self)
        self.add_object(BluezRoot(self))
        self.adapter = Adapter(self)  # hci0, the default one
        self.adapters = [self.adapter]
        self.add_object(self.adapter)
        self.control = Control(self)
        self.serving = True  # owns org.bluez (main() asks for it before anything runs)

    def model(self, address):
        address = address.upper()
        if address not in self.models:
            self.models[address] = DeviceModel(address, FakeLink(self, address), self.faults, self, log)
        return self.models[address]

    def record(self, address):
        return self.model(address).record

    def add_object(self, obj):
        self.objects[obj.path] = obj
        self.root.InterfacesAdded(dbus.ObjectPath(obj.path), obj.managed())

    def remove_object(self, obj):
        if self.objects.pop(obj.path, None) is None:
            return
        self.root.InterfacesRemoved(dbus.ObjectPath(obj.path),
                                    dbus.Array(list(obj.props.keys()) + [PROPERTIES], signature="s"))
        obj.remove()

    @property
    def devices(self):
        """The devices the default adapter (hci0) knows, by address."""
        return self.adapter.devices

    def device_objects(self, address):
        """The objects that stand for the device at `address`, one per adapter that knows it."""
        return [a.devices[address] for a in self.adapters if address in a.devices]

    def linked(self, address):
        """The object of the device at `address` whose link is up, else the first that exists."""
        objects = self.device_objects(address)
        connected = [d for d in objects if d.connected]
        return (connected or objects or [None])[0]

    def devices_around(self):
        """Every device a discovery can hear: DEVICES, then the benchmark's."""
        return DEVICES + self.bench_devices

    def add_bench_devices(self, count):
        first = len(self.bench_devices) + 1
        if count < 1 or first + count - 1 > MAX_BENCH_DEVICES:
            raise dbus.exceptions.DBusException(
                "The fake has %d benchmark devices at most; %d are there" % (MAX_BENCH_DEVICES, first - 1),
                name="org.freedesktop.DBus.Error.InvalidArgs")
        added = [(BENCH_NAME % n, BENCH_ADDRESS % n, BENCH_RSSI, True) for n in range(first, first + count)]
        self.bench_devices += added
        return [address for _, address, _, _ in added]

    def remove_device(self, address):
        """The device is gone from every adapter's list."""
        for adapter in self.adapters:
            adapter.remove_device(address)

    def add_adapter(self, rssi, unheard):
        if len(self.adapters) > 1:
            raise dbus.exceptions.DBusException("The fake has two adapters at most",
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        adapter = Adapter(self, SECOND_ADAPTER_PATH, SECOND_ADAPTER_ADDRESS, rssi, unheard)
        self.adapters.append(adapter)
        self.add_object(adapter)

    def remove_extra_adapters(self):
        for adapter in self.adapters[1:]:
            adapter.stop_discovery()
            for address in list(adapter.devices):
                adapter.remove_device(address)
            self.remove_object(adapter)
        self.adapters = [self.adapter]

    def set_adapter(self, state, adapter=None):
        adapter = adapter or self.adapter
        present = adapter.path in self.objects
        if state != "on":
            for device in adapter.devices.values():
                device.link_down()
        if state == "absent":
            if present:
                adapter.stop_discovery()
                for address in list(adapter.devices):
                    adapter.remove_device(address)
                self.remove_object(adapter)
            return
        if not present:
            adapter.add_to_connection(self.bus, adapter.path)
            self.add_object(adapter)
        if state == "off" and adapter.props[ADAPTER]["Discovering"]:
            adapter.stop_discovery()
        adapter.set_props(ADAPTER, {"Powered": dbus.Boolean(state == "on")})

    def stop_service(self):
        if not self.serving:
            return
        for adapter in self.adapters:
            adapter.stop_discovery()
            for device in adapter.devices.values():
                device.link_down()
            for address in list(adapter.devices):
                adapter.remove_device(address)
        self.bus.release_name(BLUEZ)
        self.serving = False

    def start_service(self):
        if self.serving:
            return
        if self.bus.request_name(BLUEZ, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            raise dbus.exceptions.DBusException("Could not own %s again" % BLUEZ, name="org.freedesktop.DBus.Error.Failed")
        self.serving = True

    def client_left(self, name, old_owner, new_owner):
        if name.startswith(":") and not new_owner:
            for adapter in self.adapters:
                for device in adapter.devices.values():
                    device.drop_sessions(name)

    def reset(self):
        self.start_service()
        self.remove_extra_adapters()
        self.set_adapter("on")
        if self.adapter.props[ADAPTER]["Discovering"]:
            self.adapter.stop_discovery()
        for address in list(self.adapter.devices):
            self.adapter.remove_device(address)
        self.bench_devices = []
        self.layout_changes.clear()
        self.new_layout.clear()
        for model in self.models.values():
            model.close()
        self.models.clear()
        self.faults.clear()
        self.calls.clear()
        self.gatt_cache = self.default_gatt_cache
        self.write_latency_ms = 0
        self.reply_latency_ms = 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bus", required=True, help="address of the bus to serve on")
    parser.add_argument("--gatt-cache", choices=("always", "no"), default="always",
                        help="keep services and notification sessions across links, as bluetoothd's "
                             "Cache setting (default: always, as bluetoothd)")
    args = parser.parse_args()

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    loop = GLib.MainLoop()
    bus = dbus.bus.BusConnection(args.bus)
    # Ends with the bus: a test that dies leaves nothing running.
    bus.add_signal_receiver(loop.quit, signal_name="Disconnected", dbus_interface="org.freedesktop.DBus.Local",
                            path="/org/freedesktop/DBus/Local")
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGINT, loop.quit)

    fake = FakeBluez(bus, loop, args.gatt_cache == "always")
    bus.add_signal_receiver(fake.client_left, signal_name="NameOwnerChanged", dbus_interface="org.freedesktop.DBus",
                            path="/org/freedesktop/DBus")
    for name in (CONTROL_NAME, BLUEZ):
        if bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
            log("could not own", name)
            return 1
    print("READY", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
