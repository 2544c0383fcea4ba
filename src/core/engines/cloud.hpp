// What the cloud speech engines share: the waits between polls and retries
// (injectable, so tests do not wait for real), a status as failure messages
// name it, and the start of an error body.
// Thread-safe: no shared state.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace varnelle::engines {

// Waits the given time; throws Error::paused() as soon as the token fires.
using Sleeper = std::function<void(std::chrono::milliseconds, std::stop_token)>;

// The real, pausable sleep.
Sleeper real_sleeper();

// "503 Service Unavailable"; "599 <unknown status code>" for a number without
// a standard reason phrase.
std::string status_words(long status);

// The first `count` characters (not bytes) of `text`.
std::string first_chars(std::string_view text, std::size_t count);

// A transport failure's text without the request's address (nor its scheme
// and host part, in case the text quotes only that): an address handed out
// by a service can be as good as a credential.
std::string without_address(std::string text, const std::string& url);

}  // namespace varnelle::engines
