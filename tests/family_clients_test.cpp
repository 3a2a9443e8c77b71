// The clients of the family table show what the table says, row by row: the zkic tool (its
// family list, completion, help texts, detect order and range refusals) and the script runner
// (the bounds of its commands); and no client source holds a copy of a family's telltale
// numbers. A client that kept a list or a size of its own, and let it drift from the table,
// fails here. (The PC/SC driver's limits: pcsc_driver_test.cpp; the Python package's:
// python/tests/test_families.py.)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
// GCC 12 with AddressSanitizer reports a false "may be used uninitialized" inside <regex>'s
// std::function members; the warning says nothing about this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "eeprom_card_fixture.h"
#include "file_bytes.h"
#include "tool_runner.h"
#include "zkic.h"

namespace {

namespace fs = std::filesystem;
using zkic::testing::run_tool;
using zkic::testing::ToolRun;

std::span<const zkic_family> rows() {
    int32_t count = 0;
    const zkic_family* first = zkic_families(&count);
    return {first, static_cast<size_t>(count)};
}

std::vector<std::string> names_of(const zkic_family& f) {
    std::vector<std::string> names;
    std::istringstream words(f.names);
    for (std::string w; words >> w;)
        names.push_back(w);
    return names;
}

std::set<std::string> words_of(const std::string& text) {
    std::set<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.insert(w);
    return words;
}

// Whether `word` stands in `text` as a word of its own (not as part of "24c16a", say).
bool names_word(const std::string& text, const std::string& word) {
    const std::regex pattern("(^|[^A-Za-z0-9_])" + word + "($|[^A-Za-z0-9_])");
    return std::regex_search(text, pattern);
}

// ---- The tool ----

// `zkic read` without a family lists every family of the table once, by its suffix, with its
// other names in brackets and its chip and size in the description; no other.
TEST(FamilyClients, TheToolListsEveryFamilyOfTheTableAndNoOther) {
    const ToolRun r = run_tool({"read"});
    ASSERT_EQ(r.status, 2) << r.err;
    std::map<std::string, std::string> listed;  // suffix -> the rest of its line
    std::istringstream lines(r.err.substr(r.err.find("card families")));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line) && line.starts_with("  ")) {
        std::istringstream in(line);
        std::string suffix;
        in >> suffix;
        EXPECT_TRUE(listed.emplace(suffix, line).second) << "listed twice: " << suffix;
    }
    std::set<std::string> table;
    for (const zkic_family& f : rows()) {
        SCOPED_TRACE(f.suffix);
        table.insert(f.suffix);
        ASSERT_TRUE(listed.count(f.suffix)) << "the tool does not list " << f.suffix;
        const std::string& text = listed[f.suffix];
        std::vector<std::string> names = names_of(f);
        std::string brackets;
        for (const std::string& n : names)
            brackets += (brackets.empty() ? "" : ", ") + n;
        if (!brackets.empty()) {
            EXPECT_NE(text.find("(" + brackets + ")"), std::string::npos);
        }
        EXPECT_TRUE(names_word(text, f.chip)) << text;
        if (f.addressing == ZKIC_ADDRESS_PAGED) {
            EXPECT_TRUE(names_word(text, std::to_string(f.page_bytes))) << text;
        }
        for (int z = 0; z < f.zone_count; ++z)
            EXPECT_TRUE(names_word(text, std::to_string(f.zones[z].size / f.unit))) << text;
    }
    std::set<std::string> shown;
    for (const auto& entry : listed)
        shown.insert(entry.first);
    EXPECT_EQ(shown, table);
}

