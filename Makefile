# Thin entry points; the work is in tools/.
.PHONY: test example setup clean

# make example TYPE=ModularTcp|ModularKcp|Tcp|Kcp|RakNet [SECURE=1] [MULTIPLEX=N] [JOBS=N]
# (SECURE for the types with TLS or DTLS, MULTIPLEX for Tcp and Kcp only)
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

example: setup
	bash tools/run_example.sh "$(TYPE)" "$(SECURE)" "$(MULTIPLEX)"

setup:
	bash tools/setup.sh

clean:
	rm -rf build
