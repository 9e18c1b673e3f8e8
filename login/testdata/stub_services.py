#!/usr/bin/python3
"""Scripted stand-ins for the platform's login services (python3-grpcio,
generic handlers on raw bytes; messages decoded and encoded with the classes
protoc generates from login/proto).

Usage: stub_services.py PB_PY_DIR SCRIPT.json LOG.jsonl [CERT KEY]

SCRIPT maps a method path to a list of replies, used in order (the last one
repeats). A reply is an object with any of:
  code, message     the gRPC status (default 0, "")
  delay_ms          sleep before answering (at most 5000)
  silent            true: never answer; hold the call until the client
                    gives it up (at most 100 s)
  response          the reply message as JSON (protobuf JSON mapping,
                    field names as in the .proto)
  settings          a ProtocolSettings as JSON, encoded into the reply's
                    protocol_settings field
  raw_hex           the reply bytes as they are (instead of response)
Every request is appended to LOG as one JSON line: method, the decoded
request, its metadata and its bytes in hex. With CERT and KEY the server
speaks TLS. Prints "PORT <n>" once listening on 127.0.0.1, then serves until
its standard input closes or 120 s pass."""
import json
import sys
import threading
import time

if len(sys.argv) < 4 or sys.argv[1] in ("-h", "--help"):
    print(__doc__.strip())
    sys.exit(0 if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help") else 2)
sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from google.protobuf import json_format  # noqa: E402

import auth_pb2  # noqa: E402
import deployments_pb2  # noqa: E402
import development_authentication_pb2  # noqa: E402
import development_login_pb2  # noqa: E402
import receptionist_pb2  # noqa: E402

METHODS = {
    "/quendalith.platform.runtime.ReceptionistService/Login":
        (receptionist_pb2.LoginRequest, receptionist_pb2.LoginResponse),
    "/quendalith.platform.locator.LocateService/ListDeploymentsForProject":
        (deployments_pb2.ListDeploymentsForProjectRequest, deployments_pb2.ListDeploymentsResponse),
    "/quendalith.platform.locator.LocateService/QueueForDeployment":
        (deployments_pb2.QueueForDeploymentRequest, deployments_pb2.QueueForDeploymentResponse),
    "/quendalith.platform.locator.LocateService/LoginToDeployment":
        (deployments_pb2.LoginToDeploymentRequest, deployments_pb2.LoginToDeploymentResponse),
    "/quendalith.platform.locator.LocateServiceV2/Login":
        (deployments_pb2.LoginRequest, deployments_pb2.LoginResponse),
    "/quendalith.platform.locator.AuthService/ExchangeSteamToken":
        (auth_pb2.ExchangeSteamTokenRequest, auth_pb2.ExchangeSteamTokenResponse),
    "/quendalith.platform.player_auth.DevelopmentLoginService/CreateLoginTokens":
        (development_login_pb2.CreateLoginTokensRequest,
         development_login_pb2.CreateLoginTokensResponse),
    "/quendalith.platform.player_auth.DevelopmentAuthenticationService/"
    "CreateDevelopmentPlayerIdentityToken":
        (development_authentication_pb2.CreateDevelopmentPlayerIdentityTokenRequest,
         development_authentication_pb2.CreateDevelopmentPlayerIdentityTokenResponse),
}


class Stub(grpc.GenericRpcHandler):
    def __init__(self, script, log_path):
        self.script = script
        self.log_path = log_path
        self.lock = threading.Lock()
        self.used = {}

    def next_reply(self, method):
        with self.lock:
            replies = self.script.get(method)
            if not replies:
                return None
            index = self.used.get(method, 0)
            self.used[method] = index + 1
            return replies[min(index, len(replies) - 1)]

    def handle(self, method, request, context):
        request_class, response_class = METHODS[method]
        decoded = request_class()
        decoded.ParseFromString(request)
        entry = {
            "method": method,
            "request": json_format.MessageToDict(decoded, preserving_proto_field_name=True),
            "metadata": {k: v for k, v in context.invocation_metadata()},
            "raw_hex": request.hex(),
        }
        with self.lock:
            with open(self.log_path, "a") as log:
                log.write(json.dumps(entry) + "\n")
        reply = self.next_reply(method)
        if reply is None:
            context.abort(grpc.StatusCode.UNIMPLEMENTED, "no reply scripted")
        time.sleep(min(reply.get("delay_ms", 0), 5000) / 1000.0)
        if reply.get("silent"):
            give_up = time.monotonic() + 100
            while context.is_active() and time.monotonic() < give_up:
                time.sleep(0.02)
            context.abort(grpc.StatusCode.CANCELLED, "client gave up")
        code = reply.get("code", 0)
        if code != 0:
            status = next(s for s in grpc.StatusCode if s.value[0] == code)
            context.abort(status, reply.get("message", ""))
        if "raw_hex" in reply:
            return bytes.fromhex(reply["raw_hex"])
        response = response_class()
        json_format.ParseDict(reply.get("response", {}), response)
        if "settings" in reply:
            settings = receptionist_pb2.ProtocolSettings()
            json_format.ParseDict(reply["settings"], settings)
            response.protocol_settings = settings.SerializeToString()
        return response.SerializeToString()

    def service(self, details):
        method = details.method
        if method not in METHODS:
            return None
        return grpc.unary_unary_rpc_method_handler(
            lambda request, context: self.handle(method, request, context))


def main():
    with open(sys.argv[2]) as f:
        script = json.load(f)
    server = grpc.server(
        __import__("concurrent.futures").futures.ThreadPoolExecutor(max_workers=4),
        handlers=[Stub(script, sys.argv[3])])
    if len(sys.argv) > 5:
        with open(sys.argv[4], "rb") as c, open(sys.argv[5], "rb") as k:
            credentials = grpc.ssl_server_credentials([(k.read(), c.read())])
        port = server.add_secure_port("127.0.0.1:0", credentials)
    else:
        port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(f"PORT {port}", flush=True)
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait(120)
    server.stop(0)


if __name__ == "__main__":
    main()
