// SHA-256 held to FIPS 180-4's examples: an empty message, one block, a tail that needs a
// second block for its length, and a million bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qemu/sha256.h"

namespace {

TEST(Sha256, TheStandardsExamples) {
  struct Case {
    std::string message;
    const char *digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes(c.message.begin(), c.message.end());
    EXPECT_EQ(capsule_machine::sha256_text(capsule_machine::sha256(bytes)), c.digest) << c.message.size() << " bytes";
  }
}

}  // namespace
