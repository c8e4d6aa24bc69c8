/* Stand-in for bcryptprimitives.dll in the throw-away Wine prefix of scripts/windows-test.sh.
 * Wine 8.0 (Debian bookworm) has no such module, while Windows 10 and later ship one that exports
 * ProcessPrng. This one answers from BCryptGenRandom, the system-preferred generator that Wine
 * implements, and counts its calls so that a test can tell that the program really went through
 * ProcessPrng. Only ever installed into a test prefix; never shipped. */
#include <windows.h>
#include <bcrypt.h>

static volatile LONG64 process_prng_calls;

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  InterlockedIncrement64(&process_prng_calls);
  while (size > 0) {
    ULONG chunk = size > 0x10000000 ? 0x10000000 : (ULONG)size;
    if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      /* ProcessPrng never fails; a stand-in that cannot deliver must not pretend it did. */
      FatalAppExitW(0, L"bcryptprimitives stand-in: BCryptGenRandom failed");
    }
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}

/* Number of ProcessPrng calls so far; only this stand-in has it. */
__declspec(dllexport) LONG64 WINAPI VeltroStandInProcessPrngCalls(void) {
  return InterlockedCompareExchange64(&process_prng_calls, 0, 0);
}
