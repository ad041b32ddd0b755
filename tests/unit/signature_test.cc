// minisign signatures: keys and signatures made by the real minisign command are read and
// checked, and minisign accepts what we sign. SHA-256 against published vectors.
#include "update/trust/signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "publish/signing.h"
#include "tests/support/minisign_keys.h"
#include "tests/support/temp_dir.h"
#include "update/trust/sha256.h"

namespace zb {
namespace {

using test::EncryptAtLowCost;
using test::FromBase64;
using test::ReadFile;
using test::TempDir;
using test::ToBase64;
using test::WriteFile;

// The status stays -1 when the command could not be started or did not exit normally.
struct Outcome {
  int status = -1;
  std::string output;  // standard output and error
};

// In a pipeline the redirection and the reported status belong to the last command, which is
// minisign where a password is piped in.
Outcome Shell(const std::string& command) {
  Outcome outcome;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return outcome;
  char buffer[4096];
  size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) outcome.output.append(buffer, count);
  // The output has been read to its end by now, so the command cannot hang on a full pipe while
  // pclose waits for it.
  const int status = pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// Only the line feed separates lines, so a carriage return stays in the text. A final line feed
// adds no empty line: "a\nb\n" and "a\nb" both give two lines, and "" gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0, end;
  while ((end = text.find('\n', start)) != text.npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Each line gets a line feed, including the last, so a text that lacked the final one comes back
// with it.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Line number line of text, base64-decoded, changed by edit, and encoded again.
std::string EditBase64Line(const std::string& text, size_t line,
                           const std::function<void(std::string&)>& edit) {
  std::vector<std::string> lines = Lines(text);
  std::string bytes = FromBase64(lines.at(line));
  edit(bytes);
  lines[line] = ToBase64(bytes);
  return JoinLines(lines);
}

// Key pairs made by `minisign -G -W` (no password) once for all tests, and a message.
class MinisignTest : public testing::Test {
 protected:
  // Holds paths, not keys. PublicLine reads the file anew and takes the base64 line below the
  // comment.
  struct KeyFiles {
    std::string pub, sec;
    std::string PublicLine() const { return Lines(ReadFile(pub)).at(1); }
  };

  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // The loop goes through pointers because it fills in the static members themselves.
    for (KeyFiles* key : {&key_, &other_key_}) {
      const std::string name = key == &key_ ? "key" : "other";
      key->pub = dir_->Path(name + ".pub");
      key->sec = dir_->Path(name + ".key");
      const Outcome outcome = Shell("minisign -G -W -p " + key->pub + " -s " + key->sec);
      // A failed assertion leaves this function at once, so the message is not written when
      // minisign is missing or fails.
      ASSERT_EQ(outcome.status, 0) << outcome.output;
    }
    // Every byte value, in more than one block.
    for (int i = 0; i < 70000; ++i) message_ += static_cast<char>(i * 7 % 256);
    // 7 and 256 have no common factor, so any 256 bytes in a row hold each value once. The file
    // and message_ have the same content, so minisign reading from disk and our code reading from
    // memory judge the same bytes.
    WriteFile(dir_->Path("module.bin"), message_);
  }
  static void TearDownTestSuite() { delete dir_; }

  // minisign's .minisig for module.bin, signed with key (legacy: the -l format).
  static std::string MinisignSignature(const KeyFiles& key, bool legacy,
                                       const std::string& extra = "") {
    // minisign puts the signature next to the message under this name, so each call replaces the
    // file of the one before. The text is therefore returned, and tests can hold several
    // signatures at once.
    const std::string signature_file = dir_->Path("module.bin.minisig");
    const Outcome outcome = Shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                                  key.sec + " -m " + dir_->Path("module.bin") + " " + extra);
    // An ASSERT is not possible in a function that returns a value, so after a failure the test
    // goes on with whatever the file holds.
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    return ReadFile(signature_file);
  }

  // value() throws if the key does not parse, which ends the calling test with a failure.
  static PublicKey Key(const KeyFiles& key) { return ParsePublicKey(key.PublicLine()).value(); }

