# SPDX-License-Identifier: BSD-2-Clause
# Front door of the build: every target works on a fresh machine of this kind.
#   make            build everything into build/
#   make check      normal build and ASan+UBSan build, every test in both;
#                   both builds treat warnings as errors from then on
#   make check-fast normal build, tests not labelled slow
#   make test T=re  the tests matching a regular expression, output on failure
#   make demo       the system at work in a scratch root
#   make bench      the benchmarks (ratios against floors measured in the same run)
#   make install    PREFIX (default /usr/local), DESTDIR; INSTALL_CAP_TABLES=ON
#                   also puts the capability tables into /etc/tcb/cap
#   make deb        the Debian packages, built from a copy of the tree in
#                   build-deb/ (the .deb files land there)
#   make format, make format-check
#   make lint       clang-tidy (.clang-tidy) and cppcheck over programs and libraries
#   make fuzz F=events|alias|intake|confline|framer|rfc5424|request|reply|tapetab|errmap|status|tailopts|touchdate
#                   S=seconds   libFuzzer run on a copy of the corpus (clang)

PREFIX ?= /usr/local
DESTDIR ?=
INSTALL_CAP_TABLES ?= OFF
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake
CTEST ?= ctest
GEN := $(shell command -v ninja >/dev/null 2>&1 && echo -GNinja)
SANLOG := $(CURDIR)/build-asan/sanitizer-logs
SANENV := ASAN_OPTIONS=log_path=$(SANLOG)/asan:halt_on_error=1:detect_leaks=1:abort_on_error=0 \
          UBSAN_OPTIONS=log_path=$(SANLOG)/ubsan:halt_on_error=1:print_stacktrace=1

.PHONY: all build build-asan check check-fast test demo bench install deb format format-check lint fuzz clean

all: build

build/CMakeCache.txt:
	$(CMAKE) -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX)

build: build/CMakeCache.txt
	$(CMAKE) --build build -j $(JOBS)

build-asan/CMakeCache.txt:
	$(CMAKE) -S . -B build-asan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DORVIX_SANITIZE=ON

build-asan: build-asan/CMakeCache.txt
	$(CMAKE) --build build-asan -j $(JOBS)

# Reconfigures a build tree with warnings as errors unless it has them already.
strict = grep -qx 'ORVIX_WERROR:BOOL=ON' $(1)/CMakeCache.txt || $(CMAKE) -S . -B $(1) -DORVIX_WERROR=ON

check: build/CMakeCache.txt build-asan/CMakeCache.txt
	$(call strict,build)
	$(call strict,build-asan)
	$(CMAKE) --build build -j $(JOBS)
	$(CMAKE) --build build-asan -j $(JOBS)
	cd build && $(CTEST) --output-on-failure -j $(JOBS)
	rm -rf $(SANLOG) && mkdir -p $(SANLOG) && chmod 1777 $(SANLOG)
	@cd build-asan && env $(SANENV) $(CTEST) --output-on-failure -j $(JOBS); rc=$$?; \
	if ls $(SANLOG)/* >/dev/null 2>&1; then \
	  echo "sanitizer reports:"; cat $(SANLOG)/*; rc=1; fi; exit $$rc

check-fast: build
	cd build && $(CTEST) --output-on-failure -j $(JOBS) -LE slow

test: build
	cd build && $(CTEST) --output-on-failure -R '$(T)'

demo: build
	bash tools/demo.sh build

bench: build
	bash bench/run.sh build

install: build
	DESTDIR=$(DESTDIR) $(CMAKE) --install build --prefix $(PREFIX)
ifeq ($(INSTALL_CAP_TABLES),ON)
	DESTDIR=$(DESTDIR) $(CMAKE) --install build --prefix $(PREFIX) --component captables
endif

deb:
	bash tools/mkdeb.sh build-deb $(JOBS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

lint: build/CMakeCache.txt
	bash tools/lint.sh build $(JOBS)

F ?= events
S ?= 60
FUZZ_CORPUS_events := tests/unit/privilege/events_corpus
FUZZ_CORPUS_alias := tests/unit/tfac/alias_corpus
FUZZ_CORPUS_intake := tests/unit/annald/intake_corpus
FUZZ_CORPUS_confline := tests/unit/annald/confline_corpus
FUZZ_CORPUS_framer := tests/unit/annald/framer_corpus
FUZZ_CORPUS_rfc5424 := tests/unit/annald/rfc5424_corpus
FUZZ_CORPUS_request := tests/unit/vexd/request_corpus
FUZZ_CORPUS_reply := tests/unit/vexd/reply_corpus
FUZZ_CORPUS_tapetab := tests/unit/vexd/tapetab_corpus
FUZZ_CORPUS_errmap := tests/unit/vexd/errmap_corpus
FUZZ_CORPUS_status := tests/unit/vexd/status_corpus
FUZZ_CORPUS_tailopts := tests/unit/tail/options_corpus
FUZZ_CORPUS_touchdate := tests/unit/touch/date_corpus

fuzz:
	$(CMAKE) -S . -B build-fuzz $(GEN) -DCMAKE_BUILD_TYPE=Debug -DORVIX_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	$(CMAKE) --build build-fuzz -j $(JOBS) --target fuzz_$(F)
	rm -rf build-fuzz/corpus-$(F) && cp -r $(FUZZ_CORPUS_$(F)) build-fuzz/corpus-$(F)
	build-fuzz/bin/fuzz_$(F) -max_total_time=$(S) build-fuzz/corpus-$(F)

clean:
	rm -rf build build-asan build-fuzz build-deb
