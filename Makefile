# Thin wrapper over CMake. `make test` and `make demo` do their own set-up.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure build test demo bench install deb deb-test format clean

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DMARROWLINK_SANITIZE=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	scripts/demo $(BUILD)

bench: bootstrap
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DMARROWLINK_TESTS=OFF
	cmake --build build-release -j $(JOBS) --target marrowlink_bench
	build-release/bench/marrowlink_bench

install: bootstrap
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DMARROWLINK_TESTS=OFF -DMARROWLINK_BENCH=OFF
	cmake --build build-release -j $(JOBS)
	cmake --install build-release

# The Debian package, into out/ (scripts/build-deb); deb-test installs, upgrades and purges it
# in a private root.
deb: bootstrap
	scripts/build-deb

deb-test: bootstrap
	scripts/deb-test

format:
	find app service proxy model platform tools bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) build-release
