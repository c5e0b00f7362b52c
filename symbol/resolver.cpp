/*
 * Resolves sampled addresses of processes and the kernel to function names, source lines and call
 * chains, keeping what it resolves in a process-wide singleton until Clear. A process's module
 * list comes from its /proc maps file (RecordModule, UpdateModule). Each module file is mapped and
 * parsed once per path through RecordFileOnce, giving cached ELF symbols and DWARF data. MapAddr
 * and StackToHash find an address's module, turn the runtime address into the file's link-time
 * address and query that cached data, storing each result per process and address so a repeated
 * lookup returns the same pointer. Results are returned as codes and also recorded with a message
 * through pcerr::New.
 */
#include "symbol/resolver.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "pmu/pcerr.h"
#include "src/common/regular_file.h"
#include "src/common/unique_fd.h"
#include "symbol/asm_code.h"
#include "symbol/dwarf/dwarf.h"
#include "symbol/elf/mmap_loader.h"
#include "symbol/symbol_utils.h"

namespace SORVANT_SYM
{

// Set by GetInstance under `mutex` and read without the lock on the fast path; Clear sets it back
// to null.
std::atomic<SymbolResolve*> SymbolResolve::instance{nullptr};
std::mutex SymbolResolve::mutex;
// Serialises RecordKernel, so /proc/kallsyms is read by one caller at a time; readers of
// kernelSymbols use atomic loads instead.
std::mutex SymbolResolve::kernelMutex;

namespace
{

// Result codes, each returned and recorded with pcerr; the named UpdateModule compares results
// against 103 and 113.
const int SUCCESS = 0;
const int ERR_OPEN_KALLSYMS = 100;
const int ERR_DWARF_FORMAT = 101;
const int ERR_ELF_FORMAT = 102;
const int ERR_OPEN_FILE = 103;
const int ERR_PID_NOT_FOUND = 104;
const int ERR_NO_MODULE = 105;
const int ERR_NO_KERNEL_SYMBOL = 106;
const int ERR_NEGATIVE_PID = 107;
const int ERR_KERNEL_SOURCE = 110;
const int ERR_NO_ASM_CODE = 112;
const int ERR_NOT_A_FILE = 113;
const int ERR_ADDRESS_RANGE = 114;

// Stores the code and message as the current error state and returns the code, so a failure path
// records and returns in one statement.
int Record(int code, const std::string& msg)
{
    pcerr::New(code, msg);
    return code;
}

int Success()
{
    return Record(SUCCESS, "success");
}

int RecordCannotOpen(const std::string& path, int error)
{
    // The message carries strerror of the open's errno, e.g. "No such file or directory" for
    // ENOENT.
    return Record(ERR_OPEN_FILE, "symres can't open file named " + path + " because of " + std::strerror(error));
}

int RecordNotAFile()
{
    return Record(ERR_NOT_A_FILE, "symres detects that the input parameter fileName is not a file");
}

int RecordNegativePid()
{
    return Record(ERR_NEGATIVE_PID, "symres param process ID must be greater than 0");
}

// The whole file; 0 or the errno of the failed open. A read error ends the text where it happened, as
// when a process exits while its maps file is read.
int ReadWholeFile(const std::string& path, std::string& text)
{
    UniqueFd fd;
    fd.Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        return errno;
    }
    // A 64 KiB stack buffer; the loop appends each chunk, and a read interrupted by a signal
    // (EINTR) is retried instead of ending the text.
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd.Get(), buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    // 0 also after a read error or for an empty file: only a failed open is reported.
    return 0;
}

int ReadMapsFile(int pid, std::string& text)
{
    // E.g. pid 42 reads /proc/42/maps; a process that has exited fails the open and records 103.
    std::string path = "/proc/" + std::to_string(pid) + "/maps";
    int error = ReadWholeFile(path, text);
    return error == 0 ? SUCCESS : RecordCannotOpen(path, error);
}

// Opens a module file for reading, only when it is a regular file. A path that names nothing is not a
// file; one that exists but cannot be opened gives the open's reason.
int OpenModuleFile(const std::string& path, UniqueFd& fd)
{
    int error = OpenRegularFile(path, fd);
    if (error == 0) {
        return SUCCESS;
    }
    struct stat status {
    };
    // A failing stat means nothing could be examined at the path, so that too counts as not a file
    // (113); otherwise the open's errno gives 103.
    if (error == OPEN_NOT_REGULAR || stat(path.c_str(), &status) != 0) {
        return RecordNotAFile();
    }
    return RecordCannotOpen(path, error);
}

// The ELF reader over a read-only mapping of the whole file; the mapping takes over the descriptor.
elf::elf MapElf(UniqueFd& fd)
{
    std::shared_ptr<elf::loader> loader = elf::create_mmap_loader(fd.Get());
    // The descriptor leaves fd only after the loader exists, so a throw from create_mmap_loader
    // leaves it still held by fd.
    fd.Release();
    return elf::elf(loader);
}

// Records the data of one file once: under the path's keyed lock, from the open regular file, built by
// `build`; an error of the reader gives `formatCode` with the text `formatText` makes of its message, and
// nothing is stored, so a later call tries again.
template <typename Data, typename Build, typename FormatText>
int RecordFileOnce(const char* path, SafeHandler<std::string>& keyLock,
                   std::unordered_map<std::string, std::shared_ptr<Data>>& map, std::mutex& mapMutex, int formatCode,
                   Build build, FormatText formatText)
{
    // A null path is reported as not a file (113).
    if (path == nullptr) {
        return RecordNotAFile();
    }
    std::string key(path);
    // Checks under mapMutex only: the map is shared by every path, while the key lock below only
    // serialises callers of one path.
    auto recorded = [&] {
        std::lock_guard<std::mutex> lock(mapMutex);
        return map.count(key) != 0;
    };
    // A recorded file stays recorded: asked again (a lookup records its file every time), it needs no
    // claim of the key.
    if (recorded()) {
        return Success();
    }
    SafeHandlerGuard<std::string> guard(keyLock, key);
    // Checked again under the key lock: a caller that waited for another one of this path finds
    // its stored result and builds nothing.
    if (recorded()) {
        return Success();
    }
    UniqueFd fd;
    int code = OpenModuleFile(key, fd);
    if (code != SUCCESS) {
        return code;
    }
    std::shared_ptr<Data> data;
    try {
        data = build(fd, key);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return Record(formatCode, formatText(key, e.what()));
    }
    // Stored while the key lock is still held, so the second check of a waiting caller sees it.
    std::lock_guard<std::mutex> lock(mapMutex);
    map.emplace(key, data);
    return Success();
}

// Frees through SymbolUtils::FreeSymbol, so a Symbol whose build throws is released the same way
// as cached ones.
struct SymbolDeleter {
    void operator()(Symbol* symbol) const { SymbolUtils::FreeSymbol(symbol); }
};
using SymbolPtr = std::unique_ptr<Symbol, SymbolDeleter>;

// A zero-filled Symbol for `addr` whose texts are the shared constants.
SymbolPtr NewSymbol(std::uint64_t addr, const char* module, const char* source)
{
    // Value-initialised: numeric fields start at 0 and pointer fields not set below are null.
    SymbolPtr symbol(new Symbol{});
    symbol->address = addr;
    symbol->modulePath = const_cast<char*>(module);
    symbol->demangledName = const_cast<char*>(UNKNOWN);
    symbol->rawName = const_cast<char*>(UNKNOWN);
    symbol->sourceFile = const_cast<char*>(source);
    return symbol;
}

// Follows next from the head, freeing nodes only; the Symbols they point to belong to the caches.
void FreeStackList(Stack* head)
{
    while (head != nullptr) {
        Stack* next = head->next;
        delete head;
        head = next;
    }
}

} // namespace

