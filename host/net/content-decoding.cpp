/*
 * Undoes the content codings of a body as a stream, with one zlib layer for each coding. Raw bytes
 * enter through feed and decoded ones leave through pull, which asks the last layer; each layer
 * draws on the one before it, and the first on the raw input. Bytes move only when pulled, and
 * between layers they wait in the producing layer's buffer, whose read position the consumer
 * advances. Call finish after the last pull to learn whether each compressed stream reached its
 * end.
 */
#include "content-decoding.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "text.h"

namespace qs {

// zlib's internal state points back to its z_stream, so a layer must stay at one address; it is
// held by pointer for that reason. `ready` is set only after a successful start, so the destructor
// ends only a stream that was begun.
struct ContentDecoder::Layer {
  z_stream z{};
  bool ready = false;
  bool gzip = false;
  bool ended = false;  // the stream's end was reached (and nothing followed yet)
  std::vector<char> out = std::vector<char>(kDecodeBuffer);
  std::size_t outPos = 0, outLen = 0;  // this layer's decoded bytes not yet taken by the next
  ~Layer() {
    if (ready) inflateEnd(&z);
  }
};

// Fields are joined in order, and empty items and "identity" are skipped. For "deflate, gzip" the
// layers become gzip, then deflate, so raw input meets gzip first.
Result<std::unique_ptr<ContentDecoder>> ContentDecoder::make(const std::vector<std::string>& codings) {
  std::vector<std::string> list;
  for (const auto& field : codings) {
    std::string_view rest = field;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string c(text::trim(rest.substr(0, comma), text::kWhitespace));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      std::transform(c.begin(), c.end(), c.begin(), [](unsigned char ch) { return std::tolower(ch); });
      if (c.empty() || c == "identity") continue;
      if (c != "gzip" && c != "x-gzip" && c != "deflate") return Error::make("unsupported content coding: " + c);
      list.push_back(c);
    }
  }
  std::unique_ptr<ContentDecoder> d(new ContentDecoder);
  // The last coding applied is undone first.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    auto layer = std::make_unique<Layer>();
    // 32 + MAX_WBITS: zlib or gzip wrapping, as found; deflate is zlib-wrapped (RFC 9110).
    int bits = *it == "deflate" ? MAX_WBITS : 16 + MAX_WBITS;
    if (inflateInit2(&layer->z, bits) != Z_OK) return Error::make("couldn't start decoding");
    layer->ready = true;
    layer->gzip = *it != "deflate";
    d->layers_.push_back(std::move(layer));
  }
  return d;
}

ContentDecoder::~ContentDecoder() = default;

void ContentDecoder::feed(std::string_view raw) {
  // The buffer is reset only once all of it has been taken; otherwise new bytes join the unread
  // ones.
  if (inPos_ == in_.size()) {
    in_.clear();
    inPos_ = 0;
  }
  in_.append(raw);
}

Result<std::size_t> ContentDecoder::pull(char* out, std::size_t n) {
  if (n == 0) return std::size_t{0};
  // With no coding to undo, the raw bytes are copied straight through.
  if (layers_.empty()) {
    std::size_t k = std::min(n, in_.size() - inPos_);
    std::memcpy(out, in_.data() + inPos_, k);
    inPos_ += k;
    return k;
  }
  return pullFrom(layers_.size() - 1, out, n);
}

// Bytes decoded by layer `i`, refilling its input from the layer before (or the raw input).
Result<std::size_t> ContentDecoder::pullFrom(std::size_t i, char* out, std::size_t n) {
  Layer& L = *layers_[i];
  for (;;) {
    const char* src;
    std::size_t avail;
    if (i == 0) {
      src = in_.data() + inPos_;
      avail = in_.size() - inPos_;
    } else {
      Layer& prev = *layers_[i - 1];
      // Refilled only when empty, as the call overwrites the buffer from its start.
      if (prev.outPos == prev.outLen) {
        auto got = pullFrom(i - 1, prev.out.data(), prev.out.size());
        if (got.err) return got.err;
        prev.outPos = 0;
        prev.outLen = got.value;
      }
      src = prev.out.data() + prev.outPos;
      avail = prev.outLen - prev.outPos;
    }
    if (avail == 0) return std::size_t{0};
    if (L.ended) {
      // More after the end of a stream: concatenated gzip members go on; anything else is
      // ignored.
      if (!L.gzip || static_cast<unsigned char>(src[0]) != 0x1f) {
        if (i == 0)
          inPos_ += avail;
        else
          layers_[i - 1]->outPos += avail;
        continue;
      }
      // The reset keeps the gzip setting, so zlib expects a new member header at this byte.
      // Clearing `ended` makes finish report a member that is cut off.
      inflateReset(&L.z);
      L.ended = false;
    }
    L.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src));
    // zlib counts in uInt, which can be narrower than size_t. Input beyond the cap isn't lost,
    // because only the bytes zlib took are marked as used below.
    L.z.avail_in = static_cast<uInt>(std::min<std::size_t>(avail, 1u << 30));
    L.z.next_out = reinterpret_cast<Bytef*>(out);
    L.z.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    int rc = inflate(&L.z, Z_NO_FLUSH);
    std::size_t used = static_cast<std::size_t>(reinterpret_cast<const char*>(L.z.next_in) - src);
    std::size_t made = static_cast<std::size_t>(reinterpret_cast<char*>(L.z.next_out) - out);
    if (i == 0)
      inPos_ += used;
    else
      layers_[i - 1]->outPos += used;
    if (rc == Z_STREAM_END)
      L.ended = true;
    else if (rc != Z_OK && rc != Z_BUF_ERROR)
      return Error::make("the compressed body is damaged");
    // Input can be consumed without output, as with a header, so the loop goes on until there are
    // bytes to return.
    if (made > 0) return made;
  }
}

Error ContentDecoder::finish() const {
  // Decoded bytes that the next layer hasn't taken count as unfinished too. The last layer writes
  // straight to the caller, so its own positions stay 0. Without layers the result is success.
  for (const auto& L : layers_)
    if (!L->ended || L->outPos != L->outLen) return Error::make("the compressed body is cut short");
  return {};
}

}  // namespace qs
