/* A DLL whose only export has no name: importers reach it by ordinal. */
#include <windows.h>

__declspec(dllexport) int Triple(int x) { return 3 * x; }
