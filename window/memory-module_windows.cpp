// The in-memory DLL loader. Every read of the input buffer and of the mapped image is
// bounds-checked, so a truncated or corrupted image ends in an error, never a fault.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "memory-module.h"

namespace qs::memory {

// Holds everything that must be undone for one mapped image. MemoryLoadLibrary fills it step by
// step, and since each field starts out empty, release can take it apart after a failure at any
// step. The export and TLS directories are copied from the mapped headers so that lookups and
// detaching need not parse them again. Callers get it as an opaque pointer and give it back
// through MemoryFreeLibrary, which ends the life of every address taken from the image.
struct Module {
  unsigned char* base = nullptr;
  std::size_t size = 0;
  // One entry per successful LoadLibraryA, repeats included, because each call adds a reference
  // that needs its own FreeLibrary.
  std::vector<HMODULE> libraries;  // imports and export forwarders
  PRUNTIME_FUNCTION functionTable = nullptr;
  DWORD entryPoint = 0;
  IMAGE_DATA_DIRECTORY exports{};
  IMAGE_DATA_DIRECTORY tls{};
  bool attached = false;
};

namespace {

using DllEntry = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

// One GiB. It bounds SizeOfImage and, in at, the element count.
constexpr std::size_t kMaxImageSize = std::size_t{1} << 30;

// Compares by subtraction because offset + length could wrap: 0xFFFFFFFFFFFFFFF0 + 0x20 gives
// 0x10, which would look small. Here the first test already refuses that offset. A zero length
// exactly at the end is accepted.
bool inRange(std::uint64_t offset, std::uint64_t length, std::uint64_t total) {
  return offset <= total && length <= total - offset;
}

// An object of type T at `rva` inside the mapped image, or null when it does not fit.
template <class T>
T* at(const Module* m, std::uint64_t rva, std::uint64_t count = 1) {
  // Keeps the product in the next line from overflowing.
  if (count > kMaxImageSize / sizeof(T)) return nullptr;
  if (!inRange(rva, sizeof(T) * count, m->size)) return nullptr;
  return reinterpret_cast<T*>(m->base + rva);
}

// A NUL-terminated text at `rva` inside the image, or null.
const char* textAt(const Module* m, std::uint64_t rva) {
  // Must precede the search, whose length m->size - rva would otherwise wrap.
  if (rva >= m->size) return nullptr;
  const char* p = reinterpret_cast<const char*>(m->base + rva);
  return std::memchr(p, 0, m->size - rva) ? p : nullptr;
}

// An image may declare fewer directories than the array holds; those beyond its count are treated
// as absent. The empty entry is static so that the returned reference stays valid.
const IMAGE_DATA_DIRECTORY& directory(const IMAGE_NT_HEADERS64* nt, int index) {
  static const IMAGE_DATA_DIRECTORY none{};
  if (static_cast<DWORD>(index) >= nt->OptionalHeader.NumberOfRvaAndSizes) return none;
  return nt->OptionalHeader.DataDirectory[index];
}

// Reads the thread's last error, so it has to run before another system call replaces it.
std::string systemError(const std::string& what) { return what + " (error " + std::to_string(GetLastError()) + ")"; }

Error bad(const std::string& what) { return Error::make("invalid DLL image: " + what); }

// Windows has no write-only page, so write access brings read access with it. Execute plus read
// becomes PAGE_EXECUTE_READ, and read plus write becomes PAGE_READWRITE.
DWORD protectionFor(DWORD characteristics) {
  bool x = characteristics & IMAGE_SCN_MEM_EXECUTE;
  bool r = characteristics & IMAGE_SCN_MEM_READ;
  bool w = characteristics & IMAGE_SCN_MEM_WRITE;
  DWORD p;
  if (x)
    p = w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  else
    p = w ? PAGE_READWRITE : r ? PAGE_READONLY : PAGE_NOACCESS;
  // This flag is a modifier added to a protection, not a protection of its own.
  if (characteristics & IMAGE_SCN_MEM_NOT_CACHED) p |= PAGE_NOCACHE;
  return p;
}

// The callback list holds absolute addresses and ends with a zero. The addresses are right only
// after relocate has run, and the callbacks can execute only after protectSections.
void runTlsCallbacks(Module* m, DWORD reason) {
  if (!m->tls.VirtualAddress) return;
  auto* dir = at<IMAGE_TLS_DIRECTORY64>(m, m->tls.VirtualAddress);
  if (!dir || !dir->AddressOfCallBacks) return;
  auto base = reinterpret_cast<std::uint64_t>(m->base);
  std::uint64_t rva = dir->AddressOfCallBacks - base;  // wraps to a huge value when outside
  for (;; rva += sizeof(std::uint64_t)) {
    auto* slot = at<std::uint64_t>(m, rva);
    if (!slot || !*slot) return;
    if (*slot - base >= m->size) return;  // a callback outside the image is not ours to run
    reinterpret_cast<PIMAGE_TLS_CALLBACK> (*slot)(m->base, reason, nullptr);
  }
}

// Undoes whatever LoadLibrary got as far as.
void release(Module* m) {
  // The function table lies inside the image, so it is unregistered before the memory goes.
  // Libraries are freed in reverse order of loading. VirtualFree with MEM_RELEASE demands a size
  // of 0.
  if (m->functionTable) RtlDeleteFunctionTable(m->functionTable);
  for (auto it = m->libraries.rbegin(); it != m->libraries.rend(); ++it) ::FreeLibrary(*it);
  if (m->base) VirtualFree(m->base, 0, MEM_RELEASE);
  delete m;
}

// Adds delta, the actual base minus the preferred one, to each absolute address listed in the
// relocation table. With a preferred base of 0x180000000 and an actual one of 0x1C0000000, a
// stored 0x180001234 becomes 0x1C0001234.
Error relocate(Module* m, const IMAGE_NT_HEADERS64* nt, std::int64_t delta) {
  const IMAGE_DATA_DIRECTORY& dir = directory(nt, IMAGE_DIRECTORY_ENTRY_BASERELOC);
  // At the preferred base nothing needs changing, so even an image without relocations loads
  // there.
  if (delta == 0) return {};
  if ((nt->FileHeader.Characteristics & IMAGE_FILE_RELOCS_STRIPPED) || !dir.VirtualAddress || !dir.Size)
    return bad("no relocations, and the preferred base is taken");
  if (!inRange(dir.VirtualAddress, dir.Size, m->size)) return bad("relocations outside the image");
  std::uint64_t pos = dir.VirtualAddress, end = std::uint64_t{dir.VirtualAddress} + dir.Size;
  while (end - pos >= sizeof(IMAGE_BASE_RELOCATION)) {
    auto* block = at<IMAGE_BASE_RELOCATION>(m, pos);
    // The lower bound makes each pass advance by at least 8 bytes, so the loop ends; the upper
    // bound keeps end - pos from wrapping.
    if (block->SizeOfBlock < sizeof(IMAGE_BASE_RELOCATION) || block->SizeOfBlock > end - pos)
      return bad("malformed relocation block");
    // A block of 12 bytes has an 8-byte header and (12 - 8) / 2 = 2 entries.
    std::size_t count = (block->SizeOfBlock - sizeof(IMAGE_BASE_RELOCATION)) / sizeof(WORD);
    auto* entries = reinterpret_cast<const WORD*>(block + 1);
    for (std::size_t i = 0; i < count; ++i) {
      // The top four bits are the type and the low twelve the offset in the block's page: 0xA123
      // in a block at 0x1000 is type 10, DIR64, at 0x1123.
      int type = entries[i] >> 12;
      std::uint64_t target = std::uint64_t{block->VirtualAddress} + (entries[i] & 0xfff);
      switch (type) {
        // Padding that fills a block up to a multiple of four bytes.
        case IMAGE_REL_BASED_ABSOLUTE:
          break;
        case IMAGE_REL_BASED_DIR64: {
          auto* p = at<std::uint64_t>(m, target);
          if (!p) return bad("relocation outside the image");
          *p += static_cast<std::uint64_t>(delta);
          break;
        }
        case IMAGE_REL_BASED_HIGHLOW: {
          auto* p = at<DWORD>(m, target);
          if (!p) return bad("relocation outside the image");
          *p += static_cast<DWORD>(delta);
          break;
        }
        default:
          return bad("unsupported relocation type " + std::to_string(type));
      }
    }
    pos += block->SizeOfBlock;
  }
  return {};
}

// Loads each DLL the image names and writes the found addresses into its import slots. It needs
// the pages still writable, so it runs before protectSections.
Error resolveImports(Module* m, const IMAGE_NT_HEADERS64* nt) {
  const IMAGE_DATA_DIRECTORY& dir = directory(nt, IMAGE_DIRECTORY_ENTRY_IMPORT);
  if (!dir.VirtualAddress) return {};
  for (std::uint64_t rva = dir.VirtualAddress;; rva += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    auto* desc = at<IMAGE_IMPORT_DESCRIPTOR>(m, rva);
    if (!desc) return bad("import table outside the image");
    // A descriptor without a name ends the table.
    if (!desc->Name) return {};
    const char* dll = textAt(m, desc->Name);
    if (!dll) return bad("import name outside the image");
    HMODULE lib = ::LoadLibraryA(dll);
    if (!lib) return Error::make(systemError(std::string("cannot load ") + dll));
    // Recorded before its functions are looked up, so release also frees it when one of them is
    // missing.
    m->libraries.push_back(lib);
    // OriginalFirstThunk keeps the names while FirstThunk receives the addresses. When only
    // FirstThunk exists it serves as both, which works because each entry is read before it is
    // overwritten.
    DWORD lookup = desc->OriginalFirstThunk ? desc->OriginalFirstThunk : desc->FirstThunk;
    for (std::uint64_t i = 0;; ++i) {
      auto* name = at<std::uint64_t>(m, lookup + i * 8);
      auto* slot = at<std::uint64_t>(m, desc->FirstThunk + i * 8);
      if (!name || !slot) return bad("import thunks outside the image");
      if (!*name) break;
      FARPROC proc;
      std::string what;
      if (IMAGE_SNAP_BY_ORDINAL64(*name)) {
        auto ordinal = static_cast<WORD>(IMAGE_ORDINAL64(*name));
        // GetProcAddress takes an ordinal in place of the name pointer when all bits above the low
        // 16 are zero.
        proc = ::GetProcAddress(lib, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal)));
        what = "#" + std::to_string(ordinal);
      } else {
        // The name follows a two-byte hint, which is skipped.
        const char* fn = textAt(m, (*name & 0x7fffffff) + sizeof(WORD));
        if (!fn) return bad("import name outside the image");
        proc = ::GetProcAddress(lib, fn);
        what = fn;
      }
      if (!proc) return Error::make(std::string("import ") + dll + "!" + what + " not found");
      *slot = reinterpret_cast<std::uint64_t>(proc);
    }
  }
}

