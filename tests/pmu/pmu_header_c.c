/* Compiled as C: the public headers must be usable from C callers. */
#include <string.h>

#include "pmu/cpu_map.h"
#include "pmu/pcerr.h"
#include "pmu/pmu.h"
#include "pmu/pmu_event_list.h"
#include "pmu/process_map.h"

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
