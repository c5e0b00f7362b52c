#pragma once

#include <string>

// Text, number and file checks shared by the configuration and the system helpers. None of them
// logs: failure is reported through the result only.

bool IsDirectoryExists(const std::string& path);
bool FileExists(const std::string& path);
// True when the file could be opened, never waiting, as a regular file (RegularFileStream: the kernel's files
// are, and a FIFO or a device in one's place is none of the kernel's); `out` receives its first
// whitespace-delimited word and is left unchanged when the file holds none.
bool ReadStrFromFile(const std::string& path, std::string& out);
// The directory part of a path: "/" for "/x", "." for a name without a slash.
std::string DirectoryOf(const std::string& path);
// The last part of a path, after its last slash: empty for a path that ends in one.
std::string FileNameOf(const std::string& path);
// The directory part of `path` opened to name files in it later (O_PATH): links on the way are followed,
// as a lookup of the path follows them. -1 with errno set when it cannot be opened.
int OpenDirectoryOf(const std::string& path);
// The target of the symbolic link `path`; false when it is none or its target is longer than a path.
bool ReadLink(const std::string& path, std::string& target);
// Whether the descriptor `fd`, opened through `name` (one name, without a slash) in the directory `dir` (a
// descriptor, not AT_FDCWD), is still reached through that very name in that very directory: false once that
// name was removed or moved, also to the same name in another directory, even when the same name was made
// again since. With one link seen by an fstat of `fd` before, that name was then the file's only one, which a
// look at the name itself cannot tell: a name linked to a file and unlinked again by someone else between the
// look-up and the look at the file reads as the file's one name.
bool IsOpenedNameInPlace(int dir, const std::string& name, int fd);
// The first place on the way from "/" down to the directory `dir` where someone other than root could put
// a link or a file in the way of what is written there: a directory not owned by root (its owner may
// rename anything in it); `dir` itself when its group or others may write it, sticky or not (they may put
// a link where a file is yet to be made); a directory above it that its group or others may write, unless
// it is sticky and the next step of the way is root's (only an entry's owner may remove or rename it from
// a sticky directory); or a symbolic link another user owns. Links on the way are followed, and the way
// to where they lead is looked at as well. Empty when there is no such place, or when the way cannot be
// looked at.
std::string FirstPlaceOthersMayWrite(const std::string& dir);

// Canonical unsigned decimal (no sign, blank or leading zero) of at most 4294967295.
bool StringToUint(const std::string& text, unsigned& value);
bool IsValidPort(unsigned port);
bool IsValidIpAddress(const std::string& text);

float Kb2Mb(float kb);
// Fixed notation with `precision` decimals; takes a double so that cycle counts keep their digits.
std::string FloatToStr(double value, int precision);

// NUMA node of a network interface; -1 when it has none or no such interface exists.
int GetNetIntfNode(const std::string& name);

// Page size in kB, at least 4; the system is asked once.
long GetPageSizeKb();
// Raises RLIMIT_NOFILE of the own process to n open files when the soft limit is below n.
bool SetResourceLimit(unsigned n);
