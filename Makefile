# The two commands: `make run` and `make test`. Both install what is missing first.
# `make install` puts the program's tree under PREFIX (README: "Install and update").
BUILD ?= build
PREFIX ?= $(HOME)/.local/opt/quillfen-desktop
DEPS ?= $(HOME)/.cache/quillfen-deps
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build test run bench install clean

all: build

setup:
	@bash tools/setup.sh

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DQF_DEPS_DIR=$(DEPS) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure --timeout 900 -j$(JOBS)

# Opens the window; without a display, on a virtual one (Xvfb).
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then ./$(BUILD)/quillfen-desktop; \
	else xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- ./$(BUILD)/quillfen-desktop; fi

install: build
	@cmake --install $(BUILD) --prefix "$(PREFIX)" --strip >/dev/null
	@echo "installed: $(PREFIX)/current/bin/quillfen-desktop"

bench: configure
	@cmake --build $(BUILD) -j$(JOBS) --target $$(cd bench && ls *_bench.cpp 2>/dev/null | sed 's/\.cpp$$//')

clean:
	rm -rf $(BUILD)
