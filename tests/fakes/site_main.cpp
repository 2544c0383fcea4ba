// Serves a fake publishing site for tests that drive the studio's window:
//   varnelle_fake_site [--email E] [--password P] [--storage] [--episode-listing]
//                      [--fail-after-work METHOD PATH FATE]...
// prints the site's base address on one line, then serves until its standard
// input closes. It lists two series and three genres; a series' episodes
// only with --episode-listing, as not every site can. Each
// --fail-after-work has the next request of METHOD to PATH (a regular
// expression) do its work and then fail its answer as FATE says:
// bad-gateway, gateway-timeout, closed, cut or stall.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "fakes/site.hpp"

namespace {

std::optional<varnelle::testing::Fate> fate_named(const std::string& name) {
  using varnelle::testing::Fate;
  if (name == "bad-gateway") return Fate::BadGateway;
  if (name == "gateway-timeout") return Fate::GatewayTimeout;
  if (name == "closed") return Fate::Closed;
  if (name == "cut") return Fate::Cut;
  if (name == "stall") return Fate::Stall;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  using varnelle::json::Value;
  varnelle::testing::FakeSite site;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--email" && i + 1 < argc) {
      site.email = argv[++i];
    } else if (arg == "--password" && i + 1 < argc) {
      site.password = argv[++i];
    } else if (arg == "--storage") {
      site.use_storage();
    } else if (arg == "--episode-listing") {
      site.serve_episode_listing();
    } else if (const auto fate = i + 3 < argc ? fate_named(argv[i + 3]) : std::nullopt;
               arg == "--fail-after-work" && fate) {
      site.fail_after_work(argv[i + 1], argv[i + 2], *fate);
      i += 3;
    } else {
      std::cerr << "usage: varnelle_fake_site [--email E] [--password P] [--storage] [--episode-listing]"
                   " [--fail-after-work METHOD PATH FATE]...\n";
      return 2;
    }
  }
  site.add_series(Value{{"id", 7}, {"title", "Rain Over Kampot"}, {"title_km", "ភ្លៀងលើកំពត"}, {"slug", "rain-over-kampot"},
                        {"published", 1}, {"episodes", 12}, {"last_season", 2}});
  site.add_series(Value{{"id", 9}, {"title", "Night Market"}, {"slug", "night-market"}, {"published", 0},
                        {"episodes", 0}, {"last_season", 0}});
  site.add_genre(Value{{"id", 1}, {"name", "Drama"}, {"name_km", "ល្ខោន"}});
  site.add_genre(Value{{"id", 2}, {"name", "Comedy"}, {"name_km", "កំប្លែង"}});
  site.add_genre(Value{{"id", 3}, {"name", "Romance"}});
  std::cout << site.url() << std::endl;
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  return 0;
}
