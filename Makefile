# The two everyday commands: `make run` and `make test`. Both install whatever Debian
# packages are missing first.
JOBS ?= $(shell nproc)
PRESET ?= release

.PHONY: run test build configure deps clean

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	./build/$(PRESET)/src/app/talmoro

test: build
	ctest --preset $(PRESET) -j $(JOBS)

clean:
	rm -rf build
