// The query text parser: any text gives a checked query or an error; a
// query prints, and matching it against raw and typed records never fails.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/database/query/query.hpp"
#include "foundation/database/record/record.hpp"

namespace {

namespace record = foundation::database::record;
namespace query = foundation::database::query;
namespace structs = foundation::structs;

// Typed record with text, integer, bool and float fields, so that query conditions can meet each
// of these kinds. Queries see the names given in Describe, so hidden_ goes by hidden.
struct Item final : record::Typed<Item> {
  std::string Name;
  int64_t Size = 0;
  bool On = false;
  double Ratio = 0;
  std::string hidden_;
  static auto Describe() {
    using structs::Field;
    return structs::Struct<Item>("fuzz.Item", Field("Name", &Item::Name),
                                 Field("Size", &Item::Size), Field("On", &Item::On),
                                 Field("Ratio", &Item::Ratio), Field("hidden", &Item::hidden_));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto q = query::ParseQuery(text);
  if (!q) return 0;
  if (!q->IsChecked()) std::abort();
  // The second parse is there only to show that printed text can be parsed without a crash; its
  // result is dropped, so a printed query need not read back.
  std::string printed = q->Print();
  (void)query::ParseQuery(printed);

  // Built on the first accepted query and then kept, so later inputs match against the same record
  // without the set-up.
  static Item* item = [] {
    auto* i = new Item();
    (void)i->SetKey("db:items/1");
    i->Name = "one (1)";
    i->Size = 7;
    i->On = true;
    i->Ratio = 0.5;
    i->hidden_ = "h";
    return i;
  }();
  // Shares Name, Size and On with the typed item, so one query can apply to both, and adds a
  // nested object with a mixed array.
  static auto raw =
      record::NewWrapper("db:items/2", nullptr, record::dsd::JSON,
                         R"({"Name":"two","Size":-3,"a":{"b":[1,"x",null]},"On":false})");
  (void)q->Matches(*item);
  (void)q->Matches(*raw);
  return 0;
}
