# The two commands of the README:
#   make quickstart   set up, build and run the main example
#   make test         set up, build and run every test (C++, C++ under sanitizers, Python)
# and, for hardening:
#   make fuzz         run every fuzz target FUZZ_SECONDS seconds (FUZZ_TARGETS to pick some)
PY ?= python3
JOBS ?= $(shell nproc)
CCACHE := $(shell command -v ccache 2>/dev/null)
# A compiler cache, when there is one, makes a rebuild after a small change cost only that change.
CMAKE_COMMON = -G Ninja -DOSTREL_BUILD_TESTS=ON $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))
SANITIZER_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
# The tests are compiled at the optimisation of the shipped module (Release is -O3), with debug
# information: GCC warns about some code only at -O3, and a Release build with the tests must
# keep building without a build of its own in CI.
TEST_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O3 -g -DNDEBUG"
# The areas whose tests run threads; the others gain nothing from the race detector. crypto's two
# tests of one key shared by threads are left out: the same keys sign and verify from several
# threads in the pq tests (the audit chain, the log check, the directory verifier), and its known
# answer tests would only add build and run time. py is left out: the interpreter it embeds is not
# instrumented, so the detector would see only part of each thread's synchronisation.
TSAN_AREAS = common;runtime;core;pq;redis
FUZZ_CXX ?= clang++-19
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: deps install build-tests build-asan build-tsan build-fuzz test test-cpp test-asan test-tsan test-python \
	quickstart bench fuzz clean

deps:
	bash scripts/install-deps.sh

install: deps
	$(if $(CCACHE),CMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE)) $(PY) -m pip install --quiet --no-cache-dir --disable-pip-version-check --no-build-isolation .

build-tests: deps
	cmake -S . -B build/tests $(CMAKE_COMMON) $(TEST_FLAGS)
	cmake --build build/tests -j $(JOBS)

build-asan: deps
	cmake -S . -B build/asan $(CMAKE_COMMON) $(SANITIZER_FLAGS) -DOSTREL_SANITIZE=address,undefined
	cmake --build build/asan -j $(JOBS)

build-tsan: deps
	cmake -S . -B build/tsan $(CMAKE_COMMON) $(SANITIZER_FLAGS) -DOSTREL_SANITIZE=thread \
	  "-DOSTREL_TEST_AREAS=$(TSAN_AREAS)"
	cmake --build build/tsan -j $(JOBS)

# Warnings are held to -Werror by the GCC builds; clang reports deprecations inside GCC's
# standard library headers, which must not stop a fuzzing run.
build-fuzz:
	bash scripts/install-deps.sh fuzz
	cmake -S . -B build/fuzz -G Ninja $(SANITIZER_FLAGS) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE)) -DOSTREL_WERROR=OFF \
	  -DOSTREL_BUILD_FUZZ=ON -DOSTREL_SANITIZE=address,undefined
	cmake --build build/fuzz -j $(JOBS)

test-cpp: build-tests
	ctest --test-dir build/tests --output-on-failure -j $(JOBS)

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# The race detector cannot follow threads started in the child of a multi-threaded fork, so the
# test of a forked child's runtime runs in the other builds only.
test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/cpp/tsan.supp ctest --test-dir build/tsan --output-on-failure -j $(JOBS) \
	  -E '^Runtime\.ForkedChildGetsAWorkingRuntimeOfItsOwn$$'

test-python: install
	$(PY) -m pytest -q tests/python

test: test-cpp test-asan test-tsan test-python

fuzz: build-fuzz
	bash scripts/fuzz.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

quickstart: install
	$(PY) examples/quickstart.py

bench: deps install
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
