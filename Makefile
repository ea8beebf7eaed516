# Entry points for people and CI. `make run` and `make test` set the machine up first.
SHELL := /bin/bash
PRESET ?= release
BUILD_DIR := $(if $(filter asan,$(PRESET)),build-asan,build)
CONFIG_DIR ?= $(HOME)/.local/share/orv5/config
# Compile on every core the machine has (2 to 15 here; each job needs about 1 GiB at most).
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Most tests wait on processes and timers rather than compute: run more at once than cores.
TEST_JOBS ?= 8

FUZZ_SECONDS ?= 60
FUZZ_DIR := build-fuzz

.PHONY: setup build run test test-asan package bench fuzz clean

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
# PostgreSQL cluster (also through a pgbouncer in transaction mode) and MariaDB server that
# are removed afterwards (the trap comes first, so that one that started is stopped also
# when another fails to start). A test run by hand skips when its server is not set up;
# here one that finds its server missing fails (ORV5_TEST_SERVERS=required).
test: export ORV5_TEST_SERVERS := required
test-asan: export ORV5_TEST_SERVERS := required
test: setup
	@scripts/check-format
	@$(MAKE) --no-print-directory build PRESET=release
	@$(MAKE) --no-print-directory build PRESET=asan
	@trap 'scripts/pgbouncer stop; scripts/mariadb stop; scripts/pg stop' EXIT && \
	  eval "$$(scripts/pg start)" && eval "$$(scripts/pgbouncer start)" && \
	  eval "$$(scripts/mariadb start)" && \
	  ctest --test-dir build --output-on-failure -j $(TEST_JOBS) && \
	  ctest --test-dir build-asan --output-on-failure -j $(TEST_JOBS)

test-asan: setup
	@$(MAKE) --no-print-directory build PRESET=asan
	@trap 'scripts/pgbouncer stop; scripts/mariadb stop; scripts/pg stop' EXIT && \
	  eval "$$(scripts/pg start)" && eval "$$(scripts/pgbouncer start)" && \
	  eval "$$(scripts/mariadb start)" && \
	  ctest --test-dir build-asan --output-on-failure -j $(TEST_JOBS)

# The Debian package of the release build: build/orv5_<version>_<arch>.deb
# (cmake/packaging.cmake says what goes where).
package: setup
	@$(MAKE) --no-print-directory build PRESET=release
	cd build && cpack

bench: setup build
	@scripts/setup --bench
	@bench/run

# Builds the libFuzzer targets with clang in $(FUZZ_DIR) and runs each for FUZZ_SECONDS,
# starting from the seeds in fuzz/corpus (see docs/fuzzing.md).
fuzz: setup
	@scripts/setup --fuzz
	@[ -f $(FUZZ_DIR)/build.ninja ] || CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) \
	  -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV5_FUZZ=ON >/dev/null
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz-targets
	@fuzz/run $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan $(FUZZ_DIR)
