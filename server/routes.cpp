#include "server/routes.h"

#include <utility>

namespace server {

void Routes::get(std::string path, Handler handler) {
  if (path.rfind("/api/", 0) == 0) return;
  gets_[std::move(path)] = std::move(handler);
}

const Handler* Routes::find(std::string_view path) const {
  const auto it = gets_.find(path);
  return it == gets_.end() ? nullptr : &it->second;
}

void Routes::subscribe(std::shared_ptr<load::StationListener> listener) {
  if (listener) listeners_.push_back(std::move(listener));
}

}  // namespace server
