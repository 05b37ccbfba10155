/*
 * Connects the runtime registry to the module framework, so that a triggered module event ends up
 * as a record pushed through a database. InitComponent registers the module once per process. When
 * the framework starts it, the start function registers the database, injects the registry into it
 * and, as the last step, claims the framework's event subscription. After that, an event runs the
 * subscription lambda, which turns the loose event data into a value, wraps it in a keyed record
 * with metadata and hands it to the push function obtained from the registry.
 */
#include "foundation/runtime/module.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>

#include "foundation/database/database.hpp"
#include "foundation/database/dbmodule/dbmodule.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"

namespace foundation::runtime {

namespace detail {

namespace {

// The pointer form of any_cast gives null on a mismatch instead of throwing, so out stays
// untouched unless T is exactly the stored type.
template <class T>
bool take(const std::any& a, structs::Value& out) {
  if (const T* v = std::any_cast<T>(&a)) {
    out = structs::Value(*v);
    return true;
  }
  return false;
}

}  // namespace

structs::Value eventValue(const std::any& data) {
  structs::Value v;
  if (!data.has_value()) return v;
  if (const auto* sv = std::any_cast<structs::Value>(&data)) return *sv;
  // any_cast never converts between types, so each integer width needs its own entry. An int64_t
  // of 42 matches long or long long, whichever the platform uses for it. The chain stops at the
  // first match.
  if (take<std::string>(data, v) || take<const char*>(data, v) || take<bool>(data, v) ||
      take<int>(data, v) || take<long>(data, v) || take<long long>(data, v) ||
      take<unsigned>(data, v) || take<unsigned long>(data, v) ||
      take<unsigned long long>(data, v) || take<int8_t>(data, v) || take<int16_t>(data, v) ||
      take<uint8_t>(data, v) || take<uint16_t>(data, v) || take<float>(data, v) ||
      take<double>(data, v) || take<std::vector<std::string>>(data, v)) {
    return v;
  }
  return structs::Value();
}

Error startModulesIntegration(modules::Framework& fw, Registry& reg) {
  auto provider =
      std::make_shared<SimpleValueGetterFunc>([](std::string_view) -> Result<RecordList> {
        return errors::Unexpected(database::ErrNotFound());
      });
  // Registration has to come first because it yields the push function the subscription captures.
  // If the prefix is already taken, the start ends here and the subscription is left alone.
  auto push = reg.Register("modules/", std::move(provider));
  if (!push) return push.error();

  bool installed = fw.SetEventSubscriptionFunc([push = *push](const std::string& module,
                                                              const std::string& event,
                                                              bool internal, const std::any& data) {
    auto r = std::make_shared<eventData>();
    r->Data = eventValue(data);
    (void)r->SetKey(fmt::format("runtime:modules/{}/event/{}", module, event));
    r->CreateMeta();
    r->UpdateMeta();
    // Both marks are needed: a secret record is withheld from readers without internal access, a
    // crown jewel from readers without local access.
    if (internal) {
      r->GetMeta()->MakeSecret();
      r->GetMeta()->MakeCrownJewel();
    }
    push({r});
  });
  // A slot that is already claimed is no start error: the provider stays registered, but no events
  // are published through it.
  if (!installed)
    log::Warning("runtime: failed to register the modules event subscription function");
  return {};
}

modules::Module* registerModule(modules::Framework& fw, RegistryPtr reg) {
  // The start function keeps the framework by address and the registry by shared pointer, so fw
  // must still exist when the module starts.
  modules::Framework* f = &fw;
  return fw.Register(kModuleName, nullptr,
                     [f, reg]() -> Error {
                       auto db = std::make_shared<database::Database>();
                       db->Name = kDatabaseName;
                       db->Description = "Runtime database";
                       db->StorageType = database::kStorageTypeInjected;
                       db->ShadowDelete = false;
                       // The database must be known by name before the registry can be injected
                       // into it.
                       if (auto r = database::Register(db); !r) return r.error();
                       if (Error err = reg->InjectAsDatabase(kDatabaseName)) return err;
                       if (Error err = startModulesIntegration(*f, *reg)) {
                         return errors::Wrap(err, "failed to start modules integration");
                       }
                       return {};
                     },
                     nullptr, {database::dbmodule::kModuleName});
}

}  // namespace detail

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::InitComponent();
    modules::InitComponent();
    database::dbmodule::InitComponent();
    (void)DefaultRegistryPtr();
    detail::registerModule(modules::Default(), DefaultRegistryPtr());
  });
}

}  // namespace foundation::runtime
