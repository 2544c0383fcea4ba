// Two suggestions for one Khmer line, asked for at once: one shorter to say
// and one closer to the source. Each raw reply is kept beside the Khmer file
// on a shelf of their own (replies.hpp), ".work/translate/alternatives",
// under the key of its request, so asking again with the same inputs sends
// nothing, even after the disk refused to save a reply (it is held); a reply
// that proves unusable is dropped, so the next ask pays for a new one.
// Nothing else changes: the page decides what to do with the suggestions.
// Blocking: the two requests run on two threads of their own.
#pragma once
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/engines/cloud.hpp"
#include "core/engines/text/translator.hpp"
#include "core/paid.hpp"
#include "core/translate/plan.hpp"

namespace varnelle::translate {

struct Alternatives {
  std::string shorter;
  std::string closer;
};

void to_json(json::Ordered& j, const Alternatives& alternatives);

// Where the suggestions for lines of `km_srt` are kept.
paid::Shelf alternatives_shelf(const std::filesystem::path& km_srt);
// The name the reply to `request` (task shorter or closer) is kept under:
// "<task>-<key>.json".
std::string alternative_name(const Settings& settings, const translator::Request& request);
// Every name it may be kept under, that one first, then those of earlier
// versions (reply_names).
std::vector<std::string> alternative_names(const Settings& settings, const translator::Request& request);

// The two suggestions for cue `n` of the run `settings` describes, with up to
// three source cues before it as context. The first request to fail ends
// both (the other is stopped where it stands) with its error; a reply the
// disk refused stops nothing, as the other one is paid for too and is kept
// (or held) when it comes. No job's pause
// ends these waits, so each request is bounded by `limits` (past them, the
// translator's own could-not-reach words), and `stop` ends both at once.
Alternatives alternatives(const Settings& settings, std::uint32_t n,
                          const http::Limits& limits = engines::kAnswerLimits, std::stop_token stop = {});

}  // namespace varnelle::translate
