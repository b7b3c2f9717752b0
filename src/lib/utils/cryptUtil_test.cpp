/*
 * Exercises cryptUtil's sealing, signing, listing and removal of data and keys under a name, and
 * the token-key rotation built on them, against a store made of real files. A key comes into being
 * when its name is first used to encrypt or sign, so the store tests begin by making keys and then
 * check statuses, output and what remains. AllKeys asks the library what it holds while
 * StoreEntries reads the folder itself, which lets a test compare both views. The exact key lists
 * expected here hold only if each test starts with an empty store.
 */
#include "utils/cryptUtil.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "base/fixedPath.h"
#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"
#include "utils/cryptTokenUtil.h"
#include "utils/guidutils.h"

namespace telemetry {
namespace {

using testing::CaptureSink;
using testing::TestRoot;

// The store's folder and the names of its entries.
std::string StoreFolder() {
  // Asked for on each call instead of being kept in a constant, so the path is whatever FixedPath
  // answers at that moment.
  return quelt::FixedPath("/Library/Keychains/SystemKeys");
}

// A folder that cannot be opened gives an empty list, just like an empty folder. The order is the
// one readdir yields, so a caller should assert the count before it uses an index.
std::vector<std::string> StoreEntries() {
  std::vector<std::string> entries;
  if (DIR* dir = opendir(StoreFolder().c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // readdir also lists the folder itself and its parent; counted in, a store with one key
      // would show three entries.
      if (name != "." && name != "..") {
        entries.push_back(name);
      }
    }
    closedir(dir);
  }
  return entries;
}

// Sorted because the tests compare whole lists and must not depend on the order of enumeration. A
// failing enumeration is recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value.
std::vector<quelt::PlatformString> AllKeys() {
  std::vector<quelt::PlatformString> names;
  EXPECT_EQ(cryptUtil::EnumerateKeys(std::regex(".*"), names), TlmStatus::Success);
  std::sort(names.begin(), names.end());
  return names;
}

// The key store belongs to root; without root its folder cannot be made root's.
class CryptUtilTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so a run without root reports these tests as
  // skipped, not failed.
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the key store needs root";
    }
  }
  // Built before SetUp and destroyed after the test body; the framework makes a new fixture, and
  // so a new root, for each test.
  TestRoot m_root;
};

TEST_F(CryptUtilTest, ProtectedDataComeBackOnlyThroughTheirKey) {
  // The length 4099 is no multiple of 16, so the data do not end on an even block.
  std::string binary(4096 + 3, '\0');
  for (size_t i = 0; i < binary.size(); ++i) {
    // The cast keeps the low 8 bits: i = 36 gives 252 and i = 37 gives 259, stored as 3. As 7 is
    // odd, the bytes run through all 256 values, zero included.
    binary[i] = static_cast<char>(i * 7);
  }
  for (const std::string& plain : {std::string("refresh-token-value"), std::string(), binary}) {
    std::string sealed;
    ASSERT_EQ(cryptUtil::EncryptData("TokenKey", plain, sealed, nullptr), TlmStatus::Success);
    // This covers the empty text too: its sealed form must still hold something.
    EXPECT_GT(sealed.size(), plain.size());
    EXPECT_EQ(sealed.find("refresh-token-value"), std::string::npos);
    std::string back;
    ASSERT_EQ(cryptUtil::DecryptData("TokenKey", sealed, back, nullptr), TlmStatus::Success);
    EXPECT_EQ(back, plain);
  }
  // The first protection made the key; later ones used it.
  EXPECT_EQ(AllKeys(), std::vector<quelt::PlatformString>{"TokenKey"});
}

TEST_F(CryptUtilTest, AnotherKeyOrChangedBytesFailToDecrypt) {
  std::string sealed;
  ASSERT_EQ(cryptUtil::EncryptData("KeyA", "secret", sealed, nullptr), TlmStatus::Success);
  std::string other;
  ASSERT_EQ(cryptUtil::EncryptData("KeyB", "other", other, nullptr), TlmStatus::Success);

  // Filled beforehand so that the check for an empty string proves the failing call cleared the
  // output.
  std::string out = "stale";
  // KeyB exists, so this failure comes from the data not matching the key; a name without a key is
  // told apart as NotFound.
  EXPECT_EQ(cryptUtil::DecryptData("KeyB", sealed, out, nullptr), TlmStatus::AuthenticateFail);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(cryptUtil::DecryptData("Missing", sealed, out, nullptr), TlmStatus::NotFound);
  EXPECT_EQ(AllKeys().size(), 2u);  // decryption never makes a key

  // One flipped bit at any of these places must be refused. Which error is reported is left open;
  // only Success is ruled out, and the output must be emptied each time.
  for (size_t at : {size_t{0}, size_t{64}, size_t{65}, sealed.size() / 2, sealed.size() - 1}) {
    SCOPED_TRACE(at);
    std::string changed = sealed;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    out = "stale";
    EXPECT_NE(cryptUtil::DecryptData("KeyA", changed, out, nullptr), TlmStatus::Success);
    EXPECT_TRUE(out.empty());
  }
  // Cut-off input must fail as well. Length 0 matters most: it must not be taken for a sealed
  // empty text.
  for (size_t length : {size_t{0}, size_t{10}, sealed.size() - 1}) {
    EXPECT_NE(cryptUtil::DecryptData("KeyA", sealed.substr(0, length), out, nullptr),
              TlmStatus::Success);
  }
}

