// The Foundation's own copy and fill, for a port with nothing faster (the emulated PC's test
// firmware has no library): whole words wherever both ends of a copy sit at the same offset in
// a word, bytes at the edges and everywhere else, so that a capsule of tens of MiB moves at
// memory speed. The bytes that come out are the byte loop's, overlap or not.
//
// The word loops are written so that no compiler turns them into a library call: the firmware
// builds are freestanding and -fno-builtin, and firmware/ fails the build if the Foundation
// calls anything outside itself.
#include "foundation/foundation.h"

namespace {

// A word read or written over bytes of any type.
typedef UINTN __attribute__((may_alias)) MOVE_WORD;
constexpr UINTN WORD_BYTES = sizeof(MOVE_WORD);

UINTN OffsetInWord(const VOID *Pointer) { return reinterpret_cast<uintptr_t>(Pointer) & (WORD_BYTES - 1); }

// Upwards, for a destination below its source: each word is read whole before it is written,
// and what it writes lies below the source bytes still to be read.
VOID MoveUp(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  if (OffsetInWord(Destination) == OffsetInWord(Source)) {
    while (Length > 0 && OffsetInWord(Destination) != 0) {
      *Destination++ = *Source++;
      Length--;
    }
    for (; Length >= WORD_BYTES; Length -= WORD_BYTES) {
      *reinterpret_cast<MOVE_WORD *>(Destination) = *reinterpret_cast<const MOVE_WORD *>(Source);
      Destination += WORD_BYTES;
      Source += WORD_BYTES;
    }
  }
  for (; Length > 0; Length--) *Destination++ = *Source++;
}

// Downwards from the ends, for a destination above its source: the mirror of MoveUp.
VOID MoveDown(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  Destination += Length;
  Source += Length;
  if (OffsetInWord(Destination) == OffsetInWord(Source)) {
    while (Length > 0 && OffsetInWord(Destination) != 0) {
      *--Destination = *--Source;
      Length--;
    }
    for (; Length >= WORD_BYTES; Length -= WORD_BYTES) {
      Destination -= WORD_BYTES;
      Source -= WORD_BYTES;
      *reinterpret_cast<MOVE_WORD *>(Destination) = *reinterpret_cast<const MOVE_WORD *>(Source);
    }
  }
  for (; Length > 0; Length--) *--Destination = *--Source;
}

}  // namespace

VOID PeiFoundationMoveBytes(VOID *To, const VOID *From, UINTN Length) {
  UINT8 *Destination = static_cast<UINT8 *>(To);
  const UINT8 *Source = static_cast<const UINT8 *>(From);
  if (Destination < Source) {
    MoveUp(Destination, Source, Length);
  } else if (Destination > Source) {
    MoveDown(Destination, Source, Length);
  }
}

VOID PeiFoundationFillBytes(VOID *To, UINTN Length, UINT8 Value) {
  UINT8 *Destination = static_cast<UINT8 *>(To);
  while (Length > 0 && OffsetInWord(Destination) != 0) {
    *Destination++ = Value;
    Length--;
  }
  // The byte in every byte of a word: 0x01010101 (or its 64-bit form) times the byte.
  const MOVE_WORD Word = static_cast<UINTN>(~static_cast<UINTN>(0) / 0xFF) * Value;
  for (; Length >= WORD_BYTES; Length -= WORD_BYTES) {
    *reinterpret_cast<MOVE_WORD *>(Destination) = Word;
    Destination += WORD_BYTES;
  }
  for (; Length > 0; Length--) *Destination++ = Value;
}
