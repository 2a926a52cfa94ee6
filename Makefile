# The two commands of the README: each does its own set-up on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
# `make test` runs the suite again on an AddressSanitizer+UBSan build when the machine has at
# least this many processors; on fewer, building twice does not fit the time CI allows, and
# `make test-asan` runs it on its own.
ASAN_IN_TEST_FROM ?= 4
SANITIZER_ENV = UBSAN_OPTIONS=print_stacktrace=1
# From this many processors `make test` also runs the suite on a ThreadSanitizer build. On 8, a
# third build and run took CI past its 20 minutes (the three builds keep every processor busy:
# 21:23 wall, 7,300 s user and 1,970 s system CPU), so there `make test-tsan` runs it alone.
TSAN_IN_TEST_FROM ?= 16
TSAN_ENV = TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan.supp
# From this many processors `make test` also builds the fuzz targets with clang's libFuzzer,
# ASan and UBSan (build-fuzz/, as `make fuzz` does) and runs each FUZZ_TEST_SECONDS seconds, so
# that a target that no longer compiles under clang, or a crash, fails it. That stage runs beside
# the last sanitizer suite (ThreadSanitizer's when it runs, else AddressSanitizer's), at the
# lowest priority: the suite's end-to-end tests mostly wait on their peers and leave most
# processors idle, which the fuzz build then uses (beside the plain suite it took them from the
# AddressSanitizer build, which the next stage waits for). On fewer, the suites keep the
# processors they have and `make fuzz` runs the fuzzers.
FUZZ_IN_TEST_FROM ?= 8
FUZZ_TEST_SECONDS ?= 10
# Each stage's decision, made once: "yes" or empty.
from_processors = $(shell [ "$$(nproc)" -ge $(1) ] && echo yes)
ASAN_IN_TEST = $(call from_processors,$(ASAN_IN_TEST_FROM))
TSAN_IN_TEST = $(call from_processors,$(TSAN_IN_TEST_FROM))
FUZZ_IN_TEST = $(call from_processors,$(FUZZ_IN_TEST_FROM))
# The AddressSanitizer build made beside the plain suite (prebuild-asan) from 8 processors.
ASAN_PREBUILD = $(and $(ASAN_IN_TEST),$(call from_processors,8))

.PHONY: run test build build-test deps test-npm clean fuzz build-fuzz build-asan test-asan \
	build-tsan test-tsan test-plain-suite test-fuzz-stage prebuild-asan prebuild-tsan

# DEPS_EXTRA: what install-deps.sh adds to its list (fuzz: clang), set by the targets that need it.
deps:
	@bash scripts/install-deps.sh $(DEPS_EXTRA)

# The pinned npm packages of the browser tests and the demo's player page: every target that
# runs the suite or the demo needs them.
test-npm: deps
	@bash scripts/install-test-npm.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

build-test: deps
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=ON
	cmake --build build-test -j $(JOBS)

run: build test-npm
	@bash scripts/demo-config.sh conf/zorvik.local.xml
	./build/zorvik -c conf/zorvik.local.xml

test: DEPS_EXTRA = $(if $(FUZZ_IN_TEST),fuzz)
test: build-test test-npm
	@$(MAKE) --no-print-directory -j 2 test-plain-suite $(if $(ASAN_PREBUILD),prebuild-asan)
	@$(if $(ASAN_IN_TEST),$(MAKE) --no-print-directory -j 2 test-asan \
		$(if $(TSAN_IN_TEST),prebuild-tsan,$(if $(FUZZ_IN_TEST),test-fuzz-stage)),\
		echo "Fewer than $(ASAN_IN_TEST_FROM) processors: the sanitizer suite is left to 'make test-asan'.")
	@$(if $(TSAN_IN_TEST),$(MAKE) --no-print-directory -j 2 test-tsan $(if $(FUZZ_IN_TEST),test-fuzz-stage),\
		echo "Fewer than $(TSAN_IN_TEST_FROM) processors: the ThreadSanitizer suite is left to 'make test-tsan'.")
	@$(if $(FUZZ_IN_TEST),$(if $(or $(ASAN_IN_TEST),$(TSAN_IN_TEST)),:,$(MAKE) --no-print-directory test-fuzz-stage),\
		echo "Fewer than $(FUZZ_IN_TEST_FROM) processors: the fuzz targets are left to 'make fuzz'.")

