/*
 * Runs the resolver's C interface against a live process and a set of prebuilt files, and checks
 * its answers against /proc maps, kallsyms, nm and addr2line. Each fixture test spawns a fresh
 * process that reports the addresses of a four-frame call chain and can load a library on request.
 * The resolver's state is global, so SetUp and TearDown destroy it: every test starts with no
 * recorded processes, modules or cached stacks. Outcomes are read through Perrorno and Perror,
 * which hold the code and text left by the latest call.
 */
#include "symbol/symbol_resolve.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pmu/pcerr.h"
#include "tests/symbol/command_output.h"

// Passed to posix_spawn so the fixture inherits this process's environment.
extern char** environ;

namespace
{

const std::string FIXTURE_DIR = RESOLVER_FIXTURE_DIR;
// A process ID no process has (above the kernel's largest pid_max).
const int NO_PROCESS = 0x7ffffff0;

// Lower-case hex digits without a prefix; callers add 0x where a tool needs it.
std::string Hex(unsigned long value)
{
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// The fixture process: it prints its call chain, then opens libraries on request.
class Fixture
{
public:
    Fixture()
    {
        // Both pipes are close-on-exec so the parent's ends don't reach the child; the dup2
        // actions give the child a fresh stdin and stdout without that flag. If a pipe fails, pid
        // stays -1 and SetUp's assertion stops the test.
        int toChild[2];
        int fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        std::string path = FIXTURE_DIR + "/qxfix";
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        // After a failed spawn the code still closes the child's ends, so the read below meets end
        // of file at once and chain stays zero.
        if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // Closing the child's ends here lets fgets see end of file once the child exits, instead
        // of waiting on a write end the parent still holds.
        close(toChild[0]);
        close(fromChild[1]);
        input = toChild[1];
        output = fdopen(fromChild[0], "r");
        // Each line before ready is one word followed by four hex addresses. The hex flag stays on
        // the stream for every read, and a later line overwrites an earlier one.
        for (const std::string& line : UntilReady()) {
            std::istringstream in(line);
            std::string word;
            in >> word;
            for (unsigned long& addr : chain) {
                in >> std::hex >> addr;
            }
        }
    }
    ~Fixture()
    {
        // Closing the child's input first gives it end of file; waitpid then reaps it.
        close(input);
        if (output != nullptr) {
            fclose(output);
        }
        if (pid > 0) {
            waitpid(pid, nullptr, 0);
        }
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    // Opens a library in the fixture; the address inside its entry point.
    unsigned long Load(const std::string& library)
    {
        // A short write returns 0, which the tests reject through their non-zero assertion.
        std::string command = "load " + library + "\n";
        if (write(input, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
            return 0;
        }
        unsigned long addr = 0;
        // Lines that don't match the late format leave addr as it is, so the last matching line
        // wins and no match yields 0.
        for (const std::string& line : UntilReady()) {
            std::sscanf(line.c_str(), "late %lx", &addr);
        }
        return addr;
    }

    pid_t pid = -1;
    // Innermost first: addresses inside Leaf, Middle (in the library), Outer and main.
    unsigned long chain[4] = {};

private:
    // Collects output lines up to the ready marker or end of file; with no stream it returns
    // nothing. A line longer than the 511 bytes fgets can hold arrives split in two.
    std::vector<std::string> UntilReady()
    {
        std::vector<std::string> lines;
        char buffer[512];
        while (output != nullptr && std::fgets(buffer, sizeof(buffer), output) != nullptr) {
            std::string line(buffer);
            // Strips trailing newlines. On an all-newline line find_last_not_of gives npos, and
            // npos + 1 wraps to 0, so the line becomes empty.
            line.erase(line.find_last_not_of('\n') + 1);
            if (line == "ready") {
                break;
            }
            lines.push_back(line);
        }
        return lines;
    }

    int input = -1;
    FILE* output = nullptr;
};

struct Mapping {
    unsigned long start;
    unsigned long end;
    unsigned long offset;
    std::string perms;
    std::string path;
};

// Reads one process's maps file. The hex flag covers start, end and offset, the dash is read into
// a char, and device and inode are discarded.
std::vector<Mapping> ReadMaps(pid_t pid)
{
    std::vector<Mapping> mappings;
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(in, line)) {
        Mapping m;
        std::string device;
        std::string inode;
        char dash;
        std::istringstream fields(line);
        fields >> std::hex >> m.start >> dash >> m.end >> m.perms >> m.offset >> device >> inode;
        // The path is the rest of the line after the whitespace, so spaces inside it survive;
        // anonymous mappings leave it empty.
        std::getline(fields >> std::ws, m.path);
        mappings.push_back(m);
    }
    return mappings;
}

// Where the file's first byte is mapped: addresses in the file are relative to it.
unsigned long LoadBase(const std::vector<Mapping>& mappings, const std::string& path)
{
    // Finds the first mapping of the path at file offset 0. With none it returns 0, and callers
    // then treat the raw address as the in-file one.
    for (const Mapping& m : mappings) {
        if (m.path == path && m.offset == 0) {
            return m.start;
        }
    }
    return 0;
}

const Mapping* MappingOf(const std::vector<Mapping>& mappings, unsigned long addr)
{
    // Mappings are half-open: end itself belongs to the next mapping.
    for (const Mapping& m : mappings) {
        if (m.start <= addr && addr < m.end) {
            return &m;
        }
    }
    return nullptr;
}

struct Peer {
    std::string function;
    std::string file;
    unsigned line = 0;
};

// What addr2line says of an address of a file.
Peer Addr2Line(const std::string& path, unsigned long addr)
{
    // With -f, addr2line prints the function line and then file:line, possibly followed by a note
    // after a space, which the cut at the first space drops. Splitting at the last colon keeps
    // colons inside the path. A non-numeric line number makes stoul throw.
    std::istringstream out(CommandOutput("addr2line -f -C -e '" + path + "' 0x" + Hex(addr)));
    Peer peer;
    std::string location;
    std::getline(out, peer.function);
    std::getline(out, location);
    location = location.substr(0, location.find(' '));
    std::size_t colon = location.rfind(':');
    peer.file = location.substr(0, colon);
    peer.line = static_cast<unsigned>(std::stoul(location.substr(colon + 1)));
    return peer;
}

// The names nm gives for the symbols at `addr`, raw and demangled.
std::vector<std::string> NmNames(const std::string& options, const std::string& path, unsigned long addr)
{
    // Lines are value, type letter and name. The name is read to the end of the line, so demangled
    // names with spaces stay whole; every name at the address is kept.
    std::istringstream out(CommandOutput("nm --defined-only " + options + " '" + path + "'"));
    std::vector<std::string> names;
    std::string line;
    while (std::getline(out, line)) {
        std::istringstream fields(line);
        unsigned long value = 0;
        std::string type;
        std::string name;
        fields >> std::hex >> value >> type;
        std::getline(fields >> std::ws, name);
        if (value == addr) {
            names.push_back(name);
        }
    }
    return names;
}

// Checks both parts of the latest outcome: the numeric code and its text.
void ExpectLastError(int code, const std::string& text)
{
    EXPECT_EQ(Perrorno(), code);
    EXPECT_EQ(std::string(Perror()), text);
}

class SymbolResolveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clears resolver state that another test or suite may have left. The fixture member is
        // already spawned when SetUp runs, and a non-zero chain[3] shows its report reached the
        // last address.
        SymResolverDestroy();
        ASSERT_GT(fixture.pid, 0);
        ASSERT_NE(fixture.chain[3], 0u);
    }
    void TearDown() override { SymResolverDestroy(); }

    // Checks one resolved address of the fixture against the maps file, nm and addr2line.
    void ExpectMatchesPeers(const Symbol* symbol, unsigned long addr, bool withLines)
    {
        ASSERT_NE(symbol, nullptr);
        std::vector<Mapping> maps = ReadMaps(fixture.pid);
        const Mapping* mapping = MappingOf(maps, addr);
        ASSERT_NE(mapping, nullptr);
        const std::string& path = mapping->path;
        // For a library at base 0x7f0000000000, the address 0x7f0000001234 gives 0x1234 in the
        // file, the address nm and addr2line work with.
        unsigned long inFile = addr - LoadBase(maps, path);
        EXPECT_EQ(symbol->address, addr);
        EXPECT_EQ(std::string(symbol->modulePath), path);
        EXPECT_EQ(symbol->moduleAddress, inFile) << path;

        Peer peer = Addr2Line(path, inFile);
        EXPECT_EQ(std::string(symbol->demangledName), peer.function);
        // Subtracting the offset gives the symbol's start in the file, where nm must list the
        // reported raw and demangled names.
        unsigned long start = inFile - symbol->offsetInSymbol;
        std::vector<std::string> raw = NmNames("", path, start);
        std::vector<std::string> demangled = NmNames("-C", path, start);
        EXPECT_NE(std::find(raw.begin(), raw.end(), symbol->rawName), raw.end()) << symbol->rawName;
        EXPECT_NE(std::find(demangled.begin(), demangled.end(), symbol->demangledName), demangled.end());
        EXPECT_GE(symbol->symbolEnd, inFile);
        if (withLines) {
            // Version 5 line tables store file names apart from their directories, and the resolver gives
            // the name as stored; older versions give whole paths.
            std::string file = symbol->sourceFile;
            // A relative name matches when it ends addr2line's path after a slash: a.cpp against
            // /src/a.cpp compares from index 10 - 5 - 1 = 4, the text /a.cpp.
            bool sameFile = file == peer.file ||
                            (file[0] != '/' && peer.file.size() > file.size() &&
                             peer.file.compare(peer.file.size() - file.size() - 1, std::string::npos, "/" + file) == 0);
            EXPECT_TRUE(sameFile) << file << " vs " << peer.file;
            EXPECT_EQ(symbol->sourceLine, peer.line);
        } else {
            EXPECT_STREQ(symbol->sourceFile, "UNKNOWN");
            EXPECT_EQ(symbol->sourceLine, 0u);
        }
        EXPECT_EQ(symbol->hitCount, 0u);
    }

    Fixture fixture;
};

TEST_F(SymbolResolveTest, ModulesCoverEveryExecutableFileMapping)
{
    ASSERT_EQ(SymResolverRecordModule(fixture.pid), 0);
    ExpectLastError(0, "success");
    int files = 0;
    for (const Mapping& m : ReadMaps(fixture.pid)) {
        // Only executable mappings of real files count: anonymous ones have no path, and
        // pseudo-mappings start with a bracket.
        if (m.perms != "r-xp" || m.path.empty() || m.path[0] != '/') {
            continue;
        }
        ++files;
        // The first and last byte of each mapping must both resolve to it, so the module covers
        // the mapping's whole extent.
        for (unsigned long addr : {m.start, m.end - 1}) {
            Symbol* symbol = SymResolverMapAddr(fixture.pid, addr);
            ASSERT_NE(symbol, nullptr);
            EXPECT_EQ(std::string(symbol->modulePath), m.path);
        }
    }
    EXPECT_GE(files, 3); // the executable, its library and the C library at least
}

TEST_F(SymbolResolveTest, NamesAndLinesMatchBinutils)
{
    // Prefixes are matched at position 0 by rfind; the open parenthesis lets any parameter list
    // follow.
    const char* functions[] = {"qxfix::Leaf(", "qxlib::Middle(", "qxfix::Outer(int)", "main"};
    ASSERT_EQ(SymResolverRecordModule(fixture.pid), 0);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(functions[i]);
        Symbol* symbol = SymResolverMapAddr(fixture.pid, fixture.chain[i]);
        ExpectMatchesPeers(symbol, fixture.chain[i], true);
        EXPECT_EQ(std::string(symbol->demangledName).rfind(functions[i], 0), 0u) << symbol->demangledName;
        ExpectLastError(0, "success");
        // A second lookup is served from the cache.
        EXPECT_EQ(SymResolverMapAddr(fixture.pid, fixture.chain[i]), symbol);
    }
    // main is not mangled, so its raw name is the plain text.
    EXPECT_STREQ(SymResolverMapAddr(fixture.pid, fixture.chain[3])->rawName, "main");
}

