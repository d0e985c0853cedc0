# The two set-up commands of the README: `make run` and `make check`.
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-san
CMAKE_FLAGS ?=

.PHONY: all deps build check check-san run bench clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Every test, then the core tests again under AddressSanitizer and UBSan.
check: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE gui
	dbus-run-session -- xvfb-run -a ctest --test-dir $(BUILD) --output-on-failure -L gui --no-tests=ignore
	$(MAKE) check-san

check-san: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPORVANE_SANITIZE=ON -DPORVANE_BENCH=OFF -DPORVANE_GUI=OFF $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

run: build
	@if [ -x $(BUILD)/porvane ]; then $(BUILD)/porvane; else echo "make run: the window is not built yet (see README)"; exit 1; fi

bench: build
	@for b in $(BUILD)/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
