// The port of the devices' API service: every family rigwarden polls listens on it unless an
// operator moved it, and minersim's devices do too.
#pragma once

#include <cstdint>

inline constexpr int32_t kApiPort = 4028;