// The completion offers every name of every family for the card commands, the password-set
// families for zkic auth; the help texts name every family and every other name; detect's help
// lists chk_card's order; erase's and protect's name the families and limits of the table.
TEST(FamilyClients, CompletionAndHelpNameTheTablesFamilies) {
    std::set<std::string> all, crypto;
    std::vector<const zkic_family*> order;
    for (const zkic_family& f : rows()) {
        all.insert(f.suffix);
        for (const std::string& n : names_of(f))
            all.insert(n);
        if (f.code_sets > 0) {
            crypto.insert(f.suffix);
            for (const std::string& n : names_of(f))
                crypto.insert(n);
        }
        if (f.detect_order > 0) order.push_back(&f);
    }
    std::sort(order.begin(), order.end(),
              [](auto* a, auto* b) { return a->detect_order < b->detect_order; });

    const ToolRun completion = run_tool({"--bash-completion"});
    ASSERT_EQ(completion.status, 0);
    const auto first_of = [&](const std::string& command) {
        const size_t at = completion.out.find("        " + command + ") options=");
        const size_t first = completion.out.find("first=\"", at) + 7;
        return words_of(completion.out.substr(first, completion.out.find('"', first) - first));
    };
    for (const char* command : {"read", "write", "erase", "unlock", "protect", "counter"})
        EXPECT_EQ(first_of(command), all) << command;
    EXPECT_EQ(first_of("auth"), crypto);

    for (const char* command : {"read", "write", "erase", "unlock", "protect", "counter"}) {
        const ToolRun help = run_tool({command, "--help"});
        ASSERT_EQ(help.status, 0) << command;
        for (const std::string& name : all)
            EXPECT_TRUE(names_word(help.out, name)) << command << " --help lacks " << name;
    }

    const ToolRun detect = run_tool({"detect", "--help"});
    std::string listed;
    for (const zkic_family* f : order)
        listed += std::string(listed.empty() ? "" : ", ") + f->suffix;
    std::string text = detect.out;
    std::replace(text.begin(), text.end(), '\n', ' ');
    EXPECT_NE(text.find("(" + listed + ")"), std::string::npos) << detect.out;

    const ToolRun erase = run_tool({"erase", "--help"});
    const ToolRun protect = run_tool({"protect", "--help"});
    std::string protect_text = protect.out;
    std::replace(protect_text.begin(), protect_text.end(), '\n', ' ');
    const std::string erases_paragraph = erase.out.substr(0, erase.out.find("  --force"));
    for (const zkic_family& f : rows()) {
        const bool erases = (f.operations & (ZKIC_FAMILY_ERASE | ZKIC_FAMILY_ERASE_ALL)) != 0;
        EXPECT_EQ(names_word(erases_paragraph, f.suffix), erases) << f.suffix;
        if (f.protect_end > 0 && f.protect_end < f.size) {
            EXPECT_NE(protect_text.find(std::string(f.chip) + ": bytes 0 to " +
                                        std::to_string(f.protect_end - 1) + " only"),
                      std::string::npos)
                << f.suffix;
        }
    }
}

