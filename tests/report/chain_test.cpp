// The records' chain as baseloader-report --verify reads it: a table of
// edits, each named at its line; signatures made here and checked there,
// and the key's numbers as CNG is given them, held against libcrypto.
#include "record/chain.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/ec_key_der.h"
#include "yield_report/verify.h"

namespace {

using Lines = std::vector<std::string>;

// A record line as the loader ends one (a JSON object), numbered.
std::string record(int n, const std::string& host = "bench-7") {
  return R"({"schema":1,"tool":"baseloader","host":")" + host + R"(","unit":)" + std::to_string(n) +
         R"(,"tags":{"prev":"x"}})";
}

std::string chainOnto(const Lines& lines, const std::string& body,
                      const platform::crypto::EcKey* key = nullptr) {
  std::string line, error;
  const std::string prev = chain::lineHash(lines.empty() ? std::string() : lines.back());
  EXPECT_TRUE(chain::chained(body, prev, key, line, error)) << error;
  return line;
}

Lines chainedFile(int count, const platform::crypto::EcKey* key = nullptr) {
  Lines lines;
  for (int n = 1; n <= count; ++n) lines.push_back(chainOnto(lines, record(n), key));
  return lines;
}

std::vector<yield::ChainBreak> check(const Lines& lines, bool cut = false,
                                     const std::string& head = {},
                                     const platform::crypto::EcKey* key = nullptr) {
  yield::ChainChecker checker(key);
  for (const std::string& line : lines) checker.line(line);
  return checker.finish(cut, head);
}

std::string told(const std::vector<yield::ChainBreak>& breaks) {
  std::string text;
  for (const auto& b : breaks) text += std::to_string(b.line) + ": " + b.what + "\n";
  return text;
}

TEST(Chain, PrevIsTheHashOfTheLineBeforeAndTheLastMember) {
  const Lines lines = chainedFile(2);
  EXPECT_EQ(lines[0], record(1).substr(0, record(1).size() - 1) + R"(,"prev":")" +
                          chain::lineHash("") + "\"}");
  const chain::Tail tail = chain::tailOf(lines[1]);
  ASSERT_TRUE(tail.hasPrev);
  EXPECT_EQ(tail.prev, chain::lineHash(lines[0]));
  EXPECT_FALSE(tail.hasSig);
  // A tag named prev is none of the chain's.
  EXPECT_FALSE(chain::tailOf(record(1)).hasPrev);
  EXPECT_EQ(chain::lineHash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Chain, Base64HasOneSpelling) {
  const std::string text = "foobar";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  EXPECT_EQ(chain::base64(bytes, 4), "Zm9vYg==");
  EXPECT_EQ(chain::base64(bytes, 5), "Zm9vYmE=");
  EXPECT_EQ(chain::base64(bytes, 6), "Zm9vYmFy");
  std::uint8_t out[4] = {};
  EXPECT_TRUE(chain::fromBase64("Zm9vYg==", out, 4));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "foob");
  EXPECT_FALSE(chain::fromBase64("Zm9vYh==", out, 4));  // stray bits
  EXPECT_FALSE(chain::fromBase64("Zm9vYg=A", out, 4));
  EXPECT_FALSE(chain::fromBase64("Zm9v", out, 4));
}

struct Edit {
  const char* name;
  std::function<void(Lines&)> edit;
  bool cut;
  std::uint64_t line;  // where the first break is named
  const char* word;    // what it says
  std::size_t breaks;
};

