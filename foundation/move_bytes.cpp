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

// Eight words a turn while eight remain: on an emulated processor each turn of a loop costs
// far more than the words it moves. In order, each word read before it is written, as one
// word a turn would.
constexpr UINTN RUN_WORDS = 8;

VOID MoveRunUp(MOVE_WORD *To, const MOVE_WORD *From) {
  To[0] = From[0];
  To[1] = From[1];
  To[2] = From[2];
  To[3] = From[3];
  To[4] = From[4];
  To[5] = From[5];
  To[6] = From[6];
  To[7] = From[7];
}

VOID MoveRunDown(MOVE_WORD *To, const MOVE_WORD *From) {
  To[7] = From[7];
  To[6] = From[6];
  To[5] = From[5];
  To[4] = From[4];
  To[3] = From[3];
  To[2] = From[2];
  To[1] = From[1];
  To[0] = From[0];
}

VOID FillRun(MOVE_WORD *To, MOVE_WORD Word) {
  To[0] = Word;
  To[1] = Word;
  To[2] = Word;
  To[3] = Word;
  To[4] = Word;
  To[5] = Word;
  To[6] = Word;
  To[7] = Word;
}

// Upwards, for a destination below its source: each word is read whole before it is written,
// and what it writes lies below the source bytes still to be read.
VOID MoveUp(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  if (OffsetInWord(Destination) == OffsetInWord(Source)) {
    while (Length > 0 && OffsetInWord(Destination) != 0) {
      *Destination++ = *Source++;
      Length--;
    }
    for (; Length >= RUN_WORDS * WORD_BYTES; Length -= RUN_WORDS * WORD_BYTES) {
      MoveRunUp(reinterpret_cast<MOVE_WORD *>(Destination), reinterpret_cast<const MOVE_WORD *>(Source));
      Destination += RUN_WORDS * WORD_BYTES;
      Source += RUN_WORDS * WORD_BYTES;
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
    for (; Length >= RUN_WORDS * WORD_BYTES; Length -= RUN_WORDS * WORD_BYTES) {
      Destination -= RUN_WORDS * WORD_BYTES;
      Source -= RUN_WORDS * WORD_BYTES;
      MoveRunDown(reinterpret_cast<MOVE_WORD *>(Destination), reinterpret_cast<const MOVE_WORD *>(Source));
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
  for (; Length >= RUN_WORDS * WORD_BYTES; Length -= RUN_WORDS * WORD_BYTES) {
    FillRun(reinterpret_cast<MOVE_WORD *>(Destination), Word);
    Destination += RUN_WORDS * WORD_BYTES;
  }
  for (; Length >= WORD_BYTES; Length -= WORD_BYTES) {
    *reinterpret_cast<MOVE_WORD *>(Destination) = Word;
    Destination += WORD_BYTES;
  }
  for (; Length > 0; Length--) *Destination++ = Value;
}