// Replaces the read-write protection used while loading with what each section asks for. It comes
// last because relocation, imports and the header update all write to the image.
Error protectSections(Module* m, const IMAGE_NT_HEADERS64* nt, const IMAGE_SECTION_HEADER* sections) {
  SYSTEM_INFO si;
  GetNativeSystemInfo(&si);
  DWORD page = si.dwPageSize;
  DWORD align = nt->OptionalHeader.SectionAlignment;
  DWORD old;
  if (align < page) {
    // Sections share pages: one protection for everything.
    if (!VirtualProtect(m->base, m->size, PAGE_EXECUTE_READWRITE, &old))
      return Error::make(systemError("VirtualProtect failed"));
    return {};
  }
  if (!VirtualProtect(m->base, nt->OptionalHeader.SizeOfHeaders, PAGE_READONLY, &old))
    return Error::make(systemError("VirtualProtect failed"));
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
    const IMAGE_SECTION_HEADER& s = sections[i];
    DWORD length = s.Misc.VirtualSize ? s.Misc.VirtualSize : s.SizeOfRawData;
    if (!length) continue;
    // Rounds up to whole alignment units: 0x1234 with an alignment of 0x1000 gives 0x2000. The
    // next line clips a last section whose rounded end would pass the image.
    std::uint64_t rounded = (std::uint64_t{length} + align - 1) / align * align;
    if (rounded > m->size - s.VirtualAddress) rounded = m->size - s.VirtualAddress;
    if (!VirtualProtect(m->base + s.VirtualAddress, rounded, protectionFor(s.Characteristics), &old))
      return Error::make(systemError("VirtualProtect failed"));
  }
  // The code was written as data, so stale instructions are dropped before the first call into it.
  FlushInstructionCache(GetCurrentProcess(), m->base, m->size);
  return {};
}

