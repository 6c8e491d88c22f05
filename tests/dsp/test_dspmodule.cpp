// The staged DSP module library as a program sees it: loaded into the
// process-wide module handle, creating its classes from its own registry, and
// exporting nothing but its four entry points.
#include <elf.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "coheld.h"
#include "module.h"
#include "qmsmodule.h"

namespace {

const std::string LibraryPath = std::string(QM_STAGE_DIR) + "/lib/libqmdsp.so.0";

// Names of the symbols the library defines in its dynamic symbol table,
// i.e. what a host can bind to.
std::set<std::string> exportedSymbols(const std::string& path)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    std::vector<char> image(file ? static_cast<std::size_t>(file.tellg()) : 0);
    file.seekg(0);
    file.read(image.data(), static_cast<std::streamsize>(image.size()));
    std::set<std::string> names;
    if (image.size() < sizeof(Elf64_Ehdr))
        return names;
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    if (header->e_ident[EI_CLASS] != ELFCLASS64 ||
        header->e_shoff + uint64_t(header->e_shnum) * sizeof(Elf64_Shdr) > image.size())
        return names;
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM || sections[i].sh_link >= header->e_shnum)
            continue;
        const Elf64_Shdr& strings = sections[sections[i].sh_link];
        if (sections[i].sh_offset + sections[i].sh_size > image.size() ||
            strings.sh_offset + strings.sh_size > image.size())
            return names;
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
        const uint64_t count = sections[i].sh_size / sizeof(Elf64_Sym);
        for (uint64_t s = 0; s < count; ++s) {
            const int binding = ELF64_ST_BIND(symbols[s].st_info);
            if (symbols[s].st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK))
                continue;
            names.insert(image.data() + strings.sh_offset + symbols[s].st_name);
        }
    }
    return names;
}

TEST(DspModule, ExportsExactlyItsFourEntryPoints)
{
    const std::set<std::string> expected = {"MdlCreateClass", "MdlModuleID", "MdlRegisterModuleInstance",
                                            "MdlRegisterModulePath"};
    EXPECT_EQ(exportedSymbols(LibraryPath), expected);

    void* handle = MdlLoadLibrary(LibraryPath.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(MdlGetProcAddress(handle, "MdlCreateClass", 0), nullptr);
    // The library's own runtime stays its own.
    EXPECT_EQ(MdlGetProcAddress(handle, "ParentModuleInstance", 0), nullptr);
    EXPECT_EQ(MdlGetProcAddress(handle, "ThisModuleName", 0), nullptr);
    EXPECT_EQ(MdlGetProcAddress(handle, "_ZN16OsiClassRegistry5flushEv", 0), nullptr);
    MdlFreeLibrary(handle);
}

TEST(DspModule, LoadsIntoTheProcessModuleAndCreatesFromItsOwnRegistry)
{
    ASSERT_NE(Module, nullptr);
    EXPECT_FALSE(Module->isValid());
    EXPECT_EQ(Module->create(MdlYieldHandlerClassId, 1), nullptr);

    ASSERT_TRUE(Module->load(LibraryPath.c_str()));
    EXPECT_STREQ(Module->moduleName(), LibraryPath.c_str());
    const std::string id = Module->moduleID();
    ASSERT_EQ(id.size(), 8u);
    for (char c : id)
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << id;

    // Another handle on the same file shares the loaded library.
    OsiModule other((std::string(QM_STAGE_DIR) + "/bin/../lib/libqmdsp.so.0").c_str());
    ASSERT_TRUE(other.isValid());
    EXPECT_STREQ(other.moduleName(), Module->moduleName());

    auto* handler = static_cast<MdlYieldHandler*>(Module->create(MdlYieldHandlerClassId, 1));
    auto* twin = static_cast<MdlYieldHandler*>(other.create(MdlYieldHandlerClassId, 1));
    ASSERT_NE(handler, nullptr);
    ASSERT_NE(twin, nullptr);
    EXPECT_STREQ(handler->className(), "MdlYieldProc");
    auto proc = [] {};
    handler->setYieldProc(proc);
    EXPECT_EQ(twin->yieldProc(), proc);
    EXPECT_EQ(Module->create(MdlClosingLibraryIdentifier, 0), nullptr);

    // The host's registry never saw the library's records.
    EXPECT_EQ(OsiClassRegistry::create(MdlYieldHandlerClassId, 1), nullptr);

    // Objects outlive the host's handles and release the library themselves.
    EXPECT_TRUE(other.free());
    EXPECT_TRUE(Module->free());
    twin->setYieldProc(nullptr);
    OsiReleaseCounted(handler);
    OsiReleaseCounted(twin);
    EXPECT_FALSE(Module->isValid());
}

} // namespace
