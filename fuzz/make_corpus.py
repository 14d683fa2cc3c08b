#!/usr/bin/python3
"""Writes the seed corpus of the fuzz targets to fuzz/corpus/<target>/ (replacing what is there).

Seeds are small, valid or nearly valid inputs in each target's input layout (described at the
top of each fuzz_*.cpp), so that fuzzing starts from the interesting paths.
Run: /usr/bin/python3 fuzz/make_corpus.py
"""

import shutil
import struct
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "corpus"


def crc8(data: bytes) -> int:
    reg = 0xFF
    for b in data:
        reg ^= b
        for _ in range(8):
            reg = ((reg << 1) ^ 0x07) & 0xFF if reg & 0x80 else (reg << 1) & 0xFF
    return reg


def request(sub: int, params: bytes = b"") -> bytes:
    length = struct.pack("<H", len(params))
    body = bytes([0x8A, sub]) + params
    return bytes([0xAA]) + length + bytes([crc8(length)]) + body + bytes([crc8(body)])


def reply(cls: int, sub: int, status: int) -> bytes:
    length = struct.pack("<H", 1)
    body = bytes([cls, sub, status])
    return bytes([0x55]) + length + bytes([crc8(length)]) + body + bytes([crc8(body)])


INIT, START, DATA, REBOOT = 0, 1, 2, 3


def ack(sub: int) -> bytes:
    return reply(0x8A, sub, 0)


CONNECTION_EVENT = reply(0x06, 0x01, 0)
NOTICE = reply(0x04, 0x05, 0)


# fuzz_notify: state, block choice, flags, image size, bytes sent, then length-prefixed payloads.
def notify_input(state: int, block: int, flags: int, total: int, sent: int, payloads, rest: bytes = b"") -> bytes:
    out = bytes([state, block, flags]) + struct.pack("<II", total, sent)
    for p in payloads:
        out += bytes([len(p)]) + p
    if rest:
        out += b"\xff" + rest
    return out


def notify_seeds():
    return {
        "idle_conn_evt_then_init_ack": notify_input(0, 0, 0, 1000, 0, [CONNECTION_EVENT, ack(INIT)]),
        "idle_short_reply": notify_input(0, 0, 0, 1000, 0, [b"\x55\x01"]),
        "idle_error_status": notify_input(0, 0, 0, 1000, 0, [reply(0x8A, INIT, 3)]),
        "init_notice_then_start_ack": notify_input(1, 1, 0, 1000, 0, [NOTICE, ack(START)]),
        "init_sensor_part_error": notify_input(1, 0, 1, 1000, 0, [reply(0x8A, START, 11)]),
        "init_sd_card_error": notify_input(1, 1, 0, 1000, 0, [reply(0x8A, START, 32)]),
        "data_two_acks_then_crc_error": notify_input(
            3, 1, 0, 3000, 0, [ack(DATA), ack(DATA), reply(0x8A, REBOOT, 41)]),
        "data_notice_then_size_error": notify_input(3, 0, 0, 5000, 1012, [NOTICE, reply(0x8A, DATA, 35)]),
        "data_small_blocks": notify_input(3, 2 | (4 << 2), 0, 10, 0, [ack(DATA)] * 3),
        "data_block_below_header": notify_input(3, 3 | (5 << 2), 0, 10, 0, [ack(DATA), b"\x8a\x02"]),
        "data_progress_throws": notify_input(3, 0, 4, 700, 0, [ack(DATA), ack(DATA)]),
        "data_empty_image": notify_input(3, 0, 0, 0, 0, [ack(DATA)]),
        "reboot_notice_short_and_other": notify_input(4, 0, 0, 100, 100, [NOTICE, b"", reply(0x8A, REBOOT, 0)]),
        "start_and_error_are_final": notify_input(2, 0, 0, 100, 0, [ack(INIT), ack(START)]),
        "error_is_final": notify_input(5, 0, 2, 100, 0, [ack(DATA), CONNECTION_EVENT]),
        "idle_long_payload_rest": notify_input(0, 0, 0, 100, 0, [], rest=ack(INIT) + bytes(300)),
    }


