// Two suggestions for one Khmer line, asked for at once: one shorter to say
// and one closer to the source. Each raw reply is cached beside the Khmer
// file, in ".work/translate/alternatives/<16 hex digits>.json", named by the
// SHA-256 of the request and the translator choice, so asking again with the
// same inputs sends nothing; a reply that proves unusable leaves the cache.
// Nothing else changes: the page decides what to do with the suggestions.
// Blocking: the two requests run on two threads of their own.
#pragma once
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "base/json.hpp"
#include "core/engines/cloud.hpp"
#include "core/engines/text/translator.hpp"
#include "core/translate/plan.hpp"

namespace varnelle::translate {

struct Alternatives {
  std::string shorter;
  std::string closer;
};

void to_json(json::Ordered& j, const Alternatives& alternatives);

// The cache file of one request to one translator.
std::filesystem::path alternatives_cache(const Settings& settings, const translator::Request& request);

// The two suggestions for cue `n` of the run `settings` describes, with up to
// three source cues before it as context. The first request to fail ends
// both (the other is stopped where it stands) with its error. No job's pause
// ends these waits, so each request is bounded by `limits` (past them, the
// translator's own could-not-reach words), and `stop` ends both at once.
Alternatives alternatives(const Settings& settings, std::uint32_t n,
                          const http::Limits& limits = engines::kAnswerLimits, std::stop_token stop = {});

}  // namespace varnelle::translate
