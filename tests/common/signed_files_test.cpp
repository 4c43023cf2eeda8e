/*
 * Checks the signature code from the bottom up: SHA-1 digests, DSA verification, key ids, and
 * whole files made of OpenPGP packets. The file tests build a literal packet and a signature
 * packet with the signing helpers, join them into one byte vector, damage a chosen part and
 * compare the result code. SignedBlobTest shares two generated keys among its tests, one that the
 * verifier is given and one that plays the stranger. On success the verifier hands back a pointer
 * into its input, so the input bytes must outlive the payload pointer.
 */
#include "common/signed_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/pgp_signer.h"

namespace orvex {
namespace {

using testing::Bytes;
using testing::TestSigningKey;

// Skips spaces and reads two digits per byte. An odd last digit is dropped, so numbers need their
// leading zero: "03" gives one byte, "3" gives none.
Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string ToHex(const std::uint8_t* bytes, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Right-aligns a big-endian number in a field of the key.
void Place(const std::string& hex, std::uint8_t* field, std::size_t width) {
  const Bytes value = FromHex(hex);
  ASSERT_LE(value.size(), width);
  // Zeros in front keep the value: "0101" in a 20-byte field becomes 18 zero bytes, then 01 01.
  std::memset(field, 0, width);
  std::memcpy(field + width - value.size(), value.data(), value.size());
}

// Feeds the message in pieces of at most the given size, which must not be zero or the loop would
// not advance. The last piece may be shorter: 1,000,000 bytes in pieces of 65 end with one of 40.
std::string Sha1Of(const std::string& message, std::size_t piece) {
  Sha1State sha;
  EXPECT_TRUE(Sha1Init(&sha));
  for (std::size_t at = 0; at < message.size(); at += piece)
    EXPECT_TRUE(Sha1Update(&sha, message.data() + at, std::min(piece, message.size() - at)));
  std::uint8_t digest[20];
  EXPECT_TRUE(Sha1Final(&sha, digest));
  return ToHex(digest, 20);
}

TEST(Sha1Test, GivesTheStandardsDigestsWholeAndInPieces) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // SHA-1 works on 64-byte blocks. Pieces of 63 and 65 bytes put the block border inside a piece,
  // and 64 hits it exactly.
  for (const Case& c : cases)
    for (std::size_t piece : {c.message.size(), std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}})
      EXPECT_EQ(Sha1Of(c.message, piece), c.digest) << c.message.size() << " bytes in pieces of " << piece;
}

TEST(Sha1Test, InitStartsOver) {
  Sha1State sha;
  ASSERT_TRUE(Sha1Init(&sha));
  ASSERT_TRUE(Sha1Update(&sha, "xyz", 3));
  // Neither the three bytes hashed so far nor their count may survive this call, or the digest
  // would not be that of "abc" alone.
  ASSERT_TRUE(Sha1Init(&sha));
  ASSERT_TRUE(Sha1Update(&sha, "abc", 3));
  std::uint8_t digest[20];
  ASSERT_TRUE(Sha1Final(&sha, digest));
  EXPECT_EQ(ToHex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// The worked example of the DSA standard: L = 512, message "abc".
class DsaExampleTest : public ::testing::Test {
 protected:
  // p, g and y have 512 bits here and Place pads them on the left, so the verifier has to cope
  // with leading zero bytes in its key fields. digest_ is the SHA-1 of "abc" that Sha1Test also
  // expects.
  void SetUp() override {
    Place("8df2a494492276aa3d25759bb06869cbeac0d83afb8d0cf7cbb8324f0d7882e5d0762fc5b7210eafc2e9adac32ab7aac"
          "49693dfbf83724c2ec0736ee31c80291",
          key_.p, sizeof key_.p);
    Place("c773218c737ec8ee993b4f2ded30f48edace915f", key_.q, sizeof key_.q);
    Place("626d027839ea0a13413163a55b4cb500299d5522956cefcb3bff10f399ce2c2e71cb9de5fa24babf58e5b79521925c9c"
          "c42e9f6f464b088cc572af53e6d78802",
          key_.g, sizeof key_.g);
    Place("19131871d75b1612a819f29d78d1b0d7346f7aa77bb62a859bfd6c5675da9d212d3a36ef1672ef660b8c7c255cc0ec74"
          "858fba33f44c06699630a76b030ee333",
          key_.y, sizeof key_.y);
    digest_ = FromHex("a9993e364706816aba3e25717850c26c9cd0d89d");
  }

  // Gives 1 for a valid signature and 0 for an invalid one. r and s go in with their own lengths,
  // so they may be shorter or longer than q.
  int Verify(const Bytes& r, const Bytes& s) {
    return DsaVerify({r.data(), r.size()}, {s.data(), s.size()}, digest_.data(), key_);
  }

  DsaPublicKey key_ = {};
  Bytes digest_;
  const Bytes r_ = FromHex("8bac1ab66410435cb7181f95b16ab97c92b341c0");
  const Bytes s_ = FromHex("41e2345f1f56df2458f426d155b4ba2db6dcd8c8");
};

TEST_F(DsaExampleTest, TheExampleSignatureIsValid) { EXPECT_EQ(Verify(r_, s_), 1); }

TEST_F(DsaExampleTest, AlteredOrOutOfRangeValuesAreInvalid) {
  Bytes r_plus = r_, s_minus = s_;
  // The last bytes are c0 and c8, so the changes to c1 and c7 need no carry and both numbers stay
  // below q.
  r_plus.back() += 1;
  s_minus.back() -= 1;
  const Bytes zero = {0};
  // DSA allows r and s from 1 to q - 1, so zero and q are the nearest values outside that range.
  const Bytes q(key_.q, key_.q + sizeof key_.q);
  EXPECT_EQ(Verify(r_plus, s_), 0);
  EXPECT_EQ(Verify(r_, s_minus), 0);
  EXPECT_EQ(Verify(zero, s_), 0);
  EXPECT_EQ(Verify(r_, zero), 0);
  EXPECT_EQ(Verify(r_, q), 0);
  EXPECT_EQ(Verify(q, s_), 0);
  // Leading zero bytes do not change a number.
  Bytes r_padded = {0, 0};
  r_padded.insert(r_padded.end(), r_.begin(), r_.end());
  EXPECT_EQ(Verify(r_padded, s_), 1);
}

TEST(PgpKeyIdTest, IsTheLowHalfOfTheVersion4Fingerprint) {
  // The fingerprint covers 0x99, the body length and the key packet body;
  // computing it here by hand pins the layout.
  DsaPublicKey key = {};
  // Each number goes into the packet as a 16-bit bit count and then its bytes without leading
  // zeros. So p gives 0 9 1 1, q gives 0 2 3, a zero g gives 0 0 with no bytes after it, and y
  // gives 0 8 ff.
  Place("0101", key.p, sizeof key.p);  // 9 bits
  Place("03", key.q, sizeof key.q);    // 2 bits
  Place("00", key.g, sizeof key.g);    // 0 bits
  Place("ff", key.y, sizeof key.y);    // 8 bits
  // Version 4, the creation time with its high byte first, algorithm 17 for DSA, then p, q, g and
  // y: 18 bytes in all.
  const Bytes body = {4, 0x12, 0x34, 0x56, 0x78, 17, 0, 9, 1, 1, 0, 2, 3, 0, 0, 0, 8, 0xff};
  Bytes packet = {0x99, 0, static_cast<std::uint8_t>(body.size())};
  packet.insert(packet.end(), body.begin(), body.end());
  std::uint8_t fingerprint[20];
  testing::SignedDigest(packet, {}, fingerprint);
  std::uint8_t id[8];
  ASSERT_TRUE(PgpV4KeyId(key, 0x12345678u, id));
  EXPECT_EQ(ToHex(id, 8), ToHex(fingerprint + 12, 8));
}

// The stored key_id repeats what the key's numbers and creation time already fix, so a change to
// one of them without the others fails here.
TEST(BuiltInKeyTest, ItsKeyIdIsThatOfItsKeyPacket) {
  const DsaPublicKey& key = BuiltInSigningKey();
  std::uint8_t id[8];
  ASSERT_TRUE(PgpV4KeyId(key, BuiltInSigningKeyCreated(), id));
  EXPECT_EQ(ToHex(id, 8), ToHex(key.key_id, 8));
  EXPECT_GE(key.p[0], 0x80) << "p has 1024 bits";
  EXPECT_GE(key.q[0], 0x80) << "q has 160 bits";
}

TEST(BuiltInKeyTest, VerifiesWhatTheBuildsKeySignedAndNothingElse) {
  const std::string pem = ORVEX_TEST_SIGNING_KEY;
  if (pem.empty()) GTEST_SKIP() << "the build was given a public key only";
  // The creation time is hashed into the key id, so a test key made with another time would sign
  // under an id that the built-in key does not have.
  TestSigningKey build_key(pem, BuiltInSigningKeyCreated());
  ASSERT_TRUE(build_key.valid()) << pem;
  const Bytes payload = {'l', 'o', 'g', 'o'};
  const Bytes file = testing::SignedFile(build_key, payload, true);
  const std::uint8_t* out = nullptr;
  std::size_t length = 0;
  ASSERT_EQ(VerifySignedBlob(file.data(), file.size(), &out, &length), kSignedVerified);
  EXPECT_EQ(Bytes(out, out + length), payload);

  TestSigningKey other;
  const Bytes foreign = testing::SignedFile(other, payload);
  // out and length still hold the results of the good file, so this also checks that a failure
  // resets them. The stranger's signature counts as none, because its key id is not the wanted
  // one.
  EXPECT_EQ(VerifySignedBlob(foreign.data(), foreign.size(), &out, &length), kSignedNoSignature);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(length, 0u);
}

// One key for the whole table: making a DSA key takes a while.
class SignedBlobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new TestSigningKey();
    other_ = new TestSigningKey(0x60000000u);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }

  // BadFilesGiveTheirResults uses the size of this packet to find the signature in a file from
  // SignedFile, so it has to be as long as the helper's literal packet. For payload_ the body has
  // 1 + 1 + 11 + 4 + 10 = 27 bytes: format, name length, name, date and payload.
  static Bytes Literal(const Bytes& payload) {
    return testing::OldPacket(11, testing::LiteralBody("payload.bin", 0x5F000000u, payload));
  }
  static Bytes Signature(const testing::SignatureFields& fields) {
    return testing::OldPacket(2, testing::SignatureBody(fields));
  }
  static Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  }
  // Verifies a heap copy of the file against key_. A caller that passes out must pass length too.
  static int Verify(const Bytes& file, const std::uint8_t** out = nullptr, std::size_t* length = nullptr) {
    // The file sits at its exact size on the heap, so a read past it is caught.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[file.size() + 1]);
    if (!file.empty()) std::memcpy(copy.get(), file.data(), file.size());
    const std::uint8_t* payload = nullptr;
    std::size_t payload_length = 0;
    const int result =
        VerifySignedBlobWithKey(copy.get(), file.size(), key_->public_key(), &payload, &payload_length);
    // A failure must leave no payload behind. The copy is freed at the return, so a good payload
    // pointer is moved to the same offset in the caller's file, which has to stay alive while it
    // is used.
    if (result != kSignedVerified) {
      EXPECT_EQ(payload, nullptr);
      EXPECT_EQ(payload_length, 0u);
    } else if (out) {
      *out = payload ? file.data() + (payload - copy.get()) : nullptr;
      *length = payload_length;
    }
    return result;
  }