  // The message in pieces of unequal sizes, as a download holds it.
  static std::vector<std::string_view> Pieces() {
    // The pieces are views into the static message_, so they outlive this call but would break if
    // message_ were changed. Their sizes are 1, 16383, 0 and 53616, which add up to 70000; the
    // empty piece in the middle must make no difference.
    const std::string_view all = message_;
    return {all.substr(0, 1), all.substr(1, 16383), all.substr(16384, 0), all.substr(16384)};
  }

  static TempDir* dir_;
  static KeyFiles key_, other_key_;
  static std::string message_;
};

// The directory is held by pointer so that it is created in SetUpTestSuite and not during static
// initialization.
TempDir* MinisignTest::dir_ = nullptr;
MinisignTest::KeyFiles MinisignTest::key_, MinisignTest::other_key_;
std::string MinisignTest::message_;

TEST_F(MinisignTest, ReadsPublicKeysAsMinisignPrintsThem) {
  const std::string pub_text = ReadFile(key_.pub);  // "untrusted comment: ... <key id>\n..."
  const std::string first_line = pub_text.substr(0, pub_text.find('\n'));
  const std::string key_id = first_line.substr(first_line.rfind(' ') + 1);
  const std::string line = key_.PublicLine();
  const std::string crlf_text = Lines(pub_text)[0] + "\r\n" + line + "\r\n";
  for (const std::string& text : {line, " \t" + line + "\n", pub_text, crlf_text}) {
    SCOPED_TRACE(text);
    const Result<PublicKey> key = ParsePublicKey(text);
    ASSERT_TRUE(key) << key.reason();
    EXPECT_EQ(KeyIdText(key->key_id), key_id);
    EXPECT_EQ(std::string(key->key.begin(), key->key.end()), FromBase64(line).substr(10));
  }
}

TEST_F(MinisignTest, RefusesMalformedPublicKeys) {
  const std::string line = key_.PublicLine();
  const std::string bytes = FromBase64(line);
  const struct {
    std::string text, reason;
  } cases[] = {
      {"", "one line"},
      {"untrusted comment: no key", "base64"},
      {line + "\n" + line, "one line"},
      {"untrusted comment: x\n" + line + "\n" + line, "one line"},
      {line.substr(0, line.size() - 4), "base64"},
      {ToBase64(bytes + "x"), "base64"},
      {line + "!", "base64"},
      {ToBase64("RS" + bytes.substr(2)), "Ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<PublicKey> key = ParsePublicKey(c.text);
    ASSERT_FALSE(key);
    EXPECT_NE(key.reason().find(c.reason), std::string::npos) << key.reason();
  }
}

// Several keys in one setting: each entry is read as one key is, and a signature is checked
// with the key it names.
TEST_F(MinisignTest, ReadsSeveralKeysAndPicksTheOneASignatureNames) {
  const std::string key = key_.PublicLine(), other = other_key_.PublicLine();
  for (const std::string& text :
       {key + "," + other, key + " " + other, " " + key + ",\n\t" + other + ", ",
        key + "\r\n" + other + "\r\n"}) {
    SCOPED_TRACE(text);
    const Result<TrustedKeys> keys = ParsePublicKeys(text);
    ASSERT_TRUE(keys) << keys.reason();
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0].key, Key(key_).key);
    EXPECT_EQ((*keys)[1].key, Key(other_key_).key);
    for (const KeyFiles* signer : {&key_, &other_key_}) {
      const Result<Signature> signature = ParseSignature(MinisignSignature(*signer, false));
      ASSERT_TRUE(signature) << signature.reason();
      const Done verified = Verify(*keys, *signature, message_);
      EXPECT_TRUE(verified) << verified.reason();
    }
  }
  // One key, alone or as its .pub file, is read as it always was.
  for (const std::string& text : {key, ReadFile(key_.pub)}) {
    const Result<TrustedKeys> keys = ParsePublicKeys(text);
    ASSERT_TRUE(keys) << keys.reason();
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ((*keys)[0].key_id, Key(key_).key_id);
  }
}