SymbolResolve* SymbolResolve::GetInstance()
{
    // The acquire load pairs with the release store below, so a non-null pointer is only seen with
    // a fully constructed resolver.
    SymbolResolve* current = instance.load(std::memory_order_acquire);
    if (current != nullptr) {
        return current;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Checked again under the lock, so threads racing past the fast path create one resolver.
    current = instance.load(std::memory_order_relaxed);
    if (current == nullptr) {
        current = new SymbolResolve();
        instance.store(current, std::memory_order_release);
    }
    return current;
}

void SymbolResolve::Clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    SymbolResolve* current = instance.load(std::memory_order_relaxed);
    if (current == nullptr) {
        return;
    }
    // Null is published before deletion, so a later GetInstance makes a new resolver.
    instance.store(nullptr, std::memory_order_release);
    delete current;
}

SymbolResolve::~SymbolResolve()
{
    // Stack chains first: their nodes only point at Symbols held in symbolMap, kernelAddrMap or
    // placeholders, which are freed after.
    for (auto& pidChains : stackMap) {
        for (auto& chain : pidChains.second) {
            FreeStackList(chain.second);
        }
    }
    for (auto& pidSymbols : symbolMap) {
        for (auto& symbol : pidSymbols.second) {
            SymbolUtils::FreeSymbol(symbol.second);
        }
    }
    for (auto& symbol : kernelAddrMap) {
        SymbolUtils::FreeSymbol(symbol.second);
    }
    for (auto& pidPlaceholders : placeholders) {
        for (auto& symbol : pidPlaceholders.second) {
            SymbolUtils::FreeSymbol(symbol.second);
        }
    }
}

