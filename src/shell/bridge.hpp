// The bridge between the page and the shell: the script injected into the
// top frame before the page's own (window.__VARNELLE__), and the messages it
// sends to the "varnelle" handler.
// Every message carries a per-run key that only the injected script knows.
// The handler itself is reachable from any frame of the page, so the key is
// what tells the studio's own page from a frame inside it.
// Every answer crosses back as one text (answer_text), never as a JavaScript
// value made in the shell: WebKit wants reply values made in a context of
// its own that it replaces after a while, and a value from a replaced
// context, or from any other, corrupts its heap once it is large. A text
// needs no context. The script turns it back into the value or the error.
// Thread-safe: no shared state.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"

namespace varnelle::shell {

// `media_base` is the local-media address up to the token ("http://127.0.0.1:P/T");
// `key` is the run's bridge key. Besides the page's calls, the object has
// `__closing(held, ids, again)`: it tells the listeners of "window://close"
// that the studio is ending (the window's close, a restart), with {held,
// ids}: what the core still holds only in memory, each named for the user,
// and the identity of each, in the same order; {again: true} is added for a
// close that came while one is under way. It resolves once the promises they
// answer have settled: false when one answered false (the studio stays
// open), else true.
std::string bridge_script(const std::string& media_base, const std::string& version, const std::string& key);

// One message of the page: a command, or the stop of one it called (the
// screen that asked has closed).
struct Message {
  std::string cmd;
  nlohmann::json args;
  std::optional<std::uint64_t> call;  // the page's number for the command, to stop it by
  std::optional<std::uint64_t> stop;  // set: the message only stops the command of that number
};

// The command of one message, with the bytes sent beside its arguments (a
// `bytes` object, name -> base64) among them as binary values, or the number
// of the command it stops. Throws Error::message "Only the app's own page
// may call commands." when the message does not carry `key`, and "The page
// sent a command the app cannot read." when it names neither a command nor a
// stop, when a number is not a whole number from 0, or when its bytes are
// not such an object of base64 texts under names its arguments do not have.
Message read_message(std::string_view text, std::string_view key);

// An answer as the script reads it: "=" and the value's JSON, "#" and the
// base64 of raw bytes, or "!" and the error text as a JSON string. A text
// without these marks is an error of WebKit's own (or a refusal) as it stands.
std::string answer_text(const commands::Answer& answer);

}  // namespace varnelle::shell
