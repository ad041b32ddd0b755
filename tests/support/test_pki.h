// A throw-away certificate authority and server certificates for HTTPS tests, made with the
// real openssl command (EC P-256 keys) in a temporary folder that goes with the object.
#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_http_server.h"

namespace zb::test {

class TestPki {
 public:
  // Makes the CA and all the certificates below; throws std::runtime_error with openssl's
  // messages when a step fails.
  TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The CA's certificate (PEM): the file a client is told to trust.
  const std::string& CaFile() const { return ca_file_; }
  const std::string& CaKeyFile() const { return ca_key_file_; }

  // Server certificates and keys, each pair its own; host is "localhost" in all of them.
  // For "localhost" and "127.0.0.1" (subjectAltName DNS:localhost, IP:127.0.0.1), signed by
  // the CA, valid from now for 30 days.
  const TlsConfig& Localhost() const { return localhost_; }
  // For wrong.example only (subjectAltName and common name), signed by the CA.
  const TlsConfig& WrongHost() const { return wrong_host_; }
  // Names of Localhost(), signed by the CA, valid only in January 2020.
  const TlsConfig& Expired() const { return expired_; }
  // Names of Localhost(), self-signed: from a CA no client knows.
  const TlsConfig& SelfSigned() const { return self_signed_; }

 private:
  TlsConfig Issue(const std::string& name, const std::string& common_name,
                  const std::string& extensions, const std::vector<std::string>& validity);

  TempDir dir_;
  std::string config_file_;
  std::string ca_file_;
  std::string ca_key_file_;
  TlsConfig localhost_;
  TlsConfig wrong_host_;
  TlsConfig expired_;
  TlsConfig self_signed_;
};

}  // namespace zb::test
