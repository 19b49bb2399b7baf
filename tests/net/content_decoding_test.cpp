// The decoding of compressed answers: the codings and their stacking, bodies that are
// concatenated, trailed, cut or damaged, and the bound on what one pull makes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "content-decoding.h"

namespace {

// gzip (or zlib-wrapped deflate) of `data`.
std::string compress(const std::string& data, bool gzip = true) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Decoded {
  std::string body;
  std::string error;  // of a pull or of finish()
  std::size_t largestPull = 0;
};

// Feeds `raw` in pieces of `piece` bytes, pulling with `room` bytes each time, as the
// clients do; stops after `limit` decoded bytes.
Decoded decode(const std::vector<std::string>& codings, const std::string& raw, std::size_t piece = 1000,
               std::size_t room = 16384, std::size_t limit = std::string::npos) {
  Decoded d;
  auto made = qs::ContentDecoder::make(codings);
  if (made.err) {
    d.error = made.err.message();
    return d;
  }
  auto& dec = *made.value;
  std::vector<char> buf(room);
  std::size_t at = 0;
  for (;;) {
    auto got = dec.pull(buf.data(), buf.size());
    if (got.err) {
      d.error = got.err.message();
      return d;
    }
    d.largestPull = std::max(d.largestPull, got.value);
    d.body.append(buf.data(), got.value);
    if (d.body.size() >= limit) return d;
    if (got.value > 0) continue;
    if (at == raw.size()) break;
    EXPECT_TRUE(dec.wantsInput());
    std::size_t k = std::min(piece, raw.size() - at);
    dec.feed(std::string_view(raw).substr(at, k));
    at += k;
  }
  if (auto err = dec.finish()) d.error = err.message();
  return d;
}

TEST(ContentDecoding, CodingsAndTheirStacking) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "mesh " + std::to_string(i) + ", ";
  const std::string gz = compress(text);
  struct Case {
    std::vector<std::string> codings;
    std::string raw;
    std::string expect;
  } cases[] = {
      {{}, text, text},
      {{"identity"}, text, text},
      {{"gzip"}, gz, text},
      {{"GZip"}, gz, text},
      {{"x-gzip"}, gz, text},
      {{"deflate"}, compress(text, false), text},
      {{"gzip, gzip"}, compress(gz), text},
      {{"gzip", "gzip"}, compress(gz), text},  // two fields
      {{"deflate, gzip"}, compress(compress(text, false)), text},
      {{"gzip, identity"}, gz, text},
      {{"gzip"}, gz + compress("and more"), text + "and more"},  // concatenated members
      {{"gzip"}, gz + "trailing bytes that are no gzip member", text},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.codings) + " " + std::to_string(c.raw.size()));
    auto d = decode(c.codings, c.raw);
    EXPECT_EQ(d.error, "");
    EXPECT_TRUE(d.body == c.expect) << d.body.size() << " bytes";
  }
}

TEST(ContentDecoding, BadBodiesAreErrors) {
  const std::string gz = compress(std::string(100000, 'q'));
  std::string damaged = gz;
  damaged[damaged.size() / 2] ^= 0x5a;
  struct Case {
    std::vector<std::string> codings;
    std::string raw;
    std::string error;
  } cases[] = {
      {{"br"}, gz, "unsupported content coding: br"},
      {{"gzip, compress"}, gz, "unsupported content coding: compress"},
      {{"gzip"}, gz.substr(0, gz.size() - 10), "the compressed body is cut short"},
      {{"gzip"}, "", "the compressed body is cut short"},
      {{"gzip"}, "not gzip at all", "the compressed body is damaged"},
      {{"gzip, gzip"}, gz, "the compressed body is damaged"},  // only one layer was applied
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error + " " + testing::PrintToString(c.codings));
    EXPECT_EQ(decode(c.codings, c.raw).error, c.error);
  }
  EXPECT_NE(decode({"gzip"}, damaged).error, "");
}

// A body that inflates a thousandfold, once or twice over: each pull makes at most the room
// it is given, and the caller may stop at any point.
TEST(ContentDecoding, BombsComeOutInBoundedPieces) {
  const std::string zeros(32 << 20, '\0');
  const std::string once = compress(zeros);
  const std::string twice = compress(once);
  ASSERT_LT(twice.size(), 64u << 10);
  for (auto* raw : {&once, &twice}) {
    auto d = decode(raw == &once ? std::vector<std::string>{"gzip"} : std::vector<std::string>{"gzip, gzip"}, *raw,
                    16384, 4096, 1 << 20);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.largestPull, 4096u);
    EXPECT_EQ(d.body.size(), 1u << 20);
    EXPECT_EQ(d.body, zeros.substr(0, 1 << 20));
  }
}

}  // namespace