SymbolResolve::ModuleListPtr SymbolResolve::FindModules(int pid)
{
    std::lock_guard<std::mutex> lock(moduleMapMutex);
    auto found = moduleMap.find(pid);
    // The shared list itself: a later StoreModules replaces the map's pointer, while a caller
    // holding this one keeps the old list alive.
    return found == moduleMap.end() ? nullptr : found->second;
}

void SymbolResolve::StoreModules(int pid, ModuleListPtr modules)
{
    std::lock_guard<std::mutex> lock(moduleMapMutex);
    moduleMap[pid] = std::move(modules);
}

std::shared_ptr<const MyElf> SymbolResolve::FindElf(const std::string& path)
{
    std::lock_guard<std::mutex> lock(elfMapMutex);
    auto found = elfMap.find(path);
    return found == elfMap.end() ? nullptr : found->second;
}

std::shared_ptr<MyDwarf> SymbolResolve::FindDwarf(const std::string& path)
{
    std::lock_guard<std::mutex> lock(dwarfMapMutex);
    auto found = dwarfMap.find(path);
    return found == dwarfMap.end() ? nullptr : found->second;
}

void SymbolResolve::RecordModuleFiles(const ModuleList& modules, RecordModuleType type)
{
    for (const auto& module : modules) {
        // Failures of single files are recorded but not returned, so one unreadable module does
        // not stop the others.
        RecordElf(module->modulePath.c_str());
        if (type == ElfAndDwarf) {
            RecordDwarf(module->modulePath.c_str());
        }
    }
}

int SymbolResolve::RecordModule(int pid, RecordModuleType type)
{
    if (pid < 0) {
        return RecordNegativePid();
    }
    // The per-pid key lock serialises RecordModule, UpdateModule and FreeModule of one process.
    SafeHandlerGuard<int> guard(moduleLock, pid);
    // An already recorded pid keeps its list; new mappings come in through UpdateModule.
    if (FindModules(pid) != nullptr) {
        return Success();
    }
    std::string text;
    int code = ReadMapsFile(pid, text);
    if (code != SUCCESS) {
        return code;
    }
    auto modules = std::make_shared<ModuleList>(ReadProcPidMap(text));
    // Files are recorded before the list is stored, so a lookup that finds the list also finds
    // each module's ELF data that could be parsed.
    RecordModuleFiles(*modules, type);
    StoreModules(pid, modules);
    return Success();
}

int SymbolResolve::UpdateModule(int pid, RecordModuleType type)
{
    if (pid < 0) {
        return RecordNegativePid();
    }
    SafeHandlerGuard<int> guard(moduleLock, pid);
    ModuleListPtr stored = FindModules(pid);
    if (stored == nullptr) {
        // An unknown pid is not an error here: there is nothing to update, so success is recorded.
        pcerr::New(SUCCESS);
        return SUCCESS;
    }
    std::string text;
    int code = ReadMapsFile(pid, text);
    if (code != SUCCESS) {
        return code;
    }
    ModuleList fresh = ReadProcPidMap(text);
    // Only a longer list triggers an update: the added mappings are inserted into a copy, so
    // readers of the stored list never see it change. A list of equal or smaller length leaves the
    // stored one as it is.
    if (fresh.size() > stored->size()) {
        ModuleList added = FindDiffMaps(*stored, fresh);
        RecordModuleFiles(added, type);
        auto updated = std::make_shared<ModuleList>(*stored);
        for (const auto& module : added) {
            InsertModule(*updated, module);
        }
        StoreModules(pid, updated);
    }
    pcerr::New(SUCCESS);
    return SUCCESS;
}

