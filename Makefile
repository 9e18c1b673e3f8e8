# Thin entry points; the work is in tools/.
.PHONY: test example setup clean

test: setup
	bash tools/run_tests.sh

example: setup
	bash tools/run_example.sh

setup:
	bash tools/setup.sh

clean:
	rm -rf build