# The whole suite on a build with AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer (build-asan/); any report fails the test that caused it.
build-asan: deps
	$(ASAN_CONFIGURE)
	cmake --build build-asan -j $(JOBS)

# Part of `make test` on 8 or more processors: the AddressSanitizer build made ahead, at the
# lowest priority, beside the plain suite (the two together stay well within the memory of a
# machine with that many processors). Its output goes to build-asan/prebuild.log;
# test-asan's own build, which runs next, shows any error.
ASAN_CONFIGURE = cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=ON \
	-DZORVIK_SANITIZE=address
prebuild-asan: deps
	@mkdir -p build-asan
	@echo "Building the AddressSanitizer suite beside the plain one (build-asan/prebuild.log)"
	@{ nice -n 19 $(ASAN_CONFIGURE) && \
		nice -n 19 cmake --build build-asan -j $(JOBS); } \
		>build-asan/prebuild.log 2>&1 || true

test-asan: build-asan test-npm
	cd build-asan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

# The whole suite on a ThreadSanitizer build (build-tsan/); any report fails the test that caused
# it. The suppressions cover the logging library, which is not built with ThreadSanitizer.
TSAN_CONFIGURE = cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=ON \
	-DZORVIK_SANITIZE=thread
TSAN_BUILD = cmake --build build-tsan -j $(JOBS)
build-tsan: deps
	$(TSAN_CONFIGURE)
	$(TSAN_BUILD)

# Part of `make test`: the ThreadSanitizer build made ahead, at the lowest priority, beside the
# AddressSanitizer suite, whose end-to-end tests leave most processors idle (once the ASan build
# is done: two builds at once would need twice the memory). Its output goes to
# build-tsan/prebuild.log; test-tsan's own build, which runs next, finishes what is left and
# shows any error.
prebuild-tsan: build-asan
	@mkdir -p build-tsan
	@echo "Building the ThreadSanitizer suite beside the AddressSanitizer one (build-tsan/prebuild.log)"
	@{ nice -n 19 $(TSAN_CONFIGURE) && nice -n 19 $(TSAN_BUILD); } >build-tsan/prebuild.log 2>&1 || true

test-tsan: build-tsan test-npm
	cd build-tsan && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS)

# Parts of `make test`: the plain suite (build-test/), and the fuzz stage, which make runs beside
# the last sanitizer suite. The stage's build shows its output only when it fails
# (build-fuzz/build.log), so that the suite's own stays readable.
test-plain-suite:
	cd build-test && ctest --output-on-failure -j $(JOBS)

test-fuzz-stage:
	@echo "Fuzz stage: building the fuzz targets with clang beside the last sanitizer suite (build-fuzz/build.log)"
	@mkdir -p build-fuzz
	@{ nice -n 19 $(FUZZ_CONFIGURE) && nice -n 19 $(FUZZ_BUILD); } >build-fuzz/build.log 2>&1 || \
		{ tail -n 100 build-fuzz/build.log; echo "Fuzz stage: the fuzz build failed"; exit 1; }
	@echo "Fuzz stage: running each fuzz target $(FUZZ_TEST_SECONDS) s"
	nice -n 19 bash scripts/run-fuzzers.sh --parallel build-fuzz $(FUZZ_TEST_SECONDS)

# The fuzz targets under libFuzzer, AddressSanitizer and UBSan: clang only, in a build of their
# own, since the server's libraries are instrumented too.
FUZZ_CONFIGURE = cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_CXX_COMPILER=clang++ -DZORVIK_FUZZ=ON
FUZZ_BUILD = cmake --build build-fuzz -j $(JOBS) --target fuzzers
build-fuzz: DEPS_EXTRA = fuzz
build-fuzz: deps
	$(FUZZ_CONFIGURE)
	$(FUZZ_BUILD)

# Each fuzz target runs SECONDS seconds from its seeds and what earlier runs found
# (build-fuzz/corpus); a crash stops here and leaves its input in build-fuzz/artifacts.
SECONDS ?= 10
fuzz: build-fuzz
	@bash scripts/run-fuzzers.sh build-fuzz $(SECONDS)

clean:
	rm -rf build build-test build-fuzz build-asan build-tsan