TEST_F(MinisignTest, RefusesASetOfKeysNamingTheEntryThatIsNoKey) {
  const std::string key = key_.PublicLine(), other = other_key_.PublicLine();
  const struct {
    std::string text, reason;
  } cases[] = {
      {key + ",RWQnot-a-key", "entry 2 of 2: the public key is not base64 of 42 bytes"},
      {"RWQnot-a-key " + key + " " + other,
       "entry 1 of 3: the public key is not base64 of 42 bytes"},
      {other + " " + ToBase64("RS" + FromBase64(key).substr(2)),
       "entry 2 of 2: the public key is not an Ed25519 key"},
      {key + ", " + key, "entry 2 of 2 repeats the key " + KeyIdText(Key(key_).key_id)},
      // One entry is refused with the reason a single key always had.
      {"RWQnot-a-key,", "the public key is not base64 of 42 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<TrustedKeys> keys = ParsePublicKeys(c.text);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.reason(), c.reason);
  }
}

// A signature by a key outside the set names its key and the trusted ones; nothing is tried
// with a key the signature does not name.
TEST_F(MinisignTest, RefusesASignatureByAKeyOutsideTheSet) {
  const TrustedKeys keys = ParsePublicKeys(key_.PublicLine()).value();
  const std::string other_text = MinisignSignature(other_key_, false);
  const Result<Signature> signature = ParseSignature(other_text);
  ASSERT_TRUE(signature) << signature.reason();
  const std::string other_id = KeyIdText(Key(other_key_).key_id);
  const std::string key_id = KeyIdText(Key(key_).key_id);
  EXPECT_EQ(Verify(keys, *signature, message_).reason(),
            "signed by another key (" + other_id + ", expected " + key_id + ")");

  // The other key's signature under our key id: checked with our key only, so it fails.
  const std::string key_id_bytes = FromBase64(key_.PublicLine()).substr(2, 8);
  const Result<Signature> disguised = ParseSignature(
      EditBase64Line(other_text, 1, [&](std::string& b) { b.replace(2, 8, key_id_bytes); }));
  ASSERT_TRUE(disguised);
  const TrustedKeys both = {Key(other_key_), Key(key_)};
  EXPECT_EQ(Verify(both, *disguised, message_).reason(), "signature does not match the file");
}

TEST_F(MinisignTest, VerifiesMinisignsSignatures) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::time_t before = std::time(nullptr);
    const std::string text = MinisignSignature(key_, legacy);
    const std::time_t after = std::time(nullptr);
    const Result<Signature> signature = ParseSignature(text);
    ASSERT_TRUE(signature) << signature.reason();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->key_id, Key(key_).key_id);
    EXPECT_EQ(signature->untrusted_comment, "signature from minisign secret key");
    for (const Done& verified :
         {Verify(Key(key_), *signature, Pieces()), Verify(Key(key_), *signature, message_)})
      EXPECT_TRUE(verified) << verified.reason();

    const TrustedComment comment = ParseTrustedComment(signature->trusted_comment);
    ASSERT_TRUE(comment.timestamp);
    EXPECT_GE(*comment.timestamp, before);
    EXPECT_LE(*comment.timestamp, after);
    EXPECT_EQ(comment.file, "module.bin");
  }
}

TEST_F(MinisignTest, AcceptsTheLineEndsMinisignAccepts) {
  const std::string text = MinisignSignature(key_, false);
  std::string crlf;
  for (const std::string& line : Lines(text)) crlf += line + "\r\n";
  for (const std::string& variant :
       {crlf, text.substr(0, text.size() - 1), text + "\n \n", crlf + "\r\n"}) {
    SCOPED_TRACE(variant);
    WriteFile(dir_->Path("variant.minisig"), variant);
    const Outcome minisign =
        Shell("minisign -V -P " + key_.PublicLine() + " -m " + dir_->Path("module.bin") + " -x " +
              dir_->Path("variant.minisig"));
    EXPECT_EQ(minisign.status, 0) << minisign.output;
    const Result<Signature> signature = ParseSignature(variant);
    ASSERT_TRUE(signature) << signature.reason();
    EXPECT_EQ(signature->trusted_comment, Lines(text)[2].substr(17));
    const Done verified = Verify(Key(key_), *signature, message_);
    EXPECT_TRUE(verified) << verified.reason();
  }
}

