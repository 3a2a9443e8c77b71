// The shared library exports exactly the functions include/zkic.h declares, in both directions:
// every declared name is a defined dynamic symbol of libzkic.so, and no other symbol leaks out.
// Second names (the uses of ZKIC_ALIAS in the library's sources) are the same entry as the name
// they follow, not copies.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
// GCC 12 with AddressSanitizer reports a false "may be used uninitialized" inside <regex>'s
// std::function members; the warning says nothing about this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

using zkic::testing::joined;

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The header's text without comments; string literals are kept as they are.
std::string without_comments(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            const size_t end = text.find('"', i + 1);
            const size_t stop = end == std::string::npos ? text.size() : end + 1;
            out.append(text, i, stop - i);
            i = stop - 1;
        } else if (text.compare(i, 2, "/*") == 0) {
            const size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 1;
            out += ' ';
        } else if (text.compare(i, 2, "//") == 0) {
            const size_t end = text.find('\n', i);
            i = end == std::string::npos ? text.size() : end - 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Drops every preprocessor line, continuation lines of a multi-line macro included. Both branches
// of a conditional stay, which is right for this header: its branches declare the same symbol.
std::string without_directives(const std::string& text) {
    std::istringstream in(text);
    std::string out, line;
    bool continued = false;
    while (std::getline(in, line)) {
        const size_t first = line.find_first_not_of(" \t");
        const bool directive = continued || (first != std::string::npos && line[first] == '#');
        continued = directive && !line.empty() && line.back() == '\\';
        if (!directive) out += line + '\n';
    }
    return out;
}

// The symbol names of the functions a header declares: the name before the parameter list, or
// the assembler label (`__asm__("xor")`) when there is one. This reads the raw header text on
// its own, apart from the build's generator, which reads it through the preprocessor.
std::set<std::string> declared_functions(const std::string& header) {
    static const std::regex kLinkage(R"(extern\s*"C"\s*\{)");
    static const std::regex kLabel(R"re(__asm__\s*\(\s*"(\w+)"\s*\))re");
    static const std::regex kName(R"(^[^(]*?\b([A-Za-z_]\w*)\s*\()");
    static const std::regex kNotFunction(R"(^(typedef|enum|struct|union)\b)");
    const std::string text =
        std::regex_replace(without_directives(without_comments(header)), kLinkage, " ");
    std::set<std::string> names;
    std::istringstream in(text);
    std::string decl;
    while (std::getline(in, decl, ';')) {
        if (const size_t brace = decl.rfind('}'); brace != std::string::npos)
            decl.erase(0, brace + 1);
        decl.erase(0, std::min(decl.size(), decl.find_first_not_of(" \t\n")));
        std::smatch m;
        if (decl.empty() || std::regex_search(decl, kNotFunction)) continue;
        if (std::regex_search(decl, m, kLabel) || std::regex_search(decl, m, kName))
            names.insert(m[1]);
    }
    return names;
}

// The defined, global dynamic symbols of an ELF shared object and their addresses, read from its
// .dynsym section. The version node's own symbol (absolute, ZKIC_1) is not a function and is
// left out. Empty when the file is no ELF object of this machine's class.
std::map<std::string, uint64_t> dynamic_symbols(const std::string& path) {
    const std::string image = read_file(path);
    std::map<std::string, uint64_t> symbols;
    const auto fits = [&](uint64_t offset, uint64_t size) {
        return offset <= image.size() && size <= image.size() - offset;
    };
    ElfW(Ehdr) ehdr;
    if (!fits(0, sizeof ehdr)) return symbols;
    std::memcpy(&ehdr, image.data(), sizeof ehdr);
    if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_shentsize != sizeof(ElfW(Shdr)) ||
        !fits(ehdr.e_shoff, uint64_t{ehdr.e_shnum} * sizeof(ElfW(Shdr))))
        return symbols;
    std::vector<ElfW(Shdr)> sections(ehdr.e_shnum);
    std::memcpy(sections.data(), image.data() + ehdr.e_shoff, sections.size() * sizeof(ElfW(Shdr)));
    for (const ElfW(Shdr) & table : sections) {
        if (table.sh_type != SHT_DYNSYM || table.sh_link >= sections.size()) continue;
        const ElfW(Shdr)& strings = sections[table.sh_link];
        if (!fits(table.sh_offset, table.sh_size) || !fits(strings.sh_offset, strings.sh_size))
            continue;
        const size_t count = table.sh_size / sizeof(ElfW(Sym));
        for (size_t i = 1; i < count; ++i) {
            ElfW(Sym) sym;
            std::memcpy(&sym, image.data() + table.sh_offset + i * sizeof sym, sizeof sym);
            const int bind = ELF64_ST_BIND(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS ||
                (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) ||
                sym.st_name >= strings.sh_size)
                continue;
            const char* name = image.data() + strings.sh_offset + sym.st_name;
            symbols[std::string(name, strnlen(name, strings.sh_size - sym.st_name))] = sym.st_value;
        }
    }
    return symbols;
}

