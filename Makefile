# Front end to CMake.  `make` builds build/tote, `make test` builds and runs
# every test, `make demo` runs Tote on a bundled sample outbound.
BUILD   ?= build
ASAN    ?= build-sanitize
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX  ?= /usr/local
DESTDIR ?=

.PHONY: all tote test test-sanitize demo install clean bench

all: tote

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

tote: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tote

test: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DTOTE_SANITIZE=ON
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN)

# Times tote against a plain copy of the same bytes (see bench/bench.py).
bench: tote
	python3 bench/bench.py --tote $(BUILD)/tote
