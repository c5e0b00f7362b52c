/* The symbol resolver's C interface: it turns instruction addresses of profiled processes and of the
 * kernel into function names, module paths, source files and lines.
 *
 * Integer functions return 0 or the code they recorded in the PMU library's error store (read it with
 * Perrorno and Perror): 1 out of memory, 100 /proc/kallsyms unreadable, 101 DWARF format error,
 * 102 ELF format error, 103 a file that cannot be opened, 104 a process never recorded, 105 an address
 * below every module, 106 a kernel address below every kernel symbol, 107 a negative process ID,
 * 113 a path that is not a regular file.
 *
 * The Symbol and Stack records returned by StackToHash and SymResolverMapAddr belong to the resolver and
 * stay valid until SymResolverDestroy. */
#ifndef QX_SYMBOL_SYMBOL_RESOLVE_H
#define QX_SYMBOL_SYMBOL_RESOLVE_H

#include <stdint.h>

#include "symbol/symbol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One instruction of a disassembly listing. */
struct AsmLine {
    uint64_t address;
    char* text;
    char* sourceFile;
    int sourceLine;
};

/* One node of a disassembly listing: a function node (functionName set) or a line node (asmLine set). */
struct StackAsm {
    char* functionName;
    uint64_t functionStart;
    uint64_t fileOffset;
    struct StackAsm* next;
    struct AsmLine* asmLine;
};

/* Creates the process-wide resolver when none exists. */
void SymResolverInit(void);
/* Loads /proc/kallsyms once. */
int SymResolverRecordKernel(void);
/* Records the executable mappings of a process with the ELF symbols and DWARF data of their files. */
int SymResolverRecordModule(int pid);
/* The same with ELF symbols only. */
int SymResolverRecordModuleNoDwarf(int pid);
/* Records the function symbols of one file. */
int SymResolverRecordElf(const char* fileName);
/* Records the DWARF data of one file. */
int SymResolverRecordDwarf(const char* fileName);
/* Releases every record and cache and destroys the resolver. */
void SymResolverDestroy(void);
/* Resolves a call chain of `nr` addresses, innermost first; the head of the returned list holds the
 * last address. Identical chains of one process share one list. */
struct Stack* StackToHash(int pid, unsigned long* stack, int nr);
/* Resolves one address of a process, or of the kernel. */
struct Symbol* SymResolverMapAddr(int pid, unsigned long addr);
/* Rereads the process's mappings and adds the modules that appeared. */
int SymResolverIncrUpdateModule(int pid);
/* The same with ELF symbols only. */
int SymResolverIncrUpdateModuleNoDwarf(int pid);
/* Adds one module whose executable mapping starts at `startAddr`, as a mapping record reports it. */
int SymResolverUpdateModule(int pid, const char* moduleName, unsigned long startAddr);
/* The same with ELF symbols only. */
int SymResolverUpdateModuleNoDwarf(int pid, const char* moduleName, unsigned long startAddr);
/* Forgets the process's module list; its caches stay until SymResolverDestroy. */
void FreeModuleData(int pid);
/* Frees a Symbol that the caller owns, with its texts. */
void FreeSymbolPtr(struct Symbol* symbol);
/* Frees a disassembly listing with all its nodes and lines. */
void FreeAsmStack(struct StackAsm* head);

#ifdef __cplusplus
}
#endif

#endif
