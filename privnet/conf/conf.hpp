// Process-wide settings of the privacy network: the main map and the
// switches that tell the components which role this node plays. The
// component that starts a node sets them before the modules prepare.
#pragma once

#include <string>

#include "privnet/hub/hub.hpp"

namespace privnet::conf {

// Name of the main map; the flag "wyr-map" sets it.
std::string MainMapName();
hub::Scope MainMapScope();

bool PublicHub();
bool Client();
bool HubHasIPv4();
bool HubHasIPv6();

// Registers the flag "wyr-map"; idempotent.
void InitComponent();

// Setters for the node control.
void SetMainMapName(std::string name);
void SetMainMapScope(hub::Scope scope);
void SetPublicHub(bool on);
void SetClient(bool on);
void SetHubHasIPv4(bool on);
void SetHubHasIPv6(bool on);

}  // namespace privnet::conf
