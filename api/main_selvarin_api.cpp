#include <cstdio>

#include "api/api_server.h"

int main() {
  kivrel::api::ApiServer server;
  if (!server.run()) {
    std::fprintf(stderr, "[ERROR] Could not listen on http://127.0.0.1:8000\n");
    return 1;
  }
  return 0;
}
