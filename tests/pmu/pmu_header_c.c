/* Compiled as C: the public header alone must give C callers the library's whole interface. */
#include <string.h>

#include "pmu/pmu.h"

/* The word of a PmuAttr at `offset` after setting one flag, as a C caller lays it out. */
unsigned PmuAttrFlagWordFromC(const char* flag, size_t offset)
{
    struct PmuAttr attr;
    unsigned word = 0;
    memset(&attr, 0, sizeof(attr));
    if (strcmp(flag, "freqMode") == 0) {
        attr.freqMode = 1;
    } else if (strcmp(flag, "skipUser") == 0) {
        attr.skipUser = 1;
    } else if (strcmp(flag, "skipKernel") == 0) {
        attr.skipKernel = 1;
    } else if (strcmp(flag, "withCallChain") == 0) {
        attr.withCallChain = 1;
    } else if (strcmp(flag, "followForks") == 0) {
        attr.followForks = 1;
    }
    memcpy(&word, (const char*)&attr + offset, sizeof(word));
    return word;
}

size_t PmuDataSizeFromC(void)
{
    return sizeof(struct PmuData);
}

/* Every function of the C interface, as a C caller that includes pmu/pmu.h alone sees it; the count of
 * them. A declaration missing from the header stops this file from compiling. */
typedef void (*AnyFunction)(void);

size_t PmuInterfaceFromC(void)
{
    const AnyFunction functions[] = {
        (AnyFunction)PmuOpen,        (AnyFunction)PmuEnable,       (AnyFunction)PmuDisable,
        (AnyFunction)PmuRead,        (AnyFunction)PmuAppendData,   (AnyFunction)PmuDataFree,
        (AnyFunction)PmuClose,       (AnyFunction)PmuCollect,      (AnyFunction)PmuCollectV,
        (AnyFunction)PmuStop,        (AnyFunction)PmuGetField,     (AnyFunction)PmuGetFieldExp,
        (AnyFunction)PmuDumpData,    (AnyFunction)Perrorno,        (AnyFunction)Perror,
        (AnyFunction)GetWarn,        (AnyFunction)GetWarnMsg,      (AnyFunction)PmuEventList,
        (AnyFunction)GetCpuType,     (AnyFunction)GetCpuTopology,  (AnyFunction)GetNumPid,
        (AnyFunction)FreeProcTopo,   (AnyFunction)GetProcTopology, (AnyFunction)GetChildTid,
        (AnyFunction)GetCurrentTime,
    };
    size_t count = 0;
    for (size_t i = 0; i < sizeof(functions) / sizeof(functions[0]); ++i) {
        count += functions[i] != NULL ? 1 : 0;
    }
    return count;
}
