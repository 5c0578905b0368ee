# The two commands: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
DEPS ?= $(HOME)/.cache/quillfen-deps
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build test run bench clean

all: build

setup:
	@bash tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DQF_DEPS_DIR=$(DEPS) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure --timeout 900 -j$(JOBS)

run: build
	@./$(BUILD)/quillfen-desktop --engine-check

bench: configure
	@cmake --build $(BUILD) -j$(JOBS) --target $$(cd bench && ls *_bench.cpp 2>/dev/null | sed 's/\.cpp$$//')

clean:
	rm -rf $(BUILD)
