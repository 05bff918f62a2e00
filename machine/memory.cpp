// memset and memcpy for the emulated-PC test firmware (a test harness, not product): the
// compiler may call them for a large assignment even in a freestanding build.
#include "records/base_types.h"

extern "C" VOID *memset(VOID *Buffer, int Value, size_t Length) {
  UINT8 *Byte = static_cast<UINT8 *>(Buffer);
  for (size_t Index = 0; Index < Length; Index++) Byte[Index] = static_cast<UINT8>(Value);
  return Buffer;
}

extern "C" VOID *memcpy(VOID *Destination, const VOID *Source, size_t Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  for (size_t Index = 0; Index < Length; Index++) To[Index] = From[Index];
  return Destination;
}