TEST_F(SymbolResolveTest, WithoutDwarfNamesStayAndLinesAreUnknown)
{
    // Without DWARF the names must still match nm and addr2line; only the line data turns UNKNOWN.
    ASSERT_EQ(SymResolverRecordModuleNoDwarf(fixture.pid), 0);
    for (unsigned long addr : fixture.chain) {
        ExpectMatchesPeers(SymResolverMapAddr(fixture.pid, addr), addr, false);
    }
}

TEST_F(SymbolResolveTest, StackToHashBuildsTheChainOutermostFirstAndCachesIt)
{
    ASSERT_EQ(SymResolverRecordModule(fixture.pid), 0);
    // The chain is innermost first, yet the list starts with the outermost frame, chain[3], which
    // has no prev. Each next steps inward, and the nodes are linked both ways.
    Stack* head = StackToHash(fixture.pid, fixture.chain, 4);
    ExpectLastError(0, "success");
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->prev, nullptr);
    const Stack* node = head;
    for (int i = 3; i >= 0; --i) {
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->symbol, SymResolverMapAddr(fixture.pid, fixture.chain[i]));
        if (node->next != nullptr) {
            EXPECT_EQ(node->next->prev, node);
        }
        node = node->next;
    }
    EXPECT_EQ(node, nullptr);
    // The same pid and addresses return the cached head rather than a new list.
    EXPECT_EQ(StackToHash(fixture.pid, fixture.chain, 4), head);

    // Another process gets lists of its own; the same addresses resolve to placeholders there.
    Stack* other = StackToHash(NO_PROCESS, fixture.chain, 4);
    // Placeholders keep the address they were made for, and resolving nothing there records no
    // error.
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, head);
    EXPECT_STREQ(other->symbol->modulePath, "UNKNOWN");
    EXPECT_STREQ(other->symbol->demangledName, "UNKNOWN");
    EXPECT_EQ(other->symbol->address, fixture.chain[3]);
    ExpectLastError(0, "success");

    // An empty chain or a null array gives no list.
    EXPECT_EQ(StackToHash(fixture.pid, fixture.chain, 0), nullptr);
    EXPECT_EQ(StackToHash(fixture.pid, nullptr, 3), nullptr);
}

