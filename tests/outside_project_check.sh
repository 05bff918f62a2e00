#!/usr/bin/env bash
# The host package as a platform's project uses it: installs this build into a fresh prefix,
# builds the outside sample (docs/samples/host-test) against it alone, and runs it on a
# scenario; the hand-off it checks must reach its own PPI. Leaves nothing but WORK behind.
#   outside_project_check.sh BUILD SOURCE WORK
set -euo pipefail
build=$1 source=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
cmake -S "$source/docs/samples/host-test" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
out=$("$work/build/handoff-host-test" "$source/tests/scenarios/single_block.json")
echo "$out"
[ "$out" = "HandleCapsule received 0x1FFFE000, the copy the capsule HOB publishes (4097 bytes)" ]
# Only the package's own files: the libraries, the headers, the CMake package and the schemas.
unexpected=$(cd "$work/prefix" && find . -type f | grep -vE '^\./(lib/libcapsule_[a-z_]+\.a|lib/cmake/CapsuleHandoff/[A-Za-z-]+\.cmake|include/capsule-handoff/[a-z_]+/[a-z0-9_]+\.h|share/capsule-handoff/schemas/[a-z-]+\.schema\.json)$' || true)
[ -z "$unexpected" ] || { echo "outside_project_check: the install holds more than the package: $unexpected"; exit 1; }
