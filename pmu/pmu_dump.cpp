// The interface's field access on trace-point samples and its text dump of records.
#include <cstdio>
#include <memory>
#include <string>

#include "pmu/pcerr.h"
#include "pmu/pmu.h"
#include "pmu/trace_pointer_parser.h"

namespace
{

// Codes written to the error store; FIELD_INVALID is also what PmuGetField returns when an
// argument is null.
constexpr int SUCCESS = 0;
constexpr int CANNOT_ACCESS = 1031;
constexpr int FIELD_INVALID = 1033;

// Deleter for the unique_ptr, so the dump file is closed on every return path of PmuDumpData.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// Absent texts print as the word NULL, so a line keeps its column count; passing null to %s is
// undefined in standard C.
const char* TextOrNull(const char* text)
{
    return text == nullptr ? "NULL" : text;
}

// The checks every field query makes before the parser sees the name; false with the code recorded.
bool FieldArgsPresent(const TraceRawData* rawData, const char* fieldName)
{
    if (rawData == nullptr) {
        pcerr::New(FIELD_INVALID, "rawData cannot be nullptr.");
        return false;
    }
    if (fieldName == nullptr) {
        pcerr::New(FIELD_INVALID, "fieldName cannot be nullptr.");
        return false;
    }
    return true;
}

// Flushes after each line, so every line reaches the file as soon as it ends rather than only when
// the file is closed.
void EndLine(FILE* file)
{
    std::fputc('\n', file);
    std::fflush(file);
}

// A stack with more than one frame starts on a new line, so its frames do not share the record's
// field line; a single frame follows the fields directly. Frames without a symbol are skipped, and
// each frame that is written ends its own line.
void DumpStack(FILE* file, const Stack* stack, int dumpDwf)
{
    if (stack->next != nullptr) {
        EndLine(file);
    }
    for (const Stack* frame = stack; frame != nullptr; frame = frame->next) {
        const Symbol* symbol = frame->symbol;
        if (symbol == nullptr) {
            continue;
        }
        std::fprintf(file, "%llx %s 0x%llx %s ", static_cast<unsigned long long>(symbol->address),
                     TextOrNull(symbol->demangledName), static_cast<unsigned long long>(symbol->offsetInSymbol),
                     TextOrNull(symbol->modulePath));
        if (dumpDwf != 0) {
            std::fprintf(file, "%s:%u", TextOrNull(symbol->sourceFile), symbol->sourceLine);
        }
        EndLine(file);
    }
}

// SPE records add va, pa and event in hex, with va before pa, which is the reverse of the struct's
// order.
void DumpRecord(FILE* file, const PmuData& record, int dumpDwf)
{
    std::fprintf(file, "%s %d %d %u %llu %s %llu ", TextOrNull(record.comm), record.pid, record.tid, record.cpu,
                 static_cast<unsigned long long>(record.period), TextOrNull(record.eventName),
                 static_cast<unsigned long long>(record.count));
    if (record.speExt != nullptr) {
        std::fprintf(file, "%llx %llx %llx ", static_cast<unsigned long long>(record.speExt->va),
                     static_cast<unsigned long long>(record.speExt->pa),
                     static_cast<unsigned long long>(record.speExt->event));
    }
    if (record.stack != nullptr) {
        DumpStack(file, record.stack, dumpDwf);
    }
    EndLine(file);
}

} // namespace

int PmuGetField(TraceRawData* rawData, const char* fieldName, void* value, unsigned vSize)
{
    if (!FieldArgsPresent(rawData, fieldName)) {
        return FIELD_INVALID;
    }
    // The parser's code is returned as it is; value and vSize are passed to the parser exactly as
    // given.
    return SORVANT_PMU::PointerPasser::ParsePointer(rawData->rawBytes, fieldName, value, vSize);
}

SampleRawField* PmuGetFieldExp(TraceRawData* rawData, const char* fieldName)
{
    if (!FieldArgsPresent(rawData, fieldName)) {
        return nullptr;
    }
    SampleRawField* field = SORVANT_PMU::PointerPasser::GetSampleRawField(rawData->rawBytes, fieldName);
    // Success is recorded only when a field is found; a null result leaves the error store as the
    // parser set it.
    if (field != nullptr) {
        pcerr::New(SUCCESS);
    }
    return field;
}

int PmuDumpData(PmuData* data, unsigned len, char* filePath, int dumpDwf)
{
    pcerr::SetWarn(SUCCESS);
    if (filePath == nullptr) {
        pcerr::New(CANNOT_ACCESS);
        return -1;
    }
    // Mode "a" appends, so repeated dumps add to the file; "e" is the glibc flag for
    // close-on-exec.
    std::unique_ptr<FILE, FileCloser> file(std::fopen(filePath, "ae"));
    if (file == nullptr) {
        pcerr::New(CANNOT_ACCESS, std::string("cannot access: ") + filePath);
        return -1;
    }
    // A null data with a nonzero len writes nothing and still reports success.
    for (unsigned i = 0; data != nullptr && i < len; ++i) {
        DumpRecord(file.get(), data[i], dumpDwf);
    }
    pcerr::New(SUCCESS);
    return SUCCESS;
}
