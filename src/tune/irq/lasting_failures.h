#pragma once

#include <string>
#include <unordered_map>

// The failures the IRQ policy meets again every tune period for as long as their cause lasts (an interrupt whose
// affinity the kernel manages, a file that cannot be opened), said once each: a failure of a subject (an
// interrupt's list, the steering mask) is said when none was said for it, or one of another cause (another errno,
// or another value found in the file); a success forgets the subject, so that its next failure is said again. Main
// thread only, as the policy.
class LastingFailures
{
public:
    // Whether the failure of `subject` for `cause` is to be said: false when it is the one said last for it.
    bool IsNew(const std::string& subject, const std::string& cause);
    // `subject` succeeded: its next failure is said, whatever its cause.
    void Forget(const std::string& subject);

private:
    // The cause said last, by subject.
    std::unordered_map<std::string, std::string> said;
};
