# The two commands of the README:
#   make run    installs what is missing, builds and starts the program
#   make test   installs what is missing, builds with ASan+UBSan (warnings are errors) and runs every test
# Also: make bench (Release benchmarks), make fuzz (libFuzzer targets, clang).

JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja

.PHONY: deps run build test bench fuzz clean

deps:
	@bash tools/install-deps.sh

build: deps
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVIK_TESTS=OFF
	cmake --build build/release -j $(JOBS)

run: build
	./build/release/bin/zorvik

test: deps
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DZORVIK_SANITIZE=ON -DZORVIK_BENCH=OFF -DZORVIK_WERROR=ON
	cmake --build build/asan -j $(JOBS)
	bash tools/run-tests.sh build/asan

bench: deps
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=OFF -DZORVIK_BENCH=ON
	cmake --build build/bench -j $(JOBS)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVIK_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS)

clean:
	rm -rf build
