# Entry points for people and CI. `make run` and `make test` set the machine up first.
SHELL := /bin/bash
PRESET ?= release
BUILD_DIR := $(if $(filter asan,$(PRESET)),build-asan,build)
CONFIG_DIR ?= $(HOME)/.local/share/orv5/config
JOBS ?= 2

.PHONY: setup build run test test-asan bench clean

setup:
	@scripts/setup

build:
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake --preset $(PRESET) >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Starts the server with an embedded SQLite configuration in $(CONFIG_DIR) and makes a first call.
run: setup build
	@scripts/run-server "$(BUILD_DIR)/bin" "$(CONFIG_DIR)"

test: setup build
	@eval "$$(scripts/pg start)" && trap 'scripts/pg stop' EXIT && \
	  ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-asan:
	@$(MAKE) --no-print-directory test PRESET=asan

bench: setup build
	@scripts/setup --bench
	@bench/run

clean:
	rm -rf build build-asan
