// The one sound form of voicing, the canonical WAV: RIFF/WAVE, integer PCM,
// one channel, 48000 Hz, 16-bit little-endian samples, a 44-byte header.
// Every clip, sped-up clip and track is in this form; whatever an engine
// answers is converted to it first (with ffmpeg), never here.
// A track is built on disk: silent() sets its length without writing the
// samples and mix_into() touches only the span of one clip, so building one
// holds one clip in memory, whatever the film's length.
// The header's sizes are 32-bit, so a file holds at most kMaxSamples;
// write() and silent() refuse a longer one before touching the file.
// Thread-safe: no shared state; one TrackFile is used by one thread.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varnelle::wav {

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::size_t kHeaderBytes = 44;
// The most samples the header's 32-bit sizes can describe (about 12.4 h).
inline constexpr std::uint64_t kMaxSamples = (std::uint64_t{1} << 31) - 19;

using Samples = std::vector<std::int16_t>;

// Refuses a track of more than kMaxSamples with a message saying how long
// it would run and what to do. Throws Error::message.
void check_length(std::uint64_t n);

// The header for `n` samples; the sizes wrap at 32 bits, as written.
std::array<char, kHeaderBytes> header(std::uint64_t n);

// The file's header and samples, written whole through write_atomic.
// Throws Error::message for more than kMaxSamples (nothing is written) and
// Error::io.
void write(const std::filesystem::path& path, std::span<const std::int16_t> samples);

// The samples of a canonical WAV file. Throws Error::io when the file cannot
// be read and decode()'s message otherwise.
Samples read(const std::filesystem::path& path);

// The samples of the bytes of a canonical WAV file; anything else throws
// Error::message "The audio is not a 48 kHz mono 16-bit WAV: <why>.".
// Chunks other than "fmt " and "data" are skipped, and a data chunk that
// claims more than the file holds gives what is there.
Samples decode(std::string_view bytes);

// The number of samples of a canonical WAV file that holds every sample its
// header claims; none when it is missing, cut short or not canonical. Reads
// only the header. For files this program made and trusts only when whole.
std::optional<std::uint64_t> whole_samples(const std::filesystem::path& path);

// The span from the first to the last sample louder than ±330; empty when
// none is.
std::span<const std::int16_t> trim(std::span<const std::int16_t> samples);

// The level outline of a clip: at most `n` levels of 0 to 100, the loudest
// sample of each of up to `n` equal pieces; `n` zeros for no samples.
std::vector<std::uint8_t> peaks(std::span<const std::int16_t> samples, std::size_t n);

// A track file open for reading and writing; closed when destroyed.
class TrackFile {
 public:
  TrackFile(TrackFile&& other) noexcept;
  TrackFile& operator=(TrackFile&&) = delete;
  ~TrackFile();
  int fd() const { return fd_; }

 private:
  friend TrackFile silent(const std::filesystem::path& path, std::uint64_t n);
  explicit TrackFile(int fd) : fd_(fd) {}
  int fd_;
};

// Creates (or empties) the file, writes the header for `n` samples and sets
// its length to 44 + 2n bytes, so every sample reads as 0. Throws
// Error::message for more than kMaxSamples (the file is not touched) and
// Error::io.
TrackFile silent(const std::filesystem::path& path, std::uint64_t n);

// Adds `clip` into the file of `total` samples from sample `start` on,
// saturating at the 16-bit limits; what would run past the end is left out.
// Throws Error::io, also when the file is shorter than its header says.
void mix_into(TrackFile& file, std::uint64_t total, std::uint64_t start, std::span<const std::int16_t> clip);

}  // namespace varnelle::wav
