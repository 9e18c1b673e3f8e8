#!/usr/bin/python3
"""The independent side of the negotiation cross-language tests.

  peer.py decode TYPE   reads wire bytes on stdin, prints the message as one
                        line of text format (unknown fields included)
  peer.py build CASE    prints the hex of a message built by python3-protobuf

QW_PB_PY_DIR names the folder of the protoc-generated Python modules.
"""

import os
import sys

sys.path.insert(0, os.environ["QW_PB_PY_DIR"])

from google.protobuf import text_format  # noqa: E402

import negotiation_pb2 as n  # noqa: E402


def response():
    r = n.NegotiationResponse()
    c = r.initial_configuration
    c.worker_id = "worker-1"
    c.worker_layer.extend(["physics", "ai"])
    c.worker_flags["a"] = "1"
    c.worker_flags["_b"] = "2"
    c.worker_entity_id = -5
    s = r.determined_settings
    s.kcp_settings.multiplex_level = 3
    for end, base in ((s.kcp_settings.client, 10), (s.kcp_settings.server, 30)):
        end.update_interval_ms = base
        end.min_rto_ms = base + 1
        end.fast_retransmission = True
        end.early_retransmission = False
        end.non_concessional_flow_control = True
    s.flow_control.client_receive_window_size_bytes = 65536
    s.flow_control.server_receive_window_size_bytes = 131072
    s.heartbeating_upstream.interval_ms = 1000
    s.heartbeating_upstream.timeout_ms = 1 << 40
    s.compression_downstream.compression_level = -3
    s.compression_downstream.max_window_size_bytes = 1024
    d = s.delta_encoding_downstream
    d.default_setting = 2
    d.component_settings[54] = 3
    d.component_settings[4294967295] = 4
    s.supported_diff_format.extend([1, 2, 3, 4])
    s.supported_kcp_version = 2
    s.supported_compression_version = 1
    s.max_message_size_bytes = 1 << 20
    return r


def refusal():
    r = n.NegotiationResponse()
    r.error.error_message = "TIMEOUT: x"
    return r


CASES = {"response": response, "refusal": refusal}


def main(argv):
    if argv[1] == "decode":
        message = getattr(n, argv[2])()
        message.ParseFromString(sys.stdin.buffer.read())
        print(text_format.MessageToString(message, as_one_line=True, as_utf8=True,
                                          print_unknown_fields=True))
        return 0
    if argv[1] == "build":
        print(CASES[argv[2]]().SerializeToString().hex())
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
