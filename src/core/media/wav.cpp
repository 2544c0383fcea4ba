/*
 * Turns 16-bit samples into canonical WAV bytes and back, and measures, trims and mixes them. A
 * small clip goes through write() and read(), which hold the whole file in memory; a long track
 * starts with silent(), whose TrackFile then goes to mix_into() once per clip. Both writing paths
 * call check_length() before header(), since header() itself lets its sizes wrap. decode() and
 * whole_samples() share find_data(), so they accept the same formats, but a short data chunk is
 * cut by the one and turned down by the other.
 */
#include "core/media/wav.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"

namespace varnelle::wav {
namespace {

void put_u16(char* at, std::uint16_t v) {
  at[0] = static_cast<char>(v & 0xFF);
  at[1] = static_cast<char>(v >> 8);
}

// Lowest byte first whatever the host's own order: 48000 (0xBB80) is stored as 80 BB 00 00.
void put_u32(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint16_t get_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Goes from the highest byte down, shifting the earlier ones up. The cast to unsigned char keeps a
// byte of 0x80 or more from spreading its sign over the others. The caller makes sure that four
// bytes are there.
std::uint32_t get_u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// The two bytes are joined unsigned and only then read as signed: FF FF becomes 0xFFFF, which is
// -1.
std::int16_t sample_at(const char* at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(at[0]) |
                                                              static_cast<unsigned char>(at[1]) << 8));
}

void put_samples(char* at, std::span<const std::int16_t> samples) {
  for (std::int16_t s : samples) {
    put_u16(at, static_cast<std::uint16_t>(s));
    at += 2;
  }
}

[[noreturn]] void refuse(std::string_view why) {
  throw Error::message(fmt::format("The audio is not a 48 kHz mono 16-bit WAV: {}.", why));
}

struct Format {
  std::uint16_t code, channels, bits;
  std::uint32_t rate;
};

}  // namespace

// The header's sizes wrap past kMaxSamples, and a wrapped header makes a
// corrupt track, so a longer one is refused before anything is written.
void check_length(std::uint64_t n) {
  // With n at the limit, 2 * n + 36 is 2^32 - 2 and still fits in 32 bits; one sample more would
  // wrap it to 0.
  if (n <= kMaxSamples) return;
  const std::uint64_t seconds = n / kRate;
  throw Error::message(fmt::format(
      "A voice track can be at most 12 h 25 min long; this one would run {} h {:02} min. Cut the film into parts "
      "on the Split screen first.",
      seconds / 3600, seconds / 60 % 60));
}

std::array<char, kHeaderBytes> header(std::uint64_t n) {
  std::array<char, kHeaderBytes> h{};
  char* p = h.data();
  std::copy_n("RIFF", 4, p);
  // The RIFF size counts what follows its own field, so the 44-byte header adds 36. One second of
  // sound (n = 48000) gives 96036 here and 96000 in the data chunk.
  put_u32(p + 4, static_cast<std::uint32_t>(2 * n + 36));
  std::copy_n("WAVEfmt ", 8, p + 8);
  put_u32(p + 16, 16);
  put_u16(p + 20, 1);
  put_u16(p + 22, 1);
  put_u32(p + 24, kRate);
  put_u32(p + 28, kRate * 2);
  put_u16(p + 32, 2);
  put_u16(p + 34, 16);
  std::copy_n("data", 4, p + 36);
  put_u32(p + 40, static_cast<std::uint32_t>(2 * n));
  return h;
}

void write(const std::filesystem::path& path, std::span<const std::int16_t> samples) {
  check_length(samples.size());
  std::string bytes(kHeaderBytes + 2 * samples.size(), '\0');
  const auto h = header(samples.size());
  std::copy(h.begin(), h.end(), bytes.begin());
  put_samples(bytes.data() + kHeaderBytes, samples);
  write_atomic(path, bytes);
}

Samples read(const std::filesystem::path& path) { return decode(read_bytes(path)); }

