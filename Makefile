# mibo: `make run` builds and starts the companion, `make test` builds and runs every test.
# Both install what is missing first (scripts/deps.sh).
BUILD ?= build
# Tests build in a folder of their own, pointed at a fake service on loopback: nothing they
# run may talk to the real web, and the fake keeps off 8787, where a real service may listen.
TEST_BUILD ?= build-test
FAKE := http://127.0.0.1:18787
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo $(if $(CI),-DMIBO_WERROR=ON)
TEST_FLAGS := -DMIBO_SERVICE_URL=$(FAKE) -DMIBO_BSKY_API_URL=$(FAKE)/bsky -DMIBO_BSKY_HANDLE=maker.example \
	-DMIBO_TWITCH_URL=$(FAKE)/twitch

PACKAGE_BUILD ?= build-package

.PHONY: all deps build run service test check-sanitizers fuzz-build fuzz fuzz-check soak bench package clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DMIBO_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Starts a local mibo-service too when none answers at the default address.
run: build
	@bash scripts/run.sh $(BUILD)

# The companion web service alone, in the foreground, its SQLite database in the build folder.
service: build
	@./$(BUILD)/mibo-service --db sqlite:$(abspath $(BUILD))/mibo-service.db

test: deps
	@cmake -S . -B $(TEST_BUILD) $(CMAKE_FLAGS) $(TEST_FLAGS) >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@$(MAKE) --no-print-directory package >/dev/null
	@bash scripts/test.sh $(TEST_BUILD) $(PACKAGE_BUILD)

# Every unit test and end-to-end suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer; the ThreadSanitizer tests run from the test build.
SAN_BUILD ?= build-sanitize
check-sanitizers: deps
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIBO_SANITIZE=address,undefined \
		-DMIBO_BUILD_BENCHMARKS=OFF $(TEST_FLAGS) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@cmake -S . -B $(TEST_BUILD) $(CMAKE_FLAGS) $(TEST_FLAGS) >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS) --target physics_thread_tests online_thread_tests
	@bash scripts/sanitizers.sh $(SAN_BUILD) $(TEST_BUILD)

# libFuzzer targets for every decoder of outside text, built with clang. `make fuzz` runs each
# for FUZZ_SECONDS; `make fuzz-check` (CI) briefly, from the committed seed corpus.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz-build: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIBO_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
fuzz: fuzz-build
	@bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)
fuzz-check: fuzz-build
	@bash scripts/fuzz.sh $(FUZZ_BUILD) 5

# The real program for SOAK_MINUTES against the fake service (not run by CI).
SOAK_MINUTES ?= 10
soak: deps
	@cmake -S . -B $(TEST_BUILD) $(CMAKE_FLAGS) $(TEST_FLAGS) >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS) --target mibo
	@MIBO_SERVICE_URL=$(FAKE) python3 scripts/soak.py $(TEST_BUILD)/mibo $(SOAK_MINUTES)

# Prints figures side by side in one run; the desktop part drives the test build's companion
# against the fake service on loopback.
bench: build
	@cmake -S . -B $(TEST_BUILD) $(CMAKE_FLAGS) $(TEST_FLAGS) >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS) --target mibo
	@bash scripts/bench.sh $(BUILD) $(TEST_BUILD)/mibo


# Debian packages of the companion and the service, in $(PACKAGE_BUILD): installed under /usr,
# the autostart entry for every user's session.
package: deps
	@cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
		-DMIBO_AUTOSTART_DIR=/etc/xdg/autostart -DMIBO_BUILD_TESTS=OFF -DMIBO_BUILD_BENCHMARKS=OFF >/dev/null
	@cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target mibo mibo-service
	@cd $(PACKAGE_BUILD) && cpack -G DEB >/dev/null && ls -1 $(abspath $(PACKAGE_BUILD))/*.deb

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(SAN_BUILD) $(FUZZ_BUILD) $(PACKAGE_BUILD)
