# Front end to CMake.  `make` builds build/tote, `make test` builds and runs
# every test, `make demo` runs Tote on bundled sample outbounds,
# `make layers-check` checks that the source folders include only downwards.
BUILD   ?= build
ASAN    ?= build-sanitize
RELEASE ?= build-release
FUZZ    ?= build-fuzz
# Seconds of fuzzing per target for make fuzz-run.
FUZZ_TIME ?= 30
JOBS    ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 8 ] && n=8; echo $$n)
PREFIX  ?= /usr/local
DESTDIR ?=
BINDIR  ?= $(PREFIX)/bin
MANDIR  ?= $(PREFIX)/share/man
DOCDIR  ?= $(PREFIX)/share/doc/tote
# WERROR=ON turns warnings into errors (continuous integration builds so).
WERROR  ?= OFF

.PHONY: all tote test test-sanitize fuzz fuzz-run demo install uninstall clean bench format format-check layers-check

all: tote

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOTE_WERROR=$(WERROR)

tote: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tote

test: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DTOTE_SANITIZE=ON -DTOTE_WERROR=$(WERROR)
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# Builds the libFuzzer targets of fuzz/ with clang and its sanitizers, in a
# build of their own; the program's build is not touched.
fuzz:
	cmake -S fuzz -B $(FUZZ) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTOTE_WERROR=$(WERROR)
	cmake --build $(FUZZ) -j $(JOBS)

# Runs each fuzz target for FUZZ_TIME seconds from its seeds in fuzz/corpus;
# fails on any crash, leak, hang or sanitizer report.
fuzz-run: fuzz
	sh fuzz/run.sh $(FUZZ) $(FUZZ_TIME)

# Installs the binary and the packet lister (tote-pktlist), both stripped,
# their man pages and the sample configuration under $(DESTDIR)$(PREFIX).
install: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tote pktlist
	install -d $(DESTDIR)$(BINDIR) $(DESTDIR)$(MANDIR)/man1 $(DESTDIR)$(DOCDIR)
	install -s -m 755 $(BUILD)/tote $(DESTDIR)$(BINDIR)/tote
	install -s -m 755 $(BUILD)/pktlist $(DESTDIR)$(BINDIR)/tote-pktlist
	install -m 644 tote.1 $(DESTDIR)$(MANDIR)/man1/tote.1
	install -m 644 tote-pktlist.1 $(DESTDIR)$(MANDIR)/man1/tote-pktlist.1
	install -m 644 tote.ctl.sample $(DESTDIR)$(DOCDIR)/tote.ctl.sample

# Removes what install put there.
uninstall:
	rm -f $(DESTDIR)$(BINDIR)/tote $(DESTDIR)$(BINDIR)/tote-pktlist
	rm -f $(DESTDIR)$(MANDIR)/man1/tote.1 $(DESTDIR)$(MANDIR)/man1/tote-pktlist.1
	rm -f $(DESTDIR)$(DOCDIR)/tote.ctl.sample
	-rmdir $(DESTDIR)$(DOCDIR) 2>/dev/null

# Runs tote on a sample Static outbound and on sample Dynamic ones (a Msg
# netmail area, a Squish base, and the netmail board of a Hudson base),
# each made afresh under $(BUILD)/demo.
demo: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target tote pktlist
	sh demo/static.sh $(BUILD)/tote $(BUILD)/demo/static
	sh demo/dynamic.sh $(BUILD)/tote $(BUILD)/pktlist $(BUILD)/demo/dynamic
	sh demo/squish.sh $(BUILD)/tote $(BUILD)/pktlist $(BUILD)/demo/squish
	sh demo/hudson.sh $(BUILD)/tote $(BUILD)/pktlist $(BUILD)/demo/hudson

clean:
	rm -rf $(BUILD) $(ASAN) $(RELEASE) $(FUZZ)

# Times a release build of tote (its own build directory: -O2, no
# sanitizers, no tests) against the plain tools doing the same jobs; prints
# one table (see bench/README.md).
bench:
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
	  -DTOTE_SANITIZE=OFF -DTOTE_TESTS=OFF
	cmake --build $(RELEASE) -j $(JOBS) --target tote
	python3 bench/bench.py --tote $(RELEASE)/tote

# Checks that the folders of src/ include only downwards, in the layer order
# listed in tools/check_layers.sh.
layers-check:
	sh tools/check_layers.sh .

# Formats every C++ source of the repository with .clang-format.
format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# Fails when a C++ source differs from what .clang-format makes of it.
format-check:
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')
