#!/usr/bin/env python3
"""An independent bridge for legacy "Tcp" workers, written from the wire
format alone: LEB128 length-prefixed frames on one TCP socket (multiplex
level 1) carrying hand-encoded protocol-buffers messages.

It listens on 127.0.0.1 (port 0) and prints "port <n>" first, accepts one
worker, sends the initial configuration (a ToWorker holding
configuration_update), expects the worker-ready message with the session
token "example-token", then plays the example script: an entity 100 with
component 1000 in a critical section, authority, an update, a command
request and a ping. It answers the worker's command requests and closes
the connection once it has seen the worker's update, command response and
pong (or after 30 seconds). Exit status 0 when it saw all three.

Usage: legacy_bridge.py [--help]; run a worker with connection type "Tcp",
multiplex level 1, against the port it prints.
"""
import socket
import sys
import time

COMPONENT = 1000
ENTITY = 100


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_bytes(number, value):
    return varint((number << 3) | 2) + varint(len(value)) + value


def field_double(number, value):
    import struct
    return varint((number << 3) | 1) + struct.pack("<d", value)


def read_varint(data, at):
    value = shift = 0
    while True:
        if at >= len(data) or shift > 63:
            raise ValueError("truncated varint")
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, at
        shift += 7


def split_fields(data):
    """Top-level (number, value) pairs; value is an int or bytes."""
    fields, at = [], 0
    while at < len(data):
        key, at = read_varint(data, at)
        number, wire_type = key >> 3, key & 7
        if wire_type == 0:
            value, at = read_varint(data, at)
        elif wire_type == 2:
            length, at = read_varint(data, at)
            if at + length > len(data):
                raise ValueError("truncated field")
            value, at = data[at:at + length], at + length
        elif wire_type == 1:
            value, at = data[at:at + 8], at + 8
        elif wire_type == 5:
            value, at = data[at:at + 4], at + 4
        else:
            raise ValueError("bad wire type %d" % wire_type)
        fields.append((number, value))
    return fields


def find(data, number):
    for n, value in split_fields(data):
        if n == number:
            return value
    return None


class Framed:
    """One TCP socket carrying LEB128 length-prefixed messages."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def send(self, message):
        self.sock.sendall(varint(len(message)) + message)

    def recv(self, timeout):
        self.sock.settimeout(timeout)
        while True:
            length = shift = 0
            for i in range(min(5, len(self.buffer))):
                byte = self.buffer[i]
                length |= (byte & 0x7F) << shift
                shift += 7
                if byte < 0x80:
                    if len(self.buffer) >= i + 1 + length:
                        message = self.buffer[i + 1:i + 1 + length]
                        self.buffer = self.buffer[i + 1 + length:]
                        return message
                    break
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                raise EOFError("worker closed the connection")
            self.buffer += chunk


def envelope(number, body):
    return field_bytes(number, body)


def component_object(fields):
    return field_bytes(COMPONENT, fields)


def configuration():
    flag = field_bytes(1, b"greeting") + field_bytes(2, b"hello")
    update = (field_bytes(2, flag) + field_bytes(3, b"example-worker-1") +
              field_bytes(4, field_bytes(1, b"example")))
    return envelope(13, update)


def script():
    data = component_object(field_bytes(1, b"lantern"))
    update = field_bytes(2, component_object(field_double(2, 21.5)))
    payload = component_object(field_bytes(1, field_varint(1, 7)))
    request = field_bytes(1, field_bytes(1, field_varint(1, ENTITY) + field_varint(2, COMPONENT)) +
                          field_bytes(2, payload))
    return [
        envelope(17, field_varint(1, 1)),
        envelope(2, field_varint(1, ENTITY)),
        envelope(4, field_varint(1, ENTITY) + field_varint(2, COMPONENT) + field_bytes(3, data)),
        envelope(17, field_varint(1, 0)),
        envelope(6, field_varint(1, ENTITY) + field_varint(2, COMPONENT) +
                 field_bytes(3, field_bytes(2, data))),
        envelope(8, field_varint(1, ENTITY) + field_varint(2, COMPONENT) + field_bytes(3, update)),
        envelope(14, field_varint(1, 1) + field_bytes(2, request) +
                 field_bytes(3, field_varint(1, 5000)) + field_bytes(4, field_bytes(1, b"example-bridge"))),
        envelope(1, field_varint(1, 12345)),
    ]


NAMES = {1: "pong", 3: "component interest", 4: "component update", 5: "metrics",
         6: "log message", 9: "command request", 10: "command response",
         13: "add component", 14: "remove component"}


def answer(link, begin_command):
    request_id = find(begin_command, 1)
    payload = component_object(field_bytes(2, b""))
    response = field_bytes(1, field_bytes(1, payload))
    link.send(envelope(15, field_varint(1, request_id) + field_bytes(2, response) +
                       field_bytes(3, field_varint(1, 1))))


def main():
    if len(sys.argv) > 1:
        print(__doc__.strip())
        return 0 if sys.argv[1] in ("-h", "--help") else 2
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("port %d" % listener.getsockname()[1], flush=True)
    listener.settimeout(60)
    sock, _ = listener.accept()
    link = Framed(sock)
    link.send(configuration())
    ready = link.recv(30)
    worker_ready = find(ready, 2) if ready is not None else None
    if worker_ready is None:
        print("bridge: no worker-ready message", flush=True)
        return 1
    session = find(worker_ready, 1)
    token = find(session, 1) if session is not None else None
    print("bridge: worker ready, token %s" % (token or b"").decode(), flush=True)
    if token != b"example-token":
        return 1
    for message in script():
        link.send(message)
    seen = set()
    deadline = time.monotonic() + 30
    while not {1, 4, 10} <= seen and time.monotonic() < deadline:
        message = link.recv(0.2)
        if message is None:
            continue
        fields = split_fields(message)
        if not fields:
            continue
        number, value = fields[0]
        print("bridge: received %s" % NAMES.get(number, "other message"), flush=True)
        seen.add(number)
        if number == 9:
            answer(link, value)
    # Half-close and drain: closing with unread bytes would reset the
    # connection and drop what is still on its way to the worker.
    sock.shutdown(socket.SHUT_WR)
    sock.settimeout(10)
    try:
        while sock.recv(65536):
            pass
    except (socket.timeout, OSError):
        pass
    sock.close()
    print("bridge: connection closed", flush=True)
    return 0 if {1, 4, 10} <= seen else 1


if __name__ == "__main__":
    sys.exit(main())
