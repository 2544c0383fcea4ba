/*
 * Reads a transcription reply in JSON into timed words, and picks a readable reason out of an
 * error body. parse() goes through the items in order, joining spacing to the word after it and
 * taking a missing start time from the word before.
 */
#include "core/engines/scribe.hpp"

#include <cmath>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace varnelle::engines::scribe {
namespace {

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
  // A reply without words reads as an empty list, not as an error.
  out.words = r.get_or<std::vector<ReplyWord>>("words", {});
}

}  // namespace

Scribe::Scribe(std::string base, KeySource key) : base_(std::move(base)), key_(std::move(key)) {}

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
    Word word;
    // "Hello", " ", "there" becomes "Hello" and " there". The clear() that follows is needed
    // because a moved-from string has no guaranteed content.
    word.text = std::move(spacing) + item.text;
    spacing.clear();
    // Without a start, a word begins where the previous one ended, or at 0 if it is the first.
    word.start = item.start ? *item.start : heard.words.empty() ? 0.0 : heard.words.back().end;
    // Keeps the end from preceding the start: start 2.0 with end 1.5 gives 2.0.
    word.end = item.end ? std::max(*item.end, word.start) : word.start;
    if (item.logprob) {
      // Turns a natural logarithm back into a probability: 0 gives 1, and -0.693 about 0.5.
      word.confidence = static_cast<float>(std::exp(*item.logprob));
      heard.has_confidence = true;
    }
    if (item.speaker_id) {
      word.speaker = item.speaker_id;
      heard.has_speakers = true;
    }
    heard.words.push_back(std::move(word));
  }
  if (reply.language_code) heard.language = short_language(*reply.language_code);
  return heard;
}

// Prefers detail.message, then a detail that is itself a string, then the start of the body.
std::string reason(std::string_view body) {
  json::Value value;
  try {
    value = json::parse(body);
  } catch (const Error&) {
    // Not JSON: the start of the body says what it can.
  }
  if (value.is_object()) {
    const auto detail = value.find("detail");
    if (detail != value.end()) {
      if (detail->is_object()) {
        const auto message = detail->find("message");
        if (message != detail->end() && message->is_string()) return message->get<std::string>();
      }
      if (detail->is_string()) return detail->get<std::string>();
    }
  }
  std::size_t cut = 0;
  // Advances by UTF-8 characters, not bytes, so the cut does not split one.
  for (int n = 0; n < 200 && cut < body.size(); ++n) utf8::next(body, cut);
  return std::string(body.substr(0, cut));
}

}  // namespace varnelle::engines::scribe

namespace varnelle::engines::scribe {
std::string Scribe::transcribe(const std::filesystem::path&, const Hints&, std::stop_token) {
  throw Error::message("Scribe is not available in this build yet.");
}
}  // namespace varnelle::engines::scribe
