// The stored-record decoder: whatever it accepts must write back and read
// again to the same record, and loading or querying the body must not fail
// in any way other than by an error value.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "foundation/database/query/query.hpp"
#include "foundation/database/record/record.hpp"

namespace {

namespace record = foundation::database::record;
namespace query = foundation::database::query;
namespace structs = foundation::structs;

// Load target with fields of different kinds and widths: an arbitrary body may hold a number too
// large for Small, or a value of the wrong type for a list, map or byte field.
struct Item final : record::Typed<Item> {
  std::string Name;
  int8_t Small = 0;
  uint64_t Big = 0;
  double Ratio = 0;
  std::vector<std::string> Tags;
  std::vector<uint8_t> Key;
  std::optional<std::map<std::string, int32_t>> Counts;
  structs::Value Any;
  static auto Describe() {
    using structs::Field;
    return structs::Struct<Item>(
        "fuzz.Item", Field("Name", &Item::Name), Field("Small", &Item::Small),
        Field("Big", &Item::Big), Field("Ratio", &Item::Ratio), Field("Tags", &Item::Tags),
        Field("Key", &Item::Key), Field("Counts", &Item::Counts), Field("Any", &Item::Any));
  }
};

// Unlike assert, this also stops the run in builds with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto w = record::NewRawWrapper("db", "key", std::span<const uint8_t>(data, size));
  if (!w) return 0;
  auto& r = **w;
  auto meta = r.GetMeta();
  check(meta != nullptr);

  auto again = r.MarshalRecord();
  check(again.has_value());
  auto back = record::NewRawWrapper("db", "key", *again);
  check(back.has_value());
  check(*(*back)->GetMeta() == *meta);
  // For a deleted record only the metadata has to survive the round trip; format and data are
  // compared for the others.
  if (!meta->IsDeleted()) {
    check((*back)->Format == r.Format);
    check((*back)->Data == r.Data);
  }

  Item item;
  // Unwrap returns an error on failure, so the negated test is the path where the body did load.
  if (!record::Unwrap(r, item)) {
    auto body = item.MarshalRecord();
    // meta is known to be non-null here, so an item that loaded must also marshal.
    check(body.has_value() || !meta);
  }
  // Parsed once and kept. The conditions name a text, a number and a list element, Tags.0, which
  // an arbitrary body may lack or hold as another type.
  static const auto* q = new query::Query(
      query::ParseQuery("query db: where Name sameas x or Small > 3 or Tags.0 exists").value());
  (void)q->Matches(r);
  return 0;
}
