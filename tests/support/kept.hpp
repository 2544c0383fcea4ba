// Test support: a place for a billed answer that nothing else reads, for a
// call made outside any job or command: a shelf of its own in a new folder;
// and how the door tells why an answer lost as `fate` says is lost.
#pragma once
#include <string>

#include "core/engines/billed.hpp"
#include "core/paid.hpp"
#include "fakes/http_server.hpp"
#include "support/temp_home.hpp"

namespace varnelle::testing {

struct Nowhere {
  paid::Shelf shelf{temp_dir("kept")};
  std::string name = "answer.json";
  engines::Billed billed{"the reply", {}, engines::Told::ByAnswer};

  engines::Kept kept() const { return {shelf, name, billed}; }
};

// The start of the why in the words that tell an answer lost as `fate`
// says (engines::why_lost): the transport's own text follows a "(".
inline std::string why_lost_as(Fate fate) {
  switch (fate) {
    case Fate::BadGateway: return "its answer never came: 502 Bad Gateway came in its place";
    case Fate::GatewayTimeout: return "its answer never came: 504 Gateway Timeout came in its place";
    case Fate::Cut: return "its answer was cut off on the way (";
    case Fate::Closed:
    case Fate::Stall: return "its answer never came (";
  }
  return "";
}

}  // namespace varnelle::testing
