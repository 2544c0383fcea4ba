// Serves a fake publishing site for tests that drive the studio's window:
//   varnelle_fake_site [--email E] [--password P] [--storage]
// prints the site's base address on one line, then serves until its standard
// input closes. It lists two series and three genres.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "fakes/site.hpp"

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
    } else {
      std::cerr << "usage: varnelle_fake_site [--email E] [--password P] [--storage]\n";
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
