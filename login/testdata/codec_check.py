#!/usr/bin/python3
"""python3-protobuf side of the message cross-checks.

  codec_check.py PB_PY_DIR encode FULL.TYPE.NAME JSON   prints the bytes in hex
  codec_check.py PB_PY_DIR decode FULL.TYPE.NAME HEX    prints the message as JSON
(protobuf JSON mapping, field names as in the .proto, keys sorted)."""
import json
import sys

sys.path.insert(0, sys.argv[1])

from google.protobuf import json_format, symbol_database  # noqa: E402

import auth_pb2  # noqa: E402,F401
import deployments_pb2  # noqa: E402,F401
import development_authentication_pb2  # noqa: E402,F401
import development_login_pb2  # noqa: E402,F401
import receptionist_pb2  # noqa: E402,F401


def main():
    mode, name, data = sys.argv[2], sys.argv[3], sys.argv[4]
    message = symbol_database.Default().GetSymbol(name)()
    if mode == "encode":
        json_format.ParseDict(json.loads(data), message)
        print(message.SerializeToString().hex())
    else:
        message.ParseFromString(bytes.fromhex(data))
        print(json.dumps(json_format.MessageToDict(message, preserving_proto_field_name=True),
                         sort_keys=True))


if __name__ == "__main__":
    main()
