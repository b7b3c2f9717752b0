/* A library with the kind of thread-local variable that the shared libraries must not have. */
static __thread unsigned g_fixtureCounter __attribute__((tls_model("initial-exec")));

unsigned TlmTlsFixtureCount(void) { return ++g_fixtureCounter; }
