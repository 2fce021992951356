#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace kivrel {

// Builds a JSON object key by key, in the order given. The brace form of the JSON library builds
// every key-value pair as a small array first; records made for every message of a thread are
// cheaper this way. Keys must be distinct (they are not checked).
class JsonObject {
 public:
  explicit JsonObject(std::size_t keys) : value_(nlohmann::ordered_json::value_t::object) {
    object().reserve(keys);
  }
  JsonObject& add(std::string key, nlohmann::ordered_json value) {
    object().emplace_back(std::move(key), std::move(value));
    return *this;
  }
  nlohmann::ordered_json done() { return std::move(value_); }

 private:
  nlohmann::ordered_json::object_t& object() {
    return value_.get_ref<nlohmann::ordered_json::object_t&>();
  }
  nlohmann::ordered_json value_;
};

}  // namespace kivrel
