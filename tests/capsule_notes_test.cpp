// The one note the simulator cannot show on a real file, since it reads no file of 4 GiB:
// a total that the module cuts to its low 32 bits.
#include "report/capsule_notes.h"

#include <gtest/gtest.h>

#include "records/capsule.h"

namespace {

TEST(CapsuleNotes, FileBeyond32BitsChangesTheAnswer) {
  capsule_tool::CapsuleFileFacts facts{EFI_CAPSULE_GUID, 28, CAPSULE_FLAGS_PERSIST_ACROSS_RESET, 0x1000, 0x100000010};
  std::vector<capsule_tool::CapsuleNote> notes = capsule_tool::capsule_notes(facts, false);
  ASSERT_EQ(notes.size(), 3u);  // the kind, CapsuleImageSize against the file, and the cut
  EXPECT_FALSE(notes[1].changes_answer);
  EXPECT_EQ(notes[2].text,
            "the file's 0x100000010 bytes do not fit in 32 bits: CapsuleImageSize cannot say them, and the module "
            "keeps only the low 32 bits of the total (0x10 bytes)");
  EXPECT_TRUE(notes[2].changes_answer);
}

}  // namespace
