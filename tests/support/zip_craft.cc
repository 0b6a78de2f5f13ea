/*
 * Builds a zip archive in memory, field by field. Each entry's local header, name, extra field and
 * data go straight to the output, while its central directory record collects in a second string
 * that is appended after the last entry and followed by the end record. The checksum and the data
 * are those of the real bytes, but the uncompressed size may be a claimed one.
 */
#include "support/zip_craft.h"

#include <zlib.h>

#include <stdexcept>

namespace ovl::testing {

namespace {

// Zip fields are little-endian whatever the host: 0x5821 is written as 21 58, and Put32 turns
// 0x04034b50 into 50 4b 03 04, the "PK" signature.
void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

// Raw deflate (no zlib header), as zip entries hold it.
std::string Deflate(const std::string& data) {
  z_stream z{};
  // Negative window bits select the raw format; 15 is the 32 KiB window.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound is large enough for a single Z_FINISH call to complete the stream, so a result
  // other than Z_STREAM_END is a failure.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

std::string CraftZip(const std::vector<CraftedEntry>& entries) {
  std::string out;
  std::string central;
  for (const CraftedEntry& e : entries) {
    const std::string data = e.deflate ? Deflate(e.data) : e.data;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const uint64_t size = e.claimed_size.value_or(e.data.size());
    // 0xFFFFFFFF itself needs zip64, because in a 32-bit field that value means "see the extra
    // field". The 16 bytes there are the uncompressed size, then the compressed one.
    const bool zip64 = size >= 0xFFFFFFFFu;
    std::string extra;
    if (zip64) {
      Put16(extra, 0x0001);
      Put16(extra, 16);
      Put64(extra, size);
      Put64(extra, data.size());
    }
    const uint32_t size32 = zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
    const uint32_t comp32 = zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(data.size());
    const uint16_t version = zip64 ? 45 : 20;
    const uint16_t method = e.deflate ? 8 : 0;
    // Taken before the local header is appended, so that the central record points at the header's
    // first byte.
    const auto offset = static_cast<uint32_t>(out.size());

    Put32(out, 0x04034b50);
    Put16(out, version);
    Put16(out, 0);  // flags
    Put16(out, method);
    Put16(out, 0);       // time
    Put16(out, 0x5821);  // date: 2024-01-01
    Put32(out, crc);
    Put32(out, comp32);
    Put32(out, size32);
    Put16(out, static_cast<uint32_t>(e.name.size()));
    Put16(out, static_cast<uint32_t>(extra.size()));
    out += e.name;
    out += extra;
    out += data;

    Put32(central, 0x02014b50);
    Put16(central, 0x0300 | version);  // made on Unix
    Put16(central, version);
    Put16(central, 0);
    Put16(central, method);
    Put16(central, 0);
    Put16(central, 0x5821);
    Put32(central, crc);
    Put32(central, comp32);
    Put32(central, size32);
    Put16(central, static_cast<uint32_t>(e.name.size()));
    Put16(central, static_cast<uint32_t>(extra.size()));
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    // The upper half of the external attributes holds the Unix mode: a regular file, 0644.
    Put32(central, 0100644u << 16);
    Put32(central, offset);
    central += e.name;
    central += extra;
  }
  const auto central_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, central_offset);
  Put16(out, 0);
  return out;
}

}  // namespace ovl::testing