TEST(Chain, EachEditIsNamedAtItsLine) {
  const Lines file = chainedFile(8);
  const std::vector<Edit> edits = {
      {"line 4 changed", [](Lines& l) { l[3].replace(l[3].find("bench-7"), 7, "bench-8"); }, false,
       4, "changed", 1},
      {"line 4 removed", [](Lines& l) { l.erase(l.begin() + 3); }, false, 3,
       "lines removed after it", 1},
      {"line 1 removed", [](Lines& l) { l.erase(l.begin()); }, false, 1, "removed before it", 1},
      {"a forged line with a right prev inserted as line 4",
       [](Lines& l) {
         const Lines before(l.begin(), l.begin() + 3);
         l.insert(l.begin() + 3, chainOnto(before, record(99)));
       },
       false, 4, "inserted", 1},
      {"a copy of line 2 inserted as line 5", [](Lines& l) { l.insert(l.begin() + 4, l[1]); },
       false, 5, "inserted", 1},
      {"an unchained line inserted as line 4",
       [](Lines& l) { l.insert(l.begin() + 3, record(99)); }, false, 4, "inserted", 1},
      {"two lines inserted as lines 4-5",
       [](Lines& l) {
         Lines before(l.begin(), l.begin() + 3);
         before.push_back(chainOnto(before, record(98)));
         l.insert(l.begin() + 3, {before[3], chainOnto(before, record(99))});
       },
       false, 4, "inserted (lines 4-5)", 1},
      {"lines 4 and 5 swapped", [](Lines& l) { std::swap(l[3], l[4]); }, false, 4, "reordered", 1},
      {"line 2 moved to the end",
       [](Lines& l) {
         const std::string moved = l[1];
         l.erase(l.begin() + 1);
         l.push_back(moved);
       },
       false, 2, "reordered", 2},
      {"the last line cut", [](Lines& l) { l[7].resize(l[7].size() - 10); }, true, 8, "cut", 1},
      {"an unchained record after chained ones", [](Lines& l) { l.push_back(record(9)); }, false, 9,
       "no prev", 1},
      {"another file's chain appended",
       [](Lines& l) {
         const Lines other = chainedFile(2);
         l.insert(l.end(), other.begin(), other.end());
       },
       false, 9, "starts a new chain", 1},
  };
  EXPECT_TRUE(check(file).empty()) << told(check(file));
  for (const Edit& e : edits) {
    Lines lines = file;
    e.edit(lines);
    const auto breaks = check(lines, e.cut);
    ASSERT_EQ(breaks.size(), e.breaks) << e.name << ":\n" << told(breaks);
    EXPECT_EQ(breaks[0].line, e.line) << e.name << ":\n" << told(breaks);
    EXPECT_NE(breaks[0].what.find(e.word), std::string::npos) << e.name << ":\n" << told(breaks);
  }
}

TEST(Chain, RecordsBeforeTheChainNeedNoPrev) {
  Lines lines = {record(1), "not even a record", record(2)};
  for (int n = 3; n <= 5; ++n) lines.push_back(chainOnto(lines, record(n)));
  EXPECT_TRUE(check(lines).empty()) << told(check(lines));
}

TEST(Chain, AHeadKeptElsewhereShowsRecordsRemovedFromTheEnd) {
  Lines lines = chainedFile(6);
  const std::string head = chain::lineHash(lines[5]);
  EXPECT_TRUE(check(lines, false, head).empty());
  // Others may append after the head was taken.
  lines.push_back(chainOnto(lines, record(7)));
  EXPECT_TRUE(check(lines, false, head).empty());
  lines.resize(5);
  const auto breaks = check(lines, false, head);
  ASSERT_EQ(breaks.size(), 1U) << told(breaks);
  EXPECT_EQ(breaks[0].line, 0U);
  EXPECT_NE(breaks[0].what.find("removed from its end"), std::string::npos);
  // The file alone cannot tell.
  EXPECT_TRUE(check(lines).empty());
}