// Before it opens the reader, the tool takes a range exactly up to the reach the table gives
// each zone and refuses one byte (one word) more, and any start at the reach: a range it takes
// fails later, at the reader (exit status 1: there is none here); a refused one never gets that
// far (exit status 2). Reads, writes, erases and protection alike.
TEST(FamilyClients, TheToolRefusesRangesWhereTheTableEndsThem) {
    std::string dir = (fs::temp_directory_path() / "zkic-families-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    ::setenv("ZKIC_PORT_DIR", dir.c_str(), 1);  // no reader: COM1 does not exist

    const auto hex_bytes = [](int32_t n) { return std::string(static_cast<size_t>(2 * n), 'A'); };
    const auto run = [&](const zkic_family& f, const std::string& command, int zone, int32_t addr,
                         int32_t len) {
        std::vector<std::string> args = {
            command,  f.suffix, "--zone", std::to_string(zone), "--addr", std::to_string(addr),
            "--port", "1",      "--quiet"};
        if (command == "write" || command == "protect")
            args.insert(args.end(), {"--hex", hex_bytes(len)});
        else
            args.insert(args.end(), {"--len", std::to_string(len)});
        return run_tool(args);
    };
    struct Kind {
        const char* command;
        int32_t (*reach)(const zkic_family&, const zkic_zone&);
        uint32_t operation;
    };
    const Kind kinds[] = {
        {"read", [](const zkic_family&, const zkic_zone& z) { return z.read_reach; },
         ZKIC_FAMILY_READ},
        {"write", [](const zkic_family&, const zkic_zone& z) { return z.write_reach; },
         ZKIC_FAMILY_WRITE},
        {"erase", [](const zkic_family&, const zkic_zone& z) { return z.erase_reach; },
         ZKIC_FAMILY_ERASE},
        {"protect", [](const zkic_family& f, const zkic_zone&) { return f.protect_end; },
         ZKIC_FAMILY_PROTECT},
    };
    for (const zkic_family& f : rows()) {
        for (int zone = 0; zone < f.zone_count; ++zone) {
            const zkic_zone& z = f.zones[zone];
            for (const Kind& k : kinds) {
                if ((f.operations & k.operation) == 0) continue;
                SCOPED_TRACE(std::string(k.command) + " " + f.suffix + " zone " +
                             std::to_string(zone));
                const int32_t reach = k.reach(f, z);
                const int32_t last = std::min(z.size, reach) - f.unit;
                const int32_t room = reach - last;
                const ToolRun taken = run(f, k.command, zone, last, room);
                EXPECT_EQ(taken.status, 1) << last << " + " << room << ": " << taken.err;
                const ToolRun longer = run(f, k.command, zone, last, room + f.unit);
                EXPECT_EQ(longer.status, 2) << last << " + " << room + f.unit;
                EXPECT_NE(longer.err.find(std::to_string(reach)), std::string::npos)
                    << "the refusal names the limit: " << longer.err;
                EXPECT_EQ(run(f, k.command, zone, reach, f.unit).status, 2) << reach;
            }
        }
    }
    ::unsetenv("ZKIC_PORT_DIR");
    fs::remove_all(dir);
}

// zkic detect names a card as the table's row says: chk_card's number is the row's detected_as,
// and the family shown the row of that number's probe.
class FamilyDetectTest : public EmulatorTest {};

// The emulator's kind for the family: the first of its names that it knows.
std::string kind_of(const zkic_family& f) {
    std::vector<std::string> kinds = names_of(f);
    kinds.insert(kinds.begin(), f.suffix);
    for (const std::string& k : kinds)
        if (zkic::emu::make_card(k)) return k;
    return "";
}

TEST_F(FamilyDetectTest, DetectNamesEachCardAsTheTableDoes) {
    zkic::emu::PtyPort& port = add_reader();
    for (const zkic_family& f : rows()) {
        if (f.detected_as == ZKIC_CARD_UNKNOWN) continue;
        SCOPED_TRACE(f.suffix);
        const zkic_family* probe = nullptr;
        for (const zkic_family& other : rows())
            if (other.card_type == f.detected_as) probe = &other;
        ASSERT_NE(probe, nullptr);
        const std::string kind = kind_of(f);
        ASSERT_FALSE(kind.empty());
        port.with_reader([&](zkic::emu::Reader& r) { r.insert_card(zkic::emu::make_card(kind)); });
        const ToolRun r = run_tool({"detect", "--json", "--port", "1"});
        EXPECT_NE(r.out.find("\"card_type\": " + std::to_string(f.detected_as)), std::string::npos)
            << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("\"family\": \"") + probe->suffix + "\""),
                  std::string::npos)
            << r.out;
    }
}

// ---- The script runner ----

// A read block without a length reads to the command's end bound: the card's size (in the
// functions' units), or the zone's bound from the family table (the AT88SC102's zone sizes, the
// AT88SC1604's reads running on to the card's end).
class FamilyScriptTest : public MemoryCardTest {};

TEST_F(FamilyScriptTest, ReadsWithoutALengthEndWhereTheTableEndsThem) {
    // Output files are named relative to the current directory.
    const fs::path work = port_dir() / "work", previous = fs::current_path();
    fs::create_directory(work);
    fs::current_path(work);
    const fs::path out = work / "out.bin", script = work / "script.txt";
    const auto read_all = [&](const std::string& head) -> std::optional<size_t> {
        std::ofstream(script) << head << " {}\n";
        fs::remove(out);
        int16_t failed = 0;
        const int16_t s = exp_dis(icdev_, script.c_str(), &failed);
        if (s == 254 && !fs::exists(out)) return std::nullopt;  // no such command
        EXPECT_EQ(s, 0) << head;
        return fs::exists(out) ? fs::file_size(out) : 0;
    };
    const std::map<std::string, int32_t zkic_zone::*> zone_bound = {
        {"102", &zkic_zone::size},
        {"1604", &zkic_zone::read_reach},
        {"1604b", &zkic_zone::read_reach}};
    int tried = 0;
    for (const zkic_family& f : rows()) {
        if (f.addressing == ZKIC_ADDRESS_PAGED || f.code_sets > 0) continue;
        SCOPED_TRACE(f.suffix);
        const std::string kind = kind_of(f);
        ASSERT_FALSE(kind.empty());
        insert(kind);
        const std::string file = "\"out.bin\"";
        if (f.addressing == ZKIC_ADDRESS_ZONED) {
            ASSERT_TRUE(zone_bound.count(f.suffix)) << "a zoned family the test does not know";
            for (int z = 0; z < f.zone_count; ++z) {
                const auto n = read_all("srd_" + std::string(f.functions) + "(0, " +
                                        std::to_string(z) + ", 0, 0, " + file + ")");
                ASSERT_TRUE(n.has_value());
                EXPECT_EQ(*n, static_cast<size_t>(f.zones[z].*zone_bound.at(f.suffix))) << z;
                ++tried;
            }
            continue;
        }
        const auto n = read_all("srd_" + std::string(f.functions) + "(0, 0, 0, " + file + ")");
        if (!n) continue;  // the runner has no command for this family
        EXPECT_EQ(*n, static_cast<size_t>(f.size));
        ++tried;
    }
    EXPECT_GT(tried, 10);
    fs::current_path(previous);
}

