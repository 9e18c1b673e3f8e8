#!/usr/bin/python3
"""Loads the shared library as a Python binding does (ctypes.CDLL) in a
fresh interpreter and calls a few exports, checking what they return."""
import ctypes
import sys
import threading


def main() -> int:
    lib = ctypes.CDLL(sys.argv[1])
    failures = []

    lib.Worker_ApiVersion.restype = ctypes.c_uint32
    lib.Worker_ApiVersionStr.restype = ctypes.c_char_p
    version = lib.Worker_ApiVersion()
    text = lib.Worker_ApiVersionStr().decode()
    parts = [int(p) for p in text.split(".")]
    if len(parts) != 3 or version != (parts[0] << 16 | parts[1] << 8 | parts[2]):
        failures.append(f"version {version} does not match its text {text!r}")

    lib.Schema_CreateComponentData.restype = ctypes.c_void_p
    lib.Schema_GetComponentDataFields.restype = ctypes.c_void_p
    lib.Schema_GetComponentDataFields.argtypes = [ctypes.c_void_p]
    lib.Schema_AddInt32.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int32]
    lib.Schema_GetWriteBufferLength.restype = ctypes.c_uint32
    lib.Schema_GetWriteBufferLength.argtypes = [ctypes.c_void_p]
    lib.Schema_SerializeToBuffer.restype = ctypes.c_uint8
    lib.Schema_SerializeToBuffer.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32]
    lib.Schema_DestroyComponentData.argtypes = [ctypes.c_void_p]

    def serialize(where):
        data = lib.Schema_CreateComponentData()
        fields = lib.Schema_GetComponentDataFields(data)
        lib.Schema_AddInt32(fields, 1, 42)
        lib.Schema_AddInt32(fields, 2, 300)
        length = lib.Schema_GetWriteBufferLength(fields)
        buffer = ctypes.create_string_buffer(length)
        ok = lib.Schema_SerializeToBuffer(fields, buffer, length)
        written = buffer.raw
        lib.Schema_DestroyComponentData(data)
        expected = bytes([0x08, 0x2A, 0x10, 0xAC, 0x02])
        if ok != 1 or written != expected:
            failures.append(f"{where}: serialised {written.hex()} (ok={ok}), "
                            f"expected {expected.hex()}")

    serialize("main thread")
    thread = threading.Thread(target=serialize, args=("new thread",))
    thread.start()
    thread.join()

    lib.Schema_Bundle_Load.restype = ctypes.c_void_p
    lib.Schema_Bundle_Load.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
    lib.Schema_Bundle_GetError.restype = ctypes.c_char_p
    lib.Schema_Bundle_GetError.argtypes = [ctypes.c_void_p]
    lib.Schema_Bundle_Destroy.argtypes = [ctypes.c_void_p]
    bundle = lib.Schema_Bundle_Load(b"\xff\xff\xff", 3)
    error = lib.Schema_Bundle_GetError(bundle)
    if not error:
        failures.append("a bundle of garbage loaded without an error")
    lib.Schema_Bundle_Destroy(bundle)

    for failure in failures:
        print(f"FAILED: {failure}")
    if failures:
        return 1
    print(f"loaded {sys.argv[1]} with ctypes and called it: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
