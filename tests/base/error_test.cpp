/*
 * Pins the text and the kind that each Error factory gives, and how to_error turns a caught
 * exception into an Error. The text is what the user reads, while callers branch on the kind, so
 * the table checks both for every case.
 */
#include <gtest/gtest.h>
#include <filesystem>
#include <stdexcept>

#include "base/error.hpp"

namespace varnelle {

TEST(ErrorText, EachKindReadsAsTheUserSeesIt) {
  struct Case { Error error; const char* text; Error::Kind kind; };
  // Error::failed keeps its kind only while the reason is an ordinary one. A reason that tells of
  // a full disk or quota gives an Io error with the system's own text, and the program name and
  // paths are dropped.
  const Case cases[] = {
      {Error::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "No such file or directory (os error 2)", Error::Kind::Io},
      {Error::io(std::make_error_code(std::errc::no_space_on_device)),
       "No space left on device (os error 28). Free some space on that disk, then try again.", Error::Kind::Io},
      {Error::os_error(EDQUOT), "Disk quota exceeded (os error 122). Free some space on that disk, then try again.",
       Error::Kind::Io},
      {Error::json("missing field `id` at line 1 column 2"),
       "could not read JSON: missing field `id` at line 1 column 2", Error::Kind::Json},
      {Error::missing("ffmpeg"), "ffmpeg was not found. Install it or put it on PATH.", Error::Kind::Missing},
      {Error::failed("brew", "no reason given"), "brew failed: no reason given", Error::Kind::Failed},
      // A child program that met a full disk, in its own words.
      {Error::failed("ffmpeg", "av_interleaved_write_frame(): No space left on device\nError closing file "
                               "/films/A/export.part.mp4: No space left on device"),
       "No space left on device (os error 28). Free some space on that disk, then try again.", Error::Kind::Io},
      {Error::failed("The add-on", "OSError: [Errno 122] Disk quota exceeded: '/films/A/.work/x.wav'"),
       "Disk quota exceeded (os error 122). Free some space on that disk, then try again.", Error::Kind::Io},
      {Error::keychain("locked"), "keychain: locked", Error::Kind::Keychain},
      {Error::message("Resume to try again."), "Resume to try again.", Error::Kind::Message},
      {Error::paused(), "paused", Error::Kind::Paused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
  }
}

TEST(ErrorText, PausedIsKnownByKindNotText) {
  // A message may happen to read "paused", so only the kind can tell a real pause.
  EXPECT_TRUE(Error::paused().is_paused());
  EXPECT_FALSE(Error::message("paused").is_paused());
}

TEST(ErrorText, EscapedFailuresBecomeErrors) {
  // The auto parameter keeps the thrown type, so the exception pointer holds the full object and
  // not a slice of its base.
  auto from = [](auto thrown) { return to_error(std::make_exception_ptr(thrown)); };
  EXPECT_EQ(from(std::runtime_error("boom")).text(), "boom");
  EXPECT_EQ(from(std::runtime_error("boom")).kind(), Error::Kind::Message);
  EXPECT_EQ(from(Error::failed("a", "b")).text(), "a failed: b");
  // filesystem_error is also a runtime_error, so it must be told apart first: its text comes from
  // the error code, and the "x" is lost.
  auto fs_error = from(std::filesystem::filesystem_error(
      "x", std::make_error_code(std::errc::permission_denied)));
  EXPECT_EQ(fs_error.kind(), Error::Kind::Io);
  EXPECT_EQ(fs_error.text(), "Permission denied (os error 13)");
}

}  // namespace varnelle
