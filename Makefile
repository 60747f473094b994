# Entry points named in the README. `make test` and `make run` work on a fresh
# Debian machine: each installs what is missing first.
BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
BUILD_FUZZ ?= build-fuzz
BUILD_RELEASE ?= build-release
FUZZ_SECONDS ?= 600
JOBS       ?= $(shell nproc)
CONFIG     ?= examples/plain-tcp.json

# Development builds: a warning fails the build (HALVORINE_WERROR is off for
# everybody else, packagers included).
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORINE_WERROR=ON

.PHONY: all deps program build build-asan build-tsan build-release test test-normal test-asan test-tsan \
	soak soak-reload lint run fuzz install clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

$(BUILD_ASAN)/build.ninja:
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(BUILD_ASAN) $(CMAKE_FLAGS) -DHALVORINE_SANITIZE=ON

$(BUILD_TSAN)/build.ninja:
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(BUILD_TSAN) $(CMAKE_FLAGS) -DHALVORINE_TSAN=ON

$(BUILD_FUZZ)/build.ninja:
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(BUILD_FUZZ) $(CMAKE_FLAGS) -DHALVORINE_FUZZ=ON -DHALVORINE_TESTS=OFF

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The programs and their manual pages alone, without the tests, fuzz replays and
# benchmarks that `make build` also builds.
program: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target halvorine halvorinectl halvorine_docs

build-asan: deps $(BUILD_ASAN)/build.ninja
	cmake --build $(BUILD_ASAN) -j $(JOBS)

# The whole suite, twice: a normal build and a sanitizer build; the tunnel
# engine's tests a third time under ThreadSanitizer; a Release build of the
# program and the tests (-O3 finds warnings that -O2 does not); then static
# analysis.
test: test-normal test-asan test-tsan build-release lint

test-normal: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

test-asan: build-asan
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest -j $(JOBS) --output-on-failure --timeout 900

$(BUILD_RELEASE)/build.ninja:
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVORINE_WERROR=ON

build-release: deps $(BUILD_RELEASE)/build.ninja
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

build-tsan: deps $(BUILD_TSAN)/build.ninja
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target halvorine halvorinectl test_tunnel test_e2e stress

# The engine's unit tests, the end-to-end tests of tunnels and a short soak,
# then one that reloads as it runs, with the daemon itself built under
# ThreadSanitizer: the first race ends the process that has it, which fails
# its test. The suppressions are compiled in (cmake/tsan_suppressions.cmake).
TSAN_E2E = TunnelRelay*:TunnelLifecycle*:SilentBackend*:Tls*:DaemonTls*:Backpressure*:DescriptorLimit*:HostileTls*:Metrics.*:ConnectionLog*:StderrPipe*:ConnectionBounds*:ControlChannel*:DefaultControlSocket*:TakeoverDaemon*:ReloadCommand*:ReloadUnderLoad.Every*
test-tsan: build-tsan
	cd $(BUILD_TSAN) && export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" && \
		tests/test_tunnel && \
		tests/test_e2e --gtest_filter='$(TSAN_E2E)' && \
		tests/stress/stress --connections 300 --concurrency 50 --seconds 300 --max-size 262144 --tls \
			--rss-peak-mb 1024 --rss-settle-mb 512 && \
		tests/stress/stress --connections 600 --rounds 2 --concurrency 50 --seconds 300 --max-size 262144 --tls \
			--reload-every-ms 10 --rss-peak-mb 1024 --rss-settle-mb 512 --rss-growth-mb 512

# The long soak (bench/SOAK.md): 100,000 checked connections, 500 at a time,
# through plain and TLS tunnels, in ten rounds whose settled memory must not
# creep up, with the connection log and the metrics on and held to what was
# sent; at most 30 minutes. With RELOAD_EVERY_MS=N (as root) halvorinectl
# rotates the TLS tunnels' certificates N ms after each reload ended while
# the rounds run; soak-reload is the same with reloads 100 ms apart.
soak: build
	$(BUILD)/tests/stress/stress --connections 100000 --concurrency 500 --seconds 1800 \
		--max-size 4194304 --rounds 10 --tls --seed $${SEED:-1} \
		$(if $(RELOAD_EVERY_MS),--reload-every-ms $(RELOAD_EVERY_MS))

soak-reload:
	$(MAKE) soak RELOAD_EVERY_MS=$(or $(RELOAD_EVERY_MS),100)

# Static analysis of src/: clang-tidy (.clang-tidy) over the compile database
# of $(BUILD), and cppcheck; fails on any finding.
lint: deps $(BUILD)/build.ninja
	scripts/lint $(BUILD) $(JOBS)

# Every fuzz target for FUZZ_SECONDS seconds each, all at once (libFuzzer,
# clang); the normal test run replays their corpora.
fuzz: deps $(BUILD_FUZZ)/build.ninja
	cmake --build $(BUILD_FUZZ) -j $(JOBS)
	scripts/fuzz-all $(BUILD_FUZZ) $(FUZZ_SECONDS)

# Builds the program and runs the shipped example in the foreground.
run: build
	$(BUILD)/halvorine --foreground --config $(CONFIG)

# Installs the program, stripped, under the configured prefix (/usr/local by
# default). It installs no build dependency: `make deps` or `make program`
# does that first on a fresh machine.
install: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target halvorine halvorinectl halvorine_docs
	cmake --install $(BUILD) --strip

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_FUZZ) $(BUILD_RELEASE)

# A Debian package of the build: $(BUILD)/halvorine_<version>_<arch>.deb.
.PHONY: package
package: program
	cd $(BUILD) && cpack -G DEB
