/*
 * Remembers the last cause said for each subject; IsNew records any cause that differs, and Forget
 * drops the subject.
 */
#include "src/tune/irq/lasting_failures.h"

bool LastingFailures::IsNew(const std::string& subject, const std::string& cause)
{
    auto known = said.find(subject);
    if (known != said.end() && known->second == cause) {
        return false;
    }
    said[subject] = cause;
    return true;
}

void LastingFailures::Forget(const std::string& subject)
{
    said.erase(subject);
}
