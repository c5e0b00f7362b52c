// The process-wide object behind the resolver's C interface: the module lists of the processes, the
// ELF and DWARF data of their files, the kernel's symbols and the caches of resolved addresses and
// call chains.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "symbol/kernel_symbols.h"
#include "symbol/module_map.h"
#include "symbol/my_dwarf.h"
#include "symbol/my_elf.h"
#include "symbol/safe_handler.h"
#include "symbol/symbol_resolve.h"

namespace SORVANT_SYM
{

class SymbolResolve
{
public:
    // The resolver, created on first use.
    static SymbolResolve* GetInstance();

    SymbolResolve(const SymbolResolve&) = delete;
    SymbolResolve& operator=(const SymbolResolve&) = delete;

    // Destroys the resolver with every record it handed out; the next GetInstance makes a new one. The
    // caller makes sure no other thread is inside the resolver (the C interface's lifetime lock).
    static void Clear();

    int RecordModule(int pid, RecordModuleType type);
    int UpdateModule(int pid, RecordModuleType type);
    int UpdateModule(int pid, const char* moduleName, std::uint64_t startAddr, RecordModuleType type);
    void FreeModule(int pid);
    int RecordKernel();
    int RecordElf(const char* path);
    int RecordDwarf(const char* path);
    Symbol* MapAddr(int pid, std::uint64_t addr);
    Stack* StackToHash(int pid, const std::uint64_t* stack, int nr);
    // A disassembly listing of [startAddr, endAddr) of a module file; the caller owns it (FreeAsmStack).
    StackAsm* MapAsmCode(const char* moduleName, std::uint64_t startAddr, std::uint64_t endAddr);
    StackAsm* MapAsmCodeStack(const std::string& path, std::uint64_t startAddr, std::uint64_t endAddr);
    // Function name and source line of an address as the module file's symbol table states it; the caller
    // owns the Symbol (FreeSymbolPtr).
    Symbol* MapCodeAddr(const char* moduleName, std::uint64_t addr);
    // The same without the source line.
    Symbol* MapCodeElfAddr(const std::string& path, std::uint64_t addr);

private:
    using ModuleListPtr = std::shared_ptr<const ModuleList>;

    SymbolResolve() = default;
    ~SymbolResolve();

    // Records the ELF symbols, and for ElfAndDwarf the DWARF data, of each module.
    void RecordModuleFiles(const ModuleList& modules, RecordModuleType type);
    Symbol* MapUserAddr(int pid, std::uint64_t addr);
    Symbol* MapUserCodeAddr(const std::string& path, std::uint64_t addr);
    // The cached Symbol of a kernel address, or null (106) when no kernel symbol lies at or below it.
    Symbol* MapKernelAddr(std::uint64_t addr);
    // The Symbol for an address of `pid` that nothing resolves: one per process and address, kept until
    // the resolver is destroyed.
    Symbol* Placeholder(int pid, std::uint64_t addr, bool kernel);
    void SearchElfInfo(const MyElf& elf, std::uint64_t addr, Symbol* symbol, std::uint64_t* offsetOut);
    void SearchDwarfInfo(MyDwarf& dwarf, std::uint64_t addr, Symbol* symbol);

    ModuleListPtr FindModules(int pid);
    void StoreModules(int pid, ModuleListPtr modules);
    std::shared_ptr<const MyElf> FindElf(const std::string& path);
    std::shared_ptr<MyDwarf> FindDwarf(const std::string& path);

    // Each map is shared by every key of the keyed locks, so each one has a short lock of its own, held
    // around single map operations only. Entries are never erased before the resolver is destroyed
    // (module lists are replaced whole), so a looked-up entry stays valid after its lock is released.
    std::unordered_map<int, std::unordered_map<std::uint64_t, Symbol*>> symbolMap;
    std::mutex symbolMapMutex;
    std::unordered_map<int, std::unordered_map<std::string, Stack*>> stackMap;
    std::mutex stackMapMutex;
    std::unordered_map<int, ModuleListPtr> moduleMap;
    std::mutex moduleMapMutex;
    std::unordered_map<std::string, std::shared_ptr<MyDwarf>> dwarfMap;
    std::mutex dwarfMapMutex;
    std::unordered_map<std::string, std::shared_ptr<const MyElf>> elfMap;
    std::mutex elfMapMutex;
    std::shared_ptr<const std::vector<KernelSymbol>> kernelSymbols;
    // One Symbol per kernel address looked up, so that a later lookup never changes an earlier one.
    std::unordered_map<std::uint64_t, Symbol*> kernelAddrMap;
    std::mutex kernelAddrMutex;
    std::unordered_map<int, std::unordered_map<std::uint64_t, Symbol*>> placeholders;
    std::mutex placeholderMutex;

    SafeHandler<int> moduleLock;
    SafeHandler<std::string> dwarfLock;
    SafeHandler<std::string> elfLock;
    SafeHandler<int> symbolLock;
    SafeHandler<std::string> dwarfLoadLock;
    SafeHandler<int> stackLock;

    static std::atomic<SymbolResolve*> instance;
    static std::mutex mutex;
    static std::mutex kernelMutex;
};

} // namespace SORVANT_SYM
