# Wraps the whole set-up: Debian packages, LuaJIT, CMake configure and build, tests.
# `make` builds build/orvek; `make test` lints and runs every test; `make run` runs
# the tour; `make install` installs under PREFIX and the library under /opt/orvek.
BUILD   ?= build
PREFIX  ?= /usr/local
# The library's place is fixed: orvek looks for it there (a staged install uses DESTDIR).
LIBDIR  := /opt/orvek
JOBS    ?= $(shell nproc 2>/dev/null || echo 4)
CMAKE_FLAGS ?=

.PHONY: all packages configure build test lint run install clean windows windows-test bench

all: build

packages:
	@bash scripts/install-packages.sh

configure: packages
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS) -- --no-print-directory

# The Windows package is cross-built and checked under Wine wherever Wine is installed.
test: build lint
	@cd $(BUILD) && ctest -j$(JOBS) --output-on-failure --timeout 300
	@if command -v wine >/dev/null 2>&1; then $(MAKE) --no-print-directory windows-test; \
	 else echo "Wine is not installed: skipping the Windows checks (make windows-test)"; fi

lint: configure
	@bash scripts/lint.sh $(BUILD)

run: build
	@if [ -f examples/tour.ovk ] && [ -f lib/core/init.ovk ]; then \
	  $(BUILD)/orvek examples/tour.ovk; \
	elif [ -f driver/orvek.lua ]; then \
	  $(BUILD)/orvek --version; \
	else \
	  bash launcher/tests/launcher_test.sh $(BUILD)/launcher/tests/orvek-launcher-test; \
	fi

install: build
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(LIBDIR)
	install -m 755 $(BUILD)/orvek $(DESTDIR)$(PREFIX)/bin/orvek
	# Grammars, sources, and the core's Lua precompiled by this very build. Times are
	# kept (-p): a precompiled file that looks older than its source is passed over,
	# and copies made in find's order would make some sources look newer.
	cd lib && find . -type f \( -name '*.peg' -o -name '*.ovk' -o -name '*.lua' \) \
	  -exec install -p -D -m 644 {} $(DESTDIR)$(LIBDIR)/{} \;

bench: build
	@bash bench/run_all.sh $(BUILD)

windows:
	@bash scripts/windows-build.sh

windows-test:
	@bash scripts/windows-test.sh

clean:
	rm -rf $(BUILD)
