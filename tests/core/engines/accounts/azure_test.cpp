/*
 * Checks how text and voice settings become SSML for Azure speech. prosody_body escapes the text,
 * then wraps it in a prosody element that names just the pitch or rate that differs from the
 * neutral 0 and 1.0.
 */
#include <gtest/gtest.h>

#include "core/engines/accounts/azure.hpp"

namespace varnelle::azure {
namespace {

// Text that already holds an entity is escaped again, so it is spoken as written. An ampersand
// made by escaping another character must not be escaped a second time.
TEST(AzureSsml, EscapesTheFiveXmlCharacters) {
  EXPECT_EQ(escape("a & b < c > d \" e ' f &amp;"), "a &amp; b &lt; c &gt; d &quot; e &apos; f &amp;amp;");
}

// When both attributes are needed, rate comes before pitch, and a raised pitch carries a plus
// sign.
TEST(AzureSsml, ProsodyBodyWrapsOnlyWhatDiffers) {
  struct Case { const char* text; int pitch; float pace; const char* body; };
  const Case cases[] = {
      {"hi", 0, 1.0f, "hi"},
      {"hi", 0, 1.1f, "<prosody rate=\"1.10\">hi</prosody>"},
      {"hi", -2, 0.9f, "<prosody rate=\"0.90\" pitch=\"-2st\">hi</prosody>"},
      {"hi", 3, 1.0f, "<prosody pitch=\"+3st\">hi</prosody>"},
      {"hi", 0, 1.004f, "hi"},                                  // not above 0.004 off in 32 bits
      {"hi", 0, 1.005f, "<prosody rate=\"1.00\">hi</prosody>"},  // above it, yet written 1.00
      {"a < b & c", 0, 1.0f, "a &lt; b &amp; c"},
      {"  two\nlines  ", 0, 1.0f, "  two lines  "},  // joined by a space, nothing trimmed
  };
  for (const auto& c : cases)
    EXPECT_EQ(prosody_body(c.text, static_cast<std::int8_t>(c.pitch), c.pace), c.body) << c.text << " " << c.pace;
}

}  // namespace
}  // namespace varnelle::azure
