/*
 * Checks that MapErrno turns the errno of a failed event open into the library's error codes.
 */
#include "pmu/evt.h"

#include <cerrno>
#include <gtest/gtest.h>

using namespace SORVANT_PMU;

TEST(PerfEvtErrno, OpenErrnoMapsToLibraryCodes)
{
    // EPERM and EACCES share one code, and zero, negative and unlisted values all fall to 9999.
    const std::pair<int, int> cases[] = {
        {EPERM, 1011}, {EACCES, 1011}, {ESRCH, 1021}, {EBUSY, 1012}, {EINVAL, 1013}, {EMFILE, 1022},     {ENOENT, 9999},
        {E2BIG, 9999}, {ENFILE, 9999}, {0, 9999},     {-1, 9999},    {25, 9999},     {EOPNOTSUPP, 9999},
    };
    for (const auto& [err, code] : cases) {
        EXPECT_EQ(MapErrno(err), code) << "errno " << err;
    }
}
