# The two commands of a fresh machine are `make run` and `make test`; everything runs inside the sid root.
ROOT_RUN := tools/root/run
PRESET ?= ci
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: root configure build test fast run clean

root:
	tools/root/make-root

configure: root
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then $(ROOT_RUN) cmake --preset $(PRESET) -B $(BUILD_DIR); fi

build: configure
	$(ROOT_RUN) cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	$(ROOT_RUN) tools/test-env ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

fast: build
	$(ROOT_RUN) tools/test-env ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -L fast

run: build
	$(ROOT_RUN) tools/run-app $(BUILD_DIR)/bin/zarni

clean:
	rm -rf $(BUILD_DIR)
