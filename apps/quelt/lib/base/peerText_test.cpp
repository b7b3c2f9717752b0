#include "base/peerText.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace quelt {
namespace {

TEST(PeerTextEscaping, ControlCharactersAndLineEndsCannotReachALogLine) {
  EXPECT_EQ(EscapePeerText("plain name"), "plain name");
  EXPECT_EQ(EscapePeerText("a\nb\r\tc"), "a\\nb\\r\\tc");
  EXPECT_EQ(EscapePeerText(std::string("nul\0x\x1b[31m\x7f", 11)), "nul\\x00x\\x1B[31m\\x7F");
  EXPECT_EQ(EscapePeerText("back\\slash"), "back\\\\slash");
  EXPECT_EQ(EscapePeerText("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(fmt::format("[{}]", PeerText{"x\ny"}), "[x\\ny]");
}

}  // namespace
}  // namespace quelt
