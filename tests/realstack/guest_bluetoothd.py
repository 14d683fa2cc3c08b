#!/usr/bin/python3
"""bluetoothd in the guest, stopped as a service manager stops it and started again as the guest
started it: for the lane's cases (cases.py imports it) and for the window's (realstack_window runs
`guest_bluetoothd.py stop` and `guest_bluetoothd.py start --log FILE`). Each returns once the daemon
has left the bus, or lists every controller again, powered, with the peripheral's devices
advertising again; a wait that passes its bound raises Failed (the script's status is 1). Failed and
wait_until are the lane's own, which cases.py takes from here.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

import dbus

BLUEZ = "org.bluez"
PROPERTIES = "org.freedesktop.DBus.Properties"
DAEMON = "/usr/libexec/bluetooth/bluetoothd"
CONTROLLERS = 4  # hci0 to hci3: the programs' two and the devices' two (hci4 is pulled out in a case)
WAIT_BOUND_S = 60  # generous: the guest runs under TCG on a machine shared with compilers
HERE = os.path.dirname(os.path.abspath(__file__))


class Failed(Exception):
    """A check of the lane that did not hold, or a wait that passed its bound."""


def wait_until(condition, bound_s, what):
    deadline = time.monotonic() + bound_s
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise Failed("gave up after %d s waiting for %s" % (bound_s, what))


def pid():
    found = subprocess.run(["pidof", "bluetoothd"], capture_output=True, text=True).stdout.split()
    return int(found[0]) if found else None


def stop(bus, how=signal.SIGTERM):
    """Stops bluetoothd (SIGTERM: in good order, as a service manager does; SIGKILL: at once) and
    waits until it has left the bus and ended."""
    running = pid()
    if running is None:
        raise Failed("bluetoothd is not running")
    os.kill(running, how)
    wait_until(lambda: not bus.name_has_owner(BLUEZ), WAIT_BOUND_S, "bluetoothd to leave the bus")
    wait_until(lambda: pid() is None, WAIT_BOUND_S, "bluetoothd to end")


def start(bus, log, conf="bluetoothd.conf", preload=None):
    """Starts bluetoothd with the settings file `conf` of this folder (and the library `preload`
    loaded into it), its output appended to `log`, and waits until it lists every controller again,
    powered, and the peripheral's devices advertise again."""
    with open(log, "ab") as out:
        env = dict(os.environ, LD_PRELOAD=preload) if preload else None
        subprocess.Popen([DAEMON, "-n", "-f", os.path.join(HERE, conf)], stdout=out, stderr=out,
                         start_new_session=True, env=env)

    def all_powered():
        try:
            return all(bool(dbus.Interface(bus.get_object(BLUEZ, "/org/bluez/hci%d" % n), PROPERTIES)
                            .Get("org.bluez.Adapter1", "Powered")) for n in range(CONTROLLERS))
        except dbus.DBusException:
            return False

    def advertising():
        try:
            return bool(dbus.Interface(bus.get_object("org.orvi.Peripheral", "/org/orvi/peripheral"),
                                       "org.orvi.Peripheral1").Advertising())
        except dbus.DBusException:
            return False

    wait_until(all_powered, WAIT_BOUND_S, "bluetoothd to list every controller, powered")
    wait_until(advertising, WAIT_BOUND_S, "the devices to advertise again")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("action", choices=["stop", "start"])
    parser.add_argument("--log", default="/tmp/bluetoothd-again.log", help="for start: the daemon's output")
    args = parser.parse_args()
    bus = dbus.SystemBus()
    try:
        if args.action == "stop":
            stop(bus)
        else:
            start(bus, args.log)
    except Failed as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
