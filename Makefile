# The two commands: `make test` and `make demo`. For developers: `make stress`
# (the suite several times, twice side by side), `make asan` and `make tsan`
# (the suite under the sanitizers, each in a build dir of its own), `make
# clang` (the tree and its suite built with clang), `make fuzz` (the fuzz
# targets built with clang and run briefly) and `make clang-check` (one clang
# build for all three: the lock analysis, the suite under the address and
# undefined-behaviour checks, and the fuzz targets; CI runs it after the
# suite). Every clang build treats the lock analysis's findings as errors.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
STRESS_ROUNDS ?= 5
# Every build uses ccache when present; sanitizer builds are full rebuilds, so
# they take fewer jobs.
SAN_JOBS ?= 4
CCACHE_LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Sources per compile unit in every build (cmake/kelmoria.cmake,
# KELMORIA_UNITY_BATCH; 0 compiles each file alone): a cold build of the
# tree costs about a third less compile time. On for developers too, not
# only in CI: CI's fresh clone hits the compiler cache that the session's
# own builds filled on the same machine only when both batch alike, and a
# clash of two files' local names shows in the developer's build first.
# The price is an edit's rebuild, which compiles the file's whole unit:
# UNITY_BATCH=0 for a quick edit-and-build loop.
UNITY_BATCH ?= 6
UNITY := -DKELMORIA_UNITY_BATCH=$(UNITY_BATCH)
SAN_SUPP := $(CURDIR)/scripts/sanitizers
SAN_CTEST := ctest --output-on-failure -j $(SAN_JOBS) --timeout 1800

.PHONY: all deps configure build test demo bench clean stress asan tsan clang fuzz clang-check \
  format-check \
  windows-deps windows windows-test

all: build

deps:
	./scripts/install-deps.sh

# Debug information in the default build: full for a developer's debugger;
# CI asks for line tables only (DEBUG_INFO=-g1), all a backtrace needs, which
# cuts the compile time of a cold build by about a third.
DEBUG_INFO ?= -g
configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CCACHE_LAUNCHER) $(UNITY) \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $(DEBUG_INFO) -DNDEBUG" \
	  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $(DEBUG_INFO) -DNDEBUG" $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Every C++ source as the repository's .clang-format writes it (CI runs it first).
format-check: deps
	./scripts/format-check.sh

demo: build
	./scripts/demo.sh $(BUILD_DIR)

bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench_reference
	./scripts/bench.sh $(BUILD_DIR)

stress: build
	./scripts/stress.sh $(BUILD_DIR) $(STRESS_ROUNDS) $(JOBS)

# AddressSanitizer's usual -O1, and line tables only (compressed in the
# executables), which is all its reports need for file and line: every test
# binary links most of the agent, and full debug information makes the tree
# many times larger.
ASAN_CMAKE := -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS=-Wl,--compress-debug-sections=zlib

ASAN_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
  LSAN_OPTIONS=suppressions=$(SAN_SUPP)/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$(SAN_SUPP)/ubsan.supp

asan: deps
	cmake -S . -B build-asan -G Ninja -DKELMORIA_SANITIZE=address $(ASAN_CMAKE) $(CCACHE_LAUNCHER) $(UNITY) $(CMAKE_FLAGS)
	cmake --build build-asan -j $(SAN_JOBS)
	cd build-asan && $(ASAN_ENV) $(SAN_CTEST)

# ignore_noninstrumented_modules: why, in scripts/sanitizers/tsan.supp.
# report_thread_leaks=0: a plugin process ends by _exit when its session ends,
# on purpose, leaving its finished threads unjoined; tsan would count each as
# a leak and turn the plugin's exit code into 66.
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DKELMORIA_SANITIZE=thread $(CCACHE_LAUNCHER) $(UNITY) $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(SAN_JOBS)
	cd build-tsan && \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:report_thread_leaks=0:suppressions=$(SAN_SUPP)/tsan.supp \
	  $(SAN_CTEST)

# The whole tree and its suite with clang, in a build dir of its own.
CLANG_ENV := CC=clang CXX=clang++
clang: deps
	$(CLANG_ENV) cmake -S . -B build-clang -G Ninja $(CCACHE_LAUNCHER) $(UNITY) $(CMAKE_FLAGS)
	cmake --build build-clang -j $(SAN_JOBS)
	cd build-clang && $(SAN_CTEST)

# The fuzz targets only (and what they link), instrumented, each run for
# FUZZ_SECONDS on its seed corpus; 0 only replays the corpus. The build
# flags are the asan build's.
FUZZ_SECONDS ?= 5
FUZZ_CONFIGURE := $(CLANG_ENV) cmake -S . -B build-fuzz -G Ninja -DKELMORIA_FUZZ=ON $(ASAN_CMAKE) \
  $(CCACHE_LAUNCHER) $(UNITY) $(CMAKE_FLAGS)
fuzz: deps
	$(FUZZ_CONFIGURE)
	cmake --build build-fuzz -j $(SAN_JOBS) --target fuzz_targets
	./scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

# The whole tree in the fuzz build: clang's lock analysis over every
# source (an error stops the build), the suite under the address and
# undefined-behaviour checks (the fuzzers' coverage hooks come along, and
# cost some speed), then the fuzz targets as `make fuzz` runs them. One
# clang build instead of three.
clang-check: deps
	$(FUZZ_CONFIGURE)
	cmake --build build-fuzz -j $(SAN_JOBS)
	cd build-fuzz && $(ASAN_ENV) $(SAN_CTEST)
	./scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

# Windows (x86-64) cross build with Debian's mingw-w64, tested under wine.
# `make windows-deps` builds the dependency chain into its cache outside the
# clone (scripts/windows/build-deps.sh: where, and the key); a warm cache
# costs seconds.
WIN_BUILD_DIR ?= build-windows
WIN_JOBS ?= $(JOBS)
WIN_DEPS := ./scripts/windows/build-deps.sh
# Line tables only: enough for wine's backtraces to name file and line, while
# full debug information in some thirty statically linked programs took 1.5 GB
# and most of each link's time.
WIN_CMAKE := "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

windows-deps:
	$(WIN_DEPS)

# A build folder configured against another chain would keep that chain's
# package paths in its cache: it is configured afresh (its objects stay).
windows:
	prefix="$$($(WIN_DEPS))" && \
	  if [ -f $(WIN_BUILD_DIR)/CMakeCache.txt ] && \
	    ! grep -qxF "KELMORIA_WINDOWS_DEPS:UNINITIALIZED=$$prefix" $(WIN_BUILD_DIR)/CMakeCache.txt; then \
	    echo "$(WIN_BUILD_DIR) was configured against another dependency chain: configuring it afresh"; \
	    rm -f $(WIN_BUILD_DIR)/CMakeCache.txt; \
	  fi && \
	  cmake -S . -B $(WIN_BUILD_DIR) -G Ninja \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake \
	    -DKELMORIA_WINDOWS_DEPS="$$prefix" $(WIN_CMAKE) $(CCACHE_LAUNCHER) $(UNITY) $(CMAKE_FLAGS)
	cmake --build $(WIN_BUILD_DIR) -j $(WIN_JOBS)

windows-test: windows
	./scripts/windows/test.sh $(WIN_BUILD_DIR) $(WIN_JOBS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-clang build-fuzz $(WIN_BUILD_DIR)
