/*
 * Copies the raw area of trace-point SAMPLE records and answers field queries on those copies.
 * ParserRawFormatData registers each copy in dEvtMap with its trace point and length, and parses
 * that trace point's format file into efMap once. The queries find the copy by its pointer, then
 * the field by name in efMap, all under g_tablesMutex.
 */
#include "pmu/trace_pointer_parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "pmu/common.h"
#include "pmu/pcerr.h"
#include "pmu/sample_process.h"
#include "pmu/trace.h"

namespace SORVANT_PMU
{
namespace PointerPasser
{
namespace
{

const std::string POINTER_FIELD_STR = "field:";
// Applied to the text after a field's declaration: each conversion skips non-digits, reads one
// integer (a base prefix is allowed by %i) and consumes a ';', giving offset, size and signed in
// turn.
const char* const POINTER_OFFSET_REGEX = "%*[^0-9]%i%*[;] %*[^0-9]%i%*[;] %*[^0-9]%i%*[;]";
const std::string DATA_LOC = "__data_loc";

// The copy of one sample's raw bytes: which trace point it belongs to and how long it is.
struct RawCopy {
    std::string eventName;
    size_t size;
};

using FieldTable = std::unordered_map<std::string, Field>;

// The reading thread adds copies and tables while the caller's thread queries and frees them.
std::mutex g_tablesMutex;
std::unordered_map<std::string, FieldTable> efMap;
// Keyed by the address of each copy, not its content: only the exact pointer placed in rawBytes
// finds its entry.
std::unordered_map<const char*, RawCopy> dEvtMap;

// Descriptions handed out, keyed by declaration; freed by FreeRawFieldMap or at exit.
struct DescriptionMap : std::map<std::string, SampleRawField*> {
    ~DescriptionMap() { Release(); }
    void Release()
    {
        for (auto& [declaration, description] : *this) {
            delete[] description->fieldName;
            delete[] description->fieldStr;
            delete description;
        }
        clear();
    }
};
DescriptionMap fsrMap;

char* CopyText(const std::string& text)
{
    auto* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Locates the raw area of a SAMPLE record; false when it does not lie inside the record.
bool FindRawArea(const char* sample, size_t sampleSize, const char*& bytes, uint32_t& count)
{
    uint64_t nr = 0;
    if (!SampleCallChainFits(sample, sampleSize, nr)) {
        return false;
    }
    // The raw area follows the call chain: its 4-byte size sits after the nr ips, and the bytes
    // come after that size. With nr = 3 the size is read at SAMPLE_CALLCHAIN_IPS + 24.
    size_t sizeAt = SAMPLE_CALLCHAIN_IPS + nr * sizeof(uint64_t);
    if (sampleSize - sizeAt < sizeof(uint32_t)) {
        return false;
    }
    std::memcpy(&count, sample + sizeAt, sizeof(count));
    bytes = sample + sizeAt + sizeof(uint32_t);
    // True only when all `count` bytes lie before the record's end; written as a subtraction so
    // that a huge count cannot wrap.
    return count <= sampleSize - sizeAt - sizeof(uint32_t);
}

// The field `fieldName` of the trace point `rawBuffer` belongs to; CheckFieldArgs has passed.
const Field& FieldOf(const char* rawBuffer, const std::string& fieldName)
{
    // Throws std::out_of_range if either lookup misses, so the caller must hold g_tablesMutex from
    // the check through this call.
    return efMap.at(dEvtMap.at(rawBuffer).eventName).at(fieldName);
}

// Caller holds g_tablesMutex; each failure records its reason before returning its code.
int CheckFieldArgsLocked(char* rawBuffer, const std::string& fieldName)
{
    if (rawBuffer == nullptr) {
        pcerr::New(1033, "data cannot be nullptr.");
        return 1033;
    }
    if (fieldName.empty()) {
        pcerr::New(1033, "fieldName cannot be empty.");
        return 1033;
    }
    auto copy = dEvtMap.find(rawBuffer);
    if (copy == dEvtMap.end()) {
        pcerr::New(1033, "The args data maybe have changed, can't find the event name which it is associated with.");
        return 1033;
    }
    auto table = efMap.find(copy->second.eventName);
    if (table == efMap.end()) {
        pcerr::New(1034, "unknown error, can't find the filed map.");
        return 1034;
    }
    if (table->second.find(fieldName) == table->second.end()) {
        pcerr::New(1033, "invalid fieldName, can't find it in format data.");
        return 1033;
    }
    return 0;
}

int OutsideRawData()
{
    pcerr::New(1033, "field data lies outside the raw sample.");
    return 1033;
}

int CopyDataLoc(const char* rawBuffer, size_t rawSize, const Field& field, void* value, unsigned vSize)
{
    // The first test keeps the subtraction from wrapping; the field must hold at least the 16-bit
    // offset of its text within the raw area.
    if (field.offset > rawSize || rawSize - field.offset < sizeof(uint16_t)) {
        return OutsideRawData();
    }
    uint16_t textOffset = 0;
    std::memcpy(&textOffset, rawBuffer + field.offset, sizeof(textOffset));
    if (textOffset >= rawSize) {
        return OutsideRawData();
    }
    const char* text = rawBuffer + textOffset;
    // strnlen stops at the raw area's end, and a length that reaches it means the text has no NUL
    // inside the sample.
    size_t len = strnlen(text, rawSize - textOffset);
    if (len == rawSize - textOffset) {
        return OutsideRawData();
    }
    // The text and its NUL must both fit: with len 5, vSize 5 is refused and vSize 6 copies 6
    // bytes.
    if (vSize <= len) {
        char size[32];
        std::snprintf(size, sizeof(size), "%lu", static_cast<unsigned long>(len));
        pcerr::New(1033,
                   std::string("__dta_loc data requires ") + size + " bytes of memory, the value needs larger memory.");
        return 1033;
    }
    std::memcpy(value, text, len + 1);
    return 0;
}

int CopyField(const char* rawBuffer, size_t rawSize, const Field& field, void* value, unsigned vSize)
{
    if (vSize < field.size) {
        char size[32];
        std::snprintf(size, sizeof(size), "%u", field.size);
        pcerr::New(1033, std::string("value requires ") + size + " bytes of memory, the value needs larger memory.");
        return 1033;
    }
    if (field.offset > rawSize || rawSize - field.offset < field.size) {
        return OutsideRawData();
    }
    std::memcpy(value, rawBuffer + field.offset, field.size);
    pcerr::New(0);
    return 0;
}

} // namespace

bool ParseFormatLine(const std::string& line, Field& field)
{
    // A field line reads, for example, "field:unsigned short common_type; offset:0; size:2;
    // signed:0;": the declaration lies between "field:" and the first ';', and the numbers follow
    // it.
    size_t marker = line.find(POINTER_FIELD_STR);
    size_t semicolon = line.find(';');
    if (marker == std::string::npos || semicolon == std::string::npos ||
        semicolon < marker + POINTER_FIELD_STR.size()) {
        return false;
    }
    int numbers[3] = {0, 0, 0};
    std::string rest = line.substr(semicolon + 1);
    if (std::sscanf(rest.c_str(), POINTER_OFFSET_REGEX, &numbers[0], &numbers[1], &numbers[2]) <= 0) {
        return false;
    }
    size_t start = marker + POINTER_FIELD_STR.size();
    field.fieldStr = line.substr(start, semicolon - start);
    // The name is the declaration's last word without any array suffix: "char comm[16]" gives
    // "comm", and "__data_loc char[] name" gives "name".
    size_t space = field.fieldStr.rfind(' ');
    std::string name = space == std::string::npos ? field.fieldStr : field.fieldStr.substr(space + 1);
    field.fieldName = name.substr(0, name.find('['));
    field.offset = static_cast<uint32_t>(numbers[0]);
    field.size = static_cast<uint32_t>(numbers[1]);
    field.isSigned = static_cast<uint32_t>(numbers[2]);
    return true;
}

bool IsNeedFormat(std::ifstream& file, const std::string& eventName)
{
    if (eventName.find(':') == std::string::npos) {
        return false;
    }
    std::string dir = GetTraceEventDir();
    if (dir.empty()) {
        return false;
    }
    // The path is resolved and checked before it is opened; any failure leaves `file` closed and
    // the caller skipping the sample's raw data.
    std::string path = GetRealPath(TraceEventSubdir(dir, eventName) + "/format");
    if (!IsValidPath(path)) {
        return false;
    }
    file.open(path);
    return file.is_open();
}

int ParseFormatFile(std::ifstream& file, const std::string& eventName)
{
    FieldTable table;
    std::string line;
    while (std::getline(file, line)) {
        Field field;
        if (ParseFormatLine(line, field)) {
            table.emplace(field.fieldName, field);
        }
    }
    std::lock_guard<std::mutex> lock(g_tablesMutex);
    efMap.emplace(eventName, std::move(table));
    return 0;
}

void ParserRawFormatData(PmuData* data, const char* sample, size_t sampleSize, const std::string& eventName)
{
    data->rawData = nullptr;
    if (eventName.find(':') == std::string::npos) {
        return;
    }
    // The format is parsed once per trace point; later samples need not open its file again.
    bool parsed = false;
    {
        std::lock_guard<std::mutex> lock(g_tablesMutex);
        // The lock is dropped before the file is opened and read, so tracefs reads do not hold up
        // queries; the table is stored later by ParseFormatFile.
        parsed = efMap.count(eventName) != 0;
    }
    std::ifstream file;
    if (!parsed && !IsNeedFormat(file, eventName)) {
        return;
    }
    const char* bytes = nullptr;
    uint32_t count = 0;
    if (!FindRawArea(sample, sampleSize, bytes, count) || count == 0) {
        return;
    }
    auto* raw = static_cast<TraceRawData*>(std::malloc(sizeof(TraceRawData)));
    char* copy = static_cast<char*>(std::malloc(count));
    if (raw == nullptr || copy == nullptr) {
        std::free(raw);
        std::free(copy);
        return;
    }
    std::memcpy(copy, bytes, count);
    raw->rawBytes = copy;
    data->rawData = raw;
    {
        std::lock_guard<std::mutex> lock(g_tablesMutex);
        // A fresh allocation can only meet a stale entry (a copy freed behind our back); the new
        // copy's name and length are the ones that hold now.
        dEvtMap.insert_or_assign(copy, RawCopy{eventName, count});
    }
    // The format is parsed only after the copy is registered; a file that yields no lines still
    // stores an empty table, and later queries then report the field as invalid.
    if (!parsed) {
        ParseFormatFile(file, eventName);
    }
}

int CheckFieldArgs(char* rawBuffer, const std::string& fieldName)
{
    std::lock_guard<std::mutex> lock(g_tablesMutex);
    return CheckFieldArgsLocked(rawBuffer, fieldName);
}

SampleRawField* GetSampleRawField(char* rawBuffer, const std::string& fieldName)
{
    std::lock_guard<std::mutex> lock(g_tablesMutex);
    if (CheckFieldArgsLocked(rawBuffer, fieldName) != 0) {
        return nullptr;
    }
    const Field& field = FieldOf(rawBuffer, fieldName);
    // Descriptions are shared by declaration text: a second query for the same declaration, from
    // any trace point, returns the same object, which stays owned by fsrMap until FreeRawFieldMap.
    auto known = fsrMap.find(field.fieldStr);
    if (known != fsrMap.end()) {
        return known->second;
    }
    auto* description = new SampleRawField{};
    description->fieldName = CopyText(field.fieldName);
    description->fieldStr = CopyText(field.fieldStr);
    description->offset = field.offset;
    description->size = field.size;
    description->isSigned = field.isSigned;
    fsrMap.emplace(field.fieldStr, description);
    return description;
}

int ParsePointer(char* rawBuffer, const std::string& fieldName, void* value, unsigned vSize)
{
    if (value == nullptr) {
        pcerr::New(1033, "value cannot be nullptr.");
        return 1033;
    }
    if (vSize == 0) {
        pcerr::New(1033, "vSize cannot be zero.");
        return 1033;
    }
    std::lock_guard<std::mutex> lock(g_tablesMutex);
    int code = CheckFieldArgsLocked(rawBuffer, fieldName);
    if (code != 0) {
        return code;
    }
    const Field& field = FieldOf(rawBuffer, fieldName);
    size_t rawSize = dEvtMap.at(rawBuffer).size;
    // A "__data_loc" declaration holds the location of variable-length text rather than the value,
    // so it is copied as a NUL-terminated string.
    if (field.fieldStr.find(DATA_LOC) != std::string::npos) {
        return CopyDataLoc(rawBuffer, rawSize, field, value, vSize);
    }
    return CopyField(rawBuffer, rawSize, field, value, vSize);
}

void FreePointerData(char* rawBuffer)
{
    if (rawBuffer == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_tablesMutex);
        // The entry is erased before the bytes are freed: if the bytes were freed first, another
        // thread could get the same address for a new copy, and this erase would then remove that
        // fresh entry.
        dEvtMap.erase(rawBuffer);
    }
    std::free(rawBuffer);
}

void FreeRawFieldMap()
{
    std::lock_guard<std::mutex> lock(g_tablesMutex);
    // Every SampleRawField pointer handed out is invalid afterwards; later GetSampleRawField calls
    // build new ones.
    fsrMap.Release();
}

} // namespace PointerPasser
} // namespace SORVANT_PMU
