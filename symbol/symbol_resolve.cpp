/*
 * The C entry points of the symbol resolver, each run against the process-wide SymbolResolve
 * instance. Every entry point except SymResolverDestroy, FreeSymbolPtr and FreeAsmStack goes
 * through Guarded. Guarded holds the lifetime lock shared for the whole operation and turns
 * std::bad_alloc into error code 1 plus a failure value. SymResolverDestroy takes the same lock
 * alone before it clears the instance. Each NoDwarf variant differs from its partner only in the
 * record type, ElfOnly instead of ElfAndDwarf.
 */
#include "symbol/symbol_resolve.h"

#include <mutex>
#include <new>
#include <shared_mutex>

#include "pmu/pcerr.h"
#include "symbol/resolver.h"
#include "symbol/symbol_utils.h"

using SORVANT_SYM::SymbolResolve;

namespace
{

// Both the code recorded in the error store for running out of memory and the failure result of
// every integer entry point.
const int ERR_NO_MEMORY = 1;

// Every call works inside the resolver under a shared hold of this lock, and SymResolverDestroy takes
// it exclusively: the resolver is never deleted while another thread is inside it.
std::shared_mutex g_resolverLifetime;

// Runs one resolver operation; running out of memory anywhere inside it is recorded as code 1 and
// answered with `failure`.
template <typename Result, typename Operation> Result Guarded(Result failure, Operation operation)
{
    std::shared_lock<std::shared_mutex> inside(g_resolverLifetime);
    try {
        // GetInstance is reached only under the shared hold, so an instance handed back here
        // cannot be cleared before the operation returns.
        return operation(SymbolResolve::GetInstance());
    } catch (const std::bad_alloc&) {
        // Only bad_alloc is caught here; any other exception from the operation leaves Guarded and
        // goes on to the caller.
        pcerr::New(ERR_NO_MEMORY);
        return failure;
    }
}

// Shared by the full and the ELF-only entry points; `type` is the only thing that tells them
// apart.
int RecordModule(int pid, SORVANT_SYM::RecordModuleType type)
{
    return Guarded(ERR_NO_MEMORY, [&](SymbolResolve* resolver) { return resolver->RecordModule(pid, type); });
}

int UpdateModuleByPid(int pid, SORVANT_SYM::RecordModuleType type)
{
    return Guarded(ERR_NO_MEMORY, [&](SymbolResolve* resolver) { return resolver->UpdateModule(pid, type); });
}

// Used by SymResolverUpdateModule and its NoDwarf partner, with the module name and start address
// passed through unchanged.
int UpdateModuleByName(int pid, const char* moduleName, unsigned long startAddr, SORVANT_SYM::RecordModuleType type)
{
    return Guarded(ERR_NO_MEMORY,
                   [&](SymbolResolve* resolver) { return resolver->UpdateModule(pid, moduleName, startAddr, type); });
}

} // namespace

extern "C" {

void SymResolverInit(void)
{
    // The operation does nothing, so creating the instance is left to the GetInstance call inside
    // Guarded; the result 0 is discarded.
    Guarded(0, [](SymbolResolve*) { return 0; });
}

int SymResolverRecordKernel(void)
{
    return Guarded(ERR_NO_MEMORY, [](SymbolResolve* resolver) { return resolver->RecordKernel(); });
}

int SymResolverRecordModule(int pid)
{
    return RecordModule(pid, SORVANT_SYM::ElfAndDwarf);
}

int SymResolverRecordModuleNoDwarf(int pid)
{
    return RecordModule(pid, SORVANT_SYM::ElfOnly);
}

int SymResolverRecordElf(const char* fileName)
{
    return Guarded(ERR_NO_MEMORY, [&](SymbolResolve* resolver) { return resolver->RecordElf(fileName); });
}

int SymResolverRecordDwarf(const char* fileName)
{
    return Guarded(ERR_NO_MEMORY, [&](SymbolResolve* resolver) { return resolver->RecordDwarf(fileName); });
}

void SymResolverDestroy(void)
{
    // Waits for the calls inside the resolver to leave; a destroy always ends with no resolver.
    std::unique_lock<std::shared_mutex> alone(g_resolverLifetime);
    // Clear runs only once no shared holder is left; a call that arrives meanwhile waits on the
    // lock until Clear is done.
    SymbolResolve::Clear();
}

struct Stack* StackToHash(int pid, unsigned long* stack, int nr)
{
    // The template argument is written out because nullptr alone would deduce the failure type as
    // std::nullptr_t, and the lambda's Stack* result could not be returned as that.
    return Guarded<Stack*>(nullptr, [&](SymbolResolve* resolver) { return resolver->StackToHash(pid, stack, nr); });
}

struct Symbol* SymResolverMapAddr(int pid, unsigned long addr)
{
    return Guarded<Symbol*>(nullptr, [&](SymbolResolve* resolver) { return resolver->MapAddr(pid, addr); });
}

int SymResolverIncrUpdateModule(int pid)
{
    return UpdateModuleByPid(pid, SORVANT_SYM::ElfAndDwarf);
}

int SymResolverIncrUpdateModuleNoDwarf(int pid)
{
    return UpdateModuleByPid(pid, SORVANT_SYM::ElfOnly);
}

int SymResolverUpdateModule(int pid, const char* moduleName, unsigned long startAddr)
{
    return UpdateModuleByName(pid, moduleName, startAddr, SORVANT_SYM::ElfAndDwarf);
}

int SymResolverUpdateModuleNoDwarf(int pid, const char* moduleName, unsigned long startAddr)
{
    return UpdateModuleByName(pid, moduleName, startAddr, SORVANT_SYM::ElfOnly);
}

void FreeModuleData(int pid)
{
    // FreeModule returns nothing, so the lambda returns 0 to give Guarded a result type.
    Guarded(0, [&](SymbolResolve* resolver) {
        resolver->FreeModule(pid);
        return 0;
    });
}

struct StackAsm* SymResolverAsmCode(const char* moduleName, uint64_t startAddr, uint64_t endAddr)
{
    return Guarded<StackAsm*>(
        nullptr, [&](SymbolResolve* resolver) { return resolver->MapAsmCode(moduleName, startAddr, endAddr); });
}

struct Symbol* SymResolverMapCodeAddr(const char* moduleName, uint64_t startAddr)
{
    return Guarded<Symbol*>(nullptr,
                            [&](SymbolResolve* resolver) { return resolver->MapCodeAddr(moduleName, startAddr); });
}

void FreeSymbolPtr(struct Symbol* symbol)
{
    // Not guarded: the record belongs to the caller, and freeing it uses only the delete calls in
    // SymbolUtils, never the resolver instance.
    SORVANT_SYM::SymbolUtils::FreeSymbol(symbol);
}

void FreeAsmStack(struct StackAsm* head)
{
    SORVANT_SYM::SymbolUtils::FreeStackAsm(head);
}

} // extern "C"
