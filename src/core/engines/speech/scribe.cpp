/*
 * Sends a sound file to ElevenLabs in one multipart request and turns the JSON reply into timed
 * words. transcribe() opens the file, builds the form, asks for the key and hands the request to
 * the billed-call helper together with the shelf and a callback that keeps the reply. parse()
 * works from the reply's bytes alone, so a kept reply can be read again without a new request.
 * Spacing arrives as items of its own and is carried forward to the next word.
 */
#include "core/engines/speech/scribe.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "core/engines/billed.hpp"
#include "core/media/probe.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"

namespace varnelle::scribe {
namespace {

// Times, speaker and logprob may be absent from an item and are filled in or left out by parse();
// text and type are required.
struct ReplyWord {
  std::string text;
  std::string type;
  std::optional<double> start, end;
  std::optional<std::string> speaker_id;
  std::optional<double> logprob;
};

void read_record(const json::Reader& r, ReplyWord& out) {
  r.expect_object("struct ReplyWord");
  out.text = r.get<std::string>("text");
  out.type = r.get<std::string>("type");
  out.start = r.get_optional<double>("start");
  out.end = r.get_optional<double>("end");
  out.speaker_id = r.get_optional<std::string>("speaker_id");
  out.logprob = r.get_optional<double>("logprob");
}

struct Reply {
  std::optional<std::string> language_code;
  std::vector<ReplyWord> words;
};

void read_record(const json::Reader& r, Reply& out) {
  r.expect_object("struct Reply");
  out.language_code = r.get_optional<std::string>("language_code");
  out.words = r.get_or<std::vector<ReplyWord>>("words", {});
}

// How long the sound runs; none when ffprobe cannot tell.
std::optional<std::chrono::milliseconds> length_of(const std::filesystem::path& audio) {
  try {
    const double seconds = ffmpeg::probe(audio).duration_s;
    // A zero, negative or non-finite duration counts as unknown, the same as a failed probe.
    if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
    // Rounded up, so the length is not shorter than the probed sound: 1.2341 s is 1234.1 ms and
    // becomes 1235.
    return std::chrono::milliseconds(std::llround(std::ceil(seconds * 1000)));
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

Scribe::Scribe(engines::Setup setup) : setup_(std::move(setup)) {
  // Stored as a function, so the saved key is looked up during transcribe() and not when the
  // engine is built.
  if (!setup_.key) setup_.key = [] { return elevenlabs::key(); };
}

std::string Scribe::transcribe(const std::filesystem::path& audio, const Hints& hints, const engines::Paid& paid,
                              std::stop_token stop) {
  // The sound file must open before the key is asked for or anything is sent.
  if (const int fd = ::open(audio.c_str(), O_RDONLY | O_CLOEXEC); fd < 0)
    throw Error::io(std::error_code(errno, std::system_category()));
  else
    ::close(fd);
  http::Part file = http::Part::from_file("file", audio);
  file.filename = utf8::lossy(audio.filename().string());
  std::vector<http::Part> parts = {
      http::Part::field("model_id", "scribe_v2"),
      http::Part::field("diarize", "true"),
      http::Part::field("timestamps_granularity", "word"),
      http::Part::field("tag_audio_events", "false"),
      std::move(file),
  };
  if (hints.language) parts.push_back(http::Part::field("language_code", *hints.language));
  if (hints.speakers) parts.push_back(http::Part::field("num_speakers", std::to_string(*hints.speakers)));

  const std::string key = setup_.key();
  http::Request request(http::Method::Post, setup_.base + "/speech-to-text", {{"xi-api-key", key}},
                        http::Body::form(std::move(parts)));
  // Scribe answers only once it has heard the whole file, and says nothing
  // meanwhile: a feature film may keep it silent far past the door's stall.
  request.limits = engines::billed_limits_for(length_of(audio));
  // The reply is the transcript, billed as it is made.
  constexpr const char* kWhat = "Scribe's transcript";
  return engines::ask_billed(
      elevenlabs::service(), [request] { return engines::exchange(request, {}); }, paid.shelf, paid.reply, {kWhat},
      [paid](const std::string& reply) { paid.keep(paid.reply, reply, kWhat); }, stop);
}

Heard Scribe::parse(std::string_view bytes) const {
  const Reply reply = json::read<Reply>(std::string(bytes));
  Heard heard;
  std::string spacing;
  for (const ReplyWord& item : reply.words) {
    if (item.type == "spacing") {
      spacing += item.text;
      continue;
    }
    if (item.type != "word") continue;  // audio events and the like; the spacing waits for the next word
    engines::Word word;
    word.text = std::move(spacing) + item.text;
    // The move above leaves the string in an unspecified state, so it is emptied before spacing
    // for the next word is gathered.
    spacing.clear();
    // A word without a start begins where the previous word ended, say at 2.4, or at 0 when it is
    // the first.
    word.start = item.start ? *item.start : heard.words.empty() ? 0.0 : heard.words.back().end;
    // The end is held at or after the start: start 3.0 with end 2.8 gives 3.0, and a missing end
    // gives a word of no length.
    word.end = item.end ? std::max(*item.end, word.start) : word.start;
    if (item.logprob) {
      // exp turns the natural logarithm back into a probability: 0 gives 1, and -0.1 gives about
      // 0.90.
      word.confidence = static_cast<float>(std::exp(*item.logprob));
      heard.has_confidence = true;
    }
    if (item.speaker_id) {
      word.speaker = item.speaker_id;
      // One labelled word is enough to mark the whole transcript as having speakers.
      heard.has_speakers = true;
    }
    heard.words.push_back(std::move(word));
  }
  if (reply.language_code) heard.language = engines::short_language(*reply.language_code);
  return heard;
}

}  // namespace varnelle::scribe
