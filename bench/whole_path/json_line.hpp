// One JSON object per measurement, written on one line for the report script.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrel::bench {

class JsonObject {
 public:
  JsonObject& number(std::string_view key, double v);
  JsonObject& integer(std::string_view key, long long v);
  JsonObject& string(std::string_view key, std::string_view v);
  JsonObject& boolean(std::string_view key, bool v);
  JsonObject& object(std::string_view key, const JsonObject& v);
  JsonObject& numbers(std::string_view key, const std::vector<double>& v);
  JsonObject& objects(std::string_view key, const std::vector<JsonObject>& v);
  std::string text() const { return "{" + body_ + "}"; }

 private:
  void key(std::string_view k);
  std::string body_;
};

}  // namespace kestrel::bench
