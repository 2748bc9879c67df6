// A ResponseWriter that keeps what a handler writes, for calling handlers
// directly in tests, and what had reached the client by its last flush. A
// flush can be made to fail, as when the client has gone away.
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
  bool Flush() override {
    ++flushes;
    if (!flush_works) return false;
    delivered_status = Status();
    delivered = body;
    return true;
  }
  int Status() const override { return status == 0 ? 200 : status; }

  net::Headers headers;
  int status = 0;
  std::string body;
  bool flush_works = true;
  int flushes = 0;
  int delivered_status = 0;
  std::string delivered;
};

}  // namespace dv::testing
