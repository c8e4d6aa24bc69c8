# Two commands on a fresh machine:
#   make run    set up, build and start the program
#   make test   set up, build and run every test
# Others: make build, make test-sanitize, make test-windows, make bench, make format

BUILD ?= build
SAN_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup build run test test-native test-console test-sanitize test-windows fuzz-smoke bench format

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	bash scripts/run.sh $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@if [ -f apps/console/package.json ]; then $(MAKE) --no-print-directory test-console; fi

test-console:
	cd apps/console && npm ci --no-audit --no-fund && npm run build && npm test && npm run test:browser

test-sanitize: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRO_SANITIZE=ON -DVELTRO_BENCH=OFF
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

test-windows:
	bash scripts/setup.sh --windows
	bash scripts/windows-test.sh

fuzz-smoke: setup
	bash fuzz/smoke.sh build-fuzz

bench: build
	$(BUILD)/bench/veltro_bench

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i
