/*
 * Checks how process map lines become ModuleMap records, and the list helpers built on those
 * records. ParseMapsLine decides for each line whether the mapping is kept, and fills start, end,
 * offset and path. ReadProcPidMap applies it to each line of a text in order. FindDiffMaps gives
 * what a fresh list adds to an old one, InsertModule keeps a list sorted by start, and FindModule
 * looks an address up in such a list.
 */
#include "symbol/module_map.h"

#include <gtest/gtest.h>

using namespace SORVANT_SYM;

namespace
{

// Builds a module record with only its start and path set, the two fields the diff and lookup
// tests compare.
std::shared_ptr<ModuleMap> Module(std::uint64_t start, const std::string& path = "/lib/x.so")
{
    auto module = std::make_shared<ModuleMap>();
    module->start = start;
    module->modulePath = path;
    return module;
}

} // namespace

TEST(ModuleMap, KeepsOnlyExecutableFileMappings)
{
    struct Case {
        const char* line;
        bool kept;
        std::uint64_t start;
        std::uint64_t end;
        std::uint64_t offset;
        const char* path;
    };
    // A line is kept only when its permissions are exactly r-xp and it has a file path or no path
    // at all; the path keeps its spaces and a trailing (deleted). Rejected: bracketed
    // pseudo-mappings, shared-memory, device and socket names, other permissions (even with r-xp
    // inside the path), bad hex, a missing dash and missing fields.
    const Case cases[] = {
        {"7f0000001000-7f0000005000 r-xp 00001000 08:01 1234 /usr/lib/libc.so.6", true, 0x7f0000001000, 0x7f0000005000,
         0x1000, "/usr/lib/libc.so.6"},
        {"55550000-55560000 r-xp 00000000 08:01 99   /opt/my app/bin dir/tool (deleted)", true, 0x55550000, 0x55560000,
         0, "/opt/my app/bin dir/tool (deleted)"},
        {"7f0000001000-7f0000002000 r-xp 00000000 00:00 0 ", true, 0x7f0000001000, 0x7f0000002000, 0, ""},
        {"7f0000001000-7f0000002000 r-xp 00000000 00:00 0", true, 0x7f0000001000, 0x7f0000002000, 0, ""},
        {"7f0000001000-7f0000005000 r--p 00000000 08:01 1234 /usr/lib/libc.so.6", false, 0, 0, 0, ""},
        {"7f0000001000-7f0000005000 rw-p 00000000 08:01 1234 /usr/lib/libc.so.6", false, 0, 0, 0, ""},
        {"7f0000001000-7f0000005000 rwxp 00000000 08:01 1234 /usr/lib/libc.so.6", false, 0, 0, 0, ""},
        {"7f0000001000-7f0000005000 r--p 00000000 08:01 1234 /data/r-xp.so", false, 0, 0, 0, ""},
        {"7ffc000-7ffd000 r-xp 00000000 00:00 0 [vdso]", false, 0, 0, 0, ""},
        {"7ffc000-7ffd000 r-xp 00000000 00:00 0 [vvar]", false, 0, 0, 0, ""},
        {"ff600000-ff601000 r-xp 00000000 00:00 0 [vsyscall]", false, 0, 0, 0, ""},
        {"1000-2000 r-xp 00000000 00:00 0 [heap]", false, 0, 0, 0, ""},
        {"1000-2000 r-xp 00000000 00:00 0 [stack]", false, 0, 0, 0, ""},
        {"1000-2000 r-xp 00000000 00:05 7 /anon_hugepage (deleted)", false, 0, 0, 0, ""},
        {"1000-2000 r-xp 00000000 00:05 7 /SYSV00000000 (deleted)", false, 0, 0, 0, ""},
        {"1000-2000 r-xp 00000000 00:05 7 /sysv", false, 0, 0, 0, ""},
        {"1000-2000 r-xp 00000000 00:05 7 /dev/zero (deleted)", false, 0, 0, 0, ""},
        {"1000-2000 r-xp 00000000 00:05 7 socket:[1234]", false, 0, 0, 0, ""},
        {"1000-2000 r-xp 00000000 00:05 7 //anon", false, 0, 0, 0, ""},
        {"zz-2000 r-xp 00000000 08:01 1 /bin/x", false, 0, 0, 0, ""},
        {"1000 r-xp 00000000 08:01 1 /bin/x", false, 0, 0, 0, ""},
        {"1000-2000 r-xp", false, 0, 0, 0, ""},
        {"", false, 0, 0, 0, ""},
    };
    // ASSERT stops at the first wrong keep decision; fields are compared only for kept lines, as a
    // rejected line promises nothing about them.
    for (const Case& c : cases) {
        ModuleMap module;
        ASSERT_EQ(ParseMapsLine(c.line, module), c.kept) << c.line;
        if (c.kept) {
            EXPECT_EQ(module.start, c.start) << c.line;
            EXPECT_EQ(module.end, c.end) << c.line;
            EXPECT_EQ(module.offset, c.offset) << c.line;
            EXPECT_EQ(module.modulePath, c.path) << c.line;
        }
    }
}

