# The two commands of the README: each does its own set-up on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)

.PHONY: run test build build-test deps clean fuzz

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

build-test: deps
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=ON
	cmake --build build-test -j $(JOBS)

run: build
	@bash scripts/demo-config.sh conf/zorvik.local.xml
	./build/zorvik -c conf/zorvik.local.xml

test: build-test
	@bash scripts/install-test-npm.sh
	cd build-test && ctest --output-on-failure -j $(JOBS)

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
	rm -rf build build-test build-fuzz
