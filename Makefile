# make run ARGS="..."   set up, build and start nimbo
# make test             set up, build and run every test
# make sanitize         the test binaries of the threaded modules and a loaded
#                       `nimbo serve` under ThreadSanitizer, then ASan+UBSan
# make check-style      clang-tidy and clang's lock analysis over the product
#                       code, and the layout against .clang-format
# make install          build and install nimbo and its modules (PREFIX=/usr/local)
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DNIMBO_WERROR=ON
PREFIX ?= /usr/local

.PHONY: setup configure build run test sanitize check-style bench install clean

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/bin/nimbo $(ARGS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Its own build directories (build-tsan, build-asan); SANITIZE=thread or
# SANITIZE=address for one of the two.
sanitize: setup
	@JOBS=$(JOBS) scripts/sanitize $(SANITIZE)

# Reads the build's compile commands.
check-style: configure
	@JOBS=$(JOBS) scripts/check-style $(BUILD)

bench: build
	@for b in $(BUILD)/bench/*_bench; do $$b; done

# The modules go beside the executable, where it looks for them.
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) build-tsan build-asan
