// Guessing each speaker's sex, for the Voice screen: locally from the pitch
// of their longest lines (cut from the film with ffmpeg, a normalised
// autocorrelation per 40 ms window, the median deciding), or by asking Gemini
// about one short clip per speaker, behind the key and cost gates.
// Speakers are labelled "S<n>", and "all" for cues without a speaker; labels
// sort in byte order (S1, S10, S2, all).
// Thread-safe: no shared state; every call runs its own ffmpeg processes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/app.hpp"
#include "core/cost.hpp"
#include "core/keys.hpp"
#include "core/paid.hpp"

namespace varnelle::voice::sex {

struct Guess {
  std::string gender;  // "male" or "female"
  std::uint32_t hz = 0;  // the rounded median pitch; 0 for Gemini's guesses
  bool operator==(const Guess&) const = default;
};
void to_json(json::Ordered& j, const Guess& guess);

using Guesses = std::map<std::string, Guess>;
void to_json(json::Ordered& j, const Guesses& guesses);

// (start_ms, end_ms) of one cue.
using Line = std::pair<std::uint64_t, std::uint64_t>;
// Each label's lines, longest first (equal lengths in file order).
using LineMap = std::map<std::string, std::vector<Line>>;

// Throws Error::io when the subtitle file cannot be read.
LineMap lines(const std::filesystem::path& srt);

// Each label's guess from the pitch of its 6 longest lines; a label with too
// little voiced sound is left out. The first failure ends the call.
Guesses detect(const std::filesystem::path& srt, const std::filesystem::path& media);

// The ffmpeg arguments that cut a line (at most its first 6 s) as 16 kHz
// mono 16-bit samples on standard output.
std::vector<std::string> listen_args(const std::filesystem::path& media, const Line& line);
// Cuts one line out of the media file. Throws Error::missing for ffmpeg,
// Error::io when it cannot start, Error::failed("ffmpeg", …) when it fails.
std::vector<std::int16_t> listen(const std::filesystem::path& media, const Line& line);

// The pitch in hertz of every voiced 886-sample frame (hop 320) of a cut.
std::vector<float> pitches(std::span<const std::int16_t> samples);

// None for 24 pitches or fewer; else "female" when the median (the upper of
// two middle values) is 160 Hz or more, with the median rounded.
std::optional<Guess> guess(std::vector<float> pitches);

// ---- asking Gemini -----------------------------------------------------------

using Clips = std::vector<std::pair<std::string, std::filesystem::path>>;

// One FLAC clip per label in `folder` ("<label>.flac": its 3 longest lines,
// at most 6 s each, joined), in label order.
Clips clips(const std::filesystem::path& srt, const std::filesystem::path& media, const std::filesystem::path& folder);
// The ffmpeg arguments of one label's clip.
std::vector<std::string> clip_args(const std::filesystem::path& media, std::span<const Line> lines,
                                   const std::filesystem::path& out);
// The hours of sound clips() sends.
double hours_sent(const std::filesystem::path& srt);

// The content request: the instructions, then "Speaker <label>:" and the
// clip's file for each uploaded clip; the answer held to a JSON schema.
json::Value question(const std::vector<std::pair<std::string, std::string>>& uploaded);
// Gemini's answer text as guesses (every hz 0); Error::message when it is not JSON.
Guesses answer(std::string_view text);

// What a guess answers, as kept answers are keyed: the model, the
// instructions and each label's clip by the SHA-256 of its bytes. Throws
// Error::io when a clip cannot be read.
json::Value request(const Clips& clips, const std::string& model);

// The guesses for `clips`: Gemini's answer kept on `shelf` for the very same
// request, when there is one; else each clip uploaded (and deleted once
// uploaded), `model` asked once, and its reply kept on `shelf` under the key
// of the request before it is read, so a reply that reaches no screen is
// given back the next time without a second paid call. A reply the disk
// refuses is held in memory for that next time, and the call fails saying
// so; a kept reply that does not read as guesses is dropped, as asking
// again is the way on.
Guesses ask_gemini(const Clips& clips, const std::string& model, const paid::Shelf& shelf, std::stop_token stop = {},
                   keys::KeyStore& keys = keys::shared(), std::optional<std::string> content_base = std::nullopt);

// ---- the Voice screen's two calls -------------------------------------------

// From pitch unless `with` is exactly "gemini"; Gemini only with a saved key
// and, when the estimate asks for it, a confirmed amount (whose value is not
// compared). A refused gate cuts and uploads nothing. Gemini's answers are
// kept in the film's ".work/sex" folder, beside the clips.
Guesses guess_sex(App& app, const std::filesystem::path& dir, const std::optional<std::string>& with,
                  std::optional<double> confirmed_usd);
// What asking Gemini about this film would cost; none without a price.
std::optional<cost::Estimate> sex_quote(App& app, const std::filesystem::path& dir);

}  // namespace varnelle::voice::sex
