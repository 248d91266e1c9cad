# make run    install what is missing, build, and start the helper
# make test   install what is missing, build twice (g++, and clang with ASan+UBSan),
#             run the whole test suite in both, check the Debian package, and fuzz the
#             parsers briefly
# make bench  the measuring tools, a release build and the table of measured figures
# make package  the Debian package, in build/package
# make reference  draw the window's reference image again after an intended change

BUILD      ?= build
SAN_BUILD  ?= build-asan
JOBS       ?= $(shell nproc)
# Most tests wait on their processes, buses and timers: twice as many as there are cores
# keep the machine busy.
TEST_JOBS  ?= $(shell echo $$(( $(JOBS) * 2 )))
FUZZ_SECONDS ?= 30

.PHONY: run test deps build build-asan check check-asan check-package fuzz bench package install clean reference

run: build
	./scripts/run-helper $(BUILD)/app/vantle-helper

test: check check-package fuzz check-asan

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
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

check-asan: build-asan
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# Only the package of this build is checked: an older version's may still lie beside it.
package: build
	rm -f $(BUILD)/package/*.deb
	cd $(BUILD) && cpack

check-package: package
	./scripts/check-package $(BUILD)/package/*.deb

fuzz: build-asan
	./scripts/run-fuzzers $(SAN_BUILD)/fuzz $(FUZZ_SECONDS)

bench:
	./scripts/install-deps bench
	./bench/run --write

reference: build
	cd $(BUILD) && VANTLE_UPDATE_REFERENCE=1 ctest -R '^tst_shell$$' --output-on-failure

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
