# make run    install what is missing, build, and start the helper
# make test   install what is missing, build twice (g++, and clang with ASan+UBSan),
#             run the whole test suite in both, and fuzz the parsers briefly
# make bench  release build and the table of measured figures
# make reference  draw the window's reference image again after an intended change

BUILD      ?= build
SAN_BUILD  ?= build-asan
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 30

.PHONY: run test deps build build-asan check check-asan fuzz bench install clean reference

run: build
	./scripts/run-helper $(BUILD)/app/vantle-helper

test: check fuzz check-asan

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTLE_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_COMPILER=clang++ -DVANTLE_SANITIZE=ON -DVANTLE_FUZZ=ON -DVANTLE_WERROR=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

check-asan: build-asan
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS)

fuzz: build-asan
	./scripts/run-fuzzers $(SAN_BUILD)/fuzz $(FUZZ_SECONDS)

bench: deps
	./bench/run --write

reference: build
	cd $(BUILD) && VANTLE_UPDATE_REFERENCE=1 ctest -R '^tst_shell$$' --output-on-failure

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
