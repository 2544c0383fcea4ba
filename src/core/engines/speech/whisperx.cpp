/*
 * Runs the speech add-on and turns its JSON answer into one list of timed words. transcribe()
 * gathers the token and the hints, calls the add-on and returns its answer as compact text;
 * parse() later reads that text without needing the add-on. Segments are flattened in order, and a
 * word that lacks a time or a speaker borrows it from its neighbours or its segment.
 */
#include "core/engines/speech/whisperx.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "core/addons/addons.hpp"

namespace varnelle::whisperx {
namespace {

struct RawWord {
  std::string word;
  std::optional<double> start, end, score;
  std::optional<std::string> speaker;
};

void read_record(const json::Reader& r, RawWord& out) {
  r.expect_object("struct RawWord");
  out.word = r.get<std::string>("word");
  out.start = r.get_optional<double>("start");
  out.end = r.get_optional<double>("end");
  out.score = r.get_optional<double>("score");
  out.speaker = r.get_optional<std::string>("speaker");
}

// The segment's own times are required, because parse() falls back on them when its words have
// none.
struct Segment {
  double start = 0, end = 0;
  std::optional<std::string> speaker;
  std::vector<RawWord> words;
};

void read_record(const json::Reader& r, Segment& out) {
  r.expect_object("struct Segment");
  out.start = r.get<double>("start");
  out.end = r.get<double>("end");
  out.speaker = r.get_optional<std::string>("speaker");
  out.words = r.get_or<std::vector<RawWord>>("words", {});
}

struct Reply {
  std::string language;
  std::vector<Segment> segments;
};

void read_record(const json::Reader& r, Reply& out) {
  r.expect_object("struct Reply");
  out.language = r.get<std::string>("language");
  out.segments = r.get<std::vector<Segment>>("segments");
}

// The match is exact, so the caller passes the shortened language code.
bool unspaced(std::string_view language) {
  for (std::string_view l : {"zh", "ja", "th", "lo", "my", "km"})
    if (language == l) return true;
  return false;
}

}  // namespace

std::string transcribe(const std::filesystem::path& audio, const engines::Hints& hints, const Progress& progress,
                       std::stop_token stop, keys::KeyStore& keys) {
  std::optional<std::string> token;
  try {
    token = keys.get(keys::KeyId::HuggingFace);
  } catch (const Error&) {
    // Without a readable token the run goes on, only without speakers.
  }
  std::optional<std::uint32_t> speakers;
  if (hints.speakers) speakers = *hints.speakers;
  const json::Value value = addons::transcribe(audio, hints.language, speakers, token, progress, std::move(stop));
  return json::compact(value);
}

engines::Heard parse(std::string_view bytes) {
  const Reply reply = json::read<Reply>(std::string(bytes));
  engines::Heard heard;
  heard.language = engines::short_language(reply.language);
  const bool spaced = !unspaced(*heard.language);
  for (const Segment& segment : reply.segments) {
    for (std::size_t k = 0; k < segment.words.size(); ++k) {
      const RawWord& raw = segment.words[k];
      const std::string_view text = utf8::trim(raw.word);
      if (text.empty()) continue;
      // Without its own start a word begins where the last kept word ended, even one from an
      // earlier segment. The next line lifts it to the segment's start: after a word ending at
      // 9.5, a segment from 12.0 gives 12.0.
      double start = raw.start ? *raw.start : heard.words.empty() ? segment.start : heard.words.back().end;
      start = std::max(start, segment.start);
      std::optional<double> end = raw.end;
      // A missing end is taken from the next word in this segment that has a start, skipping those
      // without one; if none has, the segment's end serves.
      for (std::size_t later = k + 1; !end && later < segment.words.size(); ++later) end = segment.words[later].start;
      engines::Word word;
      word.start = start;
      word.end = std::max(end.value_or(segment.end), start);
      // The first word gets no leading space, and unspaced languages get none at all, so joining
      // the texts gives the running transcript.
      word.text = spaced && !heard.words.empty() ? " " + std::string(text) : std::string(text);
      // The word's own label wins over the segment's, which matters when the speaker changes
      // inside a segment.
      word.speaker = raw.speaker ? raw.speaker : segment.speaker;
      if (raw.score) word.confidence = static_cast<float>(*raw.score);
      heard.has_confidence = heard.has_confidence || word.confidence.has_value();
      heard.has_speakers = heard.has_speakers || word.speaker.has_value();
      heard.words.push_back(std::move(word));
    }
  }
  if (heard.words.empty()) throw Error::message("WhisperX heard speech but could not time its words.");
  return heard;
}

}  // namespace varnelle::whisperx
