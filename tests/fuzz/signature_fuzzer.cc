// The signature formats read from outside: a public key setting, a downloaded .minisig and
// its trusted comment. A parsed signature is checked against a fixed key and message: it
// must be refused unless it really was made for them (the input never is).
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "update/trust/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = zb::test::AsText(data, size);
  zb::Result<zb::PublicKey> key = zb::ParsePublicKey(text);
  ZB_FUZZ_CHECK(key || !key.reason().empty());
  zb::Result<zb::Signature> signature = zb::ParseSignature(text);
  ZB_FUZZ_CHECK(signature || !signature.reason().empty());
  if (signature) {
    zb::PublicKey fixed;
    fixed.key_id = signature->key_id;
    fixed.key.fill(0x5a);
    ZB_FUZZ_CHECK(!zb::Verify(fixed, *signature, std::string_view("message")));
    zb::ParseTrustedComment(signature->trusted_comment);
  }
  zb::ParseTrustedComment(text);
  return 0;
}
