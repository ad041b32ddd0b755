/*
 * Builds a small certificate authority with the openssl command and issues server certificates,
 * each fit for one kind of TLS test. The constructor does all the work in a fixed order: config
 * and record files, the CA's own certificate, the certificates it signs, and last one that signs
 * itself. Signing reads the config, the CA's key and the index, so these must exist before Issue()
 * is called. Afterwards the object only hands out paths into its temporary folder.
 */
#include "tests/support/test_pki.h"

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "tests/support/run_program.h"

namespace zb::test {
namespace {

// "openssl ca" keeps its books in the folder; the sections after [req] are the extensions
// of each kind of certificate.
std::string Config(const std::string& folder) {
  // unique_subject = no is needed because two certificates are issued for /CN=localhost; otherwise
  // "openssl ca" would refuse the second. rand_serial does away with a serial number file, and
  // [req_name] is empty since -subj gives the name.
  return "[ca]\n"
         "default_ca = test_ca\n"
         "[test_ca]\n"
         "dir = " +
         folder +
         "\n"
         "database = $dir/index.txt\n"
         "new_certs_dir = $dir/issued\n"
         "certificate = $dir/ca.pem\n"
         "private_key = $dir/ca.key\n"
         "rand_serial = yes\n"
         "default_md = sha256\n"
         "policy = any_name\n"
         "unique_subject = no\n"
         "[any_name]\n"
         "commonName = supplied\n"
         "[req]\n"
         "distinguished_name = req_name\n"
         "[req_name]\n"
         "[ca_cert]\n"
         "basicConstraints = critical, CA:true\n"
         "keyUsage = critical, keyCertSign, cRLSign\n"
         "subjectKeyIdentifier = hash\n"
         "[localhost]\n"
         "basicConstraints = critical, CA:false\n"
         "keyUsage = critical, digitalSignature\n"
         "extendedKeyUsage = serverAuth\n"
         "subjectAltName = DNS:localhost, IP:127.0.0.1\n"
         "[wrong_host]\n"
         "basicConstraints = critical, CA:false\n"
         "keyUsage = critical, digitalSignature\n"
         "extendedKeyUsage = serverAuth\n"
         "subjectAltName = DNS:wrong.example\n";
}

// Runs openssl with the arguments of all parts in turn.
void Openssl(std::initializer_list<std::vector<std::string>> parts) {
  // The first part must begin with the subcommand, since the error message takes it from
  // arguments[1].
  std::vector<std::string> arguments = {"openssl"};
  for (const std::vector<std::string>& part : parts)
    arguments.insert(arguments.end(), part.begin(), part.end());
  ProgramResult result = RunProgram(arguments);
  if (result.status != 0) {
    throw std::runtime_error("openssl " + arguments[1] + " failed (" +
                             std::to_string(result.status) + "): " + result.errors);
  }
}

// "openssl req" makes a new, unencrypted P-256 key (written to -keyout).
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-noenc"};
const std::vector<std::string> kValidNow = {"-days", "30"};

}  // namespace

// The paths are built from dir_, which works because dir_ is declared before them and members are
// initialized in the order of declaration.
TestPki::TestPki()
    : config_file_(dir_.Path("pki.cnf")),
      ca_file_(dir_.Path("ca.pem")),
      ca_key_file_(dir_.Path("ca.key")) {
  WriteFile(config_file_, Config(dir_.Path()));
  // "openssl ca" does not create its index or its folder for new certificates. An empty index
  // means that nothing has been issued yet.
  WriteFile(dir_.Path("index.txt"), "");
  std::filesystem::create_directory(dir_.Path("issued"));

  Openssl({{"req", "-x509", "-new", "-config", config_file_, "-extensions", "ca_cert", "-subj",
            "/CN=Zembrant test CA", "-out", ca_file_, "-keyout", ca_key_file_},
           kNewKey,
           kValidNow});
  localhost_ = Issue("localhost", "localhost", "localhost", kValidNow);
  wrong_host_ = Issue("wrong_host", "wrong.example", "wrong_host", kValidNow);
  // Shares names and extensions with the localhost certificate, so only the dates, from 1 January
  // to 1 February 2020, can make a client refuse it.
  expired_ = Issue("expired", "localhost", "localhost",
                   {"-startdate", "200101000000Z", "-enddate", "200201000000Z"});

  self_signed_.cert_file = dir_.Path("self_signed.pem");
  self_signed_.key_file = dir_.Path("self_signed.key");
  // With -x509, req signs with the new key itself instead of writing a request, so the CA and its
  // index are not involved.
  Openssl({{"req", "-x509", "-new", "-config", config_file_, "-extensions", "localhost", "-subj",
            "/CN=localhost", "-out", self_signed_.cert_file, "-keyout", self_signed_.key_file},
           kNewKey,
           kValidNow});
}

// A key, a request for common_name, and the CA's certificate for it with these extensions
// (a section of the config) and validity options of "openssl ca".
TlsConfig TestPki::Issue(const std::string& name, const std::string& common_name,
                         const std::string& extensions, const std::vector<std::string>& validity) {
  TlsConfig issued;
  issued.cert_file = dir_.Path(name + ".pem");
  issued.key_file = dir_.Path(name + ".key");
  const std::string request = dir_.Path(name + ".csr");
  Openssl({{"req", "-new", "-config", config_file_, "-subj", "/CN=" + common_name, "-out", request,
            "-keyout", issued.key_file},
           kNewKey});
  // -batch answers the confirmation questions, which would otherwise wait for input, and -notext
  // leaves just the PEM block in the file. The name comes from the request, but the extensions
  // come from the config section.
  Openssl({{"ca", "-batch", "-notext", "-config", config_file_, "-extensions", extensions, "-in",
            request, "-out", issued.cert_file},
           validity});
  return issued;
}

}  // namespace zb::test
