# Entry points: `make run` builds and starts the program, `make test` builds and runs every test.
JOBS    := $(shell nproc)
CMAKE   := cmake -G Ninja -Wno-dev
FUZZ_SECONDS ?= 5
# Light optimisation and line tables only: the sanitizer builds compile several times faster than at -O2 -g.
TEST_OPT := -O1 -g1
# Compilers and the unit tests yield to the browser tests that run beside them.
LOW     := nice -n 15
# The test build (sanitized unit tests, fuzz targets and the test program) is one clang build: clang
# 16 or later, as older ones cannot instantiate libstdc++'s std::expected over types with a destructor.
TEST_CXX ?= clang++-16
TEST_CC  ?= clang-16
# Page faults are dear on virtual machines: the compilers, linkers and Node keep their heaps on huge
# pages where the system offers them on request, grow them 32 MiB at a time and keep large blocks in
# them instead of mapping each anew (a large unit's compile then faults 6,000 times instead of
# 260,000 and takes a third less). Only for building and testing: the program never runs with it.
HEAP_TUNABLES := glibc.malloc.hugetlb=1:glibc.malloc.top_pad=33554432:glibc.malloc.mmap_threshold=33554432
HUGE_HEAPS := $(if $(findstring glibc.malloc.hugetlb,$(GLIBC_TUNABLES)),$(GLIBC_TUNABLES),$(if $(GLIBC_TUNABLES),$(GLIBC_TUNABLES):)$(HEAP_TUNABLES))

.PHONY: all deps run build build-ui build-test test test-unit test-fuzz test-tsan test-ui test-window bench clean \
        test-native test-ui-checks test-ui-built build-release-low build-test-early build-test-only test-unit-only test-fuzz-only test-window-only

all: build

build build-release-low test build-test test-unit test-fuzz test-tsan test-ui test-window: export GLIBC_TUNABLES := $(HUGE_HEAPS)

deps:
	@scripts/deps.sh

# The release program embeds the built front end, so the page is built first.
build: deps build-ui
	@$(RELEASE_CONFIGURE)
	@cmake --build build/release -j $(JOBS)

