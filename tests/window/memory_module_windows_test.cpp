// The in-memory DLL loader with a DLL built for it (tests/windows-window/test-module.cpp).
#include "memory-module.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using qs::memory::MemoryCall;
using qs::memory::MemoryFreeLibrary;
using qs::memory::MemoryGetProcAddress;
using qs::memory::MemoryLoadLibrary;
using qs::memory::Module;

std::string besideTest(const char* name) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  return p.substr(0, p.find_last_of("\\/") + 1) + name;
}

// Binary mode keeps line-ending translation from changing the image. A file that cannot be opened
// gives an empty vector, not an error.
std::vector<unsigned char> testImage() {
  std::ifstream in(besideTest("qs-test-module.dll"), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failed lookup is recorded as a non-fatal failure and gives 0, so the calling test carries on.
// Arguments left out are passed as zero words.
std::uintptr_t call(Module* m, const char* name, std::uintptr_t a = 0, std::uintptr_t b = 0, std::uintptr_t c = 0,
                    std::uintptr_t d = 0) {
  auto proc = MemoryGetProcAddress(m, name);
  EXPECT_FALSE(proc.err) << name << ": " << proc.err.message();
  return proc.err ? 0 : MemoryCall(proc.value, a, b, c, d);
}

// Offsets into the file image, found by reading its headers.
struct Layout {
  // This refers to the caller's vector: edits land in it directly, and pointers handed out below
  // last only until it is resized.
  std::vector<unsigned char>& bytes;
  // The offset is read afresh on each call, so once e_lfanew has been damaged neither this nor
  // anything built on it may be used.
  IMAGE_NT_HEADERS64* nt() { return reinterpret_cast<IMAGE_NT_HEADERS64*>(&bytes[dos()->e_lfanew]); }
  IMAGE_DOS_HEADER* dos() { return reinterpret_cast<IMAGE_DOS_HEADER*>(bytes.data()); }
  IMAGE_SECTION_HEADER* sections() { return IMAGE_FIRST_SECTION(nt()); }
  // Sections lie at different offsets in the file and in memory. With VirtualAddress 0x2000 and
  // PointerToRawData 0x600, rva 0x2010 becomes 0x610. An rva in no section fails the test and
  // gives 0, the start of the file.
  std::size_t fileOffset(DWORD rva) {
    for (WORD i = 0; i < nt()->FileHeader.NumberOfSections; ++i) {
      auto& s = sections()[i];
      // The bound is the size in the file, not in memory: data that is only zero-filled at load
      // time has no file offset.
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData)
        return rva - s.VirtualAddress + s.PointerToRawData;
    }
    ADD_FAILURE() << "rva " << rva << " not in the file";
    return 0;
  }
  IMAGE_DATA_DIRECTORY& dir(int i) { return nt()->OptionalHeader.DataDirectory[i]; }
  template <class T>
  T* atRva(DWORD rva) {
    return reinterpret_cast<T*>(&bytes[fileOffset(rva)]);
  }
};

TEST(MemoryModule, LoadsCallsAndInitialisesOnce) {
  std::vector<unsigned char> image = testImage();
  // Stops here when the DLL was not found beside the test, since testImage then returns no bytes.
  ASSERT_GT(image.size(), 4096u);
  auto loaded = MemoryLoadLibrary(image.data(), image.size());
  ASSERT_FALSE(loaded.err) << loaded.err.message();
  Module* m = loaded.value;

  EXPECT_EQ(call(m, "AttachCount"), 1u);
  EXPECT_EQ(call(m, "TlsAttachCount"), 1u);
  // Four word arguments arrive in order.
  EXPECT_EQ(call(m, "Sum4", 1, 2, 3, 4), 30u);
  // Pointers stored in the image's data were relocated.
  EXPECT_STREQ(reinterpret_cast<const char*>(call(m, "Greeting", 1)), "world");
  // A 32-bit result defines only the lower half of the x64 return register, so such results are
  // narrowed before they are compared.
  EXPECT_EQ(static_cast<int>(call(m, "CallThroughTable", 1, 7)), 49);
  // Imports: kernel32 by name, qs-test-ordinal.dll by ordinal.
  EXPECT_EQ(static_cast<DWORD>(call(m, "ProcessId")), GetCurrentProcessId());
  EXPECT_EQ(static_cast<int>(call(m, "TripleViaOrdinal", 5)), 15);
  // The exception table is registered: a C++ exception unwinds inside the image.
  EXPECT_EQ(static_cast<int>(call(m, "CatchesException")), 42);
  // Calls do not initialise again.
  EXPECT_EQ(call(m, "AttachCount"), 1u);
  EXPECT_EQ(call(m, "TlsAttachCount"), 1u);

  // Exports by ordinal: a named one, one without a name, and a forwarder.
  auto byName = MemoryGetProcAddress(m, "Sum4");
  // The uint16_t argument selects the lookup by ordinal, while a string selects the lookup by
  // name. Both must lead to the same address.
  auto byOrdinal = MemoryGetProcAddress(m, static_cast<std::uint16_t>(3));
  ASSERT_FALSE(byOrdinal.err) << byOrdinal.err.message();
  EXPECT_EQ(byName.value, byOrdinal.value);
  auto hidden = MemoryGetProcAddress(m, static_cast<std::uint16_t>(10));
  ASSERT_FALSE(hidden.err) << hidden.err.message();
  EXPECT_EQ(MemoryCall(hidden.value), 99u);
  EXPECT_TRUE(MemoryGetProcAddress(m, "Hidden").err);
  auto forwarded = MemoryGetProcAddress(m, "ForwardedTickCount");
  ASSERT_FALSE(forwarded.err) << forwarded.err.message();
  // A forwarder has no code in this image; it must resolve to the very address the system gives
  // for the target function.
  EXPECT_EQ(forwarded.value, reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount")));

  // Unknown exports are errors, not faults.
  for (std::uint16_t ordinal : {0, 12, 65535}) EXPECT_TRUE(MemoryGetProcAddress(m, ordinal).err);
  auto missing = MemoryGetProcAddress(m, "NoSuchExport");
  ASSERT_TRUE(missing.err);
  EXPECT_NE(missing.err.message().find("NoSuchExport"), std::string::npos);
  // Freed last, because the procedure addresses and strings obtained above point into the image.
  MemoryFreeLibrary(m);
}

TEST(MemoryModule, TwoCopiesKeepTheirOwnData) {
  // The second copy cannot sit at the preferred base, so it runs relocated.
  std::vector<unsigned char> image = testImage();
  auto a = MemoryLoadLibrary(image.data(), image.size());
  auto b = MemoryLoadLibrary(image.data(), image.size());
  ASSERT_FALSE(a.err) << a.err.message();
  ASSERT_FALSE(b.err) << b.err.message();
  EXPECT_EQ(call(a.value, "Counter"), 1u);
  EXPECT_EQ(call(a.value, "Counter"), 2u);
  // The first copy has already counted to 2, so data shared between the copies would give 3 here.
  EXPECT_EQ(call(b.value, "Counter"), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(call(b.value, "Greeting", 0)), "hello");
  MemoryFreeLibrary(a.value);
  // Freeing the first copy must leave the second one mapped, with its count intact.
  EXPECT_EQ(call(b.value, "Counter"), 2u);
  MemoryFreeLibrary(b.value);
  // Freed and loaded again: a fresh image, initialised once more.
  auto c = MemoryLoadLibrary(image.data(), image.size());
  ASSERT_FALSE(c.err) << c.err.message();
  EXPECT_EQ(call(c.value, "AttachCount"), 1u);
  EXPECT_EQ(call(c.value, "Counter"), 1u);
  MemoryFreeLibrary(c.value);
}

// One way to spoil a good image: `apply` edits a copy of it in place, and the loader must then
// refuse that copy with an error containing `expected`.
struct Damage {
  const char* name;
  std::function<void(Layout&)> apply;
  const char* expected;  // part of the error text
};

TEST(MemoryModule, RefusesMalformedImages) {
  const std::vector<unsigned char> good = testImage();
  const Damage cases[] = {
      {"no MZ", [](Layout& l) { l.dos()->e_magic = 0x4d5a; }, "MZ"},
      {"headers past the end", [](Layout& l) { l.dos()->e_lfanew = 0x7ffffff0; }, "headers"},
      {"negative header offset", [](Layout& l) { l.dos()->e_lfanew = -8; }, "headers"},
      {"no PE signature", [](Layout& l) { l.nt()->Signature = 0x4551; }, "PE"},
      {"32-bit machine", [](Layout& l) { l.nt()->FileHeader.Machine = IMAGE_FILE_MACHINE_I386; }, "x64"},
      {"not a DLL", [](Layout& l) { l.nt()->FileHeader.Characteristics &= ~IMAGE_FILE_DLL; }, "DLL"},
      {"image size zero", [](Layout& l) { l.nt()->OptionalHeader.SizeOfImage = 0; }, "size"},
      {"image size huge", [](Layout& l) { l.nt()->OptionalHeader.SizeOfImage = 0xfff00000; }, "size"},
      {"section alignment zero", [](Layout& l) { l.nt()->OptionalHeader.SectionAlignment = 0; }, "alignment"},
      {"too many sections", [](Layout& l) { l.nt()->FileHeader.NumberOfSections = 0xffff; }, "section"},
      {"section beyond the image", [](Layout& l) { l.sections()[0].VirtualAddress = 0xfffff000; }, "section"},
      {"section data beyond the file", [](Layout& l) { l.sections()[0].PointerToRawData = 0x7fffff00; },
       "section data"},
      {"entry point beyond the image", [](Layout& l) { l.nt()->OptionalHeader.AddressOfEntryPoint = 0xfffffff0; },
       "entry"},
      {"relocation block of size zero",
       [](Layout& l) {
         // A block's size is also the step to the next block, so a walk that accepted zero would
         // never advance.
         l.atRva<IMAGE_BASE_RELOCATION>(l.dir(IMAGE_DIRECTORY_ENTRY_BASERELOC).VirtualAddress)->SizeOfBlock = 0;
         l.nt()->OptionalHeader.ImageBase = 0x10000;  // force relocation
       },
       "relocation"},
      {"relocation pointing outside",
       [](Layout& l) {
         // The block's page address now lies far beyond the image, so applying its entries would
         // write outside it.
         l.atRva<IMAGE_BASE_RELOCATION>(l.dir(IMAGE_DIRECTORY_ENTRY_BASERELOC).VirtualAddress)->VirtualAddress =
             0x7ffff000;
         l.nt()->OptionalHeader.ImageBase = 0x10000;
       },
       "relocation"},
      {"relocations stripped",
       [](Layout& l) {
         // Without a relocation table an image can run only at its preferred base, which the next
         // line changes.
         l.dir(IMAGE_DIRECTORY_ENTRY_BASERELOC) = {};
         l.nt()->OptionalHeader.ImageBase = 0x10000;
       },
       "relocations"},
      {"import table outside", [](Layout& l) { l.dir(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress = 0x7ffffff0; },
       "import"},
      {"missing imported DLL",
       [](Layout& l) {
         auto* desc = l.atRva<IMAGE_IMPORT_DESCRIPTOR>(l.dir(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress);
         char* name = l.atRva<char>(desc->Name);
         // The eleven characters and the zero at index 11 overwrite the first import's DLL name in
         // place, so the old name needs at least that much room.
         std::memcpy(name, "qs-none.dll", 11);
         name[11] = 0;
       },
       "cannot load qs-none.dll"},
      {"missing imported function",
       [](Layout& l) {
         auto* desc = l.atRva<IMAGE_IMPORT_DESCRIPTOR>(l.dir(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress);
         auto* thunk = l.atRva<std::uint64_t>(desc->OriginalFirstThunk);
         // A thunk for an import by name holds the rva of a two-byte hint followed by the name,
         // hence the 2. The first import of the first DLL must therefore be by name, not by
         // ordinal.
         char* fn = l.atRva<char>(static_cast<DWORD>(*thunk) + 2);
         fn[0] = 'Q';
         fn[1] = 'q';
       },
       "not found"},
      {"import name outside",
       [](Layout& l) {
         // The value written below has the top bit clear, so it reads as the rva of a name, not as
         // an ordinal.
         auto* desc = l.atRva<IMAGE_IMPORT_DESCRIPTOR>(l.dir(IMAGE_DIRECTORY_ENTRY_IMPORT).VirtualAddress);
         *l.atRva<std::uint64_t>(desc->OriginalFirstThunk) = 0x7ffffff0;
       },
       "import"},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    // Each case starts from an undamaged copy, so damage does not add up from one case to the
    // next.
    std::vector<unsigned char> bad = good;
    Layout l{bad};
    d.apply(l);
    auto r = MemoryLoadLibrary(bad.data(), bad.size());
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message().find(d.expected), std::string::npos) << r.err.message();
  }
}

TEST(MemoryModule, RefusesTruncatedImages) {
  const std::vector<unsigned char> good = testImage();
  EXPECT_TRUE(MemoryLoadLibrary(nullptr, 0).err);
  // One byte short of the last section's data (a symbol table may follow it).
  std::vector<unsigned char> copy = good;
  Layout l{copy};
  std::size_t dataEnd = 0;
  for (WORD i = 0; i < l.nt()->FileHeader.NumberOfSections; ++i) {
    auto& s = l.sections()[i];
    // Raw data is padded to the file alignment. With VirtualSize 0x123 and 0x200 raw bytes only
    // 0x123 count; a VirtualSize of zero, or one above the raw size, leaves the raw size.
    DWORD used = s.Misc.VirtualSize && s.Misc.VirtualSize < s.SizeOfRawData ? s.Misc.VirtualSize : s.SizeOfRawData;
    if (used) dataEnd = std::max<std::size_t>(dataEnd, s.PointerToRawData + used);
  }
  // 63 and 64 fall on either side of a complete DOS header, and the last size lacks just one byte
  // of needed section data.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{200},
                           std::size_t{1024}, good.size() / 2, dataEnd - 1}) {
    SCOPED_TRACE(size);
    // The cut bytes get a buffer of their own, so a read past the end cannot quietly find the rest
    // of the good image.
    std::vector<unsigned char> cut(good.begin(), good.begin() + size);
    auto r = MemoryLoadLibrary(cut.data(), cut.size());
    EXPECT_TRUE(r.err);
  }
}

TEST(MemoryModule, EntryPointRefusalUnloadsTheImage) {
  std::vector<unsigned char> image = testImage();
  SetEnvironmentVariableA("QS_TEST_REFUSE_ATTACH", "1");
  auto r = MemoryLoadLibrary(image.data(), image.size());
  // Null removes the variable. This comes before the assertions because a failing ASSERT returns
  // at once and would leave it set for later loads.
  SetEnvironmentVariableA("QS_TEST_REFUSE_ATTACH", nullptr);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("entry point"), std::string::npos) << r.err.message();
  // The same bytes load once the variable is gone, so the refusal came from the entry point and
  // not from the image.
  auto again = MemoryLoadLibrary(image.data(), image.size());
  ASSERT_FALSE(again.err) << again.err.message();
  MemoryFreeLibrary(again.value);
}

}  // namespace
