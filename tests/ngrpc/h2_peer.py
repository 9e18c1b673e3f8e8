#!/usr/bin/python3
"""A scripted HTTP/2 server (python3-h2) that does what a well-behaved gRPC
server never does. The request path "/s/<scenario>" picks the reply:

  echo             the request message back, grpc-status 0
  headers          the request header list as "name\\tvalue\\n" lines
  trailers_only    one HEADERS frame with end of stream: grpc-status from
                   the request body ("5:not here" gives 5, "not here")
  split            "hello world" with the prefix and body cut over DATA
                   frames of 1, 3, 2, 4 ... bytes, each flushed alone
  rst_<n>          RST_STREAM with error code n
  no_status        headers, a message, trailers without grpc-status
  message_only     trailers with grpc-message but no grpc-status
  close_mid        response headers, then the TCP connection closes
  status_<text>    trailers with grpc-status <text>
  short            prefix declares 10 bytes, 4 follow, grpc-status 0
  two_messages     two messages, grpc-status 0
  compressed       compression flag 1, grpc-status 0
  huge_prefix      prefix declares 4294967295 bytes, grpc-status 0
  early            full reply as soon as the headers arrive, before the
                   request body, whose flow-control window is never opened
  big              the request's decimal count of bytes (i % 251), sent
                   as the client's flow-control windows allow
  hang             never answers
  windows          the client's receive windows as this server sees them:
                   "<stream's initial window> <connection's window>"
  resets           the RST_STREAM codes this connection received so far,
                   as decimal lines
  version          (TLS) the negotiated protocol version, e.g. "TLSv1.3"
  close_notify     (TLS) a full reply, then close-notify and TCP close in
                   one go

Options: --tls CERT KEY [--min 1.2|1.3] [--max 1.2|1.3]. Prints "PORT <n>"
once listening on 127.0.0.1, then serves until standard input closes or
120 s pass. Every connection is served by its own thread."""
import argparse
import socket
import ssl
import struct
import sys
import threading

import h2.config
import h2.connection
import h2.events