TEST_F(MinisignTest, RefusesChangedMessagesSignaturesAndComments) {
  const auto flip_signature_byte = [](std::string& bytes) { bytes[10 + 20] ^= 0x01; };
  const auto flip_last_byte = [](std::string& bytes) { bytes.back() ^= 0x80; };
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string text = MinisignSignature(key_, legacy);
    const std::string other_text = MinisignSignature(other_key_, legacy);
    const std::string key_id_bytes = FromBase64(key_.PublicLine()).substr(2, 8);
    std::vector<std::string> edited_comment = Lines(text);
    edited_comment[2] = "trusted comment: timestamp:4102444800\tfile:module.bin";

    const struct {
      std::string name, signature, message, reason;
    } cases[] = {
        {"message with one more byte", text, message_ + "x", "signature does not match the file"},
        {"message with one byte changed", text, "X" + message_.substr(1),
         "signature does not match the file"},
        {"empty message", text, "", "signature does not match the file"},
        {"signature byte flipped", EditBase64Line(text, 1, flip_signature_byte), message_,
         "signature does not match the file"},
        {"prehashed and legacy swapped",
         EditBase64Line(text, 1, [](std::string& b) { b[1] = b[1] == 'D' ? 'd' : 'D'; }), message_,
         "signature does not match the file"},
        {"trusted comment edited", JoinLines(edited_comment), message_,
         "trusted comment was changed"},
        {"global signature byte flipped", EditBase64Line(text, 3, flip_last_byte), message_,
         "trusted comment was changed"},
        {"signed by the other key", other_text, message_, "signed by another key"},
        {"other key's signature with our key id",
         EditBase64Line(other_text, 1, [&](std::string& b) { b.replace(2, 8, key_id_bytes); }),
         message_, "signature does not match the file"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const Result<Signature> signature = ParseSignature(c.signature);
      ASSERT_TRUE(signature) << signature.reason();
      const Done verified = Verify(Key(key_), *signature, c.message);
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.reason().substr(0, c.reason.size()), c.reason);
    }
  }
}

