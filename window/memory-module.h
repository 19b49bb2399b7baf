// An in-memory DLL loader: maps a 64-bit DLL image held in a byte buffer into the
// process and calls its exports, without the image ever touching the disk.
//
// Supported: section mapping with their protections, base relocations (DIR64, HIGHLOW),
// imports by name and by ordinal (loaded with LoadLibrary), exception tables (.pdata),
// TLS callbacks, the entry point, exports by name and ordinal including forwarders.
// Not supported: implicit TLS data blocks of the image (its TLS index is left as it is),
// resources, delay-load descriptors (resolved lazily by the image's own helper).
#pragma once

#include <cstddef>
#include <cstdint>

#include "error.h"

namespace qs::memory {

struct Module;  // opaque

using Proc = void*;

// Maps and initialises the image. A malformed or refused image gives an error and
// leaves nothing behind.
Result<Module*> MemoryLoadLibrary(const void* data, std::size_t size);
Result<Proc> MemoryGetProcAddress(Module* module, const char* name);
Result<Proc> MemoryGetProcAddress(Module* module, std::uint16_t ordinal);
// Detaches the image (entry point and TLS callbacks with DLL_PROCESS_DETACH), releases its
// imports and its memory.
void MemoryFreeLibrary(Module* module);

// Calls `proc` with up to four machine-word arguments; returns its first result word.
std::uintptr_t MemoryCall(Proc proc, std::uintptr_t a = 0, std::uintptr_t b = 0, std::uintptr_t c = 0,
                          std::uintptr_t d = 0);

}  // namespace qs::memory