# fuzz_part_number: the text itself; the round trip reads its first 15 bytes.
def part_number_seeds():
    texts = {
        "hex_upper": "1F0A33B702",
        "hex_pairs_blanks": "1f 0a 33 b7 02",
        "decimal_with_183": "31 10 51 183 02",
        "decimal_small": "1 2 3 4 5",
        "decimal_256": "256 1 1 1 1",
        "colons": "1F:0A:33:B7:02",
        "hex_pairs_tabs": "1F\t0A\n33\r\nB7 02",
        "surrounding_space": " \t1f0a33b702\r\n",
        "no_break_space": "1F0A33B702\u00a0",
        "fullwidth_digits": "\uff11F0A33B702",
        "decimal_signs_zeros": "-0 +1 002 0000255 4",
        "eleven_digits": "1F0A33B7020",
    }
    seeds = {name: text.encode("utf-8") for name, text in texts.items()}
    seeds["hex_upper_utf16"] = "1F0A33B702".encode("utf-16-le")
    seeds["decimal_utf16"] = "31 10 51 183 02".encode("utf-16-le")
    seeds["latin1_nbsp"] = "1 2 3 4 5\u00a0".encode("latin-1")
    seeds["round_trip_controls"] = bytes([0x1F, 0x0A, 0x33, 0xB7, 0x02, 0x55, 0x01, 1, 3, 4, 6, 2, 6, 0x1B, 0x04])
    return seeds


# fuzz_frame_assembler: control (piece-size count, sub), flip position, flip mask, stream, piece sizes.
def assembler_input(stream: bytes, pieces=(), sub: int = 0, flip: int = 0, mask: int = 0x01) -> bytes:
    assert len(pieces) < 32
    return bytes([len(pieces) | (sub << 5)]) + struct.pack("<H", flip) + bytes([mask]) + stream + bytes(pieces)


def assembler_seeds():
    data = request(DATA, struct.pack("<I", 20) + bytes(range(20)))
    sensor = request(START, bytes([1, 0x1F, 0x0A, 0x33, 0xB7, 0x02]))
    bad_header = bytearray(request(INIT))
    bad_header[3] ^= 0x10
    bad_body = bytearray(data)
    bad_body[-1] ^= 0x01
    bad_class_body = bytes([0x8B, INIT])
    bad_class = b"\xaa\x00\x00" + bytes([crc8(b"\x00\x00")]) + bad_class_body + bytes([crc8(bad_class_body)])
    bad_sub_body = bytes([0x8A, 0x07])
    bad_sub = b"\xaa\x00\x00" + bytes([crc8(b"\x00\x00")]) + bad_sub_body + bytes([crc8(bad_sub_body)])
    return {
        "init_whole": assembler_input(request(INIT)),
        "data_in_pieces": assembler_input(data, pieces=(1, 2, 3, 0, 5), sub=DATA, flip=10),
        "sensor_start_then_reboot": assembler_input(sensor + request(REBOOT), pieces=(7,), sub=START, flip=3),
        "device_start_bytewise": assembler_input(request(START, bytes(6)), pieces=(1,), sub=START, flip=1),
        "bad_start_then_frame": assembler_input(b"\x00" + request(INIT), pieces=(1, 200), flip=0, mask=0xAA),
        "bad_header_crc": assembler_input(bytes(bad_header) + request(REBOOT), pieces=(4, 100), sub=REBOOT),
        "bad_body_crc": assembler_input(bytes(bad_body), pieces=(240,), sub=DATA, flip=40, mask=0x80),
        "bad_class": assembler_input(bad_class + request(INIT), pieces=(3, 3, 3, 3)),
        "bad_sub_command": assembler_input(bad_sub, flip=5, mask=0xFF),
        "truncated": assembler_input(data[:15], pieces=(0, 4)),
        "frame_inside_params": assembler_input(request(DATA, request(INIT) + request(REBOOT)), pieces=(1, 8, 9),
                                               sub=DATA, flip=2),
    }


# fuzz_request_roundtrip: flags, port, 8 part bytes, long slice length, slice.
def roundtrip_input(flags: int, port: int, part: bytes, slice_: bytes = b"", long_size: int = 0) -> bytes:
    return bytes([flags]) + struct.pack("<h", port) + part.ljust(8, b"\0") + struct.pack("<H", long_size) + slice_


PART = bytes([0x1F, 0x0A, 0x33, 0xB7, 0x02])


def roundtrip_seeds():
    return {
        "port1_small_slice": roundtrip_input(0, 1, PART, bytes(range(16))),
        "port0_empty_slice": roundtrip_input(0, 0, PART),
        "port255_one_piece": roundtrip_input(0, 255, PART, bytes(229)),  # data frame of exactly 240 bytes
        "two_pieces_exact": roundtrip_input(0, 7, PART, bytes(range(256)) + bytes(213)),  # 480 bytes
        "port_256": roundtrip_input(1, 256, PART, b"abc"),
        "port_minus_1": roundtrip_input(1, -1, PART, b"abc"),
        "part_of_4": roundtrip_input(2 | (4 << 4), 3, PART[:4], b"xyz"),
        "part_of_6": roundtrip_input(2 | (6 << 4), 3, PART + b"\x09", b"xyz"),
        "largest_slice": roundtrip_input(4, 2, PART, b"\x5a\xa5", long_size=0xFFFF - 4),
        "slice_one_too_long": roundtrip_input(4, 2, PART, b"\x01", long_size=0xFFFF - 3),
    }


