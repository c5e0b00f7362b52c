/* Records the symbol resolver hands out for sampled addresses. They are shared with C callers of the
 * PMU library (a sample's call stack points at them), so this header stays plain C. */
#ifndef QX_SYMBOL_SYMBOL_H
#define QX_SYMBOL_SYMBOL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One resolved address. The texts "UNKNOWN" and "[kernel]" are shared constants, never freed. */
struct Symbol {
    uint64_t address;
    char* modulePath;
    char* demangledName;
    char* rawName;
    char* sourceFile;
    uint32_t sourceLine;
    uint64_t offsetInSymbol;
    uint64_t symbolEnd;
    uint64_t moduleAddress;
    uint64_t hitCount;
};

/* One frame of a resolved call stack; `next` leads toward the frame of the earlier sampled address. */
struct Stack {
    struct Symbol* symbol;
    struct Stack* next;
    struct Stack* prev;
};

#ifdef __cplusplus
}
#endif

#endif
