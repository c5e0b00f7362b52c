#include "symbol/asm_code.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "symbol/symbol_utils.h"

extern char** environ;

namespace SORVANT_SYM
{
namespace
{

constexpr int LINE_BUFFER = 1024;
constexpr std::size_t MAX_LINE = 1 << 20;

char* NewTextBuffer(const char* text)
{
    char* buffer = new char[ASM_TEXT_MAX + 1];
    SymbolUtils::StrCpy(buffer, ASM_TEXT_MAX, text);
    return buffer;
}

// Owns the chain while it is built, so that running out of memory half-way frees what was made.
class Listing
{
public:
    Listing() = default;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() { SymbolUtils::FreeStackAsm(head); }

    bool Empty() const { return head == nullptr; }
    StackAsm* Front() const { return head; }
    void Append(StackAsm* node)
    {
        (tail != nullptr ? tail->next : head) = node;
        tail = node;
    }
    StackAsm* Release()
    {
        StackAsm* out = head;
        head = tail = nullptr;
        return out;
    }

private:
    StackAsm* head = nullptr;
    StackAsm* tail = nullptr;
};

struct SourcePosition {
    std::string file = "unknown";
    int line = 0;
};

std::string FirstToken(const std::string& line, std::size_t from, std::size_t* tokenEnd)
{
    std::size_t begin = line.find_first_not_of(" \t\n", from);
    if (begin == std::string::npos) {
        *tokenEnd = line.size();
        return "";
    }
    std::size_t end = line.find_first_of(" \t\n", begin);
    if (end == std::string::npos) {
        end = line.size();
    }
    *tokenEnd = end;
    return line.substr(begin, end - begin);
}

bool IsFunctionHeader(const std::string& line)
{
    return line.find("File Offset") != std::string::npos && line.size() >= 2 && line[line.size() - 2] == ':';
}

// "path:line": the source position later instructions belong to.
bool ReadPosition(const std::string& line, SourcePosition& position)
{
    std::size_t end = 0;
    std::string token = FirstToken(line, 0, &end);
    std::size_t colon = token.find(':');
    if (colon == std::string::npos || colon + 1 == token.size() ||
        token.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
        return false;
    }
    unsigned long number = std::strtoul(token.c_str() + colon + 1, nullptr, 10);
    if (token.size() - colon - 1 > 10 || number > INT_MAX) {
        return false;
    }
    position.file = token.substr(0, colon);
    position.line = static_cast<int>(number);
    return true;
}

// "START <label> (File Offset: OFFSET):"; null when the line does not start with a hexadecimal number.
StackAsm* ReadFunctionHeader(const std::string& line)
{
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    for (int i = 0; i < 5; ++i) {
        std::string token = FirstToken(line, pos, &pos);
        if (token.empty()) {
            break;
        }
        tokens.push_back(token);
    }
    std::size_t digits = tokens.empty() ? 0 : tokens[0].compare(0, 2, "0x") == 0 ? 2 : 0;
    if (tokens.empty() || digits >= tokens[0].size() || !std::isxdigit(static_cast<unsigned char>(tokens[0][digits]))) {
        return nullptr;
    }
    std::unique_ptr<StackAsm> node(new StackAsm{});
    try {
        node->functionStart = SymbolUtils::SymStoul(tokens[0]);
        node->fileOffset = tokens.size() == 5 ? SymbolUtils::SymStoul(tokens[4]) : 0;
    } catch (const std::out_of_range&) {
        return nullptr;
    }
    node->functionName = NewTextBuffer(tokens.size() > 1 ? tokens[1].c_str() : "");
    return node.release();
}

StackAsm* ReadInstruction(const std::string& line, const SourcePosition& position)
{
    std::size_t colon = line.find(':');
    std::uint64_t address = 0;
    try {
        address = SymbolUtils::SymStoul(line.substr(0, colon));
    } catch (const std::out_of_range&) {
        return nullptr;
    }
    std::size_t afterAddress = 0;
    FirstToken(line, 0, &afterAddress);
    std::size_t afterEncoding = 0;
    if (address == 0 || FirstToken(line, afterAddress, &afterEncoding).empty()) {
        return nullptr;
    }
    // The text follows the first encoding word; searching only past the address keeps an encoding
    // that also appears inside the address digits from cutting the text there.
    std::string text = line.substr(afterEncoding);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    text.erase(0, text.find_first_not_of(' '));
    text.erase(0, text.find_first_not_of('\t'));

    // Put together in one listing node at once, so that running out of memory half-way frees it whole.
    Listing node;
    node.Append(new StackAsm{});
    StackAsm* made = node.Front();
    made->asmLine = new AsmLine{};
    made->asmLine->address = address;
    made->asmLine->sourceLine = position.line;
    made->asmLine->text = NewTextBuffer(text.c_str());
    made->asmLine->sourceFile = NewTextBuffer(position.file.c_str());
    return node.Release();
}

// One whole line with its newline. A line is never split, so that the end of a long one (a long C++
// name) is not taken for a line of its own; past MAX_LINE characters the rest is dropped.
bool ReadLine(FILE* in, std::string& line)
{
    line.clear();
    char buffer[LINE_BUFFER];
    while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
        std::size_t n = std::strlen(buffer);
        if (line.size() < MAX_LINE) {
            line.append(buffer, n);
        }
        if (n > 0 && buffer[n - 1] == '\n') {
            return true;
        }
    }
    return !line.empty();
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

} // namespace

StackAsm* ReadAsmCodeFromPipe(FILE* pipe)
{
    std::unique_ptr<FILE, FileCloser> in(pipe);
    Listing listing;
    SourcePosition position;
    std::string line;
    while (ReadLine(pipe, line)) {
        if (line.empty() || line[0] == '\n') {
            continue;
        }
        if (IsFunctionHeader(line)) {
            if (StackAsm* node = ReadFunctionHeader(line)) {
                listing.Append(node);
                continue;
            }
        }
        std::size_t colon = line.find(':');
        if (listing.Empty() || colon == std::string::npos || line.size() - colon - 1 < 2 ||
            ReadPosition(line, position)) {
            continue;
        }
        if (StackAsm* node = ReadInstruction(line, position)) {
            listing.Append(node);
        }
    }
    return listing.Release();
}

namespace
{

class Pipe
{
public:
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe()
    {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    int Open() { return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }
    int ReadEnd() const { return fds[0]; }
    int WriteEnd() const { return fds[1]; }
    void CloseWriteEnd() { CloseEnd(1); }
    void CloseReadEnd() { CloseEnd(0); }
    // The read end as a stream, which then owns the descriptor.
    FILE* TakeReadStream()
    {
        FILE* stream = fdopen(fds[0], "r");
        if (stream != nullptr) {
            fds[0] = -1;
        }
        return stream;
    }

private:
    void CloseEnd(int end)
    {
        close(fds[end]);
        fds[end] = -1;
    }

    int fds[2] = {-1, -1};
};

class SpawnActions
{
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions; }

private:
    posix_spawn_file_actions_t actions;
};

// Waits for the child when the listing is done or abandoned, so that no zombie stays behind.
class Child
{
public:
    explicit Child(pid_t pid) : pid(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

private:
    pid_t pid;
};

std::string Hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

} // namespace

int RunObjdump(const std::string& path, std::uint64_t start, std::uint64_t end, StackAsm** listing)
{
    *listing = nullptr;
    std::vector<std::string> args = {"objdump", "-Fld", "--start-address=" + Hex(start), "--stop-address=" + Hex(end),
                                     "--",      path};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    Pipe out;
    if (int error = out.Open()) {
        return error;
    }
    SpawnActions actions;
    if (int error = posix_spawn_file_actions_adddup2(actions.Get(), out.WriteEnd(), STDOUT_FILENO)) {
        return error;
    }
    pid_t pid = 0;
    if (int error = posix_spawnp(&pid, "objdump", actions.Get(), nullptr, argv.data(), environ)) {
        return error;
    }
    Child child(pid);
    out.CloseWriteEnd();
    FILE* stream = out.TakeReadStream();
    if (stream == nullptr) {
        int error = errno;
        // Closed before the child is waited for, so that a child blocked on a full pipe ends.
        out.CloseReadEnd();
        return error;
    }
    *listing = ReadAsmCodeFromPipe(stream);
    return 0;
}

} // namespace SORVANT_SYM
