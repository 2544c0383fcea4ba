// The one client for Gemini's content generation (generateContent): one
// request with its failures worded for the user, and the answer text of a
// successful reply. Translation, guessing speakers' sex and key art build on
// it; the saved key (gemini::key) and the reason of an error body
// (gemini::reason) are the account's.
// Separate from the file-upload client (gemini_client.hpp): its own fixed
// base address, which no environment variable changes, and its own words for
// a refusal. No message carries the key or the request's address.
// Thread-safe: calls share nothing; the test base is guarded.
#pragma once
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/engines/accounts/gemini.hpp"
#include "core/engines/billed.hpp"
#include "core/paid.hpp"
#include "core/keys.hpp"
#include "platform/http.hpp"

namespace varnelle::gemini {

// Where content calls go: kBase, unless a test aimed them elsewhere.
std::string base();
// For tests only: aims every content call of the process at `base` (none:
// back to the public address), so engine, job and command tests can reach
// a fake service.
void set_base_for_tests(std::optional<std::string> base);

// POSTs `body` (written compact, keys sorted) to "<base>/models/<model>:generateContent"
// with the saved key and returns a 2xx reply's body unread. Every such
// request is billed: it goes through the door (engines::ask_billed), noted
// and kept as `kept` says; an answer kept already is given back unasked.
// Without a saved key nothing is sent. Throws Error::paused() soon after
// `stop` fires; a request past `limits` is "Could not reach Gemini" (or cut
// off), or told as lost once it may have been carried out.
std::string generate(const std::string& model, const json::Value& body, const engines::Kept& kept, std::stop_token stop,
                     keys::KeyStore& keys = keys::shared(), const std::string& base = gemini::base(),
                     const http::Limits& limits = {});

// The answer text of a reply: the first candidate's parts that are not
// thoughts, joined. No candidate, or one cut at the length limit, is a
// message; bytes that are not JSON are Error::json.
std::string text(std::string_view reply);

}  // namespace varnelle::gemini
