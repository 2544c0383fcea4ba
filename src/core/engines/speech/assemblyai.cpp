/*
 * Turns a sound file into timed words through AssemblyAI. transcribe() works down a ladder of
 * saved progress: a kept transcript id goes straight to polling, a noted upload address skips the
 * upload, and otherwise the sound is uploaded first. The id is looked up by a name made from the
 * sound and the question, so an unchanged request finds its earlier transcript again. The finished
 * body is returned raw, and parse() later turns it into words without any request.
 */
#include "core/engines/speech/assemblyai.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "core/engines/billed.hpp"

namespace varnelle::assemblyai {
namespace fs = std::filesystem;

namespace {

// Times are in milliseconds; parse() divides them by 1000.
struct ReplyWord {
  std::string text;
  double start = 0;
  double end = 0;
  std::optional<double> confidence;
  std::optional<std::string> speaker;
};

void read_record(const json::Reader& r, ReplyWord& out) {
  r.expect_object("struct ReplyWord");
  out.text = r.get<std::string>("text");
  out.start = r.get<double>("start");
  out.end = r.get<double>("end");
  out.confidence = r.get_optional<double>("confidence");
  out.speaker = r.get_optional<std::string>("speaker");
}

struct Reply {
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> language_code;
  std::vector<ReplyWord> words;
};

// `words` falls back to an empty list, so a reply that carries only a status can still be read
// while polling.
void read_record(const json::Reader& r, Reply& out) {
  r.expect_object("struct Reply");
  out.status = r.get<std::string>("status");
  out.error = r.get_optional<std::string>("error");
  out.language_code = r.get_optional<std::string>("language_code");
  out.words = r.get_or<std::vector<ReplyWord>>("words", {});
}

// The text under `field` of the answer kept under `name`; none when there is
// none, or when what is kept does not hold it (it is then asked again).
std::optional<std::string> kept_field(const paid::Shelf& shelf, const std::string& name, std::string_view field) {
  const std::optional<std::string> kept = shelf.find(name);
  if (!kept) return std::nullopt;
  try {
    return json_field(*kept, field);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::chrono::milliseconds poll_every() {
  return env_millis("VARNELLE_ASSEMBLYAI_POLL_MS", std::chrono::milliseconds(5000));
}

// The body names a language or asks for detection, never both. transcript_name() hashes this same
// body with an empty address, so a change to a field here also changes the names, and ids kept
// under the old ones are no longer found.
json::Value ask(const std::string& audio_url, const engines::Hints& hints) {
  json::Value body = json::Value::object();
  body["audio_url"] = audio_url;
  body["speaker_labels"] = true;
  body["speech_models"] = json::Value::array({"assemblyai-stt-3-7", "universal-2"});
  if (hints.language)
    body["language_code"] = *hints.language;
  else
    body["language_detection"] = true;
  if (hints.speakers) body["speakers_expected"] = *hints.speakers;
  return body;
}

fs::path upload_note(const fs::path& audio, const json::Value& sound) {
  return audio.parent_path() / fmt::format("assemblyai-upload-{}.json", paid::key_of(json::Value{{"upload", sound}}));
}

std::string transcript_name(const json::Value& sound, const engines::Hints& hints) {
  return fmt::format("assemblyai-transcript-{}.json",
                     paid::key_of(json::Value{{"sound", sound}, {"asked", ask("", hints)}}));
}

std::string json_field(std::string_view body, std::string_view key) {
  const json::Value value = json::parse(body);
  if (value.is_object()) {
    auto it = value.find(std::string(key));
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  throw Error::message(fmt::format("AssemblyAI's answer had no `{}`. Resume to try again.", key));
}

std::string send(const http::Request& request, std::stop_token stop) {
  return engines::send(service(), request, stop).body;
}

AssemblyAi::AssemblyAi(engines::Setup setup) : setup_(std::move(setup)) {
  if (!setup_.key) setup_.key = [] { return key(); };
}

std::string AssemblyAi::transcribe(const fs::path& audio, const engines::Hints& hints, const engines::Paid& paid,
                                   std::stop_token stop) {
  const auto [base, key] = engines::endpoint_for("VARNELLE_ASSEMBLYAI_URL", setup_.base, setup_.key);

  const std::string requested = transcript_name(paid.sound, hints);
  const fs::path noted = upload_note(audio, paid.sound);
  // This has to come before the lookup: an earlier call may not have kept its answer yet, and
  // looking too soon would miss the id and ask, and be billed, a second time.
  engines::await_billed(paid.shelf, requested, stop);  // asked by a run this process paused meanwhile
  std::optional<std::string> id = kept_field(paid.shelf, requested, "id");
  if (!id) {
    std::optional<std::string> audio_url;
    try {
      audio_url = json_field(read_bytes(noted), "upload_url");
    } catch (const Error&) {
      // Not uploaded in this work folder yet, or a note that says nothing.
    }
    if (!audio_url) {
      std::error_code ec;
      // The size goes into the content-length header, and a file that cannot be measured ends the
      // run here, before any request is made.
      const auto size = fs::file_size(audio, ec);
      if (ec) throw Error::io(ec);
      http::Request upload(http::Method::Post, base + "/upload",
                           {{"authorization", key},
                            {"content-type", "application/octet-stream"},
                            {"content-length", std::to_string(size)}},
                           http::Body::file({audio, "application/octet-stream"}));
      const std::string answer = assemblyai::send(upload, stop);
      audio_url = json_field(answer, "upload_url");
      // Written only after json_field() has found the address, so an answer without one is never
      // noted.
      write_atomic(noted, answer);
    }
    http::Request request(http::Method::Post, base + "/transcript",
                          {{"authorization", key}, {"content-type", "application/json"}},
                          http::Body::bytes(json::compact(ask(*audio_url, hints)), "application/json"));
    request.limits = engines::billed_limits();
    // The sender and the keeper capture by value because the call goes on after a pause has thrown
    // out of this function, when references to its locals would dangle.
    const std::string answer = engines::ask_billed(
        service(), [request] { return engines::exchange(request, {}); }, paid.shelf, requested,
        {"AssemblyAI's transcript id", {}},
        [paid, requested](const std::string& a) { paid.keep(requested, a, "AssemblyAI's transcript id"); }, stop);
    id = paid.shelf.read_or_forget(requested, answer, [&](const std::string& a) { return json_field(a, "id"); });
  }

  const http::Request poll(http::Method::Get, base + "/transcript/" + *id, {{"authorization", key}});
  // The first poll goes out without a wait, so a resumed run whose transcript is already done
  // returns at once. A status other than "completed" or "error" leads to another round.
  for (bool first = true;; first = false) {
    if (!first) setup_.sleep(poll_every(), stop);
    std::string body = assemblyai::send(poll, stop);
    const Reply reply = json::read<Reply>(body);
    if (reply.status == "completed") return body;
    // Both records have to go: with the id still kept, the next run would only poll the same
    // failed transcript and get the same error.
    if (reply.status == "error") {
      // AssemblyAI's own check refused the sound: the next run uploads it again.
      engines::forget_quietly(paid.shelf, requested);
      std::error_code ignored;  // a note left behind only saves an upload
      fs::remove(noted, ignored);
      throw Error::message(fmt::format("AssemblyAI could not transcribe this file ({}). Try again.",
                                       reply.error.value_or("")));
    }
  }
}

engines::Heard AssemblyAi::parse(std::string_view bytes) const {
  const Reply reply = json::read<Reply>(std::string(bytes));
  engines::Heard heard;
  if (reply.language_code) {
    const std::string& code = *reply.language_code;
    // Cuts at the underscore before shortening: "en_us" gives "en". Without an underscore find()
    // returns npos and substr() takes the whole code.
    heard.language = engines::short_language(std::string_view(code).substr(0, code.find('_')));
  }
  // With no language in the reply, heard.language is empty, which differs from "zh", so the words
  // are spaced.
  const bool spaced = heard.language != "zh";
  for (const ReplyWord& item : reply.words) {
    engines::Word word;
    // The space belongs to the following word, so the first word gets none: "good", "day" become
    // "good", " day".
    word.text = spaced && !heard.words.empty() ? " " + item.text : item.text;
    word.speaker = item.speaker;
    if (item.confidence) word.confidence = static_cast<float>(*item.confidence);
    word.start = item.start / 1000;
    // An end before its start is raised to the start: 1200 and 900 both become 1.2 seconds, so no
    // word has a negative length.
    word.end = std::max(item.end, item.start) / 1000;
    heard.has_confidence = heard.has_confidence || word.confidence.has_value();
    heard.has_speakers = heard.has_speakers || word.speaker.has_value();
    heard.words.push_back(std::move(word));
  }
  return heard;
}

}  // namespace varnelle::assemblyai