int SymbolResolve::UpdateModule(int pid, const char* moduleName, std::uint64_t startAddr, RecordModuleType type)
{
    if (pid < 0) {
        return RecordNegativePid();
    }
    int code = RecordElf(moduleName);
    // Only an unopenable path (103) or a non-file (113) aborts; after a format error the mapping
    // is still registered, so its addresses find a module without symbols.
    if (code != ERR_OPEN_FILE && code != ERR_NOT_A_FILE && type == ElfAndDwarf) {
        code = RecordDwarf(moduleName);
    }
    if (code == ERR_OPEN_FILE || code == ERR_NOT_A_FILE) {
        return code;
    }
    auto module = std::make_shared<ModuleMap>();
    module->start = startAddr;
    module->modulePath = moduleName;
    // A mapping record names the start of the executable mapping but not its file offset: the kernel maps
    // the executable segment from its page-aligned offset.
    if (std::shared_ptr<const MyElf> elf = FindElf(module->modulePath)) {
        // E.g. an executable segment at file offset 0x1234 with 4096-byte pages gives 0x1000.
        module->offset = elf->ExecMappingOffset(static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
    }
    // The file work above runs before the pid's lock is taken; only the list replacement is
    // serialised.
    SafeHandlerGuard<int> guard(moduleLock, pid);
    ModuleListPtr stored = FindModules(pid);
    // Creates the list when the pid has none, so this call also registers a process never passed
    // to RecordModule.
    auto updated = stored != nullptr ? std::make_shared<ModuleList>(*stored) : std::make_shared<ModuleList>();
    InsertModule(*updated, module);
    StoreModules(pid, updated);
    return Success();
}

void SymbolResolve::FreeModule(int pid)
{
    if (pid < 0) {
        return;
    }
    // Only the module list goes; the pid's cached Symbols and stack chains stay, and MapUserAddr
    // records 104 until the pid is recorded again.
    SafeHandlerGuard<int> guard(moduleLock, pid);
    std::lock_guard<std::mutex> lock(moduleMapMutex);
    moduleMap.erase(pid);
}

int SymbolResolve::RecordKernel()
{
    std::lock_guard<std::mutex> lock(kernelMutex);
    auto loaded = std::atomic_load(&kernelSymbols);
    // A list that came out empty is read again on the next call.
    if (loaded != nullptr && !loaded->empty()) {
        return Success();
    }
    std::string text;
    int error = ReadWholeFile("/proc/kallsyms", text);
    if (error != 0) {
        return Record(ERR_OPEN_KALLSYMS,
                      std::string("symres failed to open /proc/kallsyms, found that file /proc/kallsyms ") +
                          std::strerror(error));
    }
    std::istringstream in(text);
    // Published whole and atomically, so MapKernelAddr, which reads it without kernelMutex, sees
    // either no list or a complete one.
    std::atomic_store(&kernelSymbols, std::make_shared<const std::vector<KernelSymbol>>(ReadKallsyms(in)));
    return Success();
}

int SymbolResolve::RecordElf(const char* path)
{
    return RecordFileOnce(
        path, elfLock, elfMap, elfMapMutex, ERR_ELF_FORMAT,
        [](UniqueFd& fd, const std::string&) { return std::make_shared<const MyElf>(MapElf(fd)); },
        [](const std::string&, const char* what) { return std::string("symres record elf format error: ") + what; });
}

int SymbolResolve::RecordDwarf(const char* path)
{
    return RecordFileOnce(
        path, dwarfLock, dwarfMap, dwarfMapMutex, ERR_DWARF_FORMAT,
        [](UniqueFd& fd, const std::string& key) {
            // A mapping of its own, apart from any that RecordElf made for the path, feeds the
            // DWARF reader.
            elf::elf file = MapElf(fd);
            return std::make_shared<MyDwarf>(dwarf::dwarf(std::make_shared<dwarf::elf::elf_loader<elf::elf>>(file)),
                                             key);
        },
        [](const std::string& key, const char* what) {
            return "symres record dwarf file named " + key + " format error: " + what;
        });
}

void SymbolResolve::SearchElfInfo(const MyElf& elf, std::uint64_t addr, Symbol* symbol, std::uint64_t* offsetOut)
{
    std::size_t index = 0;
    // `index` gets the symbol's place in MyElf's sorted table, the key under which it caches the
    // demangled name.
    std::optional<elf::sym> found = elf.FindSymbol(addr, &index);
    if (!found) {
        return;
    }
    std::string name;
    bool named = false;
    // When the string table cannot give the name, the Symbol stays at UNKNOWN with no end or
    // offset set.
    IgnoreReaderErrors([&] {
        name = found->get_name();
        named = true;
    });
    if (!named) {
        return;
    }
    const elf::Sym& record = found->record();
    // E.g. a function at 0x4000 of size 0x80 looked up at 0x4010 gives symbolEnd 0x4080 and offset
    // 0x10.
    symbol->symbolEnd = record.st_value + record.st_size;
    *offsetOut = addr - record.st_value;
    symbol->rawName = SymbolUtils::CopyText(name);
    const std::string& demangled = elf.DemangledName(index, name);
    // An empty demangling falls back to the raw name.
    symbol->demangledName = SymbolUtils::CopyText(demangled.empty() ? name : demangled);
}

void SymbolResolve::SearchDwarfInfo(MyDwarf& dwarf, std::uint64_t addr, Symbol* symbol)
{
    DwarfEntry entry;
    {
        // Lookups of one DWARF file are serialised by path, as FindLine and LoadDwarf work on the
        // shared MyDwarf; different files proceed in parallel.
        SafeHandlerGuard<std::string> guard(dwarfLoadLock, dwarf.path);
        IgnoreReaderErrors([&] {
            // The lines already loaded are searched first; only on a miss is LoadDwarf asked for
            // the address.
            dwarf.FindLine(addr, entry);
            if (!entry.found) {
                dwarf.LoadDwarf(addr, entry);
            }
        });
    }
    if (entry.found) {
        symbol->sourceFile = SymbolUtils::CopyText(entry.file);
        symbol->sourceLine = entry.line;
    }
}

Symbol* SymbolResolve::MapUserAddr(int pid, std::uint64_t addr)
{
    // No pid lock here: the list is a shared snapshot that updates replace whole.
    ModuleListPtr modules = FindModules(pid);
    if (modules == nullptr) {
        Record(ERR_PID_NOT_FOUND, "The symres process ID " + std::to_string(pid) + " cannot be found.");
        return nullptr;
    }
    std::shared_ptr<ModuleMap> module = FindModule(*modules, addr);
    if (module == nullptr) {
        Record(ERR_NO_MODULE, "symres addr can't find module");
        return nullptr;
    }
    // The pid lock spans lookup to insertion, so threads resolving one address of a process build
    // one Symbol, and the pointer first returned stays cached.
    SafeHandlerGuard<int> guard(symbolLock, pid);
    std::unordered_map<std::uint64_t, Symbol*>* cache;
    {
        std::lock_guard<std::mutex> lock(symbolMapMutex);
        // Only the lookup of the pid's map needs the map lock; the pointer stays valid, as per-pid
        // entries are never erased.
        cache = &symbolMap[pid];
    }
    auto cached = cache->find(addr);
    if (cached != cache->end()) {
        return cached->second;
    }
    SymbolPtr symbol = NewSymbol(addr, UNKNOWN, UNKNOWN);
    symbol->modulePath = SymbolUtils::CopyText(module->modulePath);
    // For an EXEC file the runtime address is the link-time address and is looked up unchanged.
    std::uint64_t lookup = addr;
    if (std::shared_ptr<const MyElf> elf = FindElf(module->modulePath)) {
        if (!elf->IsExecFile()) {
            // Through the file offset to the address the file was linked for, whatever gap the linker left
            // between the executable segment's offset and its address.
            lookup = elf->FileOffsetToAddress(addr - module->start + module->offset);
        }
        // E.g. a module starting at 0x7f0000001000 mapped from offset 0x1000: runtime
        // 0x7f0000001234 gives file offset 0x1234, which FileOffsetToAddress turns into a
        // link-time address.
        SearchElfInfo(*elf, lookup, symbol.get(), &symbol->offsetInSymbol);
    }
    if (std::shared_ptr<MyDwarf> dwarf = FindDwarf(module->modulePath)) {
        // DWARF is searched at the same link-time address, only when DWARF data was recorded for
        // the path.
        SearchDwarfInfo(*dwarf, lookup, symbol.get());
    }
    symbol->moduleAddress = lookup;
    Symbol* result = symbol.get();
    // The cache holds the pointer before release, so a throw in emplace still frees the Symbol
    // through SymbolPtr.
    cache->emplace(addr, result);
    symbol.release();
    Success();
    return result;
}

Symbol* SymbolResolve::MapKernelAddr(std::uint64_t addr)
{
    auto symbols = std::atomic_load(&kernelSymbols);
    // No list yet, or no kernel symbol at or below the address, records 106.
    const KernelSymbol* found = symbols != nullptr ? FindKernelSymbol(*symbols, addr) : nullptr;
    if (found == nullptr) {
        Record(ERR_NO_KERNEL_SYMBOL, "symres cannot find the corresponding kernel address");
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(kernelAddrMutex);
    // Keyed by the looked-up address, not the symbol start, as offsetInSymbol differs for each
    // address in one function.
    Symbol*& slot = kernelAddrMap[addr];
    if (slot == nullptr) {
        // The Symbol's address is the function's start; the distance to the looked-up address goes
        // to offsetInSymbol.
        SymbolPtr symbol = NewSymbol(found->address, KERNEL, KERNEL);
        symbol->demangledName = SymbolUtils::CopyText(found->name);
        symbol->rawName = SymbolUtils::CopyText(found->name);
        symbol->offsetInSymbol = addr - found->address;
        slot = symbol.release();
    }
    return slot;
}

Symbol* SymbolResolve::Placeholder(int pid, std::uint64_t addr, bool kernel)
{
    std::lock_guard<std::mutex> lock(placeholderMutex);
    // One lock for every pid: building a placeholder needs no file access, so holding it is brief.
    Symbol*& slot = placeholders[pid][addr];
    if (slot == nullptr) {
        // Kernel placeholders show KERNEL as module and source, user ones UNKNOWN.
        const char* text = kernel ? KERNEL : UNKNOWN;
        slot = NewSymbol(addr, text, text).release();
    }
    return slot;
}

Symbol* SymbolResolve::MapAddr(int pid, std::uint64_t addr)
{
    if (!IsKernelAddress(addr)) {
        // A user address gives null on failure, with the error recorded; a kernel address falls
        // back to a placeholder.
        return MapUserAddr(pid, addr);
    }
    Symbol* symbol = MapKernelAddr(addr);
    return symbol != nullptr ? symbol : Placeholder(pid, addr, true);
}

Stack* SymbolResolve::StackToHash(int pid, const std::uint64_t* stack, int nr)
{
    // The pid lock spans the whole build, so a chain is built once per pid and key.
    SafeHandlerGuard<int> guard(stackLock, pid);
    std::unordered_map<std::string, Stack*>* chains;
    {
        std::lock_guard<std::mutex> lock(stackMapMutex);
        chains = &stackMap[pid];
    }
    // A null stack or non-positive nr becomes an empty chain, cached under the empty key with a
    // null head.
    std::size_t count = stack != nullptr && nr > 0 ? static_cast<std::size_t>(nr) : 0;
    // The addresses' own bytes: a fixed width per address, so two different chains never share a key.
    std::string key;
    if (count > 0) {
        // E.g. three frames give a 24-byte key in host byte order.
        key.assign(reinterpret_cast<const char*>(stack), count * sizeof(std::uint64_t));
    }
    auto cached = chains->find(key);
    if (cached != chains->end()) {
        return cached->second;
    }
    // The slot is reserved before building; on a throw it is erased again so the key is not left
    // holding a null chain.
    auto slot = chains->emplace(std::move(key), nullptr).first;
    Stack* head = nullptr;
    try {
        Stack* tail = nullptr;
        // Frames are walked from last to first, so the head holds stack[nr-1] and next leads
        // towards stack[0].
        for (std::size_t i = count; i-- > 0;) {
            std::uint64_t addr = stack[i];
            Symbol* symbol = IsKernelAddress(addr) ? MapAddr(pid, addr) : MapUserAddr(pid, addr);
            if (symbol == nullptr) {
                // A user frame no module resolves gets a user placeholder, so each node has a
                // Symbol.
                symbol = Placeholder(pid, addr, false);
            }
            Stack* node = new Stack{};
            node->symbol = symbol;
            node->prev = tail;
            if (tail != nullptr) {
                tail->next = node;
            } else {
                head = node;
            }
            tail = node;
        }
    } catch (...) {
        // Only the nodes are freed; the Symbols they reference are cache entries and stay.
        FreeStackList(head);
        chains->erase(slot);
        throw;
    }
    slot->second = head;
    Success();
    return head;
}

StackAsm* SymbolResolve::MapAsmCode(const char* moduleName, std::uint64_t startAddr, std::uint64_t endAddr)
{
    return MapAsmCodeStack(moduleName != nullptr ? moduleName : "", startAddr, endAddr);
}

StackAsm* SymbolResolve::MapAsmCodeStack(const std::string& path, std::uint64_t startAddr, std::uint64_t endAddr)
{
    // An empty or reversed range is refused before disassembly; [0x100, 0x100) records 114.
    if (startAddr >= endAddr) {
        Record(ERR_ADDRESS_RANGE, "symres the end address must be greater than the start address");
        return nullptr;
    }
    StackAsm* listing = nullptr;
    // A non-zero result of RunObjdump is recorded through strerror; on success the caller owns the
    // listing.
    if (int error = RunObjdump(path, startAddr, endAddr, &listing)) {
        Record(ERR_NO_ASM_CODE, std::string("symres fails to obtain the assembly instruction") + std::strerror(error));
        return nullptr;
    }
    Success();
    return listing;
}

Symbol* SymbolResolve::MapCodeAddr(const char* moduleName, std::uint64_t addr)
{
    std::string path = moduleName != nullptr ? moduleName : "";
    Symbol* found = MapCodeElfAddr(path, addr);
    if (found == nullptr) {
        return nullptr;
    }
    // Owned here until returned, so a throw in the DWARF step frees the Symbol.
    SymbolPtr symbol(found);
    int code = RecordDwarf(path.c_str());
    // A DWARF failure is not returned to the caller; the Symbol comes back with a null sourceFile.
    std::shared_ptr<MyDwarf> dwarf = code == SUCCESS ? FindDwarf(path) : nullptr;
    if (dwarf != nullptr) {
        // moduleAddress equals addr, as MapUserCodeAddr sets it, so DWARF is searched at the
        // address as given.
        SearchDwarfInfo(*dwarf, symbol->moduleAddress, symbol.get());
    } else {
        symbol->sourceFile = nullptr;
    }
    return symbol.release();
}

Symbol* SymbolResolve::MapCodeElfAddr(const std::string& path, std::uint64_t addr)
{
    // Kernel addresses are refused with 110.
    if (IsKernelAddress(addr)) {
        Record(ERR_KERNEL_SOURCE, "symres The current version does not support kernel source code matching.");
        return nullptr;
    }
    // Recording first means the first lookup of a path parses the file; later ones find it cached.
    if (RecordElf(path.c_str()) != SUCCESS) {
        return nullptr;
    }
    return MapUserCodeAddr(path, addr);
}

Symbol* SymbolResolve::MapUserCodeAddr(const std::string& path, std::uint64_t addr)
{
    // Unlike MapUserAddr, nothing is cached: each call builds a Symbol the caller frees, and addr
    // is taken as the file's link-time address unchanged.
    SymbolPtr symbol = NewSymbol(addr, UNKNOWN, UNKNOWN);
    symbol->moduleAddress = addr;
    symbol->modulePath = SymbolUtils::CopyText(path);
    if (std::shared_ptr<const MyElf> elf = FindElf(path)) {
        SearchElfInfo(*elf, addr, symbol.get(), &symbol->offsetInSymbol);
    }
    Success();
    return symbol.release();
}

} // namespace SORVANT_SYM