std::string text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// A P-256 key made here: its private PEM (PKCS#8) and its public one.
struct TestKey {
  std::string privatePem, publicPem;
  EVP_PKEY* key = nullptr;
  TestKey() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIO* a = BIO_new(BIO_s_mem());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(a, key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_PUBKEY(b, key);
    privatePem = text(a);
    publicPem = text(b);
    BIO_free(a);
    BIO_free(b);
  }
  ~TestKey() { EVP_PKEY_free(key); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
};

TEST(Chain, ASignedFileVerifiesAndOneByteChangedIsRefused) {
  const TestKey made;
  std::string error;
  const auto secret = platform::crypto::privateKey(made.privatePem, error);
  ASSERT_TRUE(secret) << error;
  const auto open = platform::crypto::publicKey(made.publicPem, error);
  ASSERT_TRUE(open) << error;
  Lines lines = chainedFile(5, secret.get());
  const chain::Tail tail = chain::tailOf(lines[2]);
  ASSERT_TRUE(tail.hasSig && tail.hasPrev);
  EXPECT_TRUE(check(lines, false, {}, open.get()).empty())
      << told(check(lines, false, {}, open.get()));

  // A byte changed in line 3: its signature fails, and the chain at line 4.
  Lines changed = lines;
  changed[2][changed[2].find("bench-7") + 6] = '8';
  auto breaks = check(changed, false, {}, open.get());
  ASSERT_FALSE(breaks.empty());
  EXPECT_EQ(breaks[0].line, 3U) << told(breaks);
  EXPECT_NE(told(breaks).find("3: its signature does not hold"), std::string::npos) << told(breaks);

  // Rechained by hand without the key: the chain is whole, the signature is not.
  Lines forged(lines.begin(), lines.begin() + 2);
  forged.push_back(chainOnto(forged, record(3, "bench-8")));
  breaks = check(forged, false, {}, open.get());
  ASSERT_EQ(breaks.size(), 1U) << told(breaks);
  EXPECT_EQ(breaks[0].line, 3U);
  EXPECT_NE(breaks[0].what.find("not signed"), std::string::npos);

  // Another key's public half refuses every line.
  const TestKey other;
  const auto stranger = platform::crypto::publicKey(other.publicPem, error);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(check(lines, false, {}, stranger.get()).size(), lines.size());
}

TEST(Chain, TheSignatureIsRThenSAsDerSays) {
  const TestKey made;
  std::string error;
  const auto secret = platform::crypto::privateKey(made.privatePem, error);
  ASSERT_TRUE(secret) << error;
  platform::crypto::Digest digest{};
  ASSERT_TRUE(platform::crypto::sha256(reinterpret_cast<const std::uint8_t*>("x"), 1, digest));
  platform::crypto::Signature signature{};
  ASSERT_TRUE(platform::crypto::sign(*secret, digest, signature, error)) << error;
  // Checked by libcrypto itself, as DER made from r and s in that order.
  ECDSA_SIG* parts = ECDSA_SIG_new();
  ECDSA_SIG_set0(parts, BN_bin2bn(signature.data(), 32, nullptr),
                 BN_bin2bn(signature.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(parts, &der);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(made.key, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(context), 1);
  EXPECT_EQ(EVP_PKEY_verify(context, der, static_cast<std::size_t>(length), digest.data(), 32), 1);
  EVP_PKEY_CTX_free(context);
  OPENSSL_free(der);
  ECDSA_SIG_free(parts);
}

TEST(Chain, TheKeysNumbersForCngAreLibcryptos) {
  const TestKey made;
  platform::crypto::der::EcNumbers secret, open;
  ASSERT_TRUE(platform::crypto::der::privateNumbers(made.privatePem, secret));
  ASSERT_TRUE(platform::crypto::der::publicNumbers(made.publicPem, open));
  BIGNUM* d = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(made.key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  std::vector<std::uint8_t> expected(32);
  BN_bn2binpad(d, expected.data(), 32);
  BN_free(d);
  EXPECT_EQ(secret.d, expected);
  unsigned char point[65];
  std::size_t length = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(made.key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                            &length),
            1);
  ASSERT_EQ(length, 65U);
  EXPECT_EQ(open.x, std::vector<std::uint8_t>(point + 1, point + 33));
  EXPECT_EQ(open.y, std::vector<std::uint8_t>(point + 33, point + 65));
  EXPECT_EQ(secret.x, open.x);
  EXPECT_EQ(secret.y, open.y);
  // Another curve is no key here.
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, p384);
  const std::string pem = text(bio);
  BIO_free(bio);
  EVP_PKEY_free(p384);
  platform::crypto::der::EcNumbers none;
  EXPECT_FALSE(platform::crypto::der::publicNumbers(pem, none));
  std::string error;
  EXPECT_FALSE(platform::crypto::publicKey(pem, error));
}

// The program: one line per break, FILE:LINE: what, exit 1; each whole
// file with its head, exit 0; the options that go with --verify only.
TEST(Chain, TheProgramNamesEachBreakAndExitsOne) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("chain-program-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Lines lines = chainedFile(5);
  const std::string head = chain::lineHash(lines.back());
  auto write = [&](const std::string& name, const Lines& content) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    for (const std::string& line : content) out << line << "\n";
  };
  write("whole.jsonl", lines);
  lines[1].replace(lines[1].find("bench-7"), 7, "bench-9");
  std::swap(lines[3], lines[4]);
  write("edited.jsonl", lines);
  auto run = [&](const std::string& args, std::string& out) {
    const std::string command =
        std::string(REPORT_PATH) + " " + args + " >" + dir + "/out 2>" + dir + "/err </dev/null";
    const int status = std::system(command.c_str());
    std::ifstream in(dir + "/out");
    out.assign(std::istreambuf_iterator<char>(in), {});
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out;
  EXPECT_EQ(run("--verify " + dir + "/whole.jsonl", out), 0);
  EXPECT_EQ(out, dir + "/whole.jsonl: whole, 5 lines, head " + head + "\n");
  EXPECT_EQ(run("--verify --head " + head + " " + dir + "/whole.jsonl", out), 0);
  EXPECT_EQ(run("--verify " + dir + "/whole.jsonl " + dir + "/edited.jsonl", out), 1);
  EXPECT_EQ(out, dir + "/whole.jsonl: whole, 5 lines, head " + head + "\n" + dir +
                     "/edited.jsonl:2: changed, or lines removed after it: line 3 follows "
                     "another line\n" +
                     dir + "/edited.jsonl:4: reordered: lines 4-5 are not in the chain's order\n");
  EXPECT_EQ(run("--head " + head + " " + dir + "/whole.jsonl", out), 64);
  EXPECT_EQ(run("--verify --key " + dir + "/no-key.pem " + dir + "/whole.jsonl", out), 66);
  std::filesystem::remove_all(dir);
}

}  // namespace
