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
run: setup
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake --preset $(PRESET) >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS) --target orv5_srvr orv5_cli
	@scripts/run-server "$(BUILD_DIR)/bin" "$(CONFIG_DIR)"

# Every test, on the release build and then under the sanitizers, against a throwaway
# PostgreSQL cluster that is removed afterwards.
test: setup
	@$(MAKE) --no-print-directory build PRESET=release
	@$(MAKE) --no-print-directory build PRESET=asan
	@eval "$$(scripts/pg start)" && trap 'scripts/pg stop' EXIT && \
	  ctest --test-dir build --output-on-failure -j $(JOBS) && \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

test-asan: setup
	@$(MAKE) --no-print-directory build PRESET=asan
	@eval "$$(scripts/pg start)" && trap 'scripts/pg stop' EXIT && \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

bench: setup build
	@scripts/setup --bench
	@bench/run

clean:
	rm -rf build build-asan
