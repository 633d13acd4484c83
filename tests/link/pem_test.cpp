// PEM block splitting and writing.
#include "link/pem.hpp"

#include <gtest/gtest.h>

namespace kestrel::link {
namespace {

TEST(Pem, SplitsBlocksAndSkipsWhatIsNotOne) {
  std::string text =
      "leading text\n"
      "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n"
      "-----BEGIN BROKEN-----\n!!!!\n-----END BROKEN-----\n"
      "-----BEGIN MISMATCH-----\naGVsbG8=\n-----END OTHER-----\n"
      "-----BEGIN B KEY-----\r\nProc-Type: 4,ENCRYPTED\r\nDEK-Info: x\r\n\r\naGk=\r\n-----END B "
      "KEY-----\r\n"
      "middle -----BEGIN C-----\naGk=\n-----END C-----\n"
      "-----BEGIN D-----\n aGVs\tbG8=\n-----END D-----";
  auto blocks = DecodePemBlocks(text);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].Type, "A");
  EXPECT_EQ(blocks[0].Bytes, "hello");
  EXPECT_TRUE(blocks[0].Headers.empty());
  EXPECT_EQ(blocks[1].Type, "B KEY");
  EXPECT_EQ(blocks[1].Bytes, "hi");
  ASSERT_EQ(blocks[1].Headers.size(), 2u);
  EXPECT_EQ(blocks[1].Headers[0].first, "Proc-Type");
  EXPECT_EQ(blocks[1].Headers[0].second, "4,ENCRYPTED");
  EXPECT_EQ(blocks[2].Type, "D");
  EXPECT_EQ(blocks[2].Bytes, "hello");
}

TEST(Pem, WritesSixtyFourCharacterLinesThatReadBack) {
  std::string bytes(100, '\xff');
  std::string pem = EncodePem("EC PRIVATE KEY", bytes);
  EXPECT_EQ(pem.substr(0, 31), "-----BEGIN EC PRIVATE KEY-----\n");
  EXPECT_EQ(pem.substr(31, 65), std::string(64, '/') + "\n");
  EXPECT_EQ(pem.substr(96), std::string(64, '/') + "\n/////w==\n-----END EC PRIVATE KEY-----\n");
  auto blocks = DecodePemBlocks(pem);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Bytes, bytes);
  EXPECT_EQ(EncodePem("X", ""), "-----BEGIN X-----\n-----END X-----\n");
}

}  // namespace
}  // namespace kestrel::link
