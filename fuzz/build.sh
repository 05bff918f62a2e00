#!/bin/bash
# Builds every fuzz target the way a continuous fuzzing service (OSS-Fuzz, ClusterFuzzLite)
# asks: with the compilers, flags and engine it gives ($CC, $CXX, $CFLAGS, $CXXFLAGS,
# $LIB_FUZZING_ENGINE), nothing of our own added, and writes into $OUT each target, its
# seed corpus as NAME_seed_corpus.zip, its dictionary as NAME.dict and, where it takes
# large inputs, NAME.options. It needs no network: what it builds with (cmake, ninja-build,
# libcli11-dev, nlohmann-json3-dev, zip) is installed beforehand, by scripts/install-deps
# here and by the service's image there. The build is kept in $WORK (default: a temporary
# folder). The project is C++ only: $CC and $CFLAGS are handed on for any C it may gain.
#   CC=... CXX=... CFLAGS=... CXXFLAGS=... LIB_FUZZING_ENGINE=... OUT=... fuzz/build.sh
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

for variable in CC CXX LIB_FUZZING_ENGINE OUT; do
  if [ -z "${!variable:-}" ]; then
    echo "fuzz/build.sh: \$$variable is not set (the service gives CC, CXX, CFLAGS, CXXFLAGS, LIB_FUZZING_ENGINE, OUT)" >&2
    exit 2
  fi
done
work=${WORK:-$(mktemp -d)}
build=$work/capsule-handoff-fuzz
mkdir -p "$OUT"

# No build type: the service's flags alone choose optimisation and debug information.
cmake -S "$source_dir" -B "$build" -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="${CFLAGS:-}" -DCMAKE_CXX_FLAGS="${CXXFLAGS:-}" \
  -DCAPSULE_HANDOFF_FUZZING_ENGINE="$LIB_FUZZING_ENGINE"
cmake --build "$build" --target capsule_handoff_fuzzer tool_input_fuzzer flash_input_fuzzer

# The flash target's seeds whose size is the point are written here, not kept in the tree,
# by flash_seeds built apart with $CXX and none of the service's flags: no instrumented
# program runs during the build (MemorySanitizer would stop one in an uninstrumented C++
# library, and -m32 or -stdlib=libc++ need nothing of it). The engine given only selects the
# fuzz targets' tree (no tests, no benchmarks); flash_seeds does not link it.
seeds_build=$work/capsule-handoff-seeds
env -u CFLAGS -u CXXFLAGS -u LDFLAGS cmake -S "$source_dir" -B "$seeds_build" -G Ninja --no-warn-unused-cli \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS= -DCMAKE_CXX_FLAGS= -DCAPSULE_HANDOFF_FUZZING_ENGINE="$LIB_FUZZING_ENGINE"
cmake --build "$seeds_build" --target flash_seeds
large_seeds=$work/flash_large_seeds
rm -rf "$large_seeds"
"$seeds_build/fuzz/flash_seeds" "$source_dir/fuzz/flash_corpus/module_pe32" "$large_seeds"

# A target's seed corpus from its folders, each file named after its folder so that no
# two collide.
write_corpus() {
  local name=$1
  shift
  local staging=$work/corpus-$name
  rm -rf "$staging" "$OUT/${name}_seed_corpus.zip"
  mkdir -p "$staging"
  for folder in "$@"; do
    for input in "$folder"/*; do
      [ -f "$input" ] && cp "$input" "$staging/$(basename "$folder")-$(basename "$input")"
    done
  done
  (cd "$staging" && zip -q -X "$OUT/${name}_seed_corpus.zip" ./*)
}

write_corpus capsule_handoff_fuzzer "$source_dir/fuzz/corpus" "$source_dir/fuzz/regression"
write_corpus tool_input_fuzzer "$source_dir/fuzz/tool_input_corpus" "$source_dir/tests/scenarios"
write_corpus flash_input_fuzzer "$source_dir/fuzz/flash_corpus" "$large_seeds"

for name in capsule_handoff_fuzzer tool_input_fuzzer flash_input_fuzzer; do
  cp "$build/fuzz/$name" "$OUT/$name"
  cp "$source_dir/fuzz/service/$name.dict" "$OUT/$name.dict"
  if [ -f "$source_dir/fuzz/service/$name.options" ]; then
    cp "$source_dir/fuzz/service/$name.options" "$OUT/$name.options"
  fi
done