# fuzz_release_job: a selector byte (0 job, 1 public key, 2 signature, 3 two versions), then the input.
# The key and the signatures were made by the minisign tool (minisign -G -W; -S, and -S -l for the
# legacy form) for the file {"a":1} and a line end.
PUBLIC_KEY = 'untrusted comment: minisign public key 529A3070D5B862AB\nRWSrYrjVcDCaUi8f+nERoeebOR/SlXb7XQPBuzFFv+aOemIe62aXOL8V\n'
SIGNATURE = 'untrusted comment: signature from minisign secret key\nRUSrYrjVcDCaUvqQdEgk3BtDas2/Lh0WHvlIehfcKge18n66u2Nr+9PahNKbQW4jAlPgNM5VEAFtNdTexsqiIIYqcp9iaVggqw4=\ntrusted comment: timestamp:1799118257\tfile:j.json\thashed\nb4J86ZwCUS3saS2PHlgFUGGgHCl0xQ+VJ3G2POThHiMYVIPeXgdRaiHVFUxM2DIvqcCZuGJo8R7OW+HwpaVwAw==\n'
LEGACY_SIGNATURE = 'untrusted comment: signature from minisign secret key\nRWSrYrjVcDCaUu0TUozBINjZgnsnEWg/3Kq6P1UTNAted6DB+Qgb1LTt7HvPCYiijS4x7VoXpj90OINtLqGeJFWZOw9nW63UVAc=\ntrusted comment: hello\nLzAFf7LNMpcT0On52MyXgaxXs8CRXPEIsFnpFJAt46Ae8qDy6464l/UL4/CEJXHNDfLsGoNd/grAO7X+ULYgAA==\n'
SHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"


def job_seeds():
    def job(text: str) -> bytes:
        return b"\x00" + text.encode()

    required = '"job": "Line 7", "image": "kaleo.bin", "sha256": "%s", "target": ' % SHA
    return {
        "job_device": job("{" + required + '"device", "version": "1.5.0", "skip_current": true, "retry": 2, '
                          '"verify_time": 60, "parallel": 4, "allow_older": false}'),
        "job_sensor": job("{" + required + '"sensor", "port": "3", "part": "1F 0A 33 B7 02"}'),
        "job_sensor_port_number": job("{" + required + '"sensor", "port": 255, "part": "31 10 51 183 2"}'),
        "job_image_up": job('{"job": "j", "image": "../fw/../../k.bin", "sha256": "%s", "target": "device"}' % SHA.upper()),
        "job_unknown_key": job("{" + required + '"device", "colour": "red"}'),
        "job_wrong_types": job('{"job": 1, "image": [], "sha256": null, "target": {}}'),
        "job_missing_target": job('{"job": "j", "image": "k.bin", "sha256": "%s"}' % SHA),
        "job_not_object": job('["job"]'),
        "job_truncated": job("{" + required[:30]),
        "public_key": b"\x01" + PUBLIC_KEY.encode(),
        "public_key_crlf": b"\x01" + PUBLIC_KEY.replace("\n", "\r\n").encode(),
        "signature": b"\x02" + SIGNATURE.encode(),
        "signature_legacy": b"\x02" + LEGACY_SIGNATURE.encode(),
        "signature_three_lines": b"\x02" + "\n".join(SIGNATURE.split("\n")[:3]).encode(),
        "versions_ten_and_nine": b"\x031.10.0\n1.9.2",
        "versions_short_and_long": b"\x031.5\n1.5.0",
        "versions_not_dotted": b"\x031.5.0-rc1\nv1.5",
        "versions_long_numbers": b"\x0399999999999999999999.1\n099999999999999999999.2",
    }


def main():
    targets = {
        "fuzz_notify": notify_seeds(),
        "fuzz_part_number": part_number_seeds(),
        "fuzz_frame_assembler": assembler_seeds(),
        "fuzz_request_roundtrip": roundtrip_seeds(),
        "fuzz_release_job": job_seeds(),
    }
    for target, seeds in targets.items():
        folder = CORPUS / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, content in seeds.items():
            (folder / name).write_bytes(content)
        print(f"{target}: {len(seeds)} seeds, {sum(len(c) for c in seeds.values())} bytes")


if __name__ == "__main__":
    main()
