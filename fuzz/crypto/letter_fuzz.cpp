// The letter readers on arbitrary input. The first byte picks the reader:
// 0 JSON, 1 serialization envelope, 2 wire, 3 file form; the rest is the
// input. A letter that reads must write again, and what it writes must
// read back to a letter that writes the same bytes. Rebuilding its opening
// envelope and its associated data must not fail in any other way than
// with an error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "crypto/letter.hpp"
#include "foundation/structs/json.hpp"

namespace container = foundation::container;
namespace structs = foundation::structs;
using crypto::Bytes;
using crypto::Letter;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "letter: %s\n", what);
  std::abort();
}

container::Container over(crypto::ByteView b) {
  return container::Container::New({container::Slice::Copy(b)});
}

Letter readJSON(const Bytes& j) {
  Letter l;
  if (structs::UnmarshalJSON(std::string_view(reinterpret_cast<const char*>(j.data()), j.size()),
                             l)) {
    fail("written JSON does not read");
  }
  return l;
}

// Invalid UTF-8 is written as the escaped replacement character and comes
// back as the character itself, so the letters are compared, not the texts.
void checkJSON(const Letter& l) {
  auto j = l.ToJSON();
  if (!j) fail("a read letter does not write as JSON");
  const Letter back = readJSON(*j);
  auto again = back.ToJSON();
  if (!again) fail("a letter read from JSON does not write");
  if (readJSON(*again) != back) fail("JSON changes on a second round");
}

void checkWire(const Letter& l) {
  auto w = l.ToWire();
  if (!w) fail("a letter does not write to the wire");
  const Bytes first = w->CompileData().ToVector();
  auto c = over(first);
  auto back = crypto::LetterFromWire(c);
  // More than 255 seals are written but refused on read.
  if (!back) {
    if (l.Keys.size() > 255) return;
    fail("written wire letter does not read");
  }
  auto again = back->ToWire();
  if (!again || again->CompileData().ToVector() != first) fail("wire form changes");
}

void checkFile(const Letter& l) {
  auto f = l.ToFileFormat();
  if (!f) fail("a letter does not write as a file");
  auto back = crypto::LetterFromFileFormat(*f);
  if (!back) fail("written file does not read");
  if (back->Data != l.Data) fail("file data changes");
}

void exercise(const Letter& l) {
  checkJSON(l);
  checkWire(l);
  checkFile(l);
  (void)l.compileAssociatedSigningData(l.compileAssociatedData());
  (void)l.Envelope(std::nullopt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const crypto::ByteView in(data + 1, size - 1);
  foundation::Result<Letter> l;
  switch (data[0] % 4) {
    case 0: {
      Letter v;
      if (structs::UnmarshalJSON(
              std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), v)) {
        return 0;
      }
      l = std::move(v);
      break;
    }
    case 1:
      l = crypto::LetterFromDSD(in);
      break;
    case 2: {
      auto c = over(in);
      l = crypto::LetterFromWire(c);
      break;
    }
    default: {
      auto c = over(in);
      l = crypto::LetterFromFileFormat(c);
      break;
    }
  }
  if (l) exercise(*l);
  return 0;
}
