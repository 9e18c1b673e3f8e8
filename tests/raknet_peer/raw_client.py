"""A raw-UDP client of the reliable UDP peer, written from the message
layouts: it sends each unconnected request and compares every byte of the
answer with the layout. Usage: raw_client.py <server port> <server guid hex>.
Loopback only; every receive is bounded."""
import socket
import struct
import sys

MAGIC = bytes([0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
               0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78])
CLIENT_GUID = 0x0102030405060708


def address(port):
    ip = bytes(b ^ 0xFF for b in socket.inet_aton("127.0.0.1"))
    return b"\x04" + ip + struct.pack(">H", port)


def exchange(sock, port, request):
    sock.sendto(request, ("127.0.0.1", port))
    data, _ = sock.recvfrom(2048)
    return data


def expect(name, got, want):
    if got != want:
        print(f"{name}: got {got.hex()} want {want.hex()}")
        return False
    return True


def main():
    port = int(sys.argv[1])
    guid = struct.pack(">Q", int(sys.argv[2], 16))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(5)
    own_port = sock.getsockname()[1]
    ok = True

    # Probe the largest MTU: 1464 bytes of request = 1492 with headers.
    request1 = (b"\x05" + MAGIC + b"\x06").ljust(1464, b"\x00")
    ok &= expect("HandshakeReply1", exchange(sock, port, request1),
                 b"\x06" + MAGIC + guid + b"\x00" + struct.pack(">H", 1492))
    small = (b"\x05" + MAGIC + b"\x06").ljust(548, b"\x00")
    ok &= expect("HandshakeReply1 small", exchange(sock, port, small),
                 b"\x06" + MAGIC + guid + b"\x00" + struct.pack(">H", 576))
    wrong = b"\x05" + MAGIC + b"\x05" + bytes(10)
    ok &= expect("ProtocolMismatch", exchange(sock, port, wrong),
                 b"\x19\x06" + MAGIC + guid)

    request2 = (b"\x07" + MAGIC + address(port) + struct.pack(">H", 1200) +
                struct.pack(">Q", CLIENT_GUID))
    # Reply2 ends in one bit (security off): 273 bits in 35 bytes.
    ok &= expect("HandshakeReply2", exchange(sock, port, request2),
                 b"\x08" + MAGIC + guid + address(own_port) + struct.pack(">H", 1200) + b"\x00")
    # The same request again is a repeat: the same answer.
    ok &= expect("HandshakeReply2 again", exchange(sock, port, request2),
                 b"\x08" + MAGIC + guid + address(own_port) + struct.pack(">H", 1200) + b"\x00")
    # Another GUID from the same address is already connected.
    other = (b"\x07" + MAGIC + address(port) + struct.pack(">H", 1200) +
             struct.pack(">Q", CLIENT_GUID + 1))
    ok &= expect("AlreadyConnected", exchange(sock, port, other), b"\x12" + MAGIC + guid)

    ping_time = struct.pack(">Q", 0x1122334455667788)
    ping = b"\x01" + ping_time + MAGIC + struct.pack(">Q", CLIENT_GUID)
    ok &= expect("OfflinePong", exchange(sock, port, ping),
                 b"\x1c" + ping_time + guid + MAGIC + b"pong-data")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
