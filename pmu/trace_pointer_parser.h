// Raw data of trace-point samples: a private copy of each sample's raw bytes for the caller, and
// field lookups by name through the trace point's format file, parsed once per trace point.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

#include "pmu/pmu.h"

namespace SORVANT_PMU
{

// One field of a trace point's format file.
struct Field {
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t isSigned = 0;
    std::string fieldName;
    std::string fieldStr; // the declaration: type and name
};

namespace PointerPasser
{

// Attaches a copy of the raw bytes of one SAMPLE record (`sample`, `sampleSize` bytes from its
// header on) to `data->rawData` when `eventName` is a trace point; null otherwise, or when the
// record's call chain or raw area does not fit in it.
void ParserRawFormatData(PmuData* data, const char* sample, size_t sampleSize, const std::string& eventName);

// Opens the trace point's format file; false for a name that is no trace point or a missing file.
bool IsNeedFormat(std::ifstream& file, const std::string& eventName);

// Parses the format file into the field table of `eventName` (kept when one exists); returns 0.
int ParseFormatFile(std::ifstream& file, const std::string& eventName);

// One format line into `field`; false for a line that describes no field.
bool ParseFormatLine(const std::string& line, Field& field);

// 0 when a field query on `rawBuffer` can be answered, else 1033 or 1034 (recorded).
int CheckFieldArgs(char* rawBuffer, const std::string& fieldName);

// The description of a field, built once per declaration; null when CheckFieldArgs fails.
SampleRawField* GetSampleRawField(char* rawBuffer, const std::string& fieldName);

// Copies a field of the raw sample into `value` (a "__data_loc" field: its text with the NUL);
// 0, or 1033/1034 with the reason recorded.
int ParsePointer(char* rawBuffer, const std::string& fieldName, void* value, unsigned vSize);

// Forgets a raw-data copy and frees its bytes; null is ignored.
void FreePointerData(char* rawBuffer);

// Frees every field description handed out.
void FreeRawFieldMap();

} // namespace PointerPasser
} // namespace SORVANT_PMU
