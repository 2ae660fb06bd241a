#!/usr/bin/env python3
"""Writes seed inputs for fuzz_driver_requests: request sequences the component really sends,
so that the fuzzer starts from messages that pass the header checks."""
import os
import struct
import sys

REQUEST_MAGIC = 0x5242434D
OPEN, IOCTL, READ, WRITE, SEEK, DEFINE, DRIVES, SUBSCRIBE, STATUS, ATTACH = 1, 2, 3, 4, 5, 6, 7, 8, 9, 11
GENERIC_RW = 0x80000000 | 0x40000000
MOUNT, UNMOUNT, QUERY = 0x8000E000, 0x8000E004, 0x80006008
LOCK, UNLOCK, DISMOUNT = 0x00090018, 0x0009001C, 0x00090020


def request(op, arg0=0, arg1=0, arg2=0, payload=b""):
    return struct.pack("<IHHIIq", REQUEST_MAGIC, op, 0, arg0, arg1, arg2) + payload


def mount_record(name, letter, size=-1, algorithm=0, count=0, length=0):
    # The request runs past the record by the name's length, less its NUL.
    record = bytearray(max(2336, 2335 + len(name)))
    struct.pack_into("<HxxxxxxqBxHHHH", record, 0, 0, size, 0, algorithm, count, length, len(name))
    for k in range(count):
        record[26 + 32 * k:26 + 32 * k + length] = bytes(range(1, length + 1))
    record[2074] = ord(letter)
    record[2075:2075 + len(name)] = name
    return bytes(record[:2335 + len(name)])


def second(message):
    """The message goes to the harness's second session."""
    return (message, 0x8000)


def sequence(*messages):
    out = b""
    for m in messages:
        message, flag = m if isinstance(m, tuple) else (m, 0)
        out += struct.pack("<H", len(message) | flag) + message
    return out


seeds = {
    "query": sequence(request(OPEN, GENERIC_RW, payload=b"\\\\.\\Corbenix0"),
                      request(IOCTL, QUERY, 2336)),
    "define-mount-dismount": sequence(
        request(DEFINE, 1, payload=b"F:\0\\Device\\Corbenix\\Corbenix1"),
        request(OPEN, GENERIC_RW, payload=b"\\\\.\\F:"),
        request(IOCTL, MOUNT, 0, payload=mount_record(b"\\??\\C:\\v.img", "F", 4096)),
        request(IOCTL, LOCK), request(IOCTL, UNMOUNT), request(IOCTL, DISMOUNT), request(IOCTL, UNLOCK),
        request(DEFINE, 2, payload=b"F:")),
    "aes-64-keys": sequence(
        request(DEFINE, 1, payload=b"G:\0\\Device\\Corbenix\\Corbenix0"),
        request(OPEN, GENERIC_RW, payload=b"\\\\.\\G:"),
        request(IOCTL, MOUNT, 0, payload=mount_record(b"\\??\\C:\\w.img", "G", 8192, 2, 64, 32)),
        request(ATTACH, 1 << 20), request(WRITE, 4096), request(SEEK, 0, 0, 512), request(READ, 1024),
        request(SEEK, 2, 0, -512), request(READ, 512)),
    # Twofish on a disk, released, then the same file read-only on a CD from the second session.
    "twofish-then-cd": sequence(
        request(DEFINE, 1, payload=b"H:\0\\Device\\Corbenix\\Corbenix1"),
        request(OPEN, GENERIC_RW, payload=b"\\\\.\\H:"),
        request(IOCTL, MOUNT, 0, payload=mount_record(b"\\??\\C:\\t.img", "H", 4096, 1, 1, 20)),
        request(ATTACH, 1 << 20), request(WRITE, 2048), request(SEEK, 0, 0, 0), request(READ, 4096),
        request(IOCTL, LOCK), request(IOCTL, UNMOUNT),
        second(request(DEFINE, 1, payload=b"K:\0\\Device\\Corbenix\\CorbenixCd1")),
        second(request(OPEN, GENERIC_RW, payload=b"\\\\.\\K:")),
        second(request(IOCTL, MOUNT, 0, payload=mount_record(b"\\??\\C:\\t.img", "K", -1, 1, 1, 20))),
        second(request(ATTACH, 1 << 20)), second(request(READ, 4096)), second(request(WRITE, 512))),
    "misc": sequence(request(DRIVES), request(STATUS), request(SUBSCRIBE)),
}
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
