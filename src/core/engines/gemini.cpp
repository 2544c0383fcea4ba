#include "core/engines/gemini.hpp"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "core/engines/cloud.hpp"
#include "core/engines/gemini_client.hpp"
#include "platform/http.hpp"

namespace varnelle::gemini {
namespace {

std::mutex test_base_mutex;
std::optional<std::string> test_base;

// The records of a reply that the answer text is read from; every key optional.
struct Part {
  std::string text;
  bool thought = false;
};
struct Candidate {
  std::vector<Part> parts;
  std::optional<std::string> finish_reason;
};
struct Reply {
  std::vector<Candidate> candidates;
  std::optional<std::string> block_reason;
};

void read_record(const json::Reader& r, Part& part) {
  r.expect_object("struct Part");
  part.text = r.get_or<std::string>("text", "");
  part.thought = r.get_or("thought", false);
}

void read_record(const json::Reader& r, Candidate& candidate) {
  r.expect_object("struct Candidate");
  if (const auto content = r.optional_field("content")) {
    content->expect_object("struct Content");
    candidate.parts = content->get_or<std::vector<Part>>("parts", {});
  }
  candidate.finish_reason = r.get_optional<std::string>("finishReason");
}

void read_record(const json::Reader& r, Reply& reply) {
  r.expect_object("struct Reply");
  reply.candidates = r.get_or<std::vector<Candidate>>("candidates", {});
  if (const auto feedback = r.optional_field("promptFeedback")) {
    feedback->expect_object("struct Feedback");
    reply.block_reason = feedback->get_optional<std::string>("blockReason");
  }
}

}  // namespace

std::string base() {
  std::lock_guard lock(test_base_mutex);
  return test_base.value_or(kBase);
}

void set_base_for_tests(std::optional<std::string> base) {
  std::lock_guard lock(test_base_mutex);
  test_base = std::move(base);
}

std::string reason(std::string_view body) { return gemini_stt::reason(body); }

std::string generate(const std::string& model, const json::Value& body, std::stop_token stop, keys::KeyStore& keys,
                     const std::string& base) {
  const std::string url = fmt::format("{}/models/{}:generateContent", base, model);
  const http::Request request(http::Method::Post, url,
                              {{"x-goog-api-key", key(keys)}, {"content-type", "application/json"}},
                              http::Body::bytes(json::compact(body), "application/json"));
  http::Response response;
  try {
    response = http::send(request, stop);
  } catch (const http::Failure& failure) {
    const std::string detail = engines::without_address(failure.what(), url);
    if (failure.kind() == http::Failure::Kind::CutOff)
      throw Error::message(fmt::format("The reply from Gemini was cut off: {}. Resume to try again.", detail));
    throw Error::message(fmt::format("Could not reach Gemini: {}. Check the connection, then resume.", detail));
  }
  if (response.ok()) return std::move(response.body);

  const std::string why = reason(response.text());
  const long status = response.status;
  if ((status == 400 && why.find("API key") != std::string::npos) || status == 401 || status == 403)
    throw Error::message(fmt::format("Gemini did not accept the key ({}). Save a new key, then resume.", why));
  if (status == 404)
    throw Error::message(fmt::format(
        "Gemini does not know the model `{}` ({}). Change the model in Settings, then resume.", model, why));
  if (status == 429)
    throw Error::message(fmt::format(
        "Gemini refused the run for now ({}). Check your quota or wait a minute, then resume.", why));
  throw Error::message(
      fmt::format("Gemini answered {} ({}). Resume to try again.", engines::status_words(status), why));
}

std::string text(std::string_view reply_bytes) {
  const auto reply = json::read<Reply>(std::string(reply_bytes));
  if (reply.candidates.empty())
    throw Error::message(fmt::format("Gemini gave no answer ({})", reply.block_reason.value_or("no answer")));
  const Candidate& first = reply.candidates.front();
  if (first.finish_reason == "MAX_TOKENS") throw Error::message("the reply was cut off at the length limit");
  std::string answer;
  for (const auto& part : first.parts)
    if (!part.thought) answer += part.text;
  return answer;
}

}  // namespace varnelle::gemini
