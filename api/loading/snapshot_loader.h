#pragma once

namespace kivrel::api {

struct ApiContext;

// Loads the snapshot the first time, reloads it when the file is newer than the last load, and
// otherwise returns at once. True when loaded data is available. Blocks while another load
// runs (in this process: the load lock; in another: the loading-lock file, waited for a while).
bool load_data_if_exists(ApiContext& ctx);

}  // namespace kivrel::api
