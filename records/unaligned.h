// Little-endian access to record fields at any address. Records may sit wherever the
// firmware allows (a descriptor at 4 mod 8, a capsule image at an odd address), so the
// module never dereferences a wider type through a record pointer. The copies are of a
// fixed small size and compile to plain loads and stores; no library call is made.
#pragma once

#include "records/base_types.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are little-endian, as is IA32");

inline UINT16 ReadUnaligned16(const VOID *Buffer) {
  UINT16 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}

inline UINT32 ReadUnaligned32(const VOID *Buffer) {
  UINT32 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}

inline UINT64 ReadUnaligned64(const VOID *Buffer) {
  UINT64 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}

inline VOID WriteUnaligned32(VOID *Buffer, UINT32 Value) { __builtin_memcpy(Buffer, &Value, sizeof(Value)); }

inline VOID WriteUnaligned64(VOID *Buffer, UINT64 Value) { __builtin_memcpy(Buffer, &Value, sizeof(Value)); }
