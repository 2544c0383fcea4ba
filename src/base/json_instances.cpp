// The one instantiation of the JSON value types (see json.hpp).
#include "base/json.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
