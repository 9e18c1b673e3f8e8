# Thin entry points; the work is in tools/.
.PHONY: test example setup clean

# make example TYPE=ModularTcp|ModularKcp|Tcp|Kcp|RakNet [SECURE=0|1] [MULTIPLEX=N] [JOBS=N]
# (SECURE=1 for the types with TLS or DTLS, MULTIPLEX 1 to 255 for Tcp and
# Kcp only)
# JOBS (or CMAKE_BUILD_PARALLEL_LEVEL in the environment) caps the build's
# parallel jobs; the default is Ninja's (cores + 2) for `example`, the core
# count for `test`.
TYPE ?= ModularTcp
SECURE ?= 0
MULTIPLEX ?= 1
JOBS ?=
export JOBS

test: setup
	bash tools/run_tests.sh

# The arguments are checked before setup and the build, which take minutes.
example:
	bash tools/run_example.sh --check-only "$(TYPE)" "$(SECURE)" "$(MULTIPLEX)"
	bash tools/setup.sh
	bash tools/run_example.sh "$(TYPE)" "$(SECURE)" "$(MULTIPLEX)"

setup:
	bash tools/setup.sh

clean:
	rm -rf build
