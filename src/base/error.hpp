// The core's one error type: seven kinds, and the display text the user reads.
// Code throws it; the dispatcher answers its text; the part loop stores it.
// Only the pause signal makes the Paused kind, and it is recognised by kind.
#pragma once
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

namespace varnelle {

// How the text of a full disk's error ends: what to do about it.
inline constexpr std::string_view kFreeSpace = ". Free some space on that disk, then try again.";

class Error : public std::exception {
 public:
  enum class Kind { Io, Json, Missing, Failed, Keychain, Message, Paused };

  // An operating-system failure: "<description> (os error N)", and for a full
  // disk or quota ". Free some space on that disk, then try again."
  static Error io(std::error_code ec);
  // The operating system's failure that errno holds now.
  static Error last_os_error();
  // The operating system's failure numbered `code` (an errno value).
  static Error os_error(int code);
  // An i/o failure that carries its own text.
  static Error io(std::string text);
  // A JSON reader's fault; shown after "could not read JSON: ".
  static Error json(std::string description);
  // A helper program that was not found, by name.
  static Error missing(std::string program);
  // Something that ran and failed, with its detail. A detail that says the
  // program met a full disk or quota (a child program's own words for it) is
  // told as any full disk is: io() of that error, what to do included.
  static Error failed(std::string what, std::string detail);
  static Error keychain(std::string message);
  // A finished sentence for the user, shown unchanged.
  static Error message(std::string sentence);
  static Error paused();

  Kind kind() const { return kind_; }
  bool is_paused() const { return kind_ == Kind::Paused; }
  // The display text: what the user reads, what a job stores, what a command answers.
  const std::string& text() const { return text_; }
  // text() to be said inside a sentence that gives its own advice: without
  // a full disk's advice and without the closing full stop.
  std::string_view reason() const;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Turns whatever escaped a body into an Error: an Error stays as it is,
// anything else becomes a message with its own text.
Error to_error(std::exception_ptr failure);

}  // namespace varnelle
