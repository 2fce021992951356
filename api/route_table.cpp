#include "api/route_table.h"

#include <array>

#include "api/page_serving.h"

namespace kivrel::api {

namespace {

using enum HttpMethod;

constexpr RouteDesc kRoutes[] = {
    {kGet, "/", serve_main_ui},
    {kGet, "/ui", serve_main_ui},
    {kGet, "/progress", serve_progress_page},
    {kGet, "/kivrel_progress.html", redirect_old_progress},
};

}  // namespace

std::span<const RouteDesc> route_table() {
  return kRoutes;
}

}  // namespace kivrel::api