// Splits at the last dot, so "NTDLL.RtlAllocateHeap" gives the DLL "NTDLL" and the function
// "RtlAllocateHeap". Each lookup of a forwarded export adds another library reference, held until
// release.
Result<Proc> resolveForwarder(Module* m, const char* forward) {
  std::string text = forward;
  auto dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) return bad("malformed export forwarder " + text);
  std::string dll = text.substr(0, dot), fn = text.substr(dot + 1);
  HMODULE lib = ::LoadLibraryA(dll.c_str());
  if (!lib) return Error::make(systemError("cannot load " + dll));
  m->libraries.push_back(lib);
  FARPROC proc;
  if (fn[0] == '#') {
    unsigned long ordinal = std::strtoul(fn.c_str() + 1, nullptr, 10);
    // strtoul returns 0 when no digits follow the '#', so this refuses that case along with
    // ordinals over 16 bits.
    if (ordinal == 0 || ordinal > 0xffff) return bad("malformed export forwarder " + text);
    proc = ::GetProcAddress(lib, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal)));
  } else {
    proc = ::GetProcAddress(lib, fn.c_str());
  }
  if (!proc) return Error::make("forwarded export " + text + " not found");
  return reinterpret_cast<Proc>(proc);
}

// The export at index `index` of the function table.
Result<Proc> exportAt(Module* m, const IMAGE_EXPORT_DIRECTORY* dir, std::uint64_t index, const std::string& what) {
  if (index >= dir->NumberOfFunctions) return Error::make("export " + what + " not found");
  auto* functions = at<DWORD>(m, dir->AddressOfFunctions, dir->NumberOfFunctions);
  if (!functions) return bad("export table outside the image");
  DWORD rva = functions[index];
  // Unused ordinals have a zero in the function table.
  if (!rva) return Error::make("export " + what + " not found");
  // An address within the export directory itself points to a forwarder text, not to code.
  if (rva >= m->exports.VirtualAddress && rva - m->exports.VirtualAddress < m->exports.Size) {
    const char* forward = textAt(m, rva);
    if (!forward) return bad("export forwarder outside the image");
    return resolveForwarder(m, forward);
  }
  if (rva >= m->size) return bad("export " + what + " outside the image");
  return reinterpret_cast<Proc>(m->base + rva);
}

