// Encoders for ARM Statistical Profiling Extension packets as the architecture defines them (short
// headers; payloads little-endian), so a test or a workload model can write what an SPE unit would
// leave in a perf AUX area.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace simpmu
{

// Bits of the Events packet payload.
namespace spe_event
{
constexpr uint64_t EXCEPTION = 1ULL << 0;
constexpr uint64_t RETIRED = 1ULL << 1;
constexpr uint64_t L1D_ACCESS = 1ULL << 2;
constexpr uint64_t L1D_REFILL = 1ULL << 3;
constexpr uint64_t TLB_ACCESS = 1ULL << 4;
constexpr uint64_t TLB_WALK = 1ULL << 5;
constexpr uint64_t NOT_TAKEN = 1ULL << 6;
constexpr uint64_t MISPREDICTED = 1ULL << 7;
constexpr uint64_t LLC_ACCESS = 1ULL << 8;
constexpr uint64_t LLC_MISS = 1ULL << 9;
constexpr uint64_t REMOTE_ACCESS = 1ULL << 10;
} // namespace spe_event

// Index field of the Address packet header.
enum class SpeAddress : uint8_t { PC = 0, BRANCH_TARGET = 1, DATA_VA = 2, DATA_PA = 3, PREV_BRANCH_TARGET = 4 };

// Index field of the Counter packet header.
enum class SpeCounter : uint8_t { TOTAL_LATENCY = 0, ISSUE_LATENCY = 1, TRANSLATION_LATENCY = 2 };

class SpePacketWriter
{
public:
    SpePacketWriter& Padding();
    SpePacketWriter& End();
    SpePacketWriter& Timestamp(uint64_t timestamp);
    // The payload takes the smallest of 1, 2, 4 or 8 bytes that holds the bits unless a size is given.
    SpePacketWriter& Events(uint64_t bits, std::optional<unsigned> bytes = std::nullopt);
    SpePacketWriter& DataSource(uint64_t source, unsigned bytes = 2);
    // index 0 for CONTEXTIDR_EL1, 1 for CONTEXTIDR_EL2; Linux puts the thread id there.
    SpePacketWriter& Context(uint32_t id, unsigned index = 0);
    SpePacketWriter& OperationType(unsigned cls, uint8_t subclass);
    // The raw 64-bit payload of an Address packet.
    SpePacketWriter& Address(SpeAddress index, uint64_t payload);
    // Instruction address: 56-bit VA with the exception level in bits 62:61 and NS in bit 63.
    SpePacketWriter& Pc(uint64_t va, unsigned el = 0, bool ns = true);
    // Data virtual address: the VA as issued, its top byte being the tag.
    SpePacketWriter& DataVa(uint64_t va);
    // Data physical address: 56-bit PA with NS in bit 63.
    SpePacketWriter& DataPa(uint64_t pa, bool ns = true);
    SpePacketWriter& Counter(SpeCounter index, uint16_t value);

    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    void Payload(uint64_t value, unsigned bytes);

    std::vector<uint8_t> bytes_;
};

// One sampled operation as a Linux SPE trace would carry it.
struct SpeSample {
    std::optional<uint32_t> context; // thread id; absent when the unit wrote no Context packet
    uint64_t pc = 0;
    uint64_t events = spe_event::RETIRED;
    uint64_t va = 0;
    uint64_t pa = 0;
    uint16_t latency = 0;
    std::optional<uint64_t> timestamp; // closes the record; without it an End packet does
};

// The packets of one record: Context, PC, Events, total latency, data VA, data PA, then Timestamp
// or End.
std::vector<uint8_t> EncodeSpeSample(const SpeSample& sample);

} // namespace simpmu
