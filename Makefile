# The two commands of the README: each does its own set-up on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)
# `make test` runs the suite again on an AddressSanitizer+UBSan build when the machine has at
# least this many processors; on fewer, building twice does not fit the time CI allows, and
# `make test-asan` runs it on its own.
ASAN_IN_TEST_FROM ?= 4
SANITIZER_ENV = UBSAN_OPTIONS=print_stacktrace=1
# From this many processors `make test` also runs the suite on a ThreadSanitizer build: a third
# build and run still keep CI within its time there; on fewer, `make test-tsan` runs it alone.
TSAN_IN_TEST_FROM ?= 8
TSAN_ENV = TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan.supp

.PHONY: run test build build-test deps test-npm clean fuzz build-asan test-asan build-tsan test-tsan

deps:
	@bash scripts/install-deps.sh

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

test: build-test test-npm
	cd build-test && ctest --output-on-failure -j $(JOBS)
	@if [ "$$(nproc)" -ge $(ASAN_IN_TEST_FROM) ]; then \
		$(MAKE) --no-print-directory test-asan; \
	else \
		echo "Fewer than $(ASAN_IN_TEST_FROM) processors: the sanitizer suite is left to 'make test-asan'."; \
	fi
	@if [ "$$(nproc)" -ge $(TSAN_IN_TEST_FROM) ]; then \
		$(MAKE) --no-print-directory test-tsan; \
	else \
		echo "Fewer than $(TSAN_IN_TEST_FROM) processors: the ThreadSanitizer suite is left to 'make test-tsan'."; \
	fi

# The whole suite on a build with AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer (build-asan/); any report fails the test that caused it.
build-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=ON -DZORVIK_SANITIZE=address
	cmake --build build-asan -j $(JOBS)

test-asan: build-asan test-npm
	cd build-asan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

# The whole suite on a ThreadSanitizer build (build-tsan/); any report fails the test that caused
# it. The suppressions cover the logging library, which is not built with ThreadSanitizer.
build-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=ON -DZORVIK_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)

test-tsan: build-tsan test-npm
	cd build-tsan && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS)

# Each fuzz target runs SECONDS seconds from its seeds and what earlier runs found
# (build-fuzz/corpus); a crash stops here and leaves its input in build-fuzz/artifacts.
SECONDS ?= 10
fuzz:
	@bash scripts/install-deps.sh fuzz
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_COMPILER=clang++ -DZORVIK_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@mkdir -p build-fuzz/artifacts
	@set -e; for bin in build-fuzz/tests/fuzz/fuzz_*; do \
		name=$${bin##*/fuzz_}; mkdir -p build-fuzz/corpus/$$name; \
		echo "== $$name: $(SECONDS) s"; \
		dict=tests/fuzz/$$name.dict; [ -f $$dict ] && dict=-dict=$$dict || dict=; \
		$$bin -max_total_time=$(SECONDS) -print_final_stats=1 $$dict \
			-artifact_prefix=build-fuzz/artifacts/$$name- \
			build-fuzz/corpus/$$name build-fuzz/tests/fuzz/seeds/$$name; \
	done

clean:
	rm -rf build build-test build-fuzz build-asan build-tsan
