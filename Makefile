# The two commands of the README: each does its own set-up on a fresh Debian 12 machine.
JOBS ?= $(shell nproc)

.PHONY: run test build build-test deps clean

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
	cd build-test && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-test
