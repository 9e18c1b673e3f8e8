# Thin entry points; the work is in tools/.
.PHONY: test example setup clean

# make example TYPE=ModularTcp|ModularKcp|Tcp|Kcp|RakNet [SECURE=1] [MULTIPLEX=N]
TYPE ?= ModularTcp
SECURE ?= 0
MULTIPLEX ?= 1

test: setup
	bash tools/run_tests.sh

example: setup
	bash tools/run_example.sh "$(TYPE)" "$(SECURE)" "$(MULTIPLEX)"

setup:
	bash tools/setup.sh

clean:
	rm -rf build
