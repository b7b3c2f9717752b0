// Cost of the key store's hot paths: the token-key rotation that runs at
// every start of the daemon (list, remove the old key, add a new one) and the
// protection, recovery and signing of a token-sized secret with a stored key.
//
// The store lives in a private TLM_ROOT folder under /tmp; run as root.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/fixedPath.h"
#include "keyStore.h"

namespace {

using platform::security::Bytes;
using platform::security::EcKey;
using platform::security::Fault;
using platform::security::KeyStore;

// A private root for the whole run.
class BenchRoot {
 public:
  BenchRoot() {
    char pattern[] = "/tmp/security_bench.XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      m_path = pattern;
      setenv(quelt::kFixedPathRootVariable, m_path.c_str(), 1);
    }
  }
  ~BenchRoot() {
    nftw(
        m_path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }

 private:
  std::string m_path;
};

BenchRoot g_root;

void BM_TokenKeyRotation(benchmark::State& state) {
  KeyStore store = KeyStore::System();
  int serial = 0;
  for (auto _ : state) {
    auto labels = store.Labels();
    for (const std::string& label : labels.value) {
      store.Remove(label);
    }
    auto key = EcKey::Generate();
    if (store.Add("TlmMemoryProtectKey-" + std::to_string(serial++), key.value) != Fault::kNone) {
      state.SkipWithError("the key store refused the key (not running as root?)");
      break;
    }
  }
}
BENCHMARK(BM_TokenKeyRotation)->Unit(benchmark::kMicrosecond);

// Find the stored key and protect a token with it, as each protection does.
void BM_ProtectToken(benchmark::State& state) {
  KeyStore store = KeyStore::System();
  store.Remove("bench-protect");
  store.Add("bench-protect", EcKey::Generate().value);
  Bytes token(64, 0x5A);
  for (auto _ : state) {
    auto key = store.Find("bench-protect");
    auto sealed = key.value.Encrypt(token);
    benchmark::DoNotOptimize(sealed.value.data());
  }
}
BENCHMARK(BM_ProtectToken)->Unit(benchmark::kMicrosecond);

void BM_RecoverToken(benchmark::State& state) {
  KeyStore store = KeyStore::System();
  store.Remove("bench-recover");
  store.Add("bench-recover", EcKey::Generate().value);
  Bytes sealed = store.Find("bench-recover").value.Encrypt(Bytes(64, 0x5A)).value;
  for (auto _ : state) {
    auto key = store.Find("bench-recover");
    auto plain = key.value.Decrypt(sealed);
    benchmark::DoNotOptimize(plain.value.data());
  }
}
BENCHMARK(BM_RecoverToken)->Unit(benchmark::kMicrosecond);

void BM_SignAndVerify(benchmark::State& state) {
  EcKey key = EcKey::Generate().value;
  Bytes message(64, 0x33);
  for (auto _ : state) {
    auto signature = key.Sign(message);
    auto valid = key.Verify(message, signature.value);
    benchmark::DoNotOptimize(valid.value);
  }
}
BENCHMARK(BM_SignAndVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
