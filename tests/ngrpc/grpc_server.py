#!/usr/bin/python3
"""A real gRPC server (python3-grpcio) with generic handlers on raw bytes.

Methods (any service name; the method name picks the behaviour):
  Echo      returns the request bytes
  Metadata  returns the invocation metadata as "key=value\\n" lines
  Sleep     sleeps for the request's decimal milliseconds (at most 5000)
  Fail      aborts with the request "code:message"
  Big       returns the request's decimal count of bytes (i % 251)

Prints "PORT <n>" once listening on 127.0.0.1, then serves until its
standard input closes or 120 s pass."""
import sys
import threading
import time

import grpc


def handle(method, request, context):
    if method == "Echo":
        return request
    if method == "Metadata":
        return "".join(f"{k}={v}\n" for k, v in context.invocation_metadata()).encode()
    if method == "Sleep":
        time.sleep(min(int(request), 5000) / 1000.0)
        return b"slept"
    if method == "Fail":
        code, _, message = request.decode().partition(":")
        status = next(s for s in grpc.StatusCode if s.value[0] == int(code))
        context.abort(status, message)
    if method == "Big":
        count = int(request)
        return bytes(i % 251 for i in range(251)) * (count // 251) + bytes(range(count % 251))
    context.abort(grpc.StatusCode.UNIMPLEMENTED, "no such method")


class Handler(grpc.GenericRpcHandler):
    def service(self, details):
        method = details.method.rsplit("/", 1)[-1]
        return grpc.unary_unary_rpc_method_handler(
            lambda request, context: handle(method, request, context))


def main():
    limit = 64 << 20
    server = grpc.server(
        __import__("concurrent.futures").futures.ThreadPoolExecutor(max_workers=4),
        handlers=[Handler()],
        options=[("grpc.max_send_message_length", limit),
                 ("grpc.max_receive_message_length", limit)])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(f"PORT {port}", flush=True)
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait(120)
    server.stop(0)


if __name__ == "__main__":
    main()
