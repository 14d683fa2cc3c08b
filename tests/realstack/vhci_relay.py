#!/usr/bin/python3
"""One virtual controller on btvirt's simulated radio that can be taken away on its own, for the
real-stack lane (runs in the QEMU guest).

`btvirt -l4` makes all its controllers in one process, so none can go alone. This program opens
/dev/vhci itself (the kernel adds an hci device for it) and carries the HCI traffic between that
device and a controller of btvirt's server socket (`btvirt -s`, /tmp/bt-server-bredrle), which is on
the same radio as btvirt's own. When this program ends, the kernel removes the hci device, as it
does when a USB adapter is pulled out.

    /usr/bin/python3 vhci_relay.py        # prints the new device's index, then relays until killed
"""

import os
import select
import socket
import struct
import sys

SERVER = "/tmp/bt-server-bredrle"
VENDOR_PACKET, COMMAND, ACL, SCO, EVENT, ISO = 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05
CREATE_PRIMARY = 0x00  # the vendor packet's opcode: a primary controller


def packet_length(buffer):
    """The length of the whole H4 packet at the start of `buffer` (type byte included), or None
    while its header is incomplete."""
    kind = buffer[0]
    if kind == EVENT:
        return 3 + buffer[2] if len(buffer) >= 3 else None
    if kind == ACL:
        return 5 + struct.unpack_from("<H", buffer, 3)[0] if len(buffer) >= 5 else None
    if kind == SCO:
        return 4 + buffer[3] if len(buffer) >= 4 else None
    if kind == ISO:
        return 5 + (struct.unpack_from("<H", buffer, 3)[0] & 0x3FFF) if len(buffer) >= 5 else None
    raise ValueError("unknown HCI packet type 0x%02x from btvirt" % kind)


def main():
    radio = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    radio.connect(SERVER)
    vhci = os.open("/dev/vhci", os.O_RDWR)
    os.write(vhci, bytes([VENDOR_PACKET, CREATE_PRIMARY]))
    answer = os.read(vhci, 4)
    if len(answer) != 4 or answer[0] != VENDOR_PACKET:
        sys.exit("unexpected answer from /dev/vhci: %s" % answer.hex())
    print("hci%d" % struct.unpack_from("<H", answer, 2)[0], flush=True)

    pending = b""
    while True:
        readable, _, _ = select.select([vhci, radio], [], [])
        if vhci in readable:
            # One read, one packet from the kernel (a command, or data), its type byte first.
            radio.sendall(os.read(vhci, 4096))
        if radio in readable:
            data = radio.recv(65536)
            if not data:
                return
            pending += data
            # The kernel takes one whole packet per write.
            while pending:
                length = packet_length(pending)
                if length is None or len(pending) < length:
                    break
                os.write(vhci, pending[:length])
                pending = pending[length:]


if __name__ == "__main__":
    main()
