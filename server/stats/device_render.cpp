#include "stats/device_render.h"

// Placeholders until the renderers land.
std::string renderDevicesJson(const FleetSnapshot&) {
    return "{\"devices\":[]}";
}
std::string renderMetrics(const FleetSnapshot&) {
    return "";
}
