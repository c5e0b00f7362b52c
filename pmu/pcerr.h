/* The PMU library's process-wide error store: the code and message of the last error and of the last
 * warning. The PMU library and the symbol resolver both record their results here. */
#ifndef QX_PMU_PCERR_H
#define QX_PMU_PCERR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Code of the last recorded error (0 after a success that records one). */
int Perrorno(void);
/* Message of the last recorded error. The text stays valid until the calling thread calls Perror
 * again. */
const char* Perror(void);
/* Code of the last warning. */
int GetWarn(void);
/* Message of the last warning; valid until the calling thread calls GetWarnMsg again. */
const char* GetWarnMsg(void);

#ifdef __cplusplus
}

#include <string>

namespace pcerr
{

// Records `code` with `msg` as the last error.
void New(int code, const std::string& msg);
// Records `code` with its default message (empty for a code without one).
void New(int code);
// Records `code` with `msg` as the last warning.
void SetWarn(int code, const std::string& msg);
// Records `code` with its default warning message (empty for a code without one).
void SetWarn(int code);

} // namespace pcerr
#endif

#endif