// ---- No copies in the client sources ----

// The numbers that give a family's geometry away: every size, zone place and reach of the table
// above 300 that is no multiple of 16 (1195, 2007, 1021, ...; round numbers like 256 or 2048
// stand for many other things in a source).
std::set<int64_t> telltale_numbers() {
    std::set<int64_t> numbers;
    const auto add = [&](int64_t v) {
        // A number that is also a family's name (2042, a second name of the SLE4432) says
        // nothing.
        if (v > 300 && v % 16 != 0 && !zkic_family_named(std::to_string(v).c_str()))
            numbers.insert(v);
    };
    for (const zkic_family& f : rows()) {
        add(f.size);
        for (int z = 0; z < f.zone_count; ++z) {
            const zkic_zone& zone = f.zones[z];
            for (int64_t v : {zone.base, zone.size, zone.read_reach, zone.write_reach,
                              zone.erase_reach, zone.base + zone.size})
                add(v);
        }
    }
    return numbers;
}

// The client sources: the tool, the script runner, the PC/SC driver and the Python package (its
// tables generated from the header, which documents the layouts, are the header's).
std::vector<fs::path> client_sources() {
    std::vector<fs::path> files;
    for (const char* dir : {"tools/zkic", "script", "pcsc", "python/zkic"})
        for (const auto& e : fs::directory_iterator(fs::path(ZKIC_SOURCE_DIR) / dir)) {
            const std::string ext = e.path().extension().string();
            if ((ext == ".cpp" || ext == ".h" || ext == ".py") &&
                e.path().filename() != "_exports.py")
                files.push_back(e.path());
        }
    return files;
}

// No client source holds a family's telltale number, nor a family's suffix in quotes with its
// size on the same line ({"24c16", 2048}): the geometry of a family is the table's alone.
TEST(FamilyClients, NoClientSourceKeepsACopyOfAFamilysGeometry) {
    const std::set<int64_t> telltales = telltale_numbers();
    ASSERT_TRUE(telltales.count(1195)) << "the AT88SC1604's zone 1";
    const std::regex number("(^|[^A-Za-z0-9_.x])([0-9]+)(?=$|[^A-Za-z0-9_.])");
    std::vector<std::string> copies;
    for (const fs::path& file : client_sources()) {
        std::ifstream in(file);
        std::string line;
        for (int at = 1; std::getline(in, line); ++at) {
            const std::string where =
                fs::relative(file, ZKIC_SOURCE_DIR).string() + ":" + std::to_string(at) + ": ";
            for (std::sregex_iterator m(line.begin(), line.end(), number), end; m != end; ++m)
                if (telltales.count(std::stoll((*m)[2].str())))
                    copies.push_back(where + (*m)[2].str());
            for (const zkic_family& f : rows())
                if (line.find("\"" + std::string(f.suffix) + "\"") != std::string::npos &&
                    names_word(line, std::to_string(f.size)))
                    copies.push_back(where + f.suffix + " with its size " + std::to_string(f.size));
        }
    }
    EXPECT_TRUE(copies.empty()) << [&] {
        std::string text = "client sources that keep a family's geometry:\n";
        for (const std::string& c : copies)
            text += "  " + c + "\n";
        return text;
    }();
}

}  // namespace
