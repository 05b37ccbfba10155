// Placeholder until the layered profile lands (layered.cpp defines these
// four functions and this file goes): profiles get no layered profile.
#include "firewall/profile/profile.hpp"

namespace firewall::profile {

std::shared_ptr<LayeredProfile> NewLayeredProfile(const ProfilePtr&) { return nullptr; }
void updateLayeredProfile(LayeredProfile&) {}
void increaseLayeredRevision(LayeredProfile&) {}
Error registerRevisionProvider() { return Error{}; }

}  // namespace firewall::profile