def frame(message, flag=0, length=None):
    declared = len(message) if length is None else length
    return struct.pack(">BI", flag, declared) + message


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        self.requests = {}
        self.resets = []
        self.closed = False
        self.pending = {}  # stream -> framed bytes still to send

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def reply_headers(self, stream, end=False, extra=()):
        self.conn.send_headers(stream, [(":status", "200"),
                                        ("content-type", "application/grpc")] + list(extra),
                               end_stream=end)

    def finish(self, stream, trailers):
        self.conn.send_headers(stream, list(trailers), end_stream=True)

    def full_reply(self, stream, body, status="0"):
        self.reply_headers(stream)
        self.conn.send_data(stream, body)
        self.finish(stream, [("grpc-status", status)])

    def serve(self):
        self.conn.initiate_connection()
        self.flush()
        while not self.closed:
            try:
                data = self.sock.recv(65536)
            except (OSError, ssl.SSLError):
                return
            if not data:
                return
            for event in self.conn.receive_data(data):
                self.on_event(event)
                if self.closed:
                    return
            self.flush()

    def on_event(self, event):
        if isinstance(event, h2.events.RequestReceived):
            headers = list(event.headers)
            self.requests[event.stream_id] = [headers, b""]
            if dict(headers).get(":path") == "/s/early":
                self.full_reply(event.stream_id, frame(b"early"))
        elif isinstance(event, h2.events.DataReceived):
            if event.stream_id in self.requests:
                self.requests[event.stream_id][1] += event.data
                if self.path(event.stream_id) != "/s/early":
                    self.conn.acknowledge_received_data(event.flow_controlled_length,
                                                        event.stream_id)
                elif event.flow_controlled_length:
                    # The stream's window stays shut; the connection's
                    # reopens for the calls that follow.
                    self.conn.increment_flow_control_window(event.flow_controlled_length)
        elif isinstance(event, h2.events.StreamReset):
            self.resets.append(event.error_code)
            self.pending.pop(event.stream_id, None)
        elif isinstance(event, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
            self.send_pending()
        elif isinstance(event, h2.events.StreamEnded):
            if event.stream_id in self.requests:
                self.respond(event.stream_id)

    def path(self, stream):
        return dict(self.requests[stream][0]).get(":path", "")

    def respond(self, stream):
        headers, body = self.requests[stream]
        message = body[5:]
        scenario = self.path(stream).rsplit("/", 1)[-1]
        if scenario == "echo":
            self.full_reply(stream, frame(message))
        elif scenario == "headers":
            text = "".join(f"{k}\t{v}\n" for k, v in headers).encode()
            self.full_reply(stream, frame(text))
        elif scenario == "trailers_only":
            code, _, text = message.decode().partition(":")
            extra = [("grpc-status", code)] + ([("grpc-message", text)] if text else [])
            self.reply_headers(stream, end=True, extra=extra)
        elif scenario == "split":
            self.reply_headers(stream)
            self.flush()
            data = frame(b"hello world")
            sizes, offset = [1, 3, 2, 4, 1, 5], 0
            for size in sizes:
                self.conn.send_data(stream, data[offset:offset + size])
                offset += size
                self.flush()
            self.finish(stream, [("grpc-status", "0")])
        elif scenario.startswith("rst_"):
            self.conn.reset_stream(stream, error_code=int(scenario[4:]))
        elif scenario == "no_status":
            self.reply_headers(stream)
            self.conn.send_data(stream, frame(b"x"))
            self.finish(stream, [("x-note", "no status")])
        elif scenario == "message_only":
            self.reply_headers(stream)
            self.finish(stream, [("grpc-message", "lost code")])
        elif scenario == "close_mid":
            self.reply_headers(stream)
            self.flush()
            self.close()
        elif scenario.startswith("status_"):
            self.reply_headers(stream)
            self.finish(stream, [("grpc-status", scenario[7:])])
        elif scenario == "short":
            self.full_reply(stream, frame(b"abcd", length=10))
        elif scenario == "two_messages":
            self.full_reply(stream, frame(b"one") + frame(b"two"))
        elif scenario == "compressed":
            self.full_reply(stream, frame(b"zzz", flag=1))
        elif scenario == "huge_prefix":
            self.full_reply(stream, frame(b"", length=0xFFFFFFFF))
        elif scenario == "resets":
            self.full_reply(stream, frame("".join(f"{c}\n" for c in self.resets).encode()))
        elif scenario == "close_notify":
            self.full_reply(stream, frame(message))
            self.flush()
            self.close()
        elif scenario == "version":
            version = self.sock.version() if isinstance(self.sock, ssl.SSLSocket) else "none"
            self.full_reply(stream, frame(version.encode()))
        elif scenario == "big":
            count = int(message)
            body = bytes(i % 251 for i in range(251)) * (count // 251) + bytes(range(count % 251))
            self.reply_headers(stream)
            self.pending[stream] = frame(body)
            self.send_pending()
        elif scenario == "hang":
            pass
        elif scenario == "windows":
            text = (f"{self.conn.remote_settings.initial_window_size} "
                    f"{self.conn.outbound_flow_control_window}")
            self.full_reply(stream, frame(text.encode()))
        else:
            self.reply_headers(stream, end=True, extra=[("grpc-status", "12")])

    def send_pending(self):
        # Only as much as the client's flow-control windows allow.
        for stream in list(self.pending):
            data = self.pending[stream]
            while data:
                room = min(self.conn.local_flow_control_window(stream),
                           self.conn.max_outbound_frame_size)
                if room <= 0:
                    break
                self.conn.send_data(stream, data[:room])
                data = data[room:]
            if data:
                self.pending[stream] = data
            else:
                del self.pending[stream]
                self.finish(stream, [("grpc-status", "0")])

    def close(self):
        self.closed = True
        try:
            if isinstance(self.sock, ssl.SSLSocket):
                # Sends close-notify; the client's own close-notify comes
                # only when it closes, so do not wait long for it.
                self.sock.settimeout(0.2)
                self.sock = self.sock.unwrap()
        except (OSError, ssl.SSLError):
            pass
        self.sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2)
    parser.add_argument("--min", default="1.2")
    parser.add_argument("--max", default="1.3")
    args = parser.parse_args()
    context = None
    if args.tls:
        versions = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        context.minimum_version = versions[args.min]
        context.maximum_version = versions[args.max]
        context.set_alpn_protocols(["h2"])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(f"PORT {listener.getsockname()[1]}", flush=True)

    def accept_loop():
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(sock,), daemon=True).start()

    def serve(sock):
        try:
            if context is not None:
                sock.settimeout(10)
                sock = context.wrap_socket(sock, server_side=True)
                sock.settimeout(None)
            Connection(sock).serve()
        except (OSError, ssl.SSLError):
            pass
        finally:
            sock.close()

    threading.Thread(target=accept_loop, daemon=True).start()
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait(120)


if __name__ == "__main__":
    main()