// The second names the header documents: a doc comment opening with "The same entry as X" right
// before the declaration of Y makes Y a second name of X. Returns Y -> X.
std::map<std::string, std::string> documented_second_names(const std::string& header) {
    static const std::regex kSecondName(
        R"(/\*\*[\s*]*The same entry as (\w+)[\s\S]*?\*/\s*[^;(]*?\b(\w+)\s*\()");
    std::map<std::string, std::string> names;
    for (std::sregex_iterator it(header.begin(), header.end(), kSecondName), end; it != end; ++it)
        names[(*it)[2]] = (*it)[1];
    return names;
}

class SharedLibrary : public ::testing::Test {
  protected:
    void SetUp() override {
        handle_ = dlopen(ZKIC_SHARED_LIB, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (handle_) dlclose(handle_);
    }
    void* symbol(const char* name) { return dlsym(handle_, name); }
    void* handle_ = nullptr;
};

TEST_F(SharedLibrary, ExportsTheCNamesAndHidesTheRest) {
    for (const char* name : {"cr_bcc", "ck_bcc", "ic_exit", "usb_ic_exit", "get_status0",
                             "get_status", "srd_ver", "set_baud", "lib_ver", "set_code"})
        EXPECT_NE(symbol(name), nullptr) << name;
    for (const char* name : {"_ZN4zkic4link10send_frameEiSt4spanIKhLm18446744073709551615EE",
                             "send_frame", "recv_frame", "open_port", "delay_ms"})
        EXPECT_EQ(symbol(name), nullptr) << name;
}

TEST(Exports, HeaderDeclarationsAreExactlyTheDynamicSymbols) {
    const std::set<std::string> declared =
        declared_functions(read_file(fs::path(ZKIC_SOURCE_DIR) / "include" / "zkic.h"));
    const std::map<std::string, uint64_t> exported = dynamic_symbols(ZKIC_SHARED_LIB);
    ASSERT_FALSE(declared.empty()) << "no function declarations read from include/zkic.h";
    ASSERT_FALSE(exported.empty()) << "no dynamic symbols read from " << ZKIC_SHARED_LIB;
    // The header's C++ spelling of `xor` is an assembler label, never a symbol of its own.
    EXPECT_TRUE(declared.contains("xor"));
    EXPECT_FALSE(declared.contains("zkic_xor"));

    std::vector<std::string> missing, extra;
    for (const std::string& name : declared)
        if (!exported.contains(name)) missing.push_back(name);
    for (const auto& [name, address] : exported)
        if (!declared.contains(name)) extra.push_back(name);
    EXPECT_TRUE(missing.empty()) << "declared in include/zkic.h but not exported by libzkic.so: "
                                 << joined(missing);
    EXPECT_TRUE(extra.empty()) << "exported by libzkic.so but not declared in include/zkic.h: "
                               << joined(extra);
}

// A second name is the same entry, not a copy: both names resolve to one address. And exports
// that share an address are all documented as one entry, so no second name goes unmentioned.
TEST_F(SharedLibrary, DocumentedSecondNamesAreTheirEntry) {
    const std::map<std::string, std::string> second =
        documented_second_names(read_file(fs::path(ZKIC_SOURCE_DIR) / "include" / "zkic.h"));
    ASSERT_FALSE(second.empty()) << "no \"The same entry as\" comment read from include/zkic.h";
    const std::map<std::string, uint64_t> exported = dynamic_symbols(ZKIC_SHARED_LIB);
    for (const auto& [name, entry] : second) {
        SCOPED_TRACE(name + " is documented as the same entry as " + entry);
        ASSERT_TRUE(exported.contains(name));
        ASSERT_TRUE(exported.contains(entry));
        EXPECT_FALSE(second.contains(entry)) << "an entry, not a second name, is named";
        EXPECT_EQ(exported.at(name), exported.at(entry));
        EXPECT_EQ(symbol(name.c_str()), symbol(entry.c_str()));
    }

    const auto entry_of = [&](const std::string& name) {
        const auto it = second.find(name);
        return it == second.end() ? name : it->second;
    };
    std::map<uint64_t, std::vector<std::string>> by_address;
    for (const auto& [name, address] : exported)
        by_address[address].push_back(name);
    for (const auto& [address, names] : by_address)
        for (const std::string& name : names)
            EXPECT_EQ(entry_of(name), entry_of(names.front()))
                << "exports at one address without a \"The same entry as\" comment: "
                << joined(names);
}

TEST_F(SharedLibrary, SecondNamesAreTheSameEntry) {
    ASSERT_NE(symbol("ic_exit"), nullptr);
    EXPECT_EQ(symbol("usb_ic_exit"), symbol("ic_exit"));
}

TEST_F(SharedLibrary, VersionTextIsTwentyBytes) {
    using LibVer = int16_t (*)(uint8_t*);
    auto lib_ver = reinterpret_cast<LibVer>(symbol("lib_ver"));
    ASSERT_NE(lib_ver, nullptr);
    uint8_t buf[32];
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    EXPECT_EQ(lib_ver(buf), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(buf), "VKTQ###DRVSFT-V1.20");
    EXPECT_EQ(buf[20], 0xEE);
}

}  // namespace
