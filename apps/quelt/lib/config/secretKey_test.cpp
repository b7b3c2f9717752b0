#include "config/secretKey.h"

#include <gtest/gtest.h>

namespace quelt::config {
namespace {

TEST(SecretKeyTest, NamesSecretsByWordOrEnding) {
  struct Case {
    const char* key;
    bool secret;
  };
  const Case cases[] = {
      {"Proxy/Password", true},
      {"db/PASSWORD_FILE", true},
      {"Uplink/ClientSecret", true},
      {"Auth/token", true},
      {"Tokens/Refresh", true},
      {"Credentials/User", true},
      {"Tls/PrivateKey", true},
      {"ApiKey", true},
      {"monkey", true},
      {"KeyboardTracker/Enabled", false},
      {"Log/LogLevel", false},
      {"Keys/Count", false},
      {"", false},
      {"ke", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSecretKey(Key(c.key)), c.secret) << c.key;
  }
}

}  // namespace
}  // namespace quelt::config
