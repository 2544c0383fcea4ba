#include "core/engines/speech/assemblyai.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

namespace varnelle::assemblyai {
namespace fs = std::filesystem;

namespace {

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

void read_record(const json::Reader& r, Reply& out) {
  r.expect_object("struct Reply");
  out.status = r.get<std::string>("status");
  out.error = r.get_optional<std::string>("error");
  out.language_code = r.get_optional<std::string>("language_code");
  out.words = r.get_or<std::vector<ReplyWord>>("words", {});
}


}  // namespace

void read_record(const json::Reader& r, Progress& out) {
  r.expect_object("struct Progress");
  out.upload_url = r.get_optional<std::string>("upload_url");
  out.transcript_id = r.get_optional<std::string>("transcript_id");
}

std::chrono::milliseconds poll_every() {
  return env_millis("VARNELLE_ASSEMBLYAI_POLL_MS", std::chrono::milliseconds(5000));
}

fs::path progress_path(const fs::path& audio) { return audio.parent_path() / "assemblyai.json"; }

void save(const fs::path& audio, const Progress& progress) {
  json::Ordered j = json::Ordered::object();
  j["upload_url"] = json::or_null(progress.upload_url);
  j["transcript_id"] = json::or_null(progress.transcript_id);
  write_atomic(progress_path(audio), json::compact(j));
}

Progress load(const fs::path& audio) {
  try {
    return json::read<Progress>(read_bytes(progress_path(audio)));
  } catch (const Error&) {
    return {};  // missing or damaged: nothing was recorded, so the run starts over
  }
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

std::string AssemblyAi::transcribe(const fs::path& audio, const engines::Hints& hints, std::stop_token stop) {
  const auto [base, key] = engines::endpoint_for("VARNELLE_ASSEMBLYAI_URL", setup_.base, setup_.key);
  Progress progress = load(audio);

  if (!progress.transcript_id) {
    if (!progress.upload_url) {
      std::error_code ec;
      const auto size = fs::file_size(audio, ec);
      if (ec) throw Error::io(ec);
      http::Request upload(http::Method::Post, base + "/upload",
                           {{"authorization", key},
                            {"content-type", "application/octet-stream"},
                            {"content-length", std::to_string(size)}},
                           http::Body::file({audio, "application/octet-stream"}));
      progress.upload_url = json_field(assemblyai::send(upload, stop), "upload_url");
      save(audio, progress);
    }
    json::Value ask = json::Value::object();
    ask["audio_url"] = *progress.upload_url;
    ask["speaker_labels"] = true;
    ask["speech_models"] = json::Value::array({"assemblyai-stt-3-7", "universal-2"});
    if (hints.language)
      ask["language_code"] = *hints.language;
    else
      ask["language_detection"] = true;
    if (hints.speakers) ask["speakers_expected"] = *hints.speakers;
    http::Request request(http::Method::Post, base + "/transcript",
                          {{"authorization", key}, {"content-type", "application/json"}},
                          http::Body::bytes(json::compact(ask), "application/json"));
    progress.transcript_id = json_field(assemblyai::send(request, stop), "id");
    save(audio, progress);
  }

  const http::Request poll(http::Method::Get, base + "/transcript/" + *progress.transcript_id,
                           {{"authorization", key}});
  for (bool first = true;; first = false) {
    if (!first) setup_.sleep(poll_every(), stop);
    std::string body = assemblyai::send(poll, stop);
    const Reply reply = json::read<Reply>(body);
    if (reply.status == "completed") return body;
    if (reply.status == "error") {
      std::error_code ignored;  // a file left behind is read as a failed run all the same
      fs::remove(progress_path(audio), ignored);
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
    heard.language = engines::short_language(std::string_view(code).substr(0, code.find('_')));
  }
  const bool spaced = heard.language != "zh";
  for (const ReplyWord& item : reply.words) {
    engines::Word word;
    word.text = spaced && !heard.words.empty() ? " " + item.text : item.text;
    word.speaker = item.speaker;
    if (item.confidence) word.confidence = static_cast<float>(*item.confidence);
    word.start = item.start / 1000;
    word.end = std::max(item.end, item.start) / 1000;
    heard.has_confidence = heard.has_confidence || word.confidence.has_value();
    heard.has_speakers = heard.has_speakers || word.speaker.has_value();
    heard.words.push_back(std::move(word));
  }
  return heard;
}

}  // namespace varnelle::assemblyai
