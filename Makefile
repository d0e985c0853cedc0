# The two set-up commands of the README: `make run` and `make check`.
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-san
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=

.PHONY: all deps build check check-san fuzz-build fuzz fuzz-ci run bench clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Every test (window tests under Xvfb), then every test again under AddressSanitizer and UBSan,
# then each fuzz target for 20 seconds.
check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE gui
	dbus-run-session -- xvfb-run -a ctest --test-dir $(BUILD) --output-on-failure -L gui --no-tests=ignore
	$(MAKE) check-san
	$(MAKE) fuzz-ci

# The toolkit keeps allocations alive until exit, so leak reports are off for the window tests only.
check-san: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPORVANE_SANITIZE=ON -DPORVANE_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) -LE gui
	ASAN_OPTIONS=detect_leaks=0 dbus-run-session -- xvfb-run -a ctest --test-dir $(SAN_BUILD) --output-on-failure -L gui --no-tests=ignore

# libFuzzer targets (clang 14) for the parsers of outside input; see fuzz/CMakeLists.txt.
# A target that finds a crash fails the run and leaves the input in $(FUZZ_BUILD)/crashes/.
fuzz-build: deps
	CC=clang-14 CXX=clang++-14 cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Each target for FUZZ_SECONDS, at most JOBS at a time.
fuzz: fuzz-build
	fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

# Each target for 20 seconds, for CI: all at once, so that a machine with few cores still
# spends only 20 seconds of wall time.
fuzz-ci: fuzz-build
	fuzz/run $(FUZZ_BUILD) 20 $$(wc -l < $(FUZZ_BUILD)/targets.txt)

# Only the program: the tests and benchmarks are built by `make check` and `make bench`.
run: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target porvane
	@if [ -x $(BUILD)/porvane ]; then $(BUILD)/porvane; else echo "make run: the window is not built yet (see README)"; exit 1; fi

# The window benchmarks draw the real widgets, so they run on a virtual display, with the
# renderer the window tests use.
bench: build
	@for b in $(BUILD)/*_bench; do echo "== $$b"; case $$b in \
	  */window_bench|*/session_bench) GSK_RENDERER=cairo GTK_A11Y=none GDK_BACKEND=x11 GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 \
	    dbus-run-session -- xvfb-run -a $$b ;; \
	  *) $$b ;; esac; done

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD)
