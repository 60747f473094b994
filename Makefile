# Entry points named in the README. `make test` and `make run` work on a fresh
# Debian machine: each installs what is missing first.
BUILD      ?= build
BUILD_ASAN ?= build-asan
JOBS       ?= $(shell nproc)
CONFIG     ?= examples/plain-tcp.json

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build build-asan test test-normal test-asan lint run fuzz install clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

$(BUILD_ASAN)/build.ninja:
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(BUILD_ASAN) $(CMAKE_FLAGS) -DHALVORINE_SANITIZE=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(BUILD_ASAN)/build.ninja
	cmake --build $(BUILD_ASAN) -j $(JOBS)

# The whole suite, twice: a normal build and a sanitizer build.
test: test-normal test-asan

test-normal: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

test-asan: build-asan
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest -j $(JOBS) --output-on-failure --timeout 900

# Static analysis of src/: clang-tidy (.clang-tidy) over the compile database
# of $(BUILD), and cppcheck; fails on any finding.
lint: deps $(BUILD)/build.ninja
	scripts/lint $(BUILD) $(JOBS)

# Builds the program and runs the shipped example in the foreground.
run: build
	$(BUILD)/halvorine --foreground --config $(CONFIG)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)

# A Debian package of the build: $(BUILD)/halvorine_<version>_<arch>.deb.
.PHONY: package
package: build
	cd $(BUILD) && cpack -G DEB
