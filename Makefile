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

.PHONY: all deps build run test bench clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) -DMIBO_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@./$(BUILD)/mibo

test: deps
	@cmake -S . -B $(TEST_BUILD) $(CMAKE_FLAGS) $(TEST_FLAGS) >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@bash scripts/test.sh $(TEST_BUILD)

bench: build
	@bash scripts/bench.sh $(BUILD)


clean:
	rm -rf $(BUILD) $(TEST_BUILD)
