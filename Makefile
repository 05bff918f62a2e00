# Front door: `make test` installs what is missing, builds, and runs every test.
.PHONY: all deps build test test-sanitize image run clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default

test: build
	ctest --preset default
	$(MAKE) --no-print-directory test-sanitize

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer, in guarded memory.
test-sanitize: deps
	cmake --preset sanitize
	cmake --build --preset sanitize
	ctest --preset sanitize

image: deps
	cmake --preset default
	cmake --build --preset default --target firmware_image
	@echo "IA32 image: build/firmware/CapsuleHandoffPei.efi"

run:
	@echo "make run arrives with the simulator; until then, make test runs the module on the host platform."

clean:
	rm -rf build
