// The operating-system code of the running Windows, from its version data and, where those do not
// decide, the registry's product name (the rules: update/os_code.h).
#pragma once

#include <cstdint>

uint8_t GetOsCode();