RELEASE_CONFIGURE = $(CMAKE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQUOREL_TESTS=OFF >/dev/null

# `make test` also compiles what `make run` builds (GCC, optimised, -Werror, hardened), at the lowest
# priority, so a change that breaks the release program fails the tests too.
build-release-low: build-ui
	@$(RELEASE_CONFIGURE)
	@nice -n 19 cmake --build build/release -j $(JOBS)

run: build
	@exec build/release/application/shell/quorel

# The native side (one build, the real window, unit tests and fuzzers) and the front end's checks
# run side by side: the browser flows mostly wait, the compilers fill the cores. Compiling runs at
# low priority, so the browser flows keep the timing they were written for; the unit tests and
# fuzzers follow the compile, also at low priority. The window tests come last, alone: each is
# processor-bound, and beside the unit tests both took longer than one after the other.
# A failure on one side lets the other finish (-k), so the window tests still find their program.
test:
	@$(MAKE) --no-print-directory -k -j4 --output-sync=line test-native test-ui-built build-release-low; status=$$?; \
	  $(MAKE) --no-print-directory test-window-only || status=1; exit $$status

# The unit tests and fuzzers start as soon as everything but the program and the shell's tests is
# built; those two compile meanwhile, and the shell's tests run once they are linked. Beside them the
# demo backend's replies are held to the command runner's.
SHELL_TESTS := '^quorel_shell_tests/'

test-native: build-test-early build-ui
	@(cd ui && QUOREL_COMMANDS_BIN=$(CURDIR)/build/test/application/commands/quorel-commands \
	    node --test runner/shapes.test.mjs) & shapes=$$!; \
	  $(LOW) ctest --test-dir build/test -j $(JOBS) -E $(SHELL_TESTS) --output-on-failure --timeout 900 & tests=$$!; \
	  status=0; $(MAKE) --no-print-directory build-test-only && \
	  $(LOW) ctest --test-dir build/test/application/shell -j $(JOBS) -R $(SHELL_TESTS) --output-on-failure --timeout 900 \
	  || status=1; wait $$tests || status=1; wait $$shapes || status=1; exit $$status

test-ui-built: build-ui
	@$(MAKE) --no-print-directory test-ui-checks

# What does not embed the front end compiles while npm installs it.
build-test-early: deps
	@$(TEST_CONFIGURE)
	@$(LOW) cmake --build build/test -j $(JOBS) --target quorel_without_front_end

build-test: build-ui
	@$(MAKE) --no-print-directory build-test-only

TEST_CONFIGURE = $(CMAKE) -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DQUOREL_SANITIZE=ON -DQUOREL_FUZZ=ON \
	  -DCMAKE_CXX_COMPILER=$(TEST_CXX) -DCMAKE_C_COMPILER=$(TEST_CC) -DQUOREL_FUZZ_SECONDS=$(FUZZ_SECONDS) \
	  -DCMAKE_CXX_FLAGS_DEBUG="$(TEST_OPT)" -DCMAKE_C_FLAGS_DEBUG="$(TEST_OPT)" >/dev/null

build-test-only:
	@$(TEST_CONFIGURE)
	@$(LOW) cmake --build build/test -j $(JOBS)

test-unit: build-test
	@$(MAKE) --no-print-directory test-unit-only

test-unit-only:
	@$(LOW) ctest --test-dir build/test -j $(JOBS) -LE fuzz --output-on-failure --timeout 900

test-fuzz: build-test
	@$(MAKE) --no-print-directory test-fuzz-only

test-fuzz-only:
	@$(LOW) ctest --test-dir build/test -j $(JOBS) -L fuzz --output-on-failure --timeout 300

# The storage, service and command tests under ThreadSanitizer, in a build of their own (not part
# of `make test`).
TSAN_TESTS := quorel_storage_tests quorel_service_tests quorel_commands_tests

test-tsan: deps build-ui
	@$(CMAKE) -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DQUOREL_TSAN=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="$(TEST_OPT)" -DCMAKE_C_FLAGS_DEBUG="$(TEST_OPT)" >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target $(TSAN_TESTS)
	@ctest --test-dir build/tsan -j $(JOBS) -R '^quorel_(storage|service|commands)_tests/' --output-on-failure --timeout 900

# Front end: npm packages from the lock file, reinstalled when the lock is newer than the last install.
UI_STAMP := ui/node_modules/.installed

$(UI_STAMP): ui/package-lock.json ui/package.json
	@node -e 'const [a,b]=process.versions.node.split(".").map(Number); if (a<20||(a===20&&b<19)) { console.error("the front end needs Node.js 20.19 or later"); process.exit(1) }'
	@cd ui && npm ci --no-audit --no-fund --loglevel=error
	@touch $@

build-ui: deps $(UI_STAMP)
	@cd ui && npx vite build --logLevel warn

# Type check, lint and format check, unit tests (jsdom), then the built page in headless
# Chromium on the demo backend, two flow files at a time.
test-ui: build-ui
	@$(MAKE) --no-print-directory test-ui-checks

test-ui-checks:
	@cd ui && npx tsc --noEmit -p tsconfig.json
	@cd ui && npx eslint .
	@cd ui && npx prettier --check --log-level warn .
	@cd ui && npx vitest run
	@cd ui && node --test --test-concurrency=2 e2e/app.test.mjs e2e/vault.test.mjs e2e/unlock.test.mjs e2e/tools.test.mjs e2e/screens.test.mjs

# The real program window, driven through WebDriver (test build of the program): every test file at
# once, each under a private X server, bus and keyring of its own.
test-window: deps build-test
	@$(MAKE) --no-print-directory test-window-only

test-window-only:
	@QUOREL_BIN=$(CURDIR)/build/test/application/shell/quorel ui/window/run-all.sh

bench: deps
	@$(CMAKE) -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQUOREL_BENCH=ON -DQUOREL_TESTS=OFF >/dev/null
	@cmake --build build/bench -j $(JOBS) --target quorel_bench
	@build/bench/bench/quorel_bench $(BENCH_ARGS)

clean:
	rm -rf build ui/dist