// Three calls are made and two records expected: the successful encryption logs nothing, each
// failure logs once.
TEST_F(CryptUtilTest, FailuresAreLoggedWithoutTheData) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = quelt::log::CreateLogger("crypt", {sink});
  std::string sealed;
  ASSERT_EQ(cryptUtil::EncryptData("KeyA", "hunter2-token", sealed, logger), TlmStatus::Success);
  std::string changed = sealed;
  changed.back() = static_cast<char>(changed.back() ^ 0x55);
  std::string out;
  EXPECT_NE(cryptUtil::DecryptData("KeyA", changed, out, logger), TlmStatus::Success);
  EXPECT_EQ(cryptUtil::EncryptData("", "hunter2-token", out, logger), TlmStatus::InvalidParam);

  const auto texts = sink->Texts();
  // Asserted, not just expected, because the next line indexes the list. The first record belongs
  // to the failed decryption and names its key; the second comes from the empty name, so only the
  // absence of the data is checked there.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("KeyA"), std::string::npos) << texts[0];
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
}

TEST_F(CryptUtilTest, StoreFolderAndKeyFilesAreRootsAlone) {
  const mode_t previous = umask(0);  // the modes must not depend on the caller's mask
  std::string sealed;
  // The status is asserted only after the mask is restored. An ASSERT here would leave the
  // function on failure with the process-wide mask still 0.
  const TlmStatus status = cryptUtil::EncryptData("KeyA", "x", sealed, nullptr);
  umask(previous);
  ASSERT_EQ(status, TlmStatus::Success);

  struct stat info {};
  // lstat does not follow links, so a symbolic link in the folder's place would fail the directory
  // check.
  ASSERT_EQ(lstat(StoreFolder().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask 07777 takes in the set-user, set-group and sticky bits, so those must be clear too.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, 0u);
  const auto entries = StoreEntries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(lstat((StoreFolder() + "/" + entries[0]).c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(entries[0].find("KeyA"), std::string::npos);  // labels never reach a file name
}

TEST_F(CryptUtilTest, SignaturesVerifyOnlyForTheirDataAndKey) {
  std::string signature;
  ASSERT_EQ(cryptUtil::SignData("Signer", "message", signature), TlmStatus::Success);
  EXPECT_EQ(signature.size(), 64u);
  std::string otherSignature;
  ASSERT_EQ(cryptUtil::SignData("Other", "message", otherSignature), TlmStatus::Success);

  // The answer has two layers: the outer one says whether the check could be made, the inner one
  // whether the signature matches. A wrong, short or all-zero signature is therefore a plain
  // false, while a name without a key is the error NotFound.
  auto verified = cryptUtil::VerifySignature("Signer", "message", signature);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(*verified);
  for (auto [data, sig] : {std::pair<std::string, std::string>{"messagE", signature},
                           {"message", otherSignature},
                           {"message", signature.substr(0, 63)},
                           {"message", std::string(64, '\0')}}) {
    auto result = cryptUtil::VerifySignature("Signer", data, sig);
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
  }
  auto missing = cryptUtil::VerifySignature("Nobody", "message", signature);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), TlmStatus::NotFound);
}

TEST_F(CryptUtilTest, RemovesOnlyListedKeysWithThePrefix) {
  std::string sealed;
  for (const char* name : {"PrefixOne", "PrefixTwo", "Keep"}) {
    ASSERT_EQ(cryptUtil::EncryptData(name, "x", sealed, nullptr), TlmStatus::Success);
  }
  // PrefixOne is both listed and prefixed, so it goes. Keep is listed but lacks the prefix,
  // PrefixTwo has the prefix but is not listed, and both stay. PrefixGone has no key, which does
  // not spoil the Success.
  EXPECT_EQ(cryptUtil::RemoveKeys({"PrefixOne", "Keep", "PrefixGone"}, "Prefix",
                                  cryptUtil::RemoveKeyType::ListedWithPrefix),
            TlmStatus::Success);
  EXPECT_EQ(AllKeys(), (std::vector<quelt::PlatformString>{"Keep", "PrefixTwo"}));
  // The kind 1 is refused before anything is removed: PrefixTwo would qualify by list and prefix,
  // yet two keys remain.
  EXPECT_EQ(
      cryptUtil::RemoveKeys({"PrefixTwo"}, "Prefix", static_cast<cryptUtil::RemoveKeyType>(1)),
      TlmStatus::InvalidParam);
  EXPECT_EQ(AllKeys().size(), 2u);

  // Enumeration appends to the list it is given and keeps what was there.
  std::vector<quelt::PlatformString> found{"already there"};
  ASSERT_EQ(cryptUtil::EnumerateKeys(std::regex("^Pre"), found), TlmStatus::Success);
  EXPECT_EQ(found, (std::vector<quelt::PlatformString>{"already there", "PrefixTwo"}));
}

TEST_F(CryptUtilTest, TokenKeyRotationRemovesTheKeysOfEarlierRuns) {
  // The form GuidToString writes: upper case and no braces.
  const std::regex nameForm(
      "^TlmMemoryProtectKey-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-"
      "[0-9A-F]{4}-[0-9A-F]{12}$");
  const std::string guidText = guidutils::GuidToString(guidutils::NewGuid());
  std::string lower = guidText;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::string sealed;
  // Keys of this kind from earlier runs (either case, braces) and keys of others.
  const std::vector<std::string> earlier{
      "TlmMemoryProtectKey-{" + lower + "}", "TlmMemoryProtectKey-" + lower,
      "TlmMemoryProtectKey-notaguid", "OtherKey-" + guidText, "TlmMemoryProtectKey"};
  // The first two names end in a GUID and must go at the next rotation. The other three stay: one
  // has no GUID after the prefix, one has another prefix, one is the bare prefix.
  for (const std::string& name : earlier) {
    ASSERT_EQ(cryptUtil::EncryptData(name, "x", sealed, nullptr), TlmStatus::Success);
  }

  // The name is shared by the whole process and must still be empty here, so no test that rotates
  // the key, such as the next one, may run earlier in the same process.
  EXPECT_TRUE(cryptTokenUtil::TOKEN_KEY_NAME.empty());
  ASSERT_EQ(cryptTokenUtil::GenerateNewTokenCryptKey(), TlmStatus::Success);
  // A copy, because the next rotation replaces the shared name.
  const quelt::PlatformString first = cryptTokenUtil::TOKEN_KEY_NAME;
  EXPECT_TRUE(std::regex_match(first, nameForm)) << first;
  // The new name is absent from the list: rotation only chooses it, and the key is made at the
  // first encryption below.
  EXPECT_EQ(AllKeys(),
            (std::vector<quelt::PlatformString>{"OtherKey-" + guidText, "TlmMemoryProtectKey",
                                                "TlmMemoryProtectKey-notaguid"}));

  ASSERT_EQ(cryptUtil::EncryptData(first, "token", sealed, nullptr), TlmStatus::Success);
  ASSERT_EQ(cryptTokenUtil::GenerateNewTokenCryptKey(), TlmStatus::Success);
  const quelt::PlatformString second = cryptTokenUtil::TOKEN_KEY_NAME;
  EXPECT_NE(second, first);
  EXPECT_TRUE(std::regex_match(second, nameForm)) << second;
  std::string out;
  // The second rotation removed the first key, so what was sealed with it can no longer be opened.
  // The three keys left are the unrelated ones, as nothing has used the second name yet.
  EXPECT_EQ(cryptUtil::DecryptData(first, sealed, out, nullptr), TlmStatus::NotFound);
  EXPECT_EQ(AllKeys().size(), 3u);
}

TEST_F(CryptUtilTest, RepeatedStartsKeepOneTokenKeyInTheStore) {
  std::string sealed;
  for (int run = 0; run < 50; ++run) {
    ASSERT_EQ(cryptTokenUtil::GenerateNewTokenCryptKey(), TlmStatus::Success);
    ASSERT_EQ(cryptUtil::EncryptData(cryptTokenUtil::TOKEN_KEY_NAME, "token", sealed, nullptr),
              TlmStatus::Success);
  }
  // Each round removes the key of the round before and makes its own, so 50 rounds leave one. The
  // folder is counted as well, which would show a file left behind without a listed key.
  EXPECT_EQ(StoreEntries().size(), 1u);
  EXPECT_EQ(AllKeys(), std::vector<quelt::PlatformString>{cryptTokenUtil::TOKEN_KEY_NAME});
}

// Has no fixture and so runs without root too: an empty name has to be refused whether or not the
// store can be used.
TEST(CryptUtilNameTest, RefusesAnEmptyKeyName) {
  std::string out = "stale";
  EXPECT_EQ(cryptUtil::EncryptData("", "x", out, nullptr), TlmStatus::InvalidParam);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(cryptUtil::DecryptData("", "x", out, nullptr), TlmStatus::InvalidParam);
  EXPECT_EQ(cryptUtil::SignData("", "x", out), TlmStatus::InvalidParam);
  auto verified = cryptUtil::VerifySignature("", "x", "y");
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), TlmStatus::InvalidParam);
}

}  // namespace
}  // namespace telemetry
