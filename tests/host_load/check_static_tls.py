#!/usr/bin/python3
"""A shared library marked STATIC_TLS (initial-exec or local-exec
thread-locals in any of its objects) cannot be loaded late: glibc fits its
whole TLS block into the small reserve kept for dlopen, and fails with
"cannot allocate memory in static TLS block" once it does not fit."""
import subprocess
import sys


def main() -> int:
    library = sys.argv[1]
    dynamic = subprocess.run(["readelf", "-d", "-W", library], check=True,
                             capture_output=True, text=True).stdout
    flags = [line.split(None, 2)[2] for line in dynamic.splitlines()
             if "(FLAGS)" in line or "(FLAGS_1)" in line]
    if any("STATIC_TLS" in f for f in flags):
        print(f"FAILED: {library} is marked STATIC_TLS ({'; '.join(flags)}): some object "
              f"uses an initial-exec or local-exec thread-local, so dlopen can fail")
        return 1
    print(f"{library}: not marked STATIC_TLS (flags: {'; '.join(flags) or 'none'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