TEST_F(MinisignTest, RefusesMalformedSignatureFiles) {
  const std::string text = MinisignSignature(key_, false);
  const std::vector<std::string> lines = Lines(text);
  const auto with_line = [&](size_t index, const std::string& line) {
    std::vector<std::string> changed = lines;
    changed[index] = line;
    return JoinLines(changed);
  };
  const std::string signature_bytes = FromBase64(lines[1]);
  const struct {
    std::string text, reason;
  } cases[] = {
      {"", "4 lines, this one has 0"},
      {JoinLines({lines[0], lines[1], lines[2]}), "4 lines, this one has 3"},
      {text + "extra\n", "4 lines, this one has 5"},
      {"\n" + text, "4 lines, this one has 5"},
      {with_line(0, "untrusted comment:x"), "untrusted comment"},
      {with_line(0, lines[2]), "untrusted comment"},
      {with_line(2, "trusted comment:" + lines[2].substr(17)), "trusted comment"},
      {with_line(1, "not base64!"), "signature is not base64 of 74 bytes"},
      {with_line(1, ToBase64(signature_bytes.substr(0, 73))), "74 bytes"},
      {with_line(1, ToBase64(signature_bytes + "x")), "74 bytes"},
      {with_line(1, ToBase64("Ex" + signature_bytes.substr(2))), "unknown signature algorithm"},
      {with_line(3, lines[3].substr(4)), "global signature is not base64 of 64 bytes"},
      {with_line(3, lines[1]), "global signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Signature> signature = ParseSignature(c.text);
    ASSERT_FALSE(signature);
    EXPECT_NE(signature.reason().find(c.reason), std::string::npos) << signature.reason();
  }
}

TEST(TrustedCommentTest, ReadsTimestampAndFileFields) {
  // Fields are separated by tabs and split at their first colon, so "file:a:b" names "a:b". The
  // first of two equal fields counts. A number one above INT64_MAX gives no timestamp instead of
  // wrapping round, and "file:" gives an empty name, which differs from having no file field.
  const struct {
    std::string text;
    std::optional<int64_t> timestamp;
    std::optional<std::string> file;
  } cases[] = {
      {"timestamp:1797336856\tfile:version_zmb.ini\thashed", 1797336856, "version_zmb.ini"},
      {"timestamp:1700000000\tfile:na me.txt", 1700000000, "na me.txt"},
      {"hashed\tfile:a:b\ttimestamp:5", 5, "a:b"},
      {"timestamp:9223372036854775807", INT64_MAX, std::nullopt},
      {"timestamp:9223372036854775808", std::nullopt, std::nullopt},
      {"timestamp:12x\tfile:", std::nullopt, ""},
      {"timestamp:\tfile:x", std::nullopt, "x"},
      {"timestamp: 5", std::nullopt, std::nullopt},
      {"timestamp:1\ttimestamp:2\tfile:a\tfile:b", 1, "a"},
      {"Timestamp:1 file:x", std::nullopt, std::nullopt},
      {"my own comment", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const TrustedComment comment = ParseTrustedComment(c.text);
    // Two optionals are equal if both are empty or both hold the same value, so this also checks
    // that a field is absent.
    EXPECT_EQ(comment.timestamp, c.timestamp);
    EXPECT_EQ(comment.file, c.file);
  }
}

TEST_F(MinisignTest, MinisignAcceptsOurSignatures) {
  bool asked = false;
  const SecretKey key = ReadSecretKey(ReadFile(key_.sec), [&] {
    asked = true;
    return std::string();
  });
  EXPECT_FALSE(asked) << "an unencrypted key needs no password";
  EXPECT_EQ(PublicKeyLine(key), key_.PublicLine());

  const std::string comment = "timestamp:1700000000\tfile:module.bin\thashed";
  const std::string text = SignToMinisig(key, Pieces(), comment, "signed by zembrant-publish");
  EXPECT_EQ(Lines(text)[0], "untrusted comment: signed by zembrant-publish");
  WriteFile(dir_->Path("ours.minisig"), text);
  // -H: minisign must see a prehashed signature.
  const Outcome minisign = Shell("minisign -V -H -P " + key_.PublicLine() + " -m " +
                                 dir_->Path("module.bin") + " -x " + dir_->Path("ours.minisig"));
  EXPECT_EQ(minisign.status, 0) << minisign.output;
  EXPECT_NE(minisign.output.find("Trusted comment: " + comment + "\n"), std::string::npos)
      << minisign.output;

  WriteFile(dir_->Path("changed.bin"), message_ + "x");
  EXPECT_NE(Shell("minisign -V -P " + key_.PublicLine() + " -m " + dir_->Path("changed.bin") +
                  " -x " + dir_->Path("ours.minisig"))
                .status,
            0);

  const Done verified = Verify(Key(key_), ParseSignature(text).value(), message_);
  EXPECT_TRUE(verified) << verified.reason();
}

TEST_F(MinisignTest, RefusesCommentsWithLineBreaks) {
  const SecretKey key = ReadSecretKey(ReadFile(key_.sec));
  // The format goes by lines, so a break inside a comment would shift the ones after it. The first
  // element names the pair type, which the second one in plain braces then takes on.
  for (const auto& [trusted, untrusted] : {std::pair{"a\nb", "c"}, {"a", "c\rd"}}) {
    EXPECT_THROW(SignToMinisig(key, message_, trusted, untrusted), SignatureError);
  }
}

TEST_F(MinisignTest, RefusesDamagedSecretKeyFiles) {
  const std::string text = ReadFile(key_.sec);
  const std::string bytes = FromBase64(Lines(text).at(1));
  // Changes one bit and keeps the length, so the file still decodes and gets past a length check.
  const auto flip = [&](size_t offset) {
    std::string changed = bytes;
    changed[offset] ^= 0x04;
    return Lines(text)[0] + "\n" + ToBase64(changed) + "\n";
  };
  // Before the key id come three algorithm names of 2 bytes each, a salt of 32 and two limits of
  // 8, together 54. The seed then starts at 54 + 8 = 62, the public half 32 bytes later, and the
  // checksum at 62 + 64 = 126.
  const size_t key_number = 54;  // key id, secret key, checksum
  const struct {
    std::string name, text, message;
  } cases[] = {
      {"a public key file", ReadFile(key_.pub), "Not a minisign secret key"},
      {"no comment line", Lines(text)[1], "Not a minisign secret key"},
      {"too short", Lines(text)[0] + "\n" + ToBase64(bytes.substr(1)), "Not a minisign secret"},
      {"other signature algorithm", flip(0), "Unsupported algorithms"},
      {"other key derivation", flip(2), "Unsupported algorithms"},
      {"other checksum algorithm", flip(4), "Unsupported algorithms"},
      {"seed changed", flip(key_number + 8), "damaged"},
      {"public half changed", flip(key_number + 8 + 40), "damaged"},
      {"checksum where minisign leaves none", flip(key_number + 8 + 64), "damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The next line is reached only if the damaged key was read. An exception of another type is
      // not caught here and fails the test too.
      ReadSecretKey(c.text);
      ADD_FAILURE() << "read";
    } catch (const SignatureError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

TEST_F(MinisignTest, EncryptedSecretKeyNeedsTheRightPassword) {
  const std::string text = EncryptAtLowCost(ReadFile(key_.sec), "pass word");
  // minisign signs with the file given that password, and only with it.
  const std::string key_file = dir_->Path("encrypted.key");
  WriteFile(key_file, text);
  const std::string sign = " | minisign -S -s " + key_file + " -m " + dir_->Path("module.bin");
  const Outcome right = Shell("printf 'pass word\\n'" + sign);
  EXPECT_EQ(right.status, 0) << right.output;
  EXPECT_NE(Shell("printf 'pass wore\\n'" + sign).status, 0);

  const struct {
    std::string name;
    std::function<std::string()> password;
    std::string message;
  } refused[] = {
      {"wrong password", [] { return "pass wore"; }, "Wrong password for the secret key"},
      {"empty password", [] { return ""; }, "Wrong password for the secret key"},
      {"no password", nullptr, "The secret key is encrypted: a password is needed"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      ReadSecretKey(text, c.password);
      ADD_FAILURE() << "read";
    } catch (const SignatureError& error) {
      EXPECT_STREQ(error.what(), c.message.c_str());
    }
  }

  const SecretKey key = ReadSecretKey(text, [] { return "pass word"; });
  EXPECT_EQ(PublicKeyLine(key), key_.PublicLine());
  const Done verified =
      Verify(Key(key_), ParseSignature(SignToMinisig(key, message_, "", "")).value(), message_);
  EXPECT_TRUE(verified) << verified.reason();
}

// A key that minisign -G encrypted itself, at its own cost: the slowest test here.
TEST(EncryptedSecretKeyTest, ReadsKeysMinisignEncrypted) {
  TempDir dir;
  const std::string pub = dir.Path("enc.pub"), sec = dir.Path("enc.key");
  const Outcome generated =
      Shell("printf 'pass word\\npass word\\n' | minisign -G -p " + pub + " -s " + sec);
  ASSERT_EQ(generated.status, 0) << generated.output;
  const std::string text = ReadFile(sec);
  // The names stand for Ed25519, scrypt and BLAKE2b. Without Sc the key would not be encrypted,
  // and the test would prove nothing about passwords.
  ASSERT_EQ(FromBase64(Lines(text).at(1)).substr(0, 6), "EdScB2");

  const SecretKey key = ReadSecretKey(text, [] { return "pass word"; });
  const std::string public_line = Lines(ReadFile(pub)).at(1);
  EXPECT_EQ(PublicKeyLine(key), public_line);
  WriteFile(dir.Path("file"), "content\n");
  // The name is the message file's plus .minisig, where minisign looks by itself, so the command
  // below needs no -x.
  WriteFile(dir.Path("file.minisig"), SignToMinisig(key, "content\n", "timestamp:1", "x"));
  const Outcome minisign = Shell("minisign -V -P " + public_line + " -m " + dir.Path("file"));
  EXPECT_EQ(minisign.status, 0) << minisign.output;
}

TEST(Sha256Test, MatchesPublishedVectors) {
  const std::string million_a(1000000, 'a');
  // The third message has 56 bytes: with the padding byte and the 8-byte length it makes 65 and so
  // needs a second block. The million bytes fill exactly 15625 blocks, which leaves the padding a
  // block of its own.
  const struct {
    std::string message, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Cut short, or a failure would print a million characters.
    SCOPED_TRACE(c.message.substr(0, 60));
    EXPECT_EQ(Sha256Hex(c.message), c.digest);
    // The same digest whatever the pieces, across the 64-byte block boundaries.
    for (size_t piece : {1, 63, 64, 65, 4096}) {
      // Each piece size starts with a new object. For the empty message the loop does not run, so
      // the digest must also be right without any Update.
      Sha256 sha;
      for (size_t at = 0; at < c.message.size(); at += piece) {
        // substr stops at the end of the text, so the last piece may be shorter: with pieces of
        // 63, "abc" is a single piece of 3.
        sha.Update(std::string_view(c.message).substr(at, piece));
      }
      EXPECT_EQ(sha.HexDigest(), c.digest) << "pieces of " << piece;
    }
  }
}

// A file written in pieces of 256 KiB as a download writes it, each told to the digest, after
// `held` bytes hashed from memory; short_by: the file lacks that many of its last bytes.
Result<std::string, ReadFailure> DigestWhileWriting(const std::string& bytes, size_t held,
                                                    size_t short_by = 0) {
  TempDir dir;
  const std::string name = dir.Path("body");
  WriteFile(name, bytes.substr(0, bytes.size() - short_by));
  FileDescriptor fd(open(name.c_str(), O_RDONLY | O_CLOEXEC));
  FileSha256 digest;
  digest.Update(std::string_view(bytes).substr(0, held));
  for (size_t at = held; at < bytes.size(); at += 256 << 10) {
    const std::string_view piece = std::string_view(bytes).substr(at, 256 << 10);
    digest.Written(fd.Get(), at + piece.size(), piece);
  }
  return digest.HexDigest();
}

TEST(FileSha256Test, HashesTheWholeStreamWhereverTheThreadTakesOver) {
  const std::string bytes = [] {
    std::string random(3 << 20, '\0');
    for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 2654435761u >> 11);
    return random;
  }();
  const std::string whole = Sha256Hex(bytes);
  struct Case {
    const char* name;
    size_t size, held;
  };
  const Case cases[] = {
      {"small: hashed from memory alone", 100 << 10, 0},
      {"past the part hashed from memory", 3 << 20, 0},
      {"held bytes, then written ones", 3 << 20, 1000},
      {"held bytes past the part hashed from memory", 3 << 20, (3 << 19) + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = bytes.substr(0, c.size);
    auto digest = DigestWhileWriting(stream, c.held);
    ASSERT_TRUE(digest) << digest.reason();
    EXPECT_EQ(*digest, c.size == bytes.size() ? whole : Sha256Hex(stream));
  }

  // Started anew after a part was given, the digest is of what comes after.
  FileSha256 digest;
  digest.Update("abc");
  digest.Reset();
  digest.Update("hello");
  EXPECT_EQ(digest.HexDigest().value(), Sha256Hex("hello"));
}

TEST(FileSha256Test, AFileThatCannotBeReadBackGivesNoDigest) {
  const std::string bytes(3 << 20, 'b');
  auto digest = DigestWhileWriting(bytes, 0, 1 << 20);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.failure().error, EIO);
}

}  // namespace
}  // namespace zb
