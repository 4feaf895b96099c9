# Thin wrapper over CMake. `make test` and `make demo` do their own set-up.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all bootstrap configure build test demo bench install deb deb-test systemd-test format clean fuzz tsan powercut

all: build

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DMARROWLINK_SANITIZE=ON -DMARROWLINK_WERROR=ON $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The helper at work, then the same reaching the console user's desktop.
demo: build
	scripts/demo $(BUILD)
	scripts/demo-desktop $(BUILD)

bench: bootstrap
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DMARROWLINK_TESTS=OFF
	cmake --build build-release -j $(JOBS) --target marrowlink_bench
	build-release/bench/marrowlink_bench

# libFuzzer targets under clang with ASan and UBSan, each run for FUZZ_SECONDS (default 60). The
# clang is whichever this release has (clang++, else the newest clang++-N).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = $(patsubst fuzz/%_fuzz.cpp,%_fuzz,$(wildcard fuzz/*_fuzz.cpp))
fuzz:
	@scripts/bootstrap --fuzz
	CXX=$$(command -v clang++ || ls /usr/bin/clang++-[0-9]* | sort -V | tail -n 1) \
		cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARROWLINK_FUZZ=ON \
		-DMARROWLINK_TESTS=OFF -DMARROWLINK_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	BUILD=build-fuzz FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run

# The concurrent parts' tests under ThreadSanitizer: the dispatch queue and timer, the IPC
# listener, the helper with its monitor.
TSAN_TESTS = dispatch_tests fs_tests ipc_tests service_tests
tsan: bootstrap
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DMARROWLINK_TSAN=ON -DMARROWLINK_BENCH=OFF -DMARROWLINK_WERROR=ON
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
		ctest --output-on-failure -j $(JOBS) \
		-R '^(SerialQueueTest|TimerSourceTest|ListenerTest|HelperTest|HelperOwnerTest|HelperDefaultsTest|HelperDesktopTest|HelperCauseTest|HelperJournalTest|HelperRequirementJournalTest|ClientTrustTest|ClientRequirementRead|NameWatcherTest)[.]'

install: bootstrap
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DMARROWLINK_TESTS=OFF -DMARROWLINK_BENCH=OFF
	cmake --build build-release -j $(JOBS)
	cmake --install build-release

# The Debian package, into out/ (scripts/build-deb); deb-test installs, upgrades and purges it
# in a private root. MARROWLINK_RELEASE=bookworm|trixie builds for that release inside a build
# root of its own (scripts/in-release), into out/<release>/, with its lintian's verdict.
deb: bootstrap
	scripts/build-deb $(if $(MARROWLINK_RELEASE),--release $(MARROWLINK_RELEASE))

deb-test: bootstrap
	scripts/deb-test

# The package under a booted systemd: built, then installed and driven in a container
# (systemd-nspawn) of MARROWLINK_RELEASE (default this machine's release) whose root is cached
# in /var/cache/marrowlink-systemd-test. Exit 77: skipped.
systemd-test: bootstrap
	scripts/systemd-test

# Power cuts under the real daemon (the dev build's binaries) on ext4 with and without its
# journal, xfs and btrfs: every crash state recovered and checked. CONTROL=1 preloads an unsafe
# writer into the daemon, which must then be caught.
POWERCUT_FLAGS ?=
powercut: build
	@MARROWLINK_POWERCUT=1 scripts/bootstrap
	scripts/powercut $(BUILD) $(if $(filter 1,$(CONTROL)),--control) $(POWERCUT_FLAGS)

format:
	find app service proxy model platform tools bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) build-release build-fuzz build-tsan
