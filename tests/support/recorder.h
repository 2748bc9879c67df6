// A ResponseWriter that keeps what a handler writes, for calling handlers
// directly in tests.
#pragma once

#include <string>
#include <string_view>

#include "net/http.h"

namespace dv::testing {

class Recorder final : public net::ResponseWriter {
 public:
  net::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view d) override {
    if (status == 0) status = 200;
    body += d;
  }
  bool Flush() override { return true; }
  int Status() const override { return status == 0 ? 200 : status; }

  net::Headers headers;
  int status = 0;
  std::string body;
};

}  // namespace dv::testing