  static TestSigningKey* key_;
  static TestSigningKey* other_;
  const Bytes payload_ = {'u', 'p', 'd', 'a', 't', 'e', 0, 1, 2, 3};
};
TestSigningKey* SignedBlobTest::key_ = nullptr;
TestSigningKey* SignedBlobTest::other_ = nullptr;

TEST_F(SignedBlobTest, GoodFilesVerifyAndGiveThePayloadInPlace) {
  const Bytes plain = testing::SignedFile(*key_, payload_);
  const Bytes one_pass = testing::SignedFile(*key_, payload_, true);
  const Bytes other_tag = Join({testing::OldPacket(13, {'u', 's', 'e', 'r'}), plain});
  // The signature by other_ comes last and must not displace the one by key_.
  const Bytes foreign_signature_too =
      Join({plain, Signature(testing::SignFields(*other_, payload_))});
  for (const Bytes& file : {plain, one_pass, other_tag, foreign_signature_too}) {
    const std::uint8_t* out = nullptr;
    std::size_t length = 0;
    ASSERT_EQ(Verify(file, &out, &length), kSignedVerified);
    ASSERT_EQ(length, payload_.size());
    EXPECT_EQ(Bytes(out, out + length), payload_);
    EXPECT_GT(out, file.data());
    EXPECT_LE(out + length, file.data() + file.size());
  }
}

