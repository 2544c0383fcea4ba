/*
 * Sends one content request to Gemini and reads the answer text out of its reply. generate()
 * builds the request and hands it to the billed door with this client's refusal words, and returns
 * the raw body; text() later turns such a body into JSON records and joins the parts that count.
 * The two share no state, so a kept body can be read again without a new request. The one
 * process-wide value is the base address, which tests may move.
 */
#include "core/engines/gemini.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/error.hpp"
#include "core/engines/cloud.hpp"
#include "platform/http.hpp"

namespace varnelle::gemini {
namespace {

engines::TestableAddress& address() {
  static engines::TestableAddress content(kBase);
  return content;
}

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

// A candidate without "content" is accepted and simply has no parts, so its finish reason can
// still be read and text() gives an empty string for it.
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

// `text` as it stands inside a refusal's wording, where "{}" is the reason.
std::string literal(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '{' || c == '}') out += c;
  }
  return out;
}

}  // namespace

std::string base() { return address().get(); }

void set_base_for_tests(std::optional<std::string> base) { address().aim_for_tests(std::move(base)); }

// A 400 whose reason lacks "API key" matches no row and gets the service's plain wording. The
// exchange is given an empty stop token, so a pause does not break off a request that may already
// be billed; `stop` goes to ask_billed() instead.
std::string generate(const std::string& model, const json::Value& body, const engines::Kept& kept, std::stop_token stop,
                     keys::KeyStore& keys, const std::string& base, const http::Limits& limits) {
  http::Request request(http::Method::Post, fmt::format("{}/models/{}:generateContent", base, model),
                        {{"x-goog-api-key", key(keys)}, {"content-type", "application/json"}},
                        http::Body::bytes(json::compact(body), "application/json"));
  request.limits = engines::within_billed(limits);
  // Refusals in this client's own words, which differ from the upload
  // client's on purpose: only a 400 that names the "API key" is the key's fault.
  const engines::Service service{
      "Gemini",
      {
          {{400}, "Gemini did not accept the key ({}). Save a new key, then resume.",
           [](std::string_view reason) { return reason.find("API key") != std::string_view::npos; }},
          {{401, 403}, "Gemini did not accept the key ({}). Save a new key, then resume."},
          {{404}, "Gemini does not know the model `" + literal(model) +
                      "` ({}). Change the model in Settings, then resume."},
          {{429}, "Gemini refused the run for now ({}). Check your quota or wait a minute, then resume."},
      },
      reason,
      false,
      own_error,
  };
  return engines::ask_billed(service, [request] { return engines::exchange(request, {}); }, kept.shelf, kept.name,
                             kept.billed, engines::keep_of(kept), std::move(stop));
}

// The checks come before any text is joined: a prompt that was blocked has no candidates and is
// reported with its block reason, and an answer cut at the length limit is refused rather than
// passed on in part.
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