TEST_F(SymbolResolveTest, ChainsWhoseDigitsRunTogetherStayApart)
{
    // Written as decimal texts without a separator both chains read "123".
    unsigned long first[] = {1, 23};
    unsigned long second[] = {12, 3};
    Stack* a = StackToHash(NO_PROCESS, first, 2);
    Stack* b = StackToHash(NO_PROCESS, second, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // Each head holds the last array element, 23 and 3, so the two lists keep their own frames.
    EXPECT_EQ(a->symbol->address, 23u);
    EXPECT_EQ(b->symbol->address, 3u);
}

TEST_F(SymbolResolveTest, LibrariesLoadedLaterArePickedUp)
{
    ASSERT_EQ(SymResolverRecordModule(fixture.pid), 0);
    std::string latePath = FIXTURE_DIR + "/libqxlate.so";
    // The library is loaded after the first recording, so only the incremental update can know it.
    unsigned long late = fixture.Load(latePath);
    ASSERT_NE(late, 0u);

    ASSERT_EQ(SymResolverIncrUpdateModule(fixture.pid), 0);
    ExpectLastError(0, "success");
    Symbol* symbol = SymResolverMapAddr(fixture.pid, late);
    ExpectMatchesPeers(symbol, late, true);
    EXPECT_STREQ(symbol->demangledName, "LateEntry");
    // Kept so that updates from a mapping record can be checked to give the same in-file address
    // as the live maps.
    unsigned long lateInFile = symbol->moduleAddress;

    // A mapping record gives only the path and the start of the executable mapping.
    std::vector<Mapping> maps = ReadMaps(fixture.pid);
    const Mapping* mapping = MappingOf(maps, late);
    ASSERT_NE(mapping, nullptr);
    // Both update functions share one signature, so they form one initializer list of function
    // pointers. Each round starts from an empty resolver and a pid with no process.
    for (auto update : {SymResolverUpdateModule, SymResolverUpdateModuleNoDwarf}) {
        SymResolverDestroy();
        // The start given is that of the executable mapping, not the file's load base, yet the
        // expected moduleAddress is still the in-file one found above.
        ASSERT_EQ(update(NO_PROCESS, latePath.c_str(), mapping->start), 0);
        ExpectLastError(0, "success");
        Symbol* reported = SymResolverMapAddr(NO_PROCESS, late);
        ASSERT_NE(reported, nullptr);
        EXPECT_STREQ(reported->demangledName, "LateEntry");
        EXPECT_EQ(reported->moduleAddress, lateInFile);
    }
    // The last update in the loop was the NoDwarf one, so the source file stays unknown.
    EXPECT_STREQ(SymResolverMapAddr(NO_PROCESS, late)->sourceFile, "UNKNOWN");
}

TEST_F(SymbolResolveTest, UpdatesOfUnrecordedProcessesReadNothing)
{
    // An earlier error is planted to show the update resets the outcome to success, even though it
    // reads nothing for a pid never recorded.
    pcerr::New(105, "earlier");
    EXPECT_EQ(SymResolverIncrUpdateModule(fixture.pid), 0);
    ExpectLastError(0, "success");
    EXPECT_EQ(SymResolverMapAddr(fixture.pid, fixture.chain[0]), nullptr);
    // The message names the pid in decimal.
    ExpectLastError(104, "The symres process ID " + std::to_string(fixture.pid) + " cannot be found.");
}

TEST_F(SymbolResolveTest, FreedModuleDataMakesTheProcessUnknown)
{
    ASSERT_EQ(SymResolverRecordModuleNoDwarf(fixture.pid), 0);
    FreeModuleData(fixture.pid);
    // Freeing a pid the resolver never had must go through without effect on the check below.
    FreeModuleData(-1);
    EXPECT_EQ(SymResolverMapAddr(fixture.pid, fixture.chain[1]), nullptr);
    EXPECT_EQ(Perrorno(), 104);
}

// A scratch directory with a text file, a FIFO and a socket.
class ScratchFiles
{
public:
    ScratchFiles()
    {
        // mkdtemp fills the pattern in place, so afterwards the buffer holds the directory name.
        char pattern[] = "/tmp/symresXXXXXX";
        dir = mkdtemp(pattern) != nullptr ? pattern : "";
        // A text file of 200 x characters, with no ELF magic.
        std::ofstream(Text()) << std::string(200, 'x') << "\n";
        // The FIFO gets no writer, so a plain blocking open for reading would wait.
        mkfifo(Fifo().c_str(), 0600);
        socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", Socket().c_str());
        // Binding creates the socket file on disk; snprintf bounds the path to sun_path,
        // truncating a longer one.
        bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    ~ScratchFiles()
    {
        // Unlinking all three entries empties the directory so rmdir can remove it.
        close(socketFd);
        for (const std::string& path : {Text(), Fifo(), Socket()}) {
            unlink(path.c_str());
        }
        rmdir(dir.c_str());
    }
    ScratchFiles(const ScratchFiles&) = delete;
    ScratchFiles& operator=(const ScratchFiles&) = delete;

    std::string Text() const { return dir + "/notes.txt"; }
    std::string Fifo() const { return dir + "/fifo"; }
    std::string Socket() const { return dir + "/socket"; }

    std::string dir;

private:
    int socketFd = -1;
};

TEST_F(SymbolResolveTest, EachFailureRecordsItsCodeAndText)
{
    ScratchFiles files;
    const std::string notAFile = "symres detects that the input parameter fileName is not a file";
    const std::string stripped = FIXTURE_DIR + "/stripped.so";
    struct Case {
        std::function<int()> call;
        int code;
        std::string text;
    };
    // Codes by kind: 107 for a negative pid, 103 when a file cannot be opened, 113 when the path
    // is no regular file, and 102 and 101 for bad ELF or DWARF data. Pid 0 is not negative, so it
    // passes the check and fails on opening /proc/0/maps; the socket path reaches open, which
    // fails with ENXIO.
    const Case cases[] = {
        {[] { return SymResolverRecordModule(-1); }, 107, "symres param process ID must be greater than 0"},
        {[] { return SymResolverRecordModuleNoDwarf(-5); }, 107, "symres param process ID must be greater than 0"},
        {[] { return SymResolverIncrUpdateModule(-1); }, 107, "symres param process ID must be greater than 0"},
        {[] { return SymResolverUpdateModule(-1, "/bin/sh", 0); }, 107,
         "symres param process ID must be greater than 0"},
        {[] { return SymResolverRecordModule(0); }, 103,
         "symres can't open file named /proc/0/maps because of No such file or directory"},
        {[&] { return SymResolverRecordElf(files.dir.c_str()); }, 113, notAFile},
        {[&] { return SymResolverRecordDwarf(files.dir.c_str()); }, 113, notAFile},
        // A FIFO with no writer must neither block the open nor be read.
        {[&] { return SymResolverRecordElf(files.Fifo().c_str()); }, 113, notAFile},
        {[&] { return SymResolverRecordElf((files.dir + "/missing").c_str()); }, 113, notAFile},
        {[&] { return SymResolverUpdateModule(NO_PROCESS, files.Fifo().c_str(), 0x1000); }, 113, notAFile},
        {[&] { return SymResolverRecordElf(files.Socket().c_str()); }, 103,
         "symres can't open file named " + files.Socket() + " because of No such device or address"},
        {[&] { return SymResolverRecordElf(files.Text().c_str()); }, 102,
         "symres record elf format error: bad ELF magic number"},
        {[&] { return SymResolverRecordDwarf(files.Text().c_str()); }, 101,
         "symres record dwarf file named " + files.Text() + " format error: bad ELF magic number"},
        {[&] { return SymResolverRecordDwarf(stripped.c_str()); }, 101,
         "symres record dwarf file named " + stripped + " format error: required .debug_info section missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case must set both the return value and the recorded error.
        EXPECT_EQ(c.call(), c.code);
        ExpectLastError(c.code, c.text);
    }

    // A pid never recorded gives 104; a recorded pid with an address outside every module gives
    // 105.
    EXPECT_EQ(SymResolverMapAddr(4242, 0x1000), nullptr);
    ExpectLastError(104, "The symres process ID 4242 cannot be found.");
    ASSERT_EQ(SymResolverRecordModuleNoDwarf(fixture.pid), 0);
    EXPECT_EQ(SymResolverMapAddr(fixture.pid, 0x10), nullptr);
    ExpectLastError(105, "symres addr can't find module");

    // Before the kernel's symbols are loaded a kernel address finds nothing.
    Symbol* kernel = SymResolverMapAddr(fixture.pid, 0xffffffff81000000UL);
    ExpectLastError(106, "symres cannot find the corresponding kernel address");
    ASSERT_NE(kernel, nullptr);
    EXPECT_STREQ(kernel->modulePath, "[kernel]");
    EXPECT_STREQ(kernel->sourceFile, "[kernel]");
    EXPECT_STREQ(kernel->demangledName, "UNKNOWN");
    EXPECT_STREQ(kernel->rawName, "UNKNOWN");
    EXPECT_EQ(kernel->address, 0xffffffff81000000UL);
}

TEST_F(SymbolResolveTest, UnreadableModulesStayInTheListWithUnknownNames)
{
    ScratchFiles files;
    // A text file is accepted as a module even though it cannot be read as ELF.
    EXPECT_EQ(SymResolverUpdateModule(NO_PROCESS, files.Text().c_str(), 0x400000), 0);
    ExpectLastError(0, "success");
    Symbol* symbol = SymResolverMapAddr(NO_PROCESS, 0x400010);
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(std::string(symbol->modulePath), files.Text());
    EXPECT_STREQ(symbol->demangledName, "UNKNOWN");
    EXPECT_STREQ(symbol->rawName, "UNKNOWN");
    EXPECT_STREQ(symbol->sourceFile, "UNKNOWN");
    // With no ELF data the in-file address is the address itself, 0x400010, not its distance 0x10
    // from the given start.
    EXPECT_EQ(symbol->moduleAddress, 0x400010u);
}

TEST_F(SymbolResolveTest, DestroyLeavesAnEmptyResolver)
{
    // Destroying an empty resolver twice, and recording one pid twice, must both succeed.
    SymResolverDestroy();
    SymResolverDestroy();
    ASSERT_EQ(SymResolverRecordModule(fixture.pid), 0);
    ASSERT_EQ(SymResolverRecordModule(fixture.pid), 0);
    ASSERT_NE(StackToHash(fixture.pid, fixture.chain, 4), nullptr);
    SymResolverDestroy();
    // The head has UNKNOWN names, so Destroy dropped the cached stacks together with the modules;
    // a cached list would still carry the earlier real names.
    Stack* head = StackToHash(fixture.pid, fixture.chain, 4);
    ASSERT_NE(head, nullptr);
    for (const Stack* node = head; node != nullptr; node = node->next) {
        EXPECT_STREQ(node->symbol->modulePath, "UNKNOWN");
        EXPECT_STREQ(node->symbol->demangledName, "UNKNOWN");
        EXPECT_STREQ(node->symbol->rawName, "UNKNOWN");
        EXPECT_STREQ(node->symbol->sourceFile, "UNKNOWN");
    }
}

struct KallsymsEntry {
    unsigned long address;
    std::string name;
};

// Reads kallsyms and drops zero addresses, which the tests below count as hidden. The stable sort
// keeps equal addresses in file order, so the last entry of a run is the one listed last.
std::vector<KallsymsEntry> SortedKallsyms()
{
    std::vector<KallsymsEntry> entries;
    std::ifstream in("/proc/kallsyms");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        KallsymsEntry entry{};
        std::string type;
        fields >> std::hex >> entry.address >> type >> entry.name;
        if (entry.address != 0) {
            entries.push_back(entry);
        }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const KallsymsEntry& a, const KallsymsEntry& b) { return a.address < b.address; });
    return entries;
}

TEST_F(SymbolResolveTest, KernelAddressesResolveAsKallsymsLists)
{
    std::vector<KallsymsEntry> entries = SortedKallsyms();
    if (entries.size() < 100) {
        GTEST_SKIP() << "the kernel hides its symbol addresses";
    }
    ASSERT_EQ(SymResolverRecordKernel(), 0);
    ExpectLastError(0, "success");
    ASSERT_EQ(SymResolverRecordKernel(), 0);
    // About 97 samples: with 9700 entries the step is 100. There are at least 100 entries here, so
    // the step is at least 1.
    std::size_t step = entries.size() / 97;
    for (std::size_t i = 0; i + 1 < entries.size(); i += step) {
        // The last symbol at an address stands for it.
        std::size_t last = i;
        while (last + 1 < entries.size() && entries[last + 1].address == entries[i].address) {
            ++last;
        }
        // Takes the midpoint between this address and the next distinct one: start 0x1000 with the
        // next at 0x1010 gives 0x1008. For the final run there is no next address, and inside is
        // the start itself.
        unsigned long inside = entries[i].address +
                               (entries[last + 1 < entries.size() ? last + 1 : last].address - entries[i].address) / 2;
        SCOPED_TRACE(entries[last].name);
        Symbol* symbol = SymResolverMapAddr(fixture.pid, inside);
        ASSERT_NE(symbol, nullptr);
        EXPECT_EQ(std::string(symbol->rawName), entries[last].name);
        EXPECT_EQ(std::string(symbol->demangledName), entries[last].name);
        // address is the symbol's start and offsetInSymbol the distance from it; kernel symbols
        // carry no module address or end.
        EXPECT_EQ(symbol->address, entries[i].address);
        EXPECT_EQ(symbol->offsetInSymbol, inside - entries[i].address);
        EXPECT_STREQ(symbol->modulePath, "[kernel]");
        EXPECT_STREQ(symbol->sourceFile, "[kernel]");
        EXPECT_EQ(symbol->moduleAddress, 0u);
        EXPECT_EQ(symbol->symbolEnd, 0u);
    }
}

TEST_F(SymbolResolveTest, KernelFramesOfOneFunctionKeepTheirOwnOffsets)
{
    std::vector<KallsymsEntry> entries = SortedKallsyms();
    // Two neighbours at least 16 bytes apart, above 0xffff000000000000, leave room for offsets 4
    // and 8 inside one symbol.
    auto wide = std::adjacent_find(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return b.address - a.address >= 16 && a.address > 0xffff000000000000UL;
    });
    if (wide == entries.end()) {
        GTEST_SKIP() << "the kernel hides its symbol addresses";
    }
    ASSERT_EQ(SymResolverRecordKernel(), 0);
    unsigned long first[] = {wide->address + 4};
    unsigned long second[] = {wide->address + 8};
    Stack* a = StackToHash(fixture.pid, first, 1);
    Stack* b = StackToHash(fixture.pid, second, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Frames at different offsets in one function get separate Symbol objects, each with its own
    // offset but the same name.
    EXPECT_NE(a->symbol, b->symbol);
    EXPECT_EQ(a->symbol->offsetInSymbol, 4u);
    EXPECT_EQ(b->symbol->offsetInSymbol, 8u);
    EXPECT_EQ(std::string(a->symbol->rawName), std::string(b->symbol->rawName));
}

TEST_F(SymbolResolveTest, ConcurrentCallersForOneAndForDifferentProcesses)
{
    // Every thread records, updates and resolves; half share the fixture, the others each have a process
    // of their own, known to the resolver through mapping records.
    std::string library = FIXTURE_DIR + "/libqxfix.so";
    std::vector<Mapping> maps = ReadMaps(fixture.pid);
    const Mapping* mapping = MappingOf(maps, fixture.chain[1]);
    ASSERT_NE(mapping, nullptr);
    const int THREADS = 8;
    std::vector<Stack*> heads(THREADS);
    std::vector<std::string> names(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // Odd threads take distinct fake pids below NO_PROCESS (0x7fffffef for t = 1), so
            // their records never collide.
            int pid = t % 2 == 0 ? fixture.pid : NO_PROCESS - t;
            for (int round = 0; round < 20; ++round) {
                if (t % 2 == 0) {
                    SymResolverRecordModule(pid);
                    SymResolverIncrUpdateModule(pid);
                } else {
                    SymResolverUpdateModule(pid, library.c_str(), mapping->start);
                }
                SymResolverRecordKernel();
                // Each thread writes only its own slots, so the vectors need no lock; only the
                // last round's results are checked after join.
                heads[t] = StackToHash(pid, fixture.chain, 4);
                Symbol* symbol = SymResolverMapAddr(pid, fixture.chain[1]);
                names[t] = symbol != nullptr ? symbol->demangledName : "";
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < THREADS; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(names[t].rfind("qxlib::Middle(", 0), 0u) << names[t];
        ASSERT_NE(heads[t], nullptr);
        // The head is chain[3], so two steps inward reach chain[1], Middle, the one frame that
        // every thread's records cover.
        EXPECT_EQ(heads[t]->next->next->symbol->address, fixture.chain[1]);
        EXPECT_STREQ(heads[t]->next->next->symbol->demangledName, names[t].c_str());
        if (t >= 2 && t % 2 == 0) {
            // Even threads share the fixture pid, so they must end on thread 0's cached list.
            EXPECT_EQ(heads[t], heads[0]);
        }
    }
}

TEST(MapCodeAddrTest, AddressInAFileResolvesLikeAddr2Line)
{
    // MapCodeAddr works on a file, not a process, so no fixture or recording is needed. The
    // address given is one inside the file, which is why address and moduleAddress both equal it.
    SymResolverDestroy();
    const std::string path = FIXTURE_DIR + "/libqxfix.so";
    unsigned long start = NmSymbol(path, "_ZN5qxlib6MiddleEPFvPmiES0_i").first;
    ASSERT_NE(start, 0u);
    for (unsigned long addr : {start, start + 4}) {
        Symbol* symbol = SymResolverMapCodeAddr(path.c_str(), addr);
        ASSERT_NE(symbol, nullptr);
        ExpectLastError(0, "success");
        Peer peer = Addr2Line(path, addr);
        EXPECT_EQ(symbol->address, addr);
        EXPECT_EQ(symbol->moduleAddress, addr);
        EXPECT_EQ(std::string(symbol->modulePath), path);
        EXPECT_EQ(std::string(symbol->demangledName), peer.function);
        EXPECT_STREQ(symbol->rawName, "_ZN5qxlib6MiddleEPFvPmiES0_i");
        EXPECT_EQ(symbol->offsetInSymbol, addr - start);
        ASSERT_NE(symbol->sourceFile, nullptr);
        // Here the source file must equal addr2line's exactly.
        EXPECT_EQ(std::string(symbol->sourceFile), peer.file);
        EXPECT_EQ(symbol->sourceLine, peer.line);
        // The caller owns it; a second call makes a new one.
        Symbol* again = SymResolverMapCodeAddr(path.c_str(), addr);
        EXPECT_NE(again, symbol);
        FreeSymbolPtr(again);
        FreeSymbolPtr(symbol);
    }
    SymResolverDestroy();
}

// Threads that look addresses up in one file at the same time (units, line tables and indexes read on the
// way) answer as one thread alone does.
TEST(MapCodeAddrTest, ThreadsLookingUpOneFileAnswerAsOneThreadDoes)
{
    const std::string path = FIXTURE_DIR + "/scale-gcc-dwarf5";
    std::vector<unsigned long> addrs;
    std::istringstream symbols(CommandOutput("nm -S --defined-only '" + path + "'"));
    for (std::string line; std::getline(symbols, line);) {
        std::istringstream fields(line);
        std::string start, size, type;
        if (fields >> start >> size >> type && (type == "T" || type == "t")) {
            // Lines of nm -S read start, size, type and name; every third byte of each text symbol
            // becomes a probe.
            for (unsigned long offset = 0; offset < std::stoul(size, nullptr, 16); offset += 3) {
                addrs.push_back(std::stoul(start, nullptr, 16) + offset);
            }
        }
    }
    ASSERT_GT(addrs.size(), 500u);
    auto answer = [&path](unsigned long addr) {
        Symbol* symbol = SymResolverMapCodeAddr(path.c_str(), addr);
        if (symbol == nullptr) {
            return std::string("none");
        }
        std::string text = std::string(symbol->demangledName) + " " +
                           (symbol->sourceFile != nullptr ? symbol->sourceFile : "-") + ":" +
                           std::to_string(symbol->sourceLine);
        FreeSymbolPtr(symbol);
        return text;
    };
    // The single-thread answers come from a fresh resolver. The resolver is then cleared again so
    // the threads start with nothing read.
    SymResolverDestroy();
    std::vector<std::string> alone;
    for (unsigned long addr : addrs) {
        alone.push_back(answer(addr));
    }
    SymResolverDestroy();
    const int THREADS = 4;
    std::vector<std::vector<std::string>> answers(THREADS, std::vector<std::string>(addrs.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // Each thread goes through the addresses from another place on, so that they read different units.
        threads.emplace_back([&, t] {
            for (std::size_t n = 0; n < addrs.size(); ++n) {
                // Thread t starts t quarters of the list further on: with 1000 addresses thread 2
                // begins at 500 and wraps around. Results are stored by index, so they line up
                // with the single pass.
                std::size_t i = (n + t * addrs.size() / THREADS) % addrs.size();
                answers[t][i] = answer(addrs[i]);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(answers[t], alone) << t;
    }
    SymResolverDestroy();
}

TEST(MapCodeAddrTest, FailuresLeaveTheirCodes)
{
    SymResolverDestroy();
    const std::string stripped = FIXTURE_DIR + "/stripped.so";
    unsigned long start = NmSymbol(FIXTURE_DIR + "/libqxfix.so", "_ZN5qxlib6MiddleEPFvPmiES0_i").first;
    // Without DWARF data: the name, no source file, and the DWARF reader's code.
    Symbol* symbol = SymResolverMapCodeAddr(stripped.c_str(), start);
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(Perrorno(), 101);
    EXPECT_EQ(std::string(symbol->demangledName).rfind("qxlib::Middle(", 0), 0u);
    EXPECT_EQ(symbol->sourceFile, nullptr);
    FreeSymbolPtr(symbol);

    // An address in the kernel range is refused with 110 rather than resolved.
    EXPECT_EQ(SymResolverMapCodeAddr(stripped.c_str(), 0xffff000000000001ul), nullptr);
    ExpectLastError(110, "symres The current version does not support kernel source code matching.");
    // RecordElf's own code for a path that is no regular file.
    EXPECT_EQ(SymResolverMapCodeAddr((FIXTURE_DIR + "/missing.so").c_str(), start), nullptr);
    EXPECT_EQ(Perrorno(), 113);
    SymResolverDestroy();
}

} // namespace