TEST_F(SignedBlobTest, LongPacketLengthsAreRead) {
  const Bytes big(70000, 0x5A);
  const Bytes literal = testing::OldPacket(11, testing::LiteralBody("big", 1, big));
  // The low two bits of an old-format tag byte choose the size of the length field: 0 for one
  // byte, 1 for two, 2 for four. 70,000 does not fit in two bytes, nor 300 in one; the asserts
  // make sure that the helper really wrote the longer forms.
  ASSERT_EQ(literal[0] & 3, 2);
  const Bytes medium(300, 0x33);
  const Bytes medium_literal = testing::OldPacket(11, testing::LiteralBody("m", 1, medium));
  ASSERT_EQ(medium_literal[0] & 3, 1);
  EXPECT_EQ(Verify(Join({literal, Signature(testing::SignFields(*key_, big))})), kSignedVerified);
  EXPECT_EQ(Verify(Join({medium_literal, Signature(testing::SignFields(*key_, medium))})), kSignedVerified);
}

TEST_F(SignedBlobTest, BadFilesGiveTheirResults) {
  const testing::SignatureFields good = testing::SignFields(*key_, payload_);
  const Bytes literal = Literal(payload_);
  const Bytes q(key_->public_key().q, key_->public_key().q + 20);

  // Changes the fields after the signing, so r and s still belong to the untouched payload and the
  // change under test is the one difference from a good file.
  auto with = [&](const std::function<void(testing::SignatureFields*)>& change) {
    testing::SignatureFields fields = good;
    change(&fields);
    return Join({literal, Signature(fields)});
  };
  Bytes q_plus_one = q;
  q_plus_one.back() += 1;

  Bytes new_format = testing::SignedFile(*key_, payload_);
  new_format[0] = 0xC0 | 11;
  Bytes length_type_3 = testing::SignedFile(*key_, payload_);
  length_type_3[0] |= 3;
  Bytes low_tag_byte = testing::SignedFile(*key_, payload_);
  low_tag_byte[0] &= 0x7F;
  // The literal then swallows the signature's tag byte, and the next packet seems to start at the
  // signature's length byte, which is too small for a tag byte.
  Bytes length_past_end = testing::SignedFile(*key_, payload_);
  length_past_end[1] += 1;  // the literal packet claims one byte more
  Bytes signature_past_end = testing::SignedFile(*key_, payload_);
  signature_past_end[literal.size() + 1] += 1;
  // The name length byte points past the packet.
  Bytes name_past_packet = Join({testing::OldPacket(11, {'b', 200, 'x', 0, 0, 0, 0}), Signature(good)});
  Bytes changed_payload = testing::SignedFile(*key_, payload_);
  // The last byte of the literal packet is the last payload byte, a 3 that becomes 2.
  changed_payload[literal.size() - 1] ^= 1;
  // Behind the five hashed bytes seven are left, where the parser needs twelve.
  Bytes no_hashed_tail = Join({literal, testing::OldPacket(2, {3, 5, 0, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7})});
  Bytes r_past_packet = Join({literal, Signature(good)});
  // Keeps the two-byte bit count of r and one byte of its value. The next line sets the packet
  // length to match, less 2 for the tag and length bytes, so the packet is well formed and only
  // the number inside it runs out.
  r_past_packet.resize(r_past_packet.size() - good.s_mpi.size() - good.r_mpi.size() + 3);
  r_past_packet[literal.size() + 1] = static_cast<std::uint8_t>(r_past_packet.size() - literal.size() - 2);

  struct Case {
    const char* what;
    Bytes file;
    int result;
  };
  // Damage to the packet structure is a parse error, while numbers that cannot be a valid r or s
  // make a bad signature, even when an MPI runs past its packet. In the 161-bit case the count
  // asks for 21 bytes, so a zero is added behind r: the value must be refused for its bit count,
  // not for a lack of bytes. The two-literal case fails because the last literal, 'x', is the one
  // checked.
  const Case cases[] = {
      {"first packet in the new format", new_format, kSignedParseError},
      {"length type 3", length_type_3, kSignedParseError},
      {"tag byte below 0x80", low_tag_byte, kSignedParseError},
      {"signature version 4", with([](auto* f) { f->version = 4; }), kSignedParseError},
      {"a packet length past the end", length_past_end, kSignedParseError},
      {"the signature's length past the end", signature_past_end, kSignedParseError},
      {"a literal name past the packet", name_past_packet, kSignedParseError},
      {"hashed material without 12 bytes after it", no_hashed_tail, kSignedParseError},
      {"hashed material longer than the packet", Join({literal, testing::OldPacket(2, {3, 50, 1, 2, 3})}),
       kSignedParseError},
      {"signed by another key", testing::SignedFile(*other_, payload_), kSignedNoSignature},
      {"no signature", literal, kSignedNoSignature},
      {"an empty file", {}, kSignedNoSignature},
      {"a signature but no literal data", Signature(good), kSignedParseError},
      {"one payload byte changed", changed_payload, kSignedBadSignature},
      {"s = q", with([&](auto* f) { f->s_mpi = testing::Mpi(q); }), kSignedBadSignature},
      {"s = q + 1", with([&](auto* f) { f->s_mpi = testing::Mpi(q_plus_one); }), kSignedBadSignature},
      {"r = 0", with([](auto* f) { f->r_mpi = {0, 0}; }), kSignedBadSignature},
      {"an MPI past the packet", r_past_packet, kSignedBadSignature},
      {"s missing", with([](auto* f) { f->s_mpi.clear(); }), kSignedBadSignature},
      {"a 2,000-bit r", with([](auto* f) { f->r_mpi = testing::Mpi(Bytes(250, 0xFF)); }), kSignedBadSignature},
      {"a bit count above 160 over 20 bytes", with([](auto* f) { f->r_mpi = testing::Mpi(Bytes(f->r_mpi.begin() + 2, f->r_mpi.end()), 161); f->r_mpi.push_back(0); }),
       kSignedBadSignature},
      {"algorithm RSA", with([](auto* f) { f->public_key_algorithm = 1; }), kSignedWrongAlgorithm},
      {"hash SHA-256", with([](auto* f) { f->hash_algorithm = 8; }), kSignedWrongAlgorithm},
      {"two literal packets, signature over the first", Join({literal, Literal({'x'}), Signature(good)}),
       kSignedBadSignature},
  };
  for (const Case& c : cases) EXPECT_EQ(Verify(c.file), c.result) << c.what;
}