TEST(ModuleMap, ReadsTheRetainedLinesOfAFileInOrder)
{
    // The r--p line and the vdso line drop out, leaving the two executable file mappings in input
    // order; the last line has no newline and is still read.
    ModuleList modules = ReadProcPidMap("1000-2000 r--p 00000000 08:01 1 /bin/a\n"
                                        "2000-3000 r-xp 00001000 08:01 1 /bin/a\n"
                                        "7000-8000 r-xp 00000000 00:00 0 [vdso]\n"
                                        "9000-a000 r-xp 00002000 08:01 2 /lib/b.so");
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0]->start, 0x2000u);
    EXPECT_EQ(modules[0]->modulePath, "/bin/a");
    EXPECT_EQ(modules[1]->start, 0x9000u);
    EXPECT_EQ(modules[1]->offset, 0x2000u);
}

TEST(ModuleMap, DiffAddsOnlyNewStartsOnce)
{
    ModuleList old = {Module(0xa), Module(0xb)};
    // Starts 0xa and 0xb already exist, and 0xc appears twice; only its first record, /lib/c.so,
    // is added.
    ModuleList fresh = {Module(0xa), Module(0xb), Module(0xc, "/lib/c.so"), Module(0xc, "/lib/c2.so")};
    ModuleList added = FindDiffMaps(old, fresh);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]->start, 0xcu);
    EXPECT_EQ(added[0]->modulePath, "/lib/c.so");
}

TEST(ModuleMap, InsertKeepsStartOrderAndFindTakesTheGreatestStartNotAbove)
{
    ModuleList modules;
    for (std::uint64_t start : {0x3000, 0x1000, 0x2000}) {
        InsertModule(modules, Module(start, "/m" + std::to_string(start)));
    }
    // A second module at 0x2000 goes after the one already there, so equal starts keep insertion
    // order: /m8192 (0x2000 in decimal) stays at index 1.
    InsertModule(modules, Module(0x2000, "/again"));
    ASSERT_EQ(modules.size(), 4u);
    EXPECT_EQ(modules[0]->start, 0x1000u);
    EXPECT_EQ(modules[1]->modulePath, "/m8192");
    EXPECT_EQ(modules[2]->modulePath, "/again");
    EXPECT_EQ(modules[3]->start, 0x3000u);

    EXPECT_EQ(FindModule(ModuleList(), 0x1000), nullptr);
    // 0xfff lies below every start. 0x2fff takes the greatest start not above it, 0x2000, and of
    // the two modules there the later inserted /again. The largest address still returns the
    // 0x3000 module, so the lookup shown here rests on starts alone.
    EXPECT_EQ(FindModule(modules, 0xfff), nullptr);
    EXPECT_EQ(FindModule(modules, 0x1000)->start, 0x1000u);
    EXPECT_EQ(FindModule(modules, 0x2fff)->modulePath, "/again");
    EXPECT_EQ(FindModule(modules, ~0ULL)->start, 0x3000u);
}
