// The DLL the in-memory loader is tested with: absolute pointers (relocations), imports
// from kernel32 by name and from qs-test-ordinal.dll by ordinal, a TLS callback, an entry
// point, exports by name and by ordinal only, a forwarder, and a C++ exception.
#include <windows.h>

#include <stdexcept>

extern "C" int Triple(int);  // qs-test-ordinal.dll, ordinal 7

namespace {
int attachCount = 0;
int tlsAttachCount = 0;
int counter = 0;
const char* const greetings[] = {"hello", "world"};
int twice(int x) { return 2 * x; }
int square(int x) { return x * x; }
int (*const table[])(int) = {twice, square};

void NTAPI tlsCallback(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_PROCESS_ATTACH) ++tlsAttachCount;
}
}  // namespace

extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK qsTestTlsCallback = tlsCallback;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    if (GetEnvironmentVariableA("QS_TEST_REFUSE_ATTACH", nullptr, 0)) return FALSE;
    ++attachCount;
  }
  return TRUE;
}

extern "C" {
int AttachCount() { return attachCount; }
int TlsAttachCount() { return tlsAttachCount; }
long long Sum4(long long a, long long b, long long c, long long d) { return a + 2 * b + 3 * c + 4 * d; }
const char* Greeting(int i) { return greetings[i & 1]; }
int CallThroughTable(int i, int x) { return table[i & 1](x); }
int TripleViaOrdinal(int x) { return Triple(x); }
DWORD ProcessId() { return GetCurrentProcessId(); }
int Counter() { return ++counter; }
int CatchesException() {
  try {
    throw std::runtime_error("thrown inside the image");
  } catch (const std::exception&) {
    return 42;
  }
}
int Hidden() { return 99; }
}
