// A release repository of our own for the release clients' tests: an HTTPS
// server on 127.0.0.1 (repository_server.py) with certificates issued by a test
// authority, answering the repository's paths as each test sets them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "crypto/x509.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

// DV_PYTHON and DV_REPOSITORY_SERVER name the interpreter and the server's
// script; the test target defines them.
namespace dv::testing {

// Answers of the route table (see repository_server.py).
namespace answers {

inline core::Json Bytes(std::string_view bytes) { return {{"body_base64", core::Base64Encode(core::AsBytes(bytes))}}; }
inline core::Json Text(std::string_view text) { return {{"body", text}}; }
inline core::Json Status(int status) { return {{"status", status}, {"body", "refused\n"}}; }
inline core::Json Redirect(int status, std::string_view location) {
  return {{"status", status}, {"headers", {{"Location", location}}}, {"body", ""}};
}
inline core::Json Dir(std::string_view name) { return {{"name", name}, {"type", "dir"}, {"size", 0}}; }
inline core::Json File(std::string_view name, std::int64_t size) {
  return {{"name", name}, {"type", "file"}, {"size", size}};
}

}  // namespace answers

// The certificates of every test, made once: an authority and a second one,
// the server's certificate for 127.0.0.1 and one for another name, both
// issued by the first authority.
class Certificates {
 public:
  static const Certificates& Get() {
    static const Certificates certificates;
    return certificates;
  }
  std::string Cert(std::string_view name) const { return (dir_ / (std::string(name) + ".pem")).string(); }
  std::string Key(std::string_view name) const { return (dir_ / (std::string(name) + ".key")).string(); }
  std::vector<crypto::Certificate> Authorities(std::string_view name) const {
    return crypto::Certificate::ParsePEM(Slurp(Cert(name))).value();
  }

 private:
  Certificates() {
    Make("authority", {});
    Make("other-authority", {});
    Make("server", {"-addext", "subjectAltName=IP:127.0.0.1", "-CA", Cert("authority"), "-CAkey", Key("authority")});
    Make("misnamed",
         {"-addext",
          "subjectAltName=DNS:other.example,IP:127.0.0.2",
          "-CA",
          Cert("authority"),
          "-CAkey",
          Key("authority")});
  }
  void Make(std::string_view name, std::vector<std::string> extra) {
    const auto r = MakeCertificate(std::string(name), Cert(name), Key(name), extra);
    if (r.status != 0) ADD_FAILURE() << "openssl: " << r.output;
  }
  TempDir dir_holder_;
  const std::filesystem::path dir_ = dir_holder_.path();
};

// One repository server, stopped with the object.
class RepositoryServer {
 public:
  RepositoryServer(const TempDir& dir, std::string_view cert)
      : routes_(dir / "routes.json"), log_(dir / "log"), server_(Start(cert, routes_, log_)) {
    EXPECT_TRUE(server_) << "the repository server did not start";
  }

  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0); }
  void Serve(const core::Json& routes) const { Put(routes_, routes.dump()); }
  // The request targets in the order they arrived.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::istringstream in(Slurp(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  static std::optional<Server> Start(std::string_view cert,
                                     const std::filesystem::path& routes,
                                     const std::filesystem::path& log) {
    Put(routes, "{}");
    Put(log, "");
    const auto& certs = Certificates::Get();
    return Server::Start({DV_PYTHON,
                          DV_REPOSITORY_SERVER,
                          "--cert",
                          certs.Cert(cert),
                          "--key",
                          certs.Key(cert),
                          "--routes",
                          routes.string(),
                          "--log",
                          log.string()},
                         "listening on");
  }

  std::filesystem::path routes_;
  std::filesystem::path log_;
  std::optional<Server> server_;
};

}  // namespace dv::testing