// Also catches a null module, so both forms of MemoryGetProcAddress answer it with an error.
Result<const IMAGE_EXPORT_DIRECTORY*> exportDirectory(Module* m) {
  if (!m || !m->exports.VirtualAddress) return Error::make("the image has no exports");
  auto* dir = at<IMAGE_EXPORT_DIRECTORY>(m, m->exports.VirtualAddress);
  if (!dir) return bad("export directory outside the image");
  return static_cast<const IMAGE_EXPORT_DIRECTORY*>(dir);
}

}  // namespace

// Checks the headers and sections against the buffer before allocating anything, then maps,
// relocates, binds imports, registers unwind data, sets protections and at last runs the image's
// code. Nothing mapped refers to the buffer, so the caller may drop it afterwards.
Result<Module*> MemoryLoadLibrary(const void* data, std::size_t size) {
  auto* bytes = static_cast<const unsigned char*>(data);
  if (!bytes || size < sizeof(IMAGE_DOS_HEADER)) return bad("too short");
  IMAGE_DOS_HEADER dos;
  // Copied out because the buffer may have any alignment.
  std::memcpy(&dos, bytes, sizeof dos);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE) return bad("no MZ signature");
  if (dos.e_lfanew < 0 || !inRange(static_cast<std::uint64_t>(dos.e_lfanew), sizeof(IMAGE_NT_HEADERS64), size))
    return bad("headers outside the file");
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, bytes + dos.e_lfanew, sizeof nt);
  if (nt.Signature != IMAGE_NT_SIGNATURE) return bad("no PE signature");
  if (nt.FileHeader.Machine != IMAGE_FILE_MACHINE_AMD64) return bad("not an x64 image");
  if (!(nt.FileHeader.Characteristics & IMAGE_FILE_DLL)) return bad("not a DLL");
  if (nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
      nt.FileHeader.SizeOfOptionalHeader < sizeof(IMAGE_OPTIONAL_HEADER64))
    return bad("no 64-bit optional header");
  const IMAGE_OPTIONAL_HEADER64& opt = nt.OptionalHeader;
  if (opt.NumberOfRvaAndSizes > IMAGE_NUMBEROF_DIRECTORY_ENTRIES) return bad("too many directories");
  DWORD align = opt.SectionAlignment;
  // A power of two shares no bit with its predecessor: 0x1000 & 0xFFF is 0, while 0x1800 & 0x17FF
  // is 0x1000.
  if (!align || (align & (align - 1))) return bad("bad section alignment");
  if (!opt.SizeOfImage || opt.SizeOfImage > kMaxImageSize) return bad("bad image size");
  if (opt.SizeOfHeaders > size || opt.SizeOfHeaders > opt.SizeOfImage) return bad("headers larger than the image");
  // Uses the optional header's stated size, which may exceed the structure's, to find the section
  // table.
  std::uint64_t sectionsAt = static_cast<std::uint64_t>(dos.e_lfanew) + sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER) +
                             nt.FileHeader.SizeOfOptionalHeader;
  WORD sectionCount = nt.FileHeader.NumberOfSections;
  if (!inRange(sectionsAt, std::uint64_t{sectionCount} * sizeof(IMAGE_SECTION_HEADER), size) ||
      sectionsAt + std::uint64_t{sectionCount} * sizeof(IMAGE_SECTION_HEADER) > opt.SizeOfHeaders)
    return bad("section table outside the headers");
  std::vector<IMAGE_SECTION_HEADER> sections(sectionCount);
  if (sectionCount) std::memcpy(sections.data(), bytes + sectionsAt, sectionCount * sizeof(IMAGE_SECTION_HEADER));
  for (const IMAGE_SECTION_HEADER& s : sections) {
    DWORD length = s.Misc.VirtualSize ? s.Misc.VirtualSize : s.SizeOfRawData;
    // Data past the virtual size is file padding: 0x200 raw bytes for a size of 0x150 copy only
    // 0x150. Where the raw data is shorter, the rest keeps the zeros VirtualAlloc supplies.
    DWORD raw = s.SizeOfRawData < length ? s.SizeOfRawData : length;
    if (s.VirtualAddress < opt.SizeOfHeaders || !inRange(s.VirtualAddress, length, opt.SizeOfImage))
      return bad("section outside the image");
    if (raw && !inRange(s.PointerToRawData, raw, size)) return bad("section data outside the file");
  }
  if (opt.AddressOfEntryPoint && opt.AddressOfEntryPoint >= opt.SizeOfImage)
    return bad("entry point outside the image");

  auto* m = new Module();
  m->size = opt.SizeOfImage;
  // Tries the preferred base first, which makes delta zero and relocation unnecessary; the
  // fallback below takes any free address.
  m->base = static_cast<unsigned char*>(
      VirtualAlloc(reinterpret_cast<void*>(opt.ImageBase), m->size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (!m->base)
    m->base = static_cast<unsigned char*>(VirtualAlloc(nullptr, m->size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (!m->base) {
    // Taken before release, whose system calls could change the last error.
    std::string e = systemError("cannot reserve memory for the image");
    release(m);
    return Error::make(e);
  }
  std::memcpy(m->base, bytes, opt.SizeOfHeaders);
  for (const IMAGE_SECTION_HEADER& s : sections) {
    DWORD length = s.Misc.VirtualSize ? s.Misc.VirtualSize : s.SizeOfRawData;
    DWORD raw = s.SizeOfRawData < length ? s.SizeOfRawData : length;
    if (raw) std::memcpy(m->base + s.VirtualAddress, bytes + s.PointerToRawData, raw);
  }
  auto* mapped = reinterpret_cast<IMAGE_NT_HEADERS64*>(m->base + dos.e_lfanew);
  auto delta = static_cast<std::int64_t>(reinterpret_cast<std::uint64_t>(m->base) - opt.ImageBase);

  // From here the first error skips the remaining steps and ends in the single release below.
  Error err = relocate(m, mapped, delta);
  if (!err) {
    // Code in the image that reads its own header then finds the real base. The header pages turn
    // read-only later.
    mapped->OptionalHeader.ImageBase = reinterpret_cast<std::uint64_t>(m->base);
    err = resolveImports(m, mapped);
  }
  if (!err) {
    const IMAGE_DATA_DIRECTORY& pdata = directory(mapped, IMAGE_DIRECTORY_ENTRY_EXCEPTION);
    // On x64 the system unwinds through these records; without them an exception crossing the
    // image's functions could not find its handler.
    if (pdata.VirtualAddress && pdata.Size >= sizeof(RUNTIME_FUNCTION)) {
      DWORD count = pdata.Size / sizeof(RUNTIME_FUNCTION);
      auto* table = at<RUNTIME_FUNCTION>(m, pdata.VirtualAddress, count);
      if (!table)
        err = bad("exception table outside the image");
      else if (RtlAddFunctionTable(table, count, reinterpret_cast<DWORD64>(m->base)))
        m->functionTable = table;
      else
        err = Error::make("cannot register the exception table");
    }
  }
  if (!err) {
    m->exports = directory(mapped, IMAGE_DIRECTORY_ENTRY_EXPORT);
    m->tls = directory(mapped, IMAGE_DIRECTORY_ENTRY_TLS);
    if (m->tls.VirtualAddress && !at<IMAGE_TLS_DIRECTORY64>(m, m->tls.VirtualAddress))
      err = bad("TLS directory outside the image");
  }
  if (!err) err = protectSections(m, mapped, sections.data());
  if (err) {
    release(m);
    return err;
  }

  // TLS callbacks precede the entry point, the order the Windows loader uses.
  runTlsCallbacks(m, DLL_PROCESS_ATTACH);
  m->entryPoint = opt.AddressOfEntryPoint;
  if (m->entryPoint) {
    auto entry = reinterpret_cast<DllEntry>(m->base + m->entryPoint);
    if (!entry(reinterpret_cast<HINSTANCE>(m->base), DLL_PROCESS_ATTACH, nullptr)) {
      // A refused attach is still followed by a detach, as Windows does, so that the DLL can undo
      // what it began.
      entry(reinterpret_cast<HINSTANCE>(m->base), DLL_PROCESS_DETACH, nullptr);
      runTlsCallbacks(m, DLL_PROCESS_DETACH);
      release(m);
      return Error::make("the DLL's entry point refused to attach");
    }
  }
  m->attached = true;
  return m;
}

Result<Proc> MemoryGetProcAddress(Module* m, const char* name) {
  if (!name) return Error::make("no export name");
  Result<const IMAGE_EXPORT_DIRECTORY*> dir = exportDirectory(m);
  if (dir.err) return dir.err;
  const IMAGE_EXPORT_DIRECTORY* d = dir.value;
  if (!d->NumberOfNames) return Error::make(std::string("export ") + name + " not found");
  auto* names = at<DWORD>(m, d->AddressOfNames, d->NumberOfNames);
  auto* ordinals = at<WORD>(m, d->AddressOfNameOrdinals, d->NumberOfNames);
  if (!names || !ordinals) return bad("export names outside the image");
  // A linear search, so it does not depend on the names being sorted. Entry i of the ordinals
  // belongs to name i and is already an index into the function table, with no base to subtract.
  for (DWORD i = 0; i < d->NumberOfNames; ++i) {
    const char* candidate = textAt(m, names[i]);
    if (candidate && std::strcmp(candidate, name) == 0) return exportAt(m, d, ordinals[i], name);
  }
  return Error::make(std::string("export ") + name + " not found");
}

Result<Proc> MemoryGetProcAddress(Module* m, std::uint16_t ordinal) {
  Result<const IMAGE_EXPORT_DIRECTORY*> dir = exportDirectory(m);
  if (dir.err) return dir.err;
  std::string what = "#" + std::to_string(ordinal);
  if (ordinal < dir.value->Base) return Error::make("export " + what + " not found");
  // Public ordinals start at Base: with a base of 5, ordinal 7 is index 2.
  return exportAt(m, dir.value, ordinal - dir.value->Base, what);
}

void MemoryFreeLibrary(Module* m) {
  if (!m) return;
  // The image's own code runs here for the last time, so its memory and imports must still be in
  // place; release follows.
  if (m->attached) {
    runTlsCallbacks(m, DLL_PROCESS_DETACH);
    if (m->entryPoint)
      reinterpret_cast<DllEntry>(m->base + m->entryPoint)(reinterpret_cast<HINSTANCE>(m->base), DLL_PROCESS_DETACH,
                                                          nullptr);
  }
  release(m);
}

std::uintptr_t MemoryCall(Proc proc, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c, std::uintptr_t d) {
  using Fn = std::uintptr_t (*)(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t);
  // The x64 convention passes the first four integer arguments in registers, so a function with
  // fewer parameters ignores the extra ones. Floating-point arguments travel in other registers
  // and cannot be passed this way.
  return reinterpret_cast<Fn>(proc)(a, b, c, d);
}

}  // namespace qs::memory
