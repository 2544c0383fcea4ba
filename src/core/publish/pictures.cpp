#include "core/publish/pictures.hpp"

#include <system_error>

#include "base/error.hpp"

namespace varnelle::pictures {
namespace fs = std::filesystem;

paid::Shelf shelf_for(App& app, const fs::path& source) {
  const fs::path folder = source.parent_path();
  std::error_code ec;
  if (!folder.empty() && fs::is_regular_file(folder / "film.json", ec))
    return paid::Shelf(folder / ".work" / "paid" / "pictures");
  return paid::Shelf(config_dir(app) / "paid" / "pictures");
}

bool keep(const paid::Shelf& shelf, std::string_view name, std::string answer) {
  try {
    shelf.keep(name, std::move(answer));
    return true;
  } catch (const Error&) {
    return false;  // held in memory by the door; the page gets it all the same
  }
}

}  // namespace varnelle::pictures
