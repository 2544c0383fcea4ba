/*
 * Answers a translation request from a saved map of cue numbers instead of asking a model. It
 * waits out the configured delay, reads the replay file afresh, builds one answer line per cue it
 * can serve, then wraps that answer in the nesting of a Gemini reply. The wrapping lets parse hand
 * the bytes to Gemini's own parser.
 */
#include "core/engines/text/fixture.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "core/engines/cloud.hpp"
#include "core/engines/speech/fixture.hpp"
#include "core/engines/text/gemini.hpp"
#include "core/engines/text/numbered.hpp"
#include "platform/pausable.hpp"

namespace varnelle::translator {
namespace {

using Replay = std::map<std::uint32_t, std::string>;

Replay read_replay(std::string text) {
  json::Document doc(std::move(text));
  return read_numbered<std::string>(doc.reader(), "a map of cue numbers to Khmer");
}

// The first ⌊3c/5⌋ + 1 characters of a text of c characters.
std::string shortened(std::string_view km) { return engines::first_chars(km, utf8::count(km) * 3 / 5 + 1); }

}  // namespace

std::string Fixture::translate(const Request& request, const engines::Kept&, std::stop_token stop) {
  if (const auto wait = engines::fixture::delay(); wait.count() > 0) pausable::sleep_for(wait, stop);
  // Read even for Shorter, which never looks at the map, so a key that is not a cue number fails
  // that task too.
  const Replay replay = read_replay(read_bytes(replay_));

  json::Value lines = json::Value::array();
  for (const auto& line : request.lines) {
    std::optional<std::string> km;
    if (request.task == Task::Shorter) {
      // Ten characters keep 10 * 3 / 5 + 1 = 7.
      if (line.km) km = shortened(*line.km);
    } else if (const auto it = replay.find(line.n); it != replay.end()) {
      km = it->second;
    }
    if (km) lines.push_back(json::Value{{"km", *km}, {"n", line.n}});
  }
  // The answer is JSON text held inside a JSON string, so it is serialised here and again with the
  // reply.
  const std::string answer = json::compact(json::Value{{"lines", std::move(lines)}});
  const json::Value reply = {
      {"candidates", json::Value::array({json::Value{
                         {"content", {{"parts", json::Value::array({json::Value{{"text", answer}}})}}},
                         {"finishReason", "STOP"}}})}};
  return json::compact(reply);
}

Pairs Fixture::parse(std::string_view reply) const { return gemini::Gemini({}).parse(reply); }

}  // namespace varnelle::translator
