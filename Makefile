# Kestrive developer entry points. Each target installs what is missing and builds first.
#   make run    build (optimised) and start the demo: Kestrive against the bundled broker simulator
#   make run-live  build (optimised) and start Kestrive on your own state against the real broker
#   make test   build the sanitizer tree (ASan + UBSan, warnings are errors) and run every test
#               but the long acceptance journeys
#   make acceptance  build the same tree and run the acceptance journeys (label acceptance)
#   make bench  build (optimised) and run the benchmarks
#   make tsan   build the thread stress tests with ThreadSanitizer and run them
#   make fuzz   build the libFuzzer targets with clang (ASan + UBSan) and run each for FUZZ_SECONDS
#   make package  build (optimised) and make the Debian package; prints its path last
#   make package-check  make the package, check it (lintian, desktop entry, AppStream), install
#               it, run the installed programs and remove it again (as root, as CI does)

JOBS        ?= 2
RELEASE_DIR ?= build/release
TEST_DIR    ?= build/test
TSAN_DIR    ?= build/tsan
FUZZ_DIR    ?= build/fuzz
CTEST_ARGS  ?=

.PHONY: deps run run-live test acceptance test-tree bench tsan fuzz release-tree release package package-check clean

deps:
	@bash scripts/install-deps.sh

# Installed under /usr, as the package installs it (the paths in the systemd units follow).
release-tree: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIVE_BUILD_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null

release: release-tree
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

# The package needs the programs, manuals and changelog of the tree, not the benchmarks.
package: release-tree
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target package_contents
	@bash scripts/package.sh $(RELEASE_DIR)

package-check:
	@bash scripts/check-package.sh $(RELEASE_DIR)

run: release
	@bash scripts/run.sh $(RELEASE_DIR)

run-live: release
	@$(RELEASE_DIR)/bin/kestrive

test-tree: deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DKESTRIVE_SANITIZE=address,undefined \
	  -DKESTRIVE_BUILD_BENCH=OFF -DKESTRIVE_WERROR=ON >/dev/null

test: test-tree
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@bash scripts/test.sh $(TEST_DIR) -LE acceptance $(CTEST_ARGS)

# The journeys need only the two programs, not every test executable.
acceptance: test-tree
	@cmake --build $(TEST_DIR) -j $(JOBS) --target kestrive kestrive-sim
	@bash scripts/test.sh $(TEST_DIR) -L acceptance $(CTEST_ARGS)

bench: release
	@bash scripts/bench.sh $(RELEASE_DIR)

tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DKESTRIVE_SANITIZE=thread \
	  -DKESTRIVE_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target test_thread_stress
	@bash scripts/test.sh $(TSAN_DIR) -L tsan $(CTEST_ARGS)

fuzz:
	@bash scripts/install-deps.sh --fuzz
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DKESTRIVE_SANITIZE=address,undefined -DKESTRIVE_FUZZ=ON \
	  -DKESTRIVE_BUILD_TESTS=OFF -DKESTRIVE_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	@bash scripts/fuzz.sh $(FUZZ_DIR)

clean:
	rm -rf build
