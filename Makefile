# Front door of the project. Every target installs what it needs first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CONFIG ?= config/example.yaml
FUZZ_SECONDS ?= 60
CLANG_FORMAT ?= clang-format-14
CLANG_TIDY ?= clang-tidy-14
# Our own C++ sources, for the formatter.
FORMAT_FILES = $(shell find src tools tests testkit -name '*.h' -o -name '*.cpp' | sort)

.PHONY: all deps build run test check check-asan check-tsan fuzz bench bench-slow bench-status bench-vs soak clean \
        format format-check tidy deb

all: build

# The status service alone: "/info" and "/version" latency as the dump folder grows.
bench-status: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS) --target orlim-proxy orlim-bench
	build/orlim-bench --status

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS)

# The Debian package of the programs, the service unit, the configuration and
# the manual pages, in build/package/ (CPack over the build's install rules).
deb: build
	rm -f build/package/*.deb
	cd build && cpack -G DEB -B package

# Starts the radar simulator and the relay on the example configuration; Ctrl-C
# stops both. Builds only the two programs it runs (and the dump reader that
# the first line to try uses).
run: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS) --target orlim-proxy orlim-sim orlim-dump
	@scripts/run-demo $(CONFIG)

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

check: check-asan check-tsan

check-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLIM_SANITIZE=address >/dev/null
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# Kernels with high mmap randomisation trip ThreadSanitizer, hence setarch -R.
check-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLIM_SANITIZE=thread >/dev/null
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  setarch $$(uname -m) -R ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# libFuzzer targets built with clang, each run for FUZZ_SECONDS over its corpus;
# a crash fails the target and leaves its input in build-fuzz/. Builds the
# fuzz targets alone (the programs would double the build time).
FUZZ_TARGETS = $(sort $(basename $(notdir $(wildcard tests/fuzz/*_fuzz.cpp))))
fuzz: deps
	CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLIM_FUZZ=ON >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	@for name in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$name; \
	  echo "fuzzing $$name for $(FUZZ_SECONDS) s"; \
	  build-fuzz/fuzz/$$name -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	      -artifact_prefix=build-fuzz/ build-fuzz/corpus/$$name tests/fuzz/corpus/$$name || exit 1; \
	done

# Builds only the three programs it runs.
bench: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS) --target orlim-proxy orlim-sim orlim-bench
	build/orlim-bench

# The slow-consumer scenarios of `make bench` alone: a client that never reads or
# reads slowly, with the broadcast port's limits of slow clients and without.
bench-slow: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS) --target orlim-proxy orlim-sim orlim-bench
	build/orlim-bench --only slow

# The comparison with ncat --broker and the cost per client of `make bench` alone,
# each with a JSON file of its own.
bench-vs: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS) --target orlim-proxy orlim-sim orlim-bench
	status=0; build/orlim-bench --only vs --json build/bench-vs.json || status=$$?; \
	build/orlim-bench --only scale --json build/bench-scale.json || status=$$?; exit $$status

# Long load and fault checks of the relay (about 7 minutes; not part of `make test`).
# Options go in SOAK_ARGS, e.g. make soak SOAK_ARGS="--duration 60 --only ab".
soak: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS) --target orlim-proxy orlim-sim orlim-dump orlim-soak
	build/orlim-soak $(SOAK_ARGS)

# Rewrites every source file in the style of .clang-format.
format: deps
	@$(CLANG_FORMAT) -i $(FORMAT_FILES)

# Fails, naming the lines, when any source file differs from what `make format` makes.
format-check: deps
	@$(CLANG_FORMAT) --dry-run -Werror $(FORMAT_FILES)
	@echo "format-check: $(words $(FORMAT_FILES)) files as .clang-format wants them"

# clang-tidy with .clang-tidy over src/, tools/ and testkit/, each file compiled as the
# build compiles it; any finding fails the target.
tidy: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	CLANG_TIDY=$(CLANG_TIDY) scripts/run-tidy build $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
