#!/usr/bin/python3
"""An independent peer of the TCP connection layer, written from the byte
layout alone: 11-byte handshake request (0x0A, security bit, socket count,
64-bit big-endian identifier), varint-prefixed handshake response (body:
has-error bit, then a reserved byte and the error text), varint-framed
messages. Loopback only.

  tcp_peer.py server SCENARIO SOCKETS [CERT KEY]   listens, prints "port N"
  tcp_peer.py client PORT SCENARIO [CA]            connects to the library's server

Prints "ok ..." lines on success and "fail ..." and exits 1 otherwise."""
import socket
import ssl
import struct
import sys
import time

DEADLINE = time.monotonic() + 20


def fail(text):
    print("fail " + text, flush=True)
    sys.exit(1)


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            fail("peer closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def read_varint(sock):
    value, shift = 0, 0
    for _ in range(5):
        b = recv_exact(sock, 1)[0]
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value
    return value & 0xFFFFFFFF


def frame(payload):
    return varint(len(payload)) + payload


def read_frame(sock):
    return recv_exact(sock, read_varint(sock))


def accept_response():
    return varint(1) + b"\x00"


def refuse_response(text):
    body = b"\x01\x00" + text
    return varint(len(body)) + body


def request(security, count, identifier):
    return bytes([0x0A, 1 if security else 0, count]) + struct.pack(">Q", identifier)


def parse_request(raw):
    if len(raw) != 11 or raw[0] != 0x0A:
        fail("request is not 11 bytes led by 0x0A: " + raw.hex())
    if raw[1] & 0xFE:
        fail("reserved request bits set: " + raw.hex())
    return raw[1] & 1, raw[2], struct.unpack(">Q", raw[3:11])[0]


def listen():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(300)
    server.settimeout(20)
    print("port %d" % server.getsockname()[1], flush=True)
    return server


def run_server(scenario, count, cert=None, key=None):
    server = listen()
    sockets, requests = [], []
    for _ in range(count):
        conn, _ = server.accept()
        conn.settimeout(20)
        requests.append(parse_request(recv_exact(conn, 11)))
        sockets.append(conn)
    security, announced, identifier = requests[0]
    if any(r != requests[0] for r in requests):
        fail("sockets sent different requests")
    if announced != count:
        fail("socket count %d, %d sockets came" % (announced, count))
    print("ok request security=%d count=%d id=%016x" % (security, announced, identifier), flush=True)

    if scenario == "refuse":
        sockets[0].sendall(refuse_response(b"go away"))
        for s in sockets[1:]:
            s.sendall(accept_response())
        wait_closed(sockets)
        return
    if scenario == "invalid":
        sockets[0].sendall(b"\x02\x00\x00")
        wait_closed(sockets)
        return
    if scenario == "split":
        # One byte at a time, the client must wait for the whole record.
        for s in sockets:
            for byte in accept_response():
                s.sendall(bytes([byte]))
                time.sleep(0.02)
    elif scenario == "trailing":
        # The first messages ride in the same segment as the response.
        for i, s in enumerate(sockets):
            s.sendall(accept_response() + frame(b"early %d" % i) + frame(b""))
    else:
        for s in sockets:
            s.sendall(accept_response())
    if scenario == "tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        sockets = [context.wrap_socket(s, server_side=True) for s in sockets]
        print("ok tls " + sockets[0].version(), flush=True)
    # Echo: every frame goes back on its socket, "end" ends the socket.
    for i, s in enumerate(sockets):
        while True:
            payload = read_frame(s)
            if payload == b"end":
                break
            s.sendall(frame(b"echo " + payload))
        print("ok socket %d done" % i, flush=True)
    if scenario == "tls":
        for s in sockets:
            s.unwrap()  # close_notify
    for s in sockets:
        s.close()
    print("ok closed", flush=True)


def wait_closed(sockets):
    for s in sockets:
        try:
            while s.recv(4096):
                pass
        except OSError:
            pass
    print("ok closed by client", flush=True)


def read_response(sock):
    length = read_varint(sock)
    body = recv_exact(sock, length)
    if length == 0:
        fail("empty response")
    if body[0] & 1:
        return body[2:].decode()
    if length != 1:
        fail("accepting response of length %d" % length)
    return None


def run_client(port, scenario, ca=None):
    identifier = 0x0102030405060708
    def connect():
        s = socket.create_connection(("127.0.0.1", port), timeout=20)
        return s
    if scenario == "invalid":
        s = connect()
        s.sendall(bytes([0x0A, 0, 0]) + struct.pack(">Q", identifier))
        text = read_response(s)
        if text != "invalid handshake":
            fail("expected refusal, got %r" % text)
        print("ok refused " + text, flush=True)
        return
    if scenario == "mismatch":
        a, b = connect(), connect()
        a.sendall(request(False, 2, identifier))
        time.sleep(0.05)
        b.sendall(request(False, 3, identifier))
        text = read_response(b)
        if text != "mismatched handshake for identifier %016x" % identifier:
            fail("expected mismatch, got %r" % text)
        print("ok refused " + text, flush=True)
        return
    security = scenario == "tls"
    sockets = [connect() for _ in range(2)]
    for s in sockets:
        s.sendall(request(security, 2, identifier))
    for s in sockets:
        text = read_response(s)
        if text is not None:
            fail("refused: " + text)
    if security:
        context = ssl.create_default_context(cafile=ca)
        sockets = [context.wrap_socket(s, server_hostname="localhost") for s in sockets]
    messages = [b"", b"one", b"x" * 70000]
    for i, s in enumerate(sockets):
        s.sendall(b"".join(frame(m + b"@%d" % i) for m in messages))
    for i, s in enumerate(sockets):
        for m in messages:
            got = read_frame(s)
            if got != b"echo " + m + b"@%d" % i:
                fail("socket %d: unexpected echo of %d bytes" % (i, len(got)))
    print("ok echoed", flush=True)
    for s in sockets:
        s.close()


def main():
    if sys.argv[1] == "server":
        run_server(sys.argv[2], int(sys.argv[3]), *sys.argv[4:6])
    else:
        run_client(int(sys.argv[2]), sys.argv[3], *sys.argv[4:5])
    print("done", flush=True)


if __name__ == "__main__":
    main()
