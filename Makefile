# Front door: `make test` installs what is missing, builds, and runs every test.
.PHONY: all deps build test test-sanitize test-image image run fuzz fuzz-matrix analyze coverage bench clean

# Set on the command line (make fuzz SECONDS=1800 JOBS=4); an environment value is not taken.
SECONDS = 60
JOBS = $(shell nproc)

# Parallel compiles: as many as the memory available holds (scripts/build-jobs says what it
# chose), or CMAKE_BUILD_PARALLEL_LEVEL when it is set: make test CMAKE_BUILD_PARALLEL_LEVEL=2
BUILD = jobs=$$(scripts/build-jobs) && CMAKE_BUILD_PARALLEL_LEVEL=$$jobs cmake --build

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset default
	$(BUILD) --preset default

# Every stage, one line each; the whole output of each stage is in build/test-logs/.
test: deps
	scripts/test

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer, in guarded memory.
test-sanitize: deps
	cmake --preset sanitize
	$(BUILD) --preset sanitize
	ctest --preset sanitize

# The shipped IA32 image run on every scenario of the suite, in the 32-bit build.
test-image: build
	cmake --preset ia32
	$(BUILD) --preset ia32
	ctest --preset ia32

image: deps
	cmake --preset default
	$(BUILD) --preset default --target firmware_image variable_shim_image
	@echo "IA32 image: build/firmware/CapsuleHandoffPei.efi, as a TE image: CapsuleHandoffPei.te, as a PEIM file: CapsuleHandoffPei.ffs, in a flash image: Flash.fd, and on two pflash units: FlashCode.fd (read-only) and FlashStore.fd (writable); the variable shim: VariableShimPei.efi, .te, .ffs, and beside the module in FlashWithShim.fd"

# The simulator's built-in run: a single-block capsule on a flash-update boot. Only its report
# is printed: the build's output goes to build/make-run.log, and is shown only if it fails.
run: deps
	@mkdir -p build
	@{ cmake --preset default && $(BUILD) --preset default; } >build/make-run.log 2>&1 || \
	  { cat build/make-run.log; echo "make run: the build failed; its output is in build/make-run.log"; exit 1; }
	@build/capsule-handoff-sim

# The fuzzer for as long as asked, in JOBS workers on one corpus: make fuzz SECONDS=1800 JOBS=4
fuzz: deps
	scripts/fuzz $(SECONDS) $(JOBS)

# fuzz/build.sh in every configuration a fuzzing service builds (engines, sanitizers, C++
# libraries, i386), each target then run over its seed corpus; make test runs three of them.
fuzz-matrix: deps
	scripts/fuzz-service all

# The whole tree built with clang as well, then the analysers: over the firmware code (as
# make test runs them) and over the host code of the clang and 32-bit builds.
analyze: build
	cmake --preset clang
	$(BUILD) --preset clang
	cmake --preset ia32
	$(BUILD) --preset ia32
	scripts/analyze firmware
	scripts/analyze host

# Line and branch coverage of the module by every test.
coverage: deps
	cmake --preset coverage
	$(BUILD) --preset coverage
	find build/coverage -name '*.gcda' -delete
	# A source deleted since the last build leaves its object's notes behind, which gcovr would
	# read: the notes go with the objects the build no longer makes.
	ninja -C build/coverage -t cleandead >/dev/null
	find build/coverage -name '*.gcno' | while read -r notes; do [ -e "$${notes%.gcno}.o" ] || rm -f "$$notes"; done
	ctest --preset coverage --parallel $(JOBS)
	gcovr --root . --object-directory build/coverage --exclude-unreachable-branches --exclude-throw-branches \
	  --filter 'records/' --filter 'pei/' --filter 'capsule_handoff/' --exclude-directories 'build/coverage/CMakeFiles' --txt - build/coverage
	gcovr --root . --object-directory build/coverage --exclude-unreachable-branches --exclude-throw-branches \
	  --filter 'records/' --filter 'pei/' --filter 'capsule_handoff/' --exclude-directories 'build/coverage/CMakeFiles' --txt - --branches build/coverage

# Google Benchmark figures, optimised build; then the list walks' instructions per entry
# under callgrind.
bench: build
	build/bench/capsule_handoff_bench
	build/bench/boot_bench
	scripts/walk-cost
	build/bench/flash_bench

clean:
	rm -rf build
