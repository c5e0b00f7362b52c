/*
 * Writes ARM SPE trace packets into a growing byte vector. Each SpePacketWriter method pushes one
 * header byte that combines the packet's fixed pattern with its size or index bits, then a
 * little-endian payload through Payload. Each method returns the writer so calls can be chained.
 * Sizes and indices outside what the header can hold throw std::invalid_argument. EncodeSpeSample
 * chains these methods in one fixed order to form a whole sampled record.
 */
#include "tests/sim/simpmu_spe.h"

#include <stdexcept>

namespace simpmu
{
namespace
{

constexpr uint8_t HDR_PADDING = 0x00;
constexpr uint8_t HDR_END = 0x01;
constexpr uint8_t HDR_TIMESTAMP = 0x71;
constexpr uint8_t HDR_EVENTS = 0x42;      // 0b01ss0010
constexpr uint8_t HDR_DATA_SOURCE = 0x43; // 0b01ss0011
constexpr uint8_t HDR_CONTEXT = 0x64;     // 0b011001xx
constexpr uint8_t HDR_OP_TYPE = 0x48;     // 0b010010cc
constexpr uint8_t HDR_ADDRESS = 0xb0;     // 0b10110iii
constexpr uint8_t HDR_COUNTER = 0x98;     // 0b10011iii
// Keeps the low 56 address bits, leaving the top byte free for the EL and NS bits.
constexpr uint64_t ADDR_56 = (1ULL << 56) - 1;

// The 2-bit size field of a short header: payload of 1 << ss bytes.
uint8_t SizeField(unsigned bytes)
{
    // Callers shift the result into bits 5:4 of the header. Any size other than 1, 2, 4 or 8 has
    // no code and throws.
    switch (bytes) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 4:
        return 2;
    case 8:
        return 3;
    default:
        throw std::invalid_argument("SPE payloads are 1, 2, 4 or 8 bytes, not " + std::to_string(bytes));
    }
}

} // namespace

void SpePacketWriter::Payload(uint64_t value, unsigned bytes)
{
    // Least significant byte first. Bytes beyond the requested count are dropped, so 300 written
    // in 2 bytes gives 2c 01.
    for (unsigned i = 0; i < bytes; ++i) {
        bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

SpePacketWriter& SpePacketWriter::Padding()
{
    bytes_.push_back(HDR_PADDING);
    return *this;
}

SpePacketWriter& SpePacketWriter::End()
{
    bytes_.push_back(HDR_END);
    return *this;
}

SpePacketWriter& SpePacketWriter::Timestamp(uint64_t timestamp)
{
    bytes_.push_back(HDR_TIMESTAMP);
    Payload(timestamp, 8);
    return *this;
}

SpePacketWriter& SpePacketWriter::Events(uint64_t bits, std::optional<unsigned> bytes)
{
    // Without an explicit size, the smallest width that holds the value is chosen. For example,
    // 0x406 needs 2 bytes, giving header 0x42 | 1 << 4 = 0x52, while 0x100000000 needs 8, giving
    // 0x72. A given size is not compared with the bits; only its low bytes are written.
    unsigned size = 8;
    if (bytes) {
        size = *bytes;
    } else if (bits <= 0xff) {
        size = 1;
    } else if (bits <= 0xffff) {
        size = 2;
    } else if (bits <= 0xffffffff) {
        size = 4;
    }
    bytes_.push_back(static_cast<uint8_t>(HDR_EVENTS | (SizeField(size) << 4)));
    Payload(bits, size);
    return *this;
}

SpePacketWriter& SpePacketWriter::DataSource(uint64_t source, unsigned bytes)
{
    bytes_.push_back(static_cast<uint8_t>(HDR_DATA_SOURCE | (SizeField(bytes) << 4)));
    Payload(source, bytes);
    return *this;
}

SpePacketWriter& SpePacketWriter::Context(uint32_t id, unsigned index)
{
    // The index occupies the header's low bit, so only 0 and 1 are accepted.
    if (index > 1) {
        throw std::invalid_argument("SPE Context packet index is 0 or 1");
    }
    bytes_.push_back(static_cast<uint8_t>(HDR_CONTEXT | index));
    Payload(id, 4);
    return *this;
}

SpePacketWriter& SpePacketWriter::OperationType(unsigned cls, uint8_t subclass)
{
    // The class fills the header's low two bits, so 0 to 3.
    if (cls > 3) {
        throw std::invalid_argument("SPE Operation Type class is 0 to 3");
    }
    bytes_.push_back(static_cast<uint8_t>(HDR_OP_TYPE | cls));
    Payload(subclass, 1);
    return *this;
}

SpePacketWriter& SpePacketWriter::Address(SpeAddress index, uint64_t payload)
{
    // The enum value goes into the low three header bits; the payload is always 8 bytes.
    bytes_.push_back(static_cast<uint8_t>(HDR_ADDRESS | static_cast<uint8_t>(index)));
    Payload(payload, 8);
    return *this;
}

SpePacketWriter& SpePacketWriter::Pc(uint64_t va, unsigned el, bool ns)
{
    // For example, 0xffff800010001000 with el 0 and ns set masks to 0x00ff800010001000, then bit
    // 63 is set, giving the bytes 00 10 00 10 00 80 ff 80.
    return Address(SpeAddress::PC,
                   (va & ADDR_56) | (static_cast<uint64_t>(el & 3) << 61) | (static_cast<uint64_t>(ns) << 63));
}

SpePacketWriter& SpePacketWriter::DataVa(uint64_t va)
{
    // Written unmasked, so any tag byte of the address passes through.
    return Address(SpeAddress::DATA_VA, va);
}

SpePacketWriter& SpePacketWriter::DataPa(uint64_t pa, bool ns)
{
    // For example, 0x80001008 with ns becomes 0x8000000080001008.
    return Address(SpeAddress::DATA_PA, (pa & ADDR_56) | (static_cast<uint64_t>(ns) << 63));
}

SpePacketWriter& SpePacketWriter::Counter(SpeCounter index, uint16_t value)
{
    // Counters take a 2-byte payload, so a latency of 300 becomes 98 2c 01.
    bytes_.push_back(static_cast<uint8_t>(HDR_COUNTER | static_cast<uint8_t>(index)));
    Payload(value, 2);
    return *this;
}

// Context is written only when present. The record is closed by Timestamp when one is given, else
// by an End packet, never both.
std::vector<uint8_t> EncodeSpeSample(const SpeSample& sample)
{
    SpePacketWriter w;
    if (sample.context) {
        w.Context(*sample.context);
    }
    w.Pc(sample.pc).Events(sample.events).Counter(SpeCounter::TOTAL_LATENCY, sample.latency);
    w.DataVa(sample.va).DataPa(sample.pa);
    if (sample.timestamp) {
        w.Timestamp(*sample.timestamp);
    } else {
        w.End();
    }
    return w.Bytes();
}

} // namespace simpmu
