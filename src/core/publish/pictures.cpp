/*
 * Picks the shelf for paid pictures: inside the source's own folder if that holds film.json, else
 * under the configuration folder; parent folders aren't searched.
 */
#include "core/publish/pictures.hpp"

#include <system_error>

namespace varnelle::pictures {
namespace fs = std::filesystem;

paid::Shelf shelf_for(App& app, const fs::path& source) {
  const fs::path folder = source.parent_path();
  std::error_code ec;
  if (!folder.empty() && fs::is_regular_file(folder / "film.json", ec))
    return paid::Shelf(folder / ".work" / "paid" / "pictures");
  return paid::Shelf(config_dir(app) / "paid" / "pictures");
}

}  // namespace varnelle::pictures
