# Two commands on a fresh machine:
#   make run    set up, build (page, then program) and start the program with a test gateway
#   make test   set up, build and run every test
# Others: make build, make test-sanitize, make test-tsan, make test-windows, make bench, make format

BUILD ?= build
SAN_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
# The folders the desktop backend's tests need, for the ThreadSanitizer run.
TSAN_FOLDERS = lib/base;lib/crypto;lib/json;lib/logging;lib/update;lib/updater;lib/tunnel;services/gateway;tests/support;apps/desktop/app
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup page build run test test-native test-console test-sanitize test-tsan test-windows fuzz-smoke bench format

setup:
	bash scripts/setup.sh

# The page is built before the program, which embeds apps/console/dist when it is compiled.
# npm ci runs only when the lock file is newer than the installed modules.
page: setup
	@command -v npm >/dev/null || { echo "make page: npm (Node.js) is needed to build the page" >&2; exit 1; }
	cd apps/console && if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then npm ci --no-audit --no-fund; fi && npm run build

build: setup page
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	bash scripts/run.sh $(BUILD)

# The page's own tests; its modules are installed and the page built by the page target.
CONSOLE_TESTS = cd apps/console && npm test && npm run test:browser

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(CONSOLE_TESTS)

test-console: page
	$(CONSOLE_TESTS)

# Without unity builds: each source file must compile on its own, which a unity build hides.
test-sanitize: setup
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRO_SANITIZE=ON -DVELTRO_BENCH=OFF \
	  -DVELTRO_UNITY=OFF
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRO_BENCH=OFF \
	  -DVELTRO_ONLY="$(TSAN_FOLDERS)" \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target veltro_desktop_core_test veltro_desktop_e2e_test
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) -L veltro_desktop --output-on-failure -j $(JOBS)

test-windows:
	bash scripts/setup.sh --windows
	bash scripts/windows-test.sh

fuzz-smoke: setup
	bash fuzz/smoke.sh build-fuzz

bench: build
	$(BUILD)/bench/veltro_bench

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i