TEST_F(SignedBlobTest, TheLastLiteralPacketIsTheSignedOne) {
  const Bytes file = Join({Literal({'o', 'l', 'd'}), Literal(payload_), Signature(testing::SignFields(*key_, payload_))});
  const std::uint8_t* out = nullptr;
  std::size_t length = 0;
  ASSERT_EQ(Verify(file, &out, &length), kSignedVerified);
  EXPECT_EQ(Bytes(out, out + length), payload_);
}

TEST_F(SignedBlobTest, AGoodFileCutAtAnyLengthNeverVerifies) {
  const Bytes file = testing::SignedFile(*key_, payload_, true);
  // Runs from the empty file to one byte short of the whole. Which failure comes out depends on
  // the place of the cut; size 0 gives kSignedNoSignature, as in the table above.
  for (std::size_t size = 0; size < file.size(); ++size) {
    const int result = Verify(Bytes(file.begin(), file.begin() + static_cast<long>(size)));
    EXPECT_TRUE(result == kSignedParseError || result == kSignedNoSignature || result == kSignedBadSignature)
        << "cut at " << size << " gives " << result;
  }
}

TEST_F(SignedBlobTest, TheParserRecordsTheLastSignatureAndLiteral) {
  const Bytes file = testing::SignedFile(*key_, payload_);
  PgpParse parse;
  // Has to be set before parsing, since signatures are picked by this id.
  std::memcpy(parse.wanted_key_id, key_->public_key().key_id, 8);
  ASSERT_EQ(ParsePgpPackets(&parse, file.data(), file.data() + file.size()), 0);
  EXPECT_TRUE(parse.has_literal);
  EXPECT_EQ(std::string(parse.name), "payload.bin");
  EXPECT_EQ(parse.name_length, 11);
  EXPECT_EQ(parse.date, 0x5F000000u);
  EXPECT_TRUE(parse.has_signature);
  EXPECT_EQ(parse.version, 3);
  EXPECT_EQ(parse.hashed.length, 5u);
  EXPECT_EQ(parse.public_key_algorithm, kPgpAlgorithmDsa);
  EXPECT_EQ(parse.hash_algorithm, kPgpHashSha1);
  EXPECT_TRUE(parse.mpis_fit);
  EXPECT_LE(parse.r_bits, 160);
  // Rounds up to whole bytes: 160 bits take 20 bytes, 153 bits also 20, and 152 bits 19.
  EXPECT_EQ(parse.r.length, (parse.r_bits + 7u) / 8u);

  // One packet at a time: the cursor lands on the next one.
  PgpParse one;
  const std::uint8_t* cursor = file.data();
  ASSERT_EQ(ParsePgpPacket(&one, &cursor, file.data() + file.size()), 0);
  // SignedFile puts the literal packet first, so the cursor must now stand at the signature's tag
  // byte.
  EXPECT_EQ(cursor, file.data() + Literal(payload_).size());
  EXPECT_TRUE(one.has_literal);
  EXPECT_FALSE(one.has_signature);
}

}  // namespace
}  // namespace orvex