namespace {

struct DataChunk {
  std::size_t at;     // where its samples begin
  std::uint32_t size; // the bytes its header claims
};

// The data chunk of canonical WAV bytes (a file's head will do); anything
// else is refused with decode()'s message.
DataChunk find_data(std::string_view b) {
  const std::size_t len = b.size();
  if (len < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") refuse("no RIFF/WAVE header");
  std::optional<Format> format;
  std::size_t pos = 12;
  while (pos + 8 <= len) {
    const std::string_view id = b.substr(pos, 4);
    const std::uint32_t size = get_u32(b, pos + 4);
    const std::size_t body = pos + 8;
    // A chunk may claim more than `b` holds, so its end is held to the bytes present; the loop
    // then ends instead of reading past them.
    const std::size_t end = std::min<std::size_t>(body + size, len);
    if (id == "fmt " && end - body >= 16) {
      // The values follow the member order of Format, not their order in the chunk: the bits at
      // offset 14 come before the rate at offset 4.
      format = Format{get_u16(b, body), get_u16(b, body + 2), get_u16(b, body + 14), get_u32(b, body + 4)};
    } else if (id == "data") {
      if (!format) refuse("no fmt chunk before the data");
      if (format->code != 1 || format->channels != 1 || format->rate != kRate || format->bits != 16)
        refuse(fmt::format("format {}, {} channel(s), {} Hz, {}-bit", format->code, format->channels, format->rate,
                           format->bits));
      // The claimed size goes back unchecked, so each caller decides what a short file means.
      return {body, size};
    }
    // RIFF chunks start on even offsets: a chunk of 5 bytes is followed by one padding byte that
    // its size leaves out.
    pos = end + (size % 2);
  }
  refuse("no data chunk");
}

}  // namespace

Samples decode(std::string_view b) {
  const DataChunk data = find_data(b);
  // The end is the smaller of the claim and the real length, and the halving below drops an odd
  // last byte: 7 bytes present give 3 samples.
  const std::size_t end = std::min<std::size_t>(data.at + data.size, b.size());
  Samples samples((end - data.at) / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = sample_at(b.data() + data.at + 2 * i);
  return samples;
}

std::optional<std::uint64_t> whole_samples(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The chunks before the samples are small: ffmpeg's come to 78 bytes.
  std::string head(4096, '\0');
  struct stat st {};
  const ssize_t got = ::fstat(fd, &st) == 0 ? ::pread(fd, head.data(), head.size(), 0) : -1;
  ::close(fd);
  if (got < 0) return std::nullopt;
  // Cut to what was read, so that find_data() doesn't take the zero filler of a short file for
  // chunks.
  head.resize(static_cast<std::size_t>(got));
  try {
    const DataChunk data = find_data(head);
    // Compared with the file's full size, not the head's: samples that begin at byte 78 with a
    // claim of 96000 need at least 96078 bytes, and then count as 48000. Bytes after the data
    // chunk do no harm.
    if (data.at + data.size > static_cast<std::uint64_t>(st.st_size)) return std::nullopt;
    return data.size / 2;
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::span<const std::int16_t> trim(std::span<const std::int16_t> samples) {
  const auto loud = [](std::int16_t s) { return s >= 331 || s <= -331; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  if (first == samples.end()) return {};
  // base() of the reverse iterator points one past the last loud sample, which is the end the span
  // needs. A loud sample is known to exist here, so the span holds at least one.
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  return {first, last};
}

std::vector<std::uint8_t> peaks(std::span<const std::int16_t> samples, std::size_t n) {
  if (samples.empty() || n == 0) return std::vector<std::uint8_t>(n, 0);
  // Rounded up, so there are never more than `n` pieces, though there may be fewer: 10 samples
  // with n = 4 make pieces of 3, 3, 3 and 1, while 5 samples make only 2, 2 and 1.
  const std::size_t chunk = (samples.size() + n - 1) / n;
  std::vector<std::uint8_t> out;
  out.reserve(n);
  for (std::size_t from = 0; from < samples.size(); from += chunk) {
    std::uint32_t m = 0;
    for (std::int16_t s : samples.subspan(from, std::min(chunk, samples.size() - from)))
      m = std::max<std::uint32_t>(m, static_cast<std::uint32_t>(s < 0 ? -static_cast<std::int32_t>(s) : s));
    // Scaled against 32768: a sample of -32768 gives 100, 32767 gives 99, and anything below 328
    // gives 0.
    out.push_back(static_cast<std::uint8_t>(m * 100 >> 15));
  }
  return out;
}

// Leaves -1 behind, so the moved-from object's destructor doesn't close a descriptor that now
// belongs to this one.
TrackFile::TrackFile(TrackFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TrackFile::~TrackFile() {
  if (fd_ >= 0) ::close(fd_);
}

TrackFile silent(const std::filesystem::path& path, std::uint64_t n) {
  check_length(n);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Error::last_os_error();
  // Takes ownership before the first write, so a throw below still closes the descriptor.
  TrackFile file(fd);
  const auto h = header(n);
  std::size_t done = 0;
  while (done < h.size()) {
    const ssize_t wrote = ::write(fd, h.data() + done, h.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) throw Error::last_os_error();
    done += static_cast<std::size_t>(wrote);
  }
  // Lengthening the file this way makes the new bytes read as zero, which is silence.
  if (::ftruncate(fd, static_cast<off_t>(kHeaderBytes + 2 * n)) != 0) throw Error::last_os_error();
  return file;
}

void mix_into(TrackFile& file, std::uint64_t total, std::uint64_t start, std::span<const std::int16_t> clip) {
  // Also keeps total - start below from wrapping round to a huge count.
  if (start >= total) return;
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(clip.size(), total - start));
  const off_t offset = static_cast<off_t>(kHeaderBytes + 2 * start);
  std::string bytes(2 * m, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::pread(file.fd(), bytes.data() + got, bytes.size() - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Error::last_os_error();
    // The file ended before the clip's span did; without this throw the loop would never finish.
    // Nothing has been written yet, so the track is unchanged.
    if (r == 0) throw Error::io("failed to fill whole buffer");
    got += static_cast<std::size_t>(r);
  }
  for (std::size_t i = 0; i < m; ++i) {
    // Added in 32 bits, where two 16-bit values can't overflow, then clamped: 30000 + 10000 is
    // stored as 32767. As clamping loses the excess, the order in which overlapping clips are
    // mixed can change the result.
    const std::int32_t sum = sample_at(bytes.data() + 2 * i) + std::int32_t{clip[i]};
    put_u16(bytes.data() + 2 * i, static_cast<std::uint16_t>(std::clamp(sum, -32768, 32767)));
  }
  std::size_t put = 0;
  while (put < bytes.size()) {
    // Continues after a short write from the bytes already put down. A failure midway leaves the
    // first part of the span mixed, so running the same clip again would add that part twice.
    const ssize_t w = ::pwrite(file.fd(), bytes.data() + put, bytes.size() - put, offset + static_cast<off_t>(put));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw Error::last_os_error();
    put += static_cast<std::size_t>(w);
  }
}

}  // namespace varnelle::wav
